/* <pyravert/pyravert.h> on its own, compiled as C11 and as C++17 (-x c++) with warnings as
 * errors: every entry, type and constant a host uses must be declared by the header alone. */
#include <pyravert/pyravert.h>
#include <string.h>

#ifdef __cplusplus
static_assert(noexcept(PyravertConvert(nullptr)), "the entries are noexcept for C++");
static_assert(sizeof(CPyravert) >= 1, "the class stays visible to C++");
#endif

static void onMessage(void* context, const char* message) {
  *(int32_t*)context += message[0] != '\0' ? 1 : 0;
}

static void onSlide(void* context, const PyravertSlideResult* result) {
  *(int32_t*)context += result->status == PYRAVERT_SLIDE_CONVERTED ? 1 : 0;
}

int32_t useEverything(const char* source, const char* destination);
int32_t useEverything(const char* source, const char* destination) {
  int32_t converted = 0;
  PyravertOptions options;
  memset(&options, 0, sizeof options);
  options.size = sizeof options;
  options.sourceFolder = source;
  options.destinationFolder = destination;
  options.mode = 1;
  options.onSlide = onSlide;
  options.context = &converted;
  options.messages = PYRAVERT_MESSAGES_CALLBACK;
  options.onMessage = onMessage;
  options.messageContext = &converted;
  int32_t index = 0, count = 0, percent = 0;
  const int32_t result = PyravertConvert(&options);
  (void)GetProgress(&index, &count, &percent);
  (void)PyravertCancel();
  (void)Pyravert(source, destination, nPyravert, 0);
  return result == PYRAVERT_BATCH_OK ? converted : PYRAVERT_SLIDE_INTERRUPTED;
}
