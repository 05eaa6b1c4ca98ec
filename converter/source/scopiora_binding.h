// The binding to the slide SDK. The converter knows the SDK only through the twelve
// entry points below, looked up by their exported names in libScopiora.so, so the
// maker's library of that name can take the place of the stand-in unchanged.
//
// Thread safety: scopiora() may be called from any thread; the library is loaded once,
// on the first call, and kept until the process ends.
#pragma once

#include "converter/source/slide_types.h"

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

inline constexpr const char* kScopioraLibraryName = "libScopiora.so";

// The process's SDK binding. Loads libScopiora.so on first use: from the folder of the
// module that holds this code (libPyravert.so, or a test executable), then lib/ beside
// that folder (an executable in bin/), else through the
// dynamic linker's search path; never from the current folder. When the library cannot be
// loaded every member is null.
const ScopioraApi& scopiora();

// Resolves every entry point of an already opened library by its exported name.
ScopioraApi resolveScopioraApi(void* libraryHandle);

// Where the binding looked for the library and what it found, for diagnostics.
const char* scopioraLoadError();

}  // namespace pyravert
