// Shared libraries over dlopen.
#include <dlfcn.h>

#include "platform/library.h"

namespace pyravert::platform {

std::string moduleFolderOf(const void* address) {
  Dl_info info{};
  // An address in no loaded module and a module path without a slash both give "", so the caller
  // cannot tell them apart.
  if (dladdr(address, &info) == 0 || info.dli_fname == nullptr) return "";
  const std::string path = info.dli_fname;
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash);
}

void keepModuleOf(const void*) noexcept {}

void Library::unload(void* handle) noexcept {
  dlclose(handle);  // not examined: nothing can be done about a failure
}

Library Library::load(const std::string& fullPath, std::string* error) {
  Library library;
  // RTLD_NOW resolves every undefined symbol here, so a missing one fails the load instead of a
  // later call; RTLD_LOCAL keeps this library's symbols from satisfying those loaded after it.
  library.handle_ = dlopen(fullPath.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library.handle_ == nullptr) {
    const char* message = dlerror();
    *error = message != nullptr ? message : "the library could not be loaded";
  }
  return library;
}

void* Library::symbol(const char* name) const {
  // On glibc a null handle is RTLD_DEFAULT, which would search the whole process.
  return handle_ != nullptr ? dlsym(handle_, name) : nullptr;
}

void Library::pin() { pinned_ = true; }

std::string libraryFileName(const std::string& stem) { return "lib" + stem + ".so"; }

}  // namespace pyravert::platform
