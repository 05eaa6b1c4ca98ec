// Shared libraries loaded at run time: the slide SDK, by full path from our own library's folder
// and never from a search path (a DLL planted in the current folder must not be taken).
#pragma once

#include <memory>
#include <string>

namespace pyravert::platform {

// The folder of the module (shared library or executable) that holds `address`, "" when the
// system cannot tell.
std::string moduleFolderOf(const void* address);

// Keeps the module (shared library) that holds `address` loaded until the process ends,
// whatever a host's FreeLibrary or dlclose does: our libraries' OpenMP and sync threads may
// still run their code just after a call returns. The Linux libraries are linked with
// -z nodelete, which does the same from the start: there this does nothing.
void keepModuleOf(const void* address) noexcept;

class Library {
 public:
  Library() = default;
  ~Library();
  Library(Library&& other) noexcept;
  Library& operator=(Library&& other) noexcept;
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  // Loads the library at the full path (its own dependencies are searched beside it first);
  // an invalid Library with *error in the system's words otherwise.
  static Library load(const std::string& fullPath, std::string* error);
  bool valid() const { return handle_ != nullptr; }
  // The exported symbol, null when it has none.
  void* symbol(const char* name) const;
  // Keeps it loaded until the process ends, whatever the Library object does.
  void pin();

 private:
  static void unload(void* handle) noexcept;  // the system's own unload, per implementation

  void* handle_ = nullptr;
  bool pinned_ = false;
};

// The file name of a shared library called `stem` on this system: libSTEM.so, STEM.dll.
std::string libraryFileName(const std::string& stem);

}  // namespace pyravert::platform
