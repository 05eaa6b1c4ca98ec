// associated_dump SLIDE thumbnail|macro|label OUT.jpg: writes one associated image of a slide
// as the slide SDK delivers it (a JPEG stream, unchanged). The compatibility tests compare
// what each reader shows as the thumbnail, macro (overview) and label with these images.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "converter/source/scopiora_binding.h"

namespace {

template <auto F>
struct CDeleter {
  void operator()(auto* p) const noexcept { F(p); }
};

// The thumbnail size the SDK is asked for: the slide's size halved until both sides are at
// most 200, the same request the conversion jobs make.
void presetThumbnailSize(int* width, int* height) {
  while (*width > 200 || *height > 200) {
    *width /= 2;
    *height /= 2;
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace pyravert;
  if (argc != 4) {
    std::fprintf(stderr, "usage: associated_dump SLIDE thumbnail|macro|label OUT.jpg\n");
    return 2;
  }
  const char* path = argv[1];
  const std::string kind = argv[2];
  const ScopioraApi& sdk = scopiora();
  SlideHandle slide = nullptr;
  if (!sdk.InitImageFileFunc || !sdk.InitImageFileFunc(&slide, path)) {
    std::fprintf(stderr, "associated_dump: cannot open %s (%s)\n", path, scopioraLoadError());
    return 1;
  }
  SlideHeader h;
  if (!sdk.GetHeaderInfoFunc ||
      !sdk.GetHeaderInfoFunc(slide, &h.height, &h.width, &h.scanScale, &h.reservedA, &h.reservedB,
                             &h.micronsPerPixel, &h.tileSize)) {
    std::fprintf(stderr, "associated_dump: no header in %s\n", path);
    if (sdk.UnInitImageFileFunc) sdk.UnInitImageFileFunc(&slide);  // best effort: failing anyway
    return 1;
  }
  // Fluorescence slides serve their thumbnail by path, as the TIFF job asks for it.
  const size_t length = std::strlen(path);
  const bool fluorescence = length > 5 && std::strcmp(path + length - 5, ".mvxf") == 0;
  unsigned char* data = nullptr;  // owned by the SDK, never released by callers
  int size = 0;
  int width = h.width;
  int height = h.height;
  bool ok = false;
  if (kind == "thumbnail") {
    presetThumbnailSize(&width, &height);
    if (fluorescence && sdk.GetThumnailImagePathFunc)
      ok = sdk.GetThumnailImagePathFunc(path, &data, &size, &width, &height);
    else if (!fluorescence && sdk.GetThumnailImageFunc)
      ok = sdk.GetThumnailImageFunc(slide, &data, &size, &width, &height);
  } else if (kind == "macro" && sdk.GetPriviewInfoFunc) {
    ok = sdk.GetPriviewInfoFunc(slide, &data, &size, &width, &height);
  } else if (kind == "label" && sdk.GetLableInfoFunc) {
    ok = sdk.GetLableInfoFunc(slide, &data, &size, &width, &height);
  }
  // The SDK keeps the image until the slide is closed, so it is written out first.
  bool written = false;
  if (ok && data != nullptr && size > 0) {
    std::unique_ptr<FILE, CDeleter<std::fclose>> file(std::fopen(argv[3], "wb"));
    if (file) {
      written =
          std::fwrite(data, 1, static_cast<size_t>(size), file.get()) == static_cast<size_t>(size);
      written = std::fclose(file.release()) == 0 && written;  // the close result counts too
    }
  } else {
    std::fprintf(stderr, "associated_dump: no %s image in %s\n", kind.c_str(), path);
  }
  if (sdk.UnInitImageFileFunc) sdk.UnInitImageFileFunc(&slide);  // result has no bearing here
  return written ? 0 : 1;
}
