#include "converter/source/scopiora_binding.h"

#include <dlfcn.h>

#include <memory>
#include <string>

namespace pyravert {
namespace {

struct DlCloser {
  void operator()(void* handle) const noexcept { dlclose(handle); }
};
using LibraryHandle = std::unique_ptr<void, DlCloser>;

// Folder of the module (shared library or executable) that contains this function.
std::string ownModuleFolder() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&ownModuleFolder), &info) == 0 || info.dli_fname == nullptr)
    return {};
  std::string path = info.dli_fname;
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return {};  // no folder known: do not fall back to "."
  return path.substr(0, slash);
}

struct Binding {
  LibraryHandle library;
  ScopioraApi api;
  std::string error;

  Binding() {
    const std::string folder = ownModuleFolder();
    if (!folder.empty()) {
      // The module's own folder, then lib/ beside it for an executable in bin/ (a build tree
      // or an install prefix); the dynamic linker's search cannot be relied on for that, as
      // sanitizer runtimes intercept dlopen and hide the executable's run path.
      for (const std::string& candidate : {folder, folder + "/../lib"}) {
        const std::string path = candidate + "/" + kScopioraLibraryName;
        library.reset(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL));
        if (library) break;
        if (!error.empty()) error += "; ";
        error += dlerror();
      }
    }
    if (!library) {
      // A bare name (no slash) makes the dynamic linker search its own paths, which do not
      // include the current folder.
      library.reset(dlopen(kScopioraLibraryName, RTLD_NOW | RTLD_LOCAL));
      if (!library) {
        const char* message = dlerror();
        if (!error.empty()) error += "; ";
        error += message ? message : "cannot load libScopiora.so";
      }
    }
    if (library) {
      error.clear();
      api = resolveScopioraApi(library.get());
    }
  }
};

template <typename Fn>
Fn entry(void* library, const char* name) {
  return reinterpret_cast<Fn>(dlsym(library, name));
}

const Binding& binding() {
  static const Binding instance;  // thread-safe initialisation; kept until the process ends
  return instance;
}

}  // namespace

ScopioraApi resolveScopioraApi(void* library) {
  ScopioraApi api;
  if (library == nullptr) return api;
  api.InitImageFileFunc = entry<InitImageFileFn>(library, "InitImageFileFunc");
  api.GetHeaderInfoFunc = entry<GetHeaderInfoFn>(library, "GetHeaderInfoFunc");
  api.GetScanChannelCountFunc = entry<GetScanChannelCountFn>(library, "GetScanChannelCountFunc");
  api.GetChannelInfoFunc = entry<GetChannelInfoFn>(library, "GetChannelInfoFunc");
  api.GetImageStreamFunc = entry<GetImageStreamFn>(library, "GetImageStreamFunc");
  api.greyScaleImageFragment = entry<GreyScaleImageFragmentFn>(library, "greyScaleImageFragment");
  api.DeleteImageDataFunc = entry<DeleteImageDataFn>(library, "DeleteImageDataFunc");
  api.GetThumnailImageFunc = entry<GetThumnailImageFn>(library, "GetThumnailImageFunc");
  api.GetThumnailImagePathFunc = entry<GetThumnailImagePathFn>(library, "GetThumnailImagePathFunc");
  api.GetPriviewInfoFunc = entry<GetPriviewInfoFn>(library, "GetPriviewInfoFunc");
  api.GetLableInfoFunc = entry<GetLableInfoFn>(library, "GetLableInfoFunc");
  api.UnInitImageFileFunc = entry<UnInitImageFileFn>(library, "UnInitImageFileFunc");
  return api;
}

const ScopioraApi& scopiora() { return binding().api; }

const char* scopioraLoadError() { return binding().error.c_str(); }

}  // namespace pyravert
