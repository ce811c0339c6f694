#include "platform/Trash.h"

#include "platform/DriveInfo.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace dav::platform {

namespace {

enum class TOutcome { Done, CrossDevice, Failed };

bool SetError(std::string* error, const std::string& text) {
    if (error) *error = text;
    return false;
}

std::string ErrnoText(const std::string& what, int err) {
    return what + ": " + strerror(err);
}

bool IsFolder(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Creates the folder and its missing parents, owner-only as the trash holds private data.
bool MakeFolders(const std::string& path) {
    if (IsFolder(path)) return true;
    for (size_t pos = path.find('/', 1);; pos = path.find('/', pos + 1)) {
        std::string part = path.substr(0, pos);
        if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
        if (pos == std::string::npos) break;
    }
    return IsFolder(path);
}

std::string PercentEncode(const std::string& path) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (char ch : path) {
        auto c = static_cast<unsigned char>(ch);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
            c == '.' || c == '_' || c == '~' || c == '/') {
            out += ch;
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

std::string DeletionDate() {
    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    char buf[32];
    strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
    return buf;
}

// The name in the trash for attempt n: "name", "name.2", "name.3", ... shortened so that
// "<name>.trashinfo" still fits in a file name.
std::string TrashName(const std::string& name, int n) {
    std::string suffix = n == 1 ? std::string() : "." + std::to_string(n);
    const size_t room = NAME_MAX - strlen(".trashinfo") - suffix.size();
    std::string base = name;
    if (base.size() > room) {
        base.resize(room);
        // Do not leave half a UTF-8 character behind.
        size_t cut = base.size();
        while (cut > 0 && (static_cast<unsigned char>(base[cut - 1]) & 0xC0) == 0x80) --cut;
        if (cut > 0 && static_cast<unsigned char>(base[cut - 1]) >= 0xC0) base.resize(cut - 1);
    }
    return base + suffix;
}

bool WriteAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t w = write(fd, text.data() + done, text.size() - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        done += static_cast<size_t>(w);
    }
    return true;
}

// Moves a target into that trash, claiming a name through its info record first.
TOutcome TrashInto(const std::string& trashDir, const std::string& source, const std::string& name,
                   const std::string& infoPath, std::string* error) {
    const std::string filesDir = trashDir + "/files";
    const std::string infoDir = trashDir + "/info";
    if (!MakeFolders(filesDir) || !MakeFolders(infoDir)) {
        int err = errno;
        SetError(error, ErrnoText("Cannot create the trash folder " + trashDir, err));
        return TOutcome::Failed;
    }
    const std::string record =
        "[Trash Info]\nPath=" + PercentEncode(infoPath) + "\nDeletionDate=" + DeletionDate() + "\n";

    for (int n = 1; n < 100000; ++n) {
        const std::string trashName = TrashName(name, n);
        const std::string infoFile = infoDir + "/" + trashName + ".trashinfo";
        int fd = open(infoFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            int err = errno;
            if (err == EEXIST) continue;
            SetError(error, ErrnoText("Cannot create " + infoFile, err));
            return TOutcome::Failed;
        }
        bool written = WriteAll(fd, record);
        int err = errno;
        if (close(fd) != 0 && written) {
            written = false;
            err = errno;
        }
        if (!written) {
            unlink(infoFile.c_str());
            SetError(error, ErrnoText("Cannot write " + infoFile, err));
            return TOutcome::Failed;
        }

        const std::string target = filesDir + "/" + trashName;
        // A leftover in files/ without its record must not be overwritten.
        int r = renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
        if (r != 0 && (errno == EINVAL || errno == ENOSYS)) {
            struct stat st;
            if (lstat(target.c_str(), &st) == 0) {
                errno = EEXIST;
            } else {
                r = rename(source.c_str(), target.c_str());
            }
        }
        if (r == 0) return TOutcome::Done;
        err = errno;
        unlink(infoFile.c_str());
        if (err == EEXIST || err == ENOTEMPTY) continue;
        if (err == EXDEV) return TOutcome::CrossDevice;
        SetError(error, ErrnoText("Cannot move " + source + " to the trash", err));
        return TOutcome::Failed;
    }
    SetError(error, "No free name in the trash for " + name);
    return TOutcome::Failed;
}

// The volume's own trash folder, made when missing and refused when it is not ours.
bool VolumeTrashDir(const std::string& topDir, std::string& trashDir, std::string* error) {
    trashDir = (topDir == "/" ? std::string() : topDir) + "/.Trash-" + std::to_string(getuid());
    struct stat st;
    if ((mkdir(trashDir.c_str(), 0700) != 0 && errno != EEXIST) || lstat(trashDir.c_str(), &st) != 0) {
        int err = errno;
        return SetError(error, ErrnoText("Cannot create " + trashDir, err));
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != getuid())
        return SetError(error, trashDir + " is not a folder of the user");
    return true;
}

} // namespace

std::string HomeTrashDir() {
    const char* xdg = getenv("XDG_DATA_HOME");
    // A relative XDG_DATA_HOME is invalid and ignored.
    if (xdg && xdg[0] == '/') return std::string(xdg) + "/Trash";
    std::string home;
    if (const char* env = getenv("HOME"); env && *env) {
        home = env;
    } else {
        struct passwd pw;
        struct passwd* found = nullptr;
        char buf[4096];
        if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &found) == 0 && found) home = found->pw_dir;
    }
    while (home.size() > 1 && home.back() == '/') home.pop_back();
    if (home == "/") home.clear();
    return home + "/.local/share/Trash";
}

bool MoveToTrash(const std::string& path, std::string* error) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    if (p.empty() || p == "/") return SetError(error, "Cannot move \"" + path + "\" to the trash");

    size_t slash = p.rfind('/');
    std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
    std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : p.substr(0, slash);
    if (name == "." || name == "..") return SetError(error, "Cannot move \"" + path + "\" to the trash");
    // The parent is resolved, the name is not: a link goes to the trash, not what it points to.
    char buf[PATH_MAX];
    if (!realpath(parent.c_str(), buf)) {
        int err = errno;
        return SetError(error, ErrnoText("Cannot find " + path, err));
    }
    std::string realParent = buf;
    std::string absPath = (realParent == "/" ? std::string() : realParent) + "/" + name;
    struct stat st;
    if (lstat(absPath.c_str(), &st) != 0) {
        int err = errno;
        return SetError(error, ErrnoText("Cannot find " + path, err));
    }

    TOutcome home = TrashInto(HomeTrashDir(), absPath, name, absPath, error);
    if (home == TOutcome::Done) return true;
    if (home == TOutcome::Failed) return false;

    TDriveInfo drive;
    std::string driveError;
    if (!LinuxDriveProvider()->Query(realParent, drive, driveError) || drive.Root.empty())
        return SetError(error, "Cannot find the volume of " + path + ": " + driveError);
    std::string trashDir;
    if (!VolumeTrashDir(drive.Root, trashDir, error)) return false;
    std::string relative = drive.Root == "/" ? absPath.substr(1) : absPath.substr(drive.Root.size() + 1);
    TOutcome volume = TrashInto(trashDir, absPath, name, relative, error);
    if (volume == TOutcome::Done) return true;
    if (volume == TOutcome::CrossDevice)
        SetError(error, "Cannot move " + path + " to the trash: no trash on its volume");
    return false;
}

} // namespace dav::platform
