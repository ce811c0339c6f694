// Exclusive temporary files and folders, owner-only, with the engine's "dav" prefix.
#pragma once

#include <string>

namespace dav::platform {

// $TMPDIR when it names a folder, else /tmp; no trailing separator.
std::string SystemTempDir();

// Creates a new file "<prefix>XXXXXX" in folder (the system temporary folder when empty; a missing
// folder is created) with mode 0600. Returns the open descriptor and sets path; -1 on failure.
int CreateTempFile(const std::string& folder, const std::string& prefix, std::string& path);

// Creates a new folder "<prefix>XXXXXX" with mode 0700; empty string on failure.
std::string CreateTempFolder(const std::string& folder, const std::string& prefix);

} // namespace dav::platform
