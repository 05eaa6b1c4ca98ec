#include "converter/source/scopiora_binding.h"

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/library.h"
#include "platform/paths.h"

namespace pyravert {
namespace {

// Where this code's module lies: libPyravert, or an executable that links the binding.
// platform: needs moduleFolderOf to give an executable's absolute folder (dladdr names the
// executable by its argv[0]: a bare name when it was started through PATH, which leaves no
// folder, and a relative one that a chdir makes wrong).
std::string ownModuleFolder() {
  return platform::moduleFolderOf(reinterpret_cast<const void*>(&ownModuleFolder));
}

struct Binding {
  platform::Library library;
  ScopioraApi api;
  std::string error;

  Binding() {
    const std::string moduleFolder = ownModuleFolder();
    if (moduleFolder.empty()) error = "the folder of the converter's own module is not known";
    const std::vector<std::string> candidates =
        scopioraCandidates(moduleFolder, scopioraStandinFolder());
    for (const std::string& path : candidates) {
      std::string why;
      library = platform::Library::load(path, &why);
      if (library.valid()) break;
      if (!error.empty()) error += "; ";
      // Each candidate by its path (dlerror names it already; Windows' message does not).
      if (why.rfind(path, 0) != 0) error += path + ": ";
      error += why;
    }
    if (library.valid()) {
      // Kept until the process ends: a host's threads may still be in it while statics go.
      library.pin();
      error.clear();
      api = resolveScopioraApi(library);
    }
  }
};

template <typename Fn>
Fn entry(const platform::Library& library, const char* name) {
  return reinterpret_cast<Fn>(library.symbol(name));
}

const Binding& binding() {
  static const Binding instance;  // thread-safe initialisation; kept until the process ends
  return instance;
}

}  // namespace

std::string scopioraLibraryFileName() { return platform::libraryFileName("Scopiora"); }

std::string scopioraStandinFolder() {
#ifdef PYRAVERT_SDK_STANDIN_DIR
  return PYRAVERT_SDK_STANDIN_DIR;
#else
  return {};
#endif
}

std::vector<std::string> scopioraCandidates(const std::string& moduleFolder,
                                            const std::string& standinFolder) {
  const std::string name = scopioraLibraryFileName();
  std::vector<std::string> candidates;
  // No folder, no candidate: a bare name would have the loader search its paths (on Windows
  // the current folder among them, where anyone may plant a DLL).
  if (!moduleFolder.empty()) {
    // The module's own folder, then lib/ beside it for an executable in bin/ (a build tree or
    // an install prefix). Named in full rather than left to the executable's run path, which
    // sanitizer runtimes hide from the loader by intercepting its calls.
    const std::string besideBin = platform::joinPath(platform::joinPath(moduleFolder, ".."), "lib");
    candidates = {platform::joinPath(moduleFolder, name), platform::joinPath(besideBin, name)};
  }
  // Last, so that a site's real SDK put beside the converter is taken before the stand-in.
  if (!standinFolder.empty() && platform::isAbsolutePath(standinFolder)) {
    const std::string standin = platform::joinPath(standinFolder, name);
    const auto same = [&](const std::string& other) {
      return std::filesystem::path(other).lexically_normal() ==
             std::filesystem::path(standin).lexically_normal();
    };
    if (std::none_of(candidates.begin(), candidates.end(), same)) candidates.push_back(standin);
  }
  return candidates;
}

ScopioraApi resolveScopioraApi(const platform::Library& library) {
  ScopioraApi api;
  if (!library.valid()) return api;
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

std::string slideOpenFailure() {
  if (scopiora().InitImageFileFunc == nullptr)
    return std::string("the slide SDK is not loaded: ") + scopioraLoadError();
  return "the slide SDK did not open it";
}

}  // namespace pyravert
