// The set's output folder: opening it without following links, emptying it, removing files.
#pragma once

#include <string>

#include "platform/files.h"

namespace quillmere {

// Creates `path` (one level) or, when it exists, opens and empties it, and returns the open
// folder. The last component is never followed: a symbolic link, or an entry that is not a
// folder, is left untouched and an invalid Folder is returned with errno saying why (nothing
// printed). A folder that does not exist and cannot be made is reported as "Path is invalid.".
// A folder that could not be emptied (an entry stayed; each is reported) gives an invalid
// Folder with errno ENOTEMPTY: no set may be written beside an earlier one's files.
pyravert::platform::Folder openOutputFolder(const std::string& path);

// Deletes every file and subfolder inside `folder`, depth first, and keeps the folder itself.
// Works relative to open folders and never follows a symbolic link: links are removed as
// links. Every entry that cannot be removed is reported on standard output
// (reportRemoveError) and the walk goes on. `shownPath` names the folder in those messages.
// True when nothing is left in it.
bool clearFolderAt(const pyravert::platform::Folder& folder, const std::string& shownPath);

// The same for a folder given by path; a path that is a link or no folder is left alone, and a
// missing one is reported as "Path is invalid.".
void clearFolder(const std::string& path);

// Prints the message for the current errno on standard output; `name` is the entry concerned.
// Errors other than ENOENT, EACCES and ENOTEMPTY print nothing.
void reportRemoveError(const std::string& name);

}  // namespace quillmere
