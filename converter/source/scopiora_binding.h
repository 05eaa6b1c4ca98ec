// The binding to the slide SDK. The converter knows the SDK only through the twelve
// entry points below, looked up by their exported names in libScopiora.so (Scopiora.dll), so
// the maker's library of that name can take the place of the stand-in unchanged.
//
// Thread safety: scopiora() may be called from any thread; the library is loaded once,
// on the first call, and kept until the process ends.
#pragma once

#include <string>
#include <vector>

#include "converter/source/slide_types.h"
#include "platform/library.h"

namespace pyravert {

// The entry points' signatures, C calling convention. Out-pointers are written by the SDK.
extern "C" {
using InitImageFileFn = bool (*)(SlideHandle* slide, const char* path);
using GetHeaderInfoFn = bool (*)(SlideHandle slide, int* height, int* width, int* scanScale,
                                 double* reservedA, double* reservedB, float* micronsPerPixel,
                                 int* tileSize);
using GetScanChannelCountFn = bool (*)(SlideHandle* slide, int* count);
// text and name are caller buffers of 1024 bytes each; name receives the channel's name.
using GetChannelInfoFn = bool (*)(SlideHandle* slide, int channelId, char* text, char* name,
                                  int* reserved, int* red, int* green, int* blue);
// One tile as a JPEG stream; *length 0 means the slide has no data there. The buffer goes
// back to the SDK through DeleteImageDataFunc.
using GetImageStreamFn = bool (*)(SlideHandle* slide, float levelScale, int x, int y, int* length,
                                  unsigned char** data);
using GreyScaleImageFragmentFn = bool (*)(SlideHandle* slide, float levelScale, int x, int y,
                                          int channelId, unsigned char** data, int* length,
                                          int* reservedA, int* reservedB, int kind,
                                          const char* format);
using DeleteImageDataFn = bool (*)(unsigned char* data);
// Thumbnail, macro and label: JPEG images that stay owned by the SDK (never released by
// the caller). width and height are in/out for the thumbnail.
using GetThumnailImageFn = bool (*)(SlideHandle slide, unsigned char** data, int* length,
                                    int* width, int* height);
using GetThumnailImagePathFn = bool (*)(const char* path, unsigned char** data, int* length,
                                        int* width, int* height);
using GetPriviewInfoFn = bool (*)(SlideHandle slide, unsigned char** data, int* length, int* width,
                                  int* height);
using GetLableInfoFn = bool (*)(SlideHandle slide, unsigned char** data, int* length, int* width,
                                int* height);
using UnInitImageFileFn = bool (*)(SlideHandle* slide);
}

// The resolved entry points; a null member is an entry point the library lacks, and the
// step that needs it is skipped (a tested result then counts as failure).
struct ScopioraApi {
  InitImageFileFn InitImageFileFunc = nullptr;
  GetHeaderInfoFn GetHeaderInfoFunc = nullptr;
  GetScanChannelCountFn GetScanChannelCountFunc = nullptr;
  GetChannelInfoFn GetChannelInfoFunc = nullptr;
  GetImageStreamFn GetImageStreamFunc = nullptr;
  GreyScaleImageFragmentFn greyScaleImageFragment = nullptr;
  DeleteImageDataFn DeleteImageDataFunc = nullptr;
  GetThumnailImageFn GetThumnailImageFunc = nullptr;
  GetThumnailImagePathFn GetThumnailImagePathFunc = nullptr;
  GetPriviewInfoFn GetPriviewInfoFunc = nullptr;
  GetLableInfoFn GetLableInfoFunc = nullptr;
  UnInitImageFileFn UnInitImageFileFunc = nullptr;
};

// The SDK's file on Linux, for tests that look for the loaded library by name; the binding
// itself takes scopioraLibraryFileName(), this system's name for it.
inline constexpr const char* kScopioraLibraryName = "libScopiora.so";
// libScopiora.so, or Scopiora.dll on Windows.
std::string scopioraLibraryFileName();

// The process's SDK binding. Loads the SDK on first use, by full path only: from the folder of
// the module that holds this code (libPyravert, or an executable that links the binding), then
// lib/ beside that folder (an executable in bin/), then the stand-in's own folder when the build
// gave it one (scopioraStandinFolder()). Never by a bare name, which would have the system's
// loader search its paths (on Windows the current folder among them); when no file loads, every
// member is null. The library stays loaded until the process ends.
const ScopioraApi& scopiora();

// The folder the stand-in SDK is installed in when it has one of its own (a distribution's
// package keeps it out of the place and the name of a site's real SDK), a full path fixed at
// build time; empty when the stand-in lies beside the converter like the maker's library.
std::string scopioraStandinFolder();

// The full paths the binding tries, in order: beside a module in moduleFolder and in lib/ beside
// that folder (none when moduleFolder is empty), then in standinFolder (none when it is empty
// or not absolute, and not twice when it is one of the module's folders). A real SDK beside the
// converter therefore wins over the stand-in.
std::vector<std::string> scopioraCandidates(const std::string& moduleFolder,
                                            const std::string& standinFolder);

// Resolves every entry point of a loaded library by its exported name.
ScopioraApi resolveScopioraApi(const platform::Library& library);

// Where the binding looked for the library and what it found, for diagnostics.
const char* scopioraLoadError();

// Why a slide could not be opened, in words: the SDK's load error when it is not loaded (a
// site without the SDK's library in place is told where it was looked for), else that the SDK
// refused the file.
std::string slideOpenFailure();

}  // namespace pyravert
