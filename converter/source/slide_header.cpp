#include "converter/source/slide_header.h"

#include "converter/source/scopiora_binding.h"

namespace pyravert {

bool readSlideHeader(const std::string& slidePath, SlideHeader* header) {
  const ScopioraApi& sdk = scopiora();
  SlideHandle slide = nullptr;
  if (sdk.InitImageFileFunc == nullptr || !sdk.InitImageFileFunc(&slide, slidePath.c_str()))
    return false;
  SlideHeader h;
  const bool read = sdk.GetHeaderInfoFunc != nullptr &&
                    sdk.GetHeaderInfoFunc(slide, &h.height, &h.width, &h.scanScale, &h.reservedA,
                                          &h.reservedB, &h.micronsPerPixel, &h.tileSize);
  // The header is all that was wanted; a refused close changes nothing about it.
  if (sdk.UnInitImageFileFunc != nullptr) sdk.UnInitImageFileFunc(&slide);
  if (read) *header = h;
  return read;
}

}  // namespace pyravert
