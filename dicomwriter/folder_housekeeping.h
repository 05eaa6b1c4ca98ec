// Emptying an existing output folder before a new set is written into it.
#pragma once

#include <string>

namespace quillmere {

// Deletes every file and subfolder inside `path`, depth first, and keeps `path` itself. Every
// entry that cannot be removed is reported on standard output (reportRemoveError) and the walk
// goes on. Symbolic links are removed as links; their targets are never entered.
void clearFolder(const std::string& path);

// Prints the message for the current errno on standard output; `name` is the entry concerned.
// Errors other than ENOENT, EACCES and ENOTEMPTY print nothing.
void reportRemoveError(const std::string& name);

}  // namespace quillmere
