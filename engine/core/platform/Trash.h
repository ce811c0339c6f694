// The user's freedesktop.org trash, standing in for the recycle bin.
#pragma once

#include <string>

namespace dav::platform {

// Moves a file or folder into the trash of the user (the home trash, or the volume's own
// ".Trash-UID" when the file lies on another file system), writing its .trashinfo record.
bool MoveToTrash(const std::string& path, std::string* error = nullptr);

// The home trash folder: $XDG_DATA_HOME/Trash, or ~/.local/share/Trash.
std::string HomeTrashDir();

} // namespace dav::platform
