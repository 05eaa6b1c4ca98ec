/* <scopiora/scopiora.h> on its own, compiled as C11 and as C++17 (-x c++) with warnings as
 * errors, as a host that reads slides through the SDK includes it. */
#include <scopiora/scopiora.h>

int useEverything(const char* path);
int useEverything(const char* path) {
  SlideHandle slide = 0;
  if (!InitImageFileFunc(&slide, path)) return -1;
  int height = 0, width = 0, scale = 0, tile = 0, length = 0;
  double a = 0, b = 0;
  float microns = 0;
  unsigned char* data = 0;
  const bool read = GetHeaderInfoFunc(slide, &height, &width, &scale, &a, &b, &microns, &tile) &&
                    GetImageStreamFunc(&slide, (float)scale, 0, 0, &length, &data);
  (void)DeleteImageDataFunc(data);
  (void)UnInitImageFileFunc(&slide);
  return read ? length : -1;
}
