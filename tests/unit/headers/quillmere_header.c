/* <pyravert/quillmere.h> on its own, compiled as C11 and as C++17 (-x c++) with warnings as
 * errors. DcmWriteLineData (std::vector) is C++ only; the streamed entries are for both. */
#include <pyravert/quillmere.h>

#ifdef __cplusplus
static_assert(noexcept(DcmLastError()), "the entries are noexcept for C++");
static_assert(noexcept(DcmWriteLineData({}, {}, 1)), "the vector entry stays visible to C++");
#endif

static void onMessage(void* context, const char* message) {
  *(int*)context += message[0] != '\0' ? 1 : 0;
}

int useEverything(const unsigned char* const* frames, const int* sizes, int count);
int useEverything(const unsigned char* const* frames, const int* sizes, int count) {
  char message[256];
  static int messages = 0;
  DcmSetMessageSink(onMessage, &messages);
  if (DcmSetAttributes("{}", message, (int)sizeof message) != 0) return -1;
  if (DcmSetUidSeed("seed") != 0) return -1;
  if (InitDcmWriter("out", 1, 256, 256, 20.0f) != 0) return -1;
  if (DcmAnnounceSizeData(1.0, 1.0, 256, 256) != 0) return -1;
  if (DcmBeginLevelFile(1, count) != 0) return DcmLastError();
  if (DcmWriteFrames(frames, sizes, count) != 0 || DcmEndLevelFile() != 0) {
    (void)DcmAbandonLevelFiles();
    return DcmLastError();
  }
  (void)DcmWriteMapLabel((void*)0, 0, 0, 0, -1);
  return DcmRewriteSizeData(1.0, 1.0, 256, 256);
}
