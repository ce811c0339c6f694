#include "OpenBeneath.h"

#include <cerrno>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace dav::platform {

namespace {

// Some kernels answer ENOTDIR instead of ELOOP for O_NOFOLLOW|O_DIRECTORY on a link: callers
// need one answer to tell "a link is in the way" from other failures.
int OpenFolderStep(int dirFd, const std::string& name) {
    const int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && (errno == ENOTDIR || errno == ELOOP)) {
        const int saved = errno;
        struct stat st;
        errno = ::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode) ? ELOOP
                                                                                                     : saved;
    }
    return fd;
}

} // namespace

int OpenDirBeneath(int dirFd, std::string_view relPath, bool create) {
    int fd = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
    size_t pos = 0;
    while (fd >= 0 && pos <= relPath.size()) {
        size_t end = relPath.find('/', pos);
        if (end == std::string_view::npos) end = relPath.size();
        const std::string name(relPath.substr(pos, end - pos));
        pos = end + 1;
        if (name.empty() || name == ".") continue;
        if (name == "..") {
            ::close(fd);
            errno = EXDEV;
            return -1;
        }
        int next = OpenFolderStep(fd, name);
        // Another process may make the same folder between the two calls: EEXIST is no failure.
        if (next < 0 && errno == ENOENT && create &&
            (::mkdirat(fd, name.c_str(), 0777) == 0 || errno == EEXIST))
            next = OpenFolderStep(fd, name);
        const int saved = errno;
        ::close(fd);
        errno = saved;
        fd = next;
    }
    return fd;
}

int OpenBeneath(int dirFd, std::string_view relPath, int flags, mode_t mode, TBeneathLeaf leaf) {
    const size_t slash = relPath.rfind('/');
    const std::string name(slash == std::string_view::npos ? relPath : relPath.substr(slash + 1));
    if (name.empty() || name == "." || name == "..") {
        errno = name.empty() ? ENOENT : EISDIR;
        return -1;
    }
    // A bare name sits in dirFd itself: no copy of it to open and close.
    const bool bare = slash == std::string_view::npos;
    const int dir = bare ? dirFd : OpenDirBeneath(dirFd, relPath.substr(0, slash), true);
    if (dir < 0) return -1;
    auto done = [&](int fd) {
        const int saved = errno;
        if (!bare) ::close(dir);
        errno = saved;
        return fd;
    };
    // Most names are new: made exclusively, nothing stood there, so there is nothing to replace.
    if (leaf == blReplace && (flags & O_CREAT)) {
        const int fd = ::openat(dir, name.c_str(), flags | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EEXIST) return done(fd);
    }
    if (leaf == blReplace) {
        struct stat st;
        if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            if (S_ISLNK(st.st_mode))
                ::unlinkat(dir, name.c_str(), 0);
            else if (S_ISREG(st.st_mode) && !(st.st_mode & S_IWUSR))
                ::fchmodat(dir, name.c_str(), (st.st_mode & 07777) | S_IWUSR, 0);
        }
    }
    return done(::openat(dir, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode));
}

} // namespace dav::platform
