// Opening paths beneath a folder descriptor without following any symbolic link on the way, so
// that links already standing in an extraction target cannot send writes elsewhere.
#pragma once

#include <string_view>

#include <sys/types.h>

namespace dav::platform {

enum TBeneathLeaf {
    blKeep,   // a link at the file's own path makes the open fail (ELOOP)
    blReplace // a link at the file's own path is removed and a read-only file made writable first
};

// The folder relPath beneath dirFd ("" is dirFd itself, duplicated); with create, missing folders
// are made. -1 with errno: ELOOP when a link stands where a folder should be, EXDEV for "..".
int OpenDirBeneath(int dirFd, std::string_view relPath, bool create);

// The file relPath beneath dirFd: its folders as OpenDirBeneath with create, the file itself
// opened with O_NOFOLLOW added to flags.
int OpenBeneath(int dirFd, std::string_view relPath, int flags, mode_t mode = 0666,
                TBeneathLeaf leaf = blKeep);

} // namespace dav::platform
