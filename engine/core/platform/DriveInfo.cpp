#include "platform/DriveInfo.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

namespace dav::platform {

namespace {

struct TMount {
    std::string MountPoint;
    std::string FileSystem;
    std::string Source;
    std::string DevNumber; // "major:minor"
};

// mountinfo writes space, tab, newline and backslash as three octal digits after a backslash.
std::string UnescapeOctal(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 3 < s.size()) {
            const char* p = s.c_str() + i + 1;
            if (p[0] >= '0' && p[0] <= '3' && p[1] >= '0' && p[1] <= '7' && p[2] >= '0' && p[2] <= '7') {
                out += static_cast<char>((p[0] - '0') * 64 + (p[1] - '0') * 8 + (p[2] - '0'));
                i += 3;
                continue;
            }
        }
        out += s[i];
    }
    return out;
}

// udev names labels with "\xHH" for bytes unsafe in a file name.
std::string UnescapeHex(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x' &&
            isxdigit(static_cast<unsigned char>(s[i + 2])) &&
            isxdigit(static_cast<unsigned char>(s[i + 3]))) {
            out += static_cast<char>(std::stoi(s.substr(i + 2, 2), nullptr, 16));
            i += 3;
            continue;
        }
        out += s[i];
    }
    return out;
}

bool ParseMountLine(const std::string& line, TMount& m) {
    std::istringstream in(line);
    std::string id, parent, devNumber, root, mountPoint, field;
    if (!(in >> id >> parent >> devNumber >> root >> mountPoint)) return false;
    // Skip the mount options and the optional fields up to the separator.
    while (in >> field && field != "-") continue;
    std::string fsType, source;
    if (field != "-" || !(in >> fsType >> source)) return false;
    m.MountPoint = UnescapeOctal(mountPoint);
    m.FileSystem = UnescapeOctal(fsType);
    m.Source = UnescapeOctal(source);
    m.DevNumber = devNumber;
    return true;
}

bool IsUnder(const std::string& path, const std::string& mountPoint) {
    if (mountPoint == "/") return !path.empty() && path[0] == '/';
    return path.compare(0, mountPoint.size(), mountPoint) == 0 &&
           (path.size() == mountPoint.size() || path[mountPoint.size()] == '/');
}

// The mount holding a canonical path: the longest mount point that prefixes it; of equal ones
// the last listed, as it is mounted on top.
bool FindMount(const std::string& mountTable, const std::string& path, TMount& found) {
    std::ifstream in(mountTable);
    std::string line;
    bool any = false;
    TMount m;
    while (std::getline(in, line)) {
        if (!ParseMountLine(line, m) || !IsUnder(path, m.MountPoint)) continue;
        if (!any || m.MountPoint.size() >= found.MountPoint.size()) {
            found = m;
            any = true;
        }
    }
    return any;
}

std::string RealPath(const std::string& path) {
    char buf[PATH_MAX];
    return realpath(path.c_str(), buf) ? std::string(buf) : std::string();
}

std::string BaseName(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string ReadFirstLine(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// The existing folder a path stands for: the path itself when it is a folder, else the folder
// holding it (the path need not exist yet). Canonical; empty when there is none.
std::string ExistingFolder(const std::string& path) {
    if (path.empty()) return {};
    struct stat st;
    if (stat(path.c_str(), &st) == 0) {
        std::string real = RealPath(path);
        if (real.empty() || S_ISDIR(st.st_mode)) return real;
        return RealPath(real.substr(0, real.rfind('/') + 1));
    }
    if (path.back() == '/') return {};
    size_t slash = path.rfind('/');
    std::string parent = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    std::string real = RealPath(parent);
    if (real.empty() || stat(real.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
    return real;
}

// The highest folder above a canonical folder still on its device: where its file system is
// mounted, as far as this process can see.
std::string DeviceTop(const std::string& folder) {
    struct stat st;
    if (stat(folder.c_str(), &st) != 0) return folder;
    std::string top = folder;
    while (top != "/") {
        const size_t slash = top.rfind('/');
        const std::string parent = slash == 0 ? std::string("/") : top.substr(0, slash);
        struct stat up;
        if (stat(parent.c_str(), &up) != 0 || up.st_dev != st.st_dev) break;
        top = parent;
    }
    return top;
}

// The kernel's block-device name behind a mount ("sdb1"), empty for virtual file systems.
std::string BlockDeviceName(const TMount& m) {
    std::string dev = RealPath("/sys/dev/block/" + m.DevNumber);
    if (!dev.empty()) return BaseName(dev);
    if (m.Source.rfind("/dev/", 0) == 0) {
        std::string real = RealPath(m.Source);
        if (!real.empty()) return BaseName(real);
    }
    return {};
}

bool IsRemovableDevice(const std::string& devName) {
    if (devName.empty()) return false;
    std::string disk = devName;
    struct stat st;
    if (stat(("/sys/class/block/" + devName + "/partition").c_str(), &st) == 0) {
        std::string parent = RealPath("/sys/class/block/" + devName + "/..");
        if (!parent.empty()) disk = BaseName(parent);
    }
    return ReadFirstLine("/sys/block/" + disk + "/removable") == "1";
}

// The label whose by-label link leads to the device node; the source may be a name like
// /dev/root that is no node, so the kernel's name for the device is tried as well.
std::string LabelOf(const std::string& source, const std::string& devName) {
    std::string target = source.rfind("/dev/", 0) == 0 ? RealPath(source) : std::string();
    if (target.empty() && !devName.empty()) target = RealPath("/dev/" + devName);
    if (target.empty()) return {};
    const std::string dir = "/dev/disk/by-label";
    DIR* d = opendir(dir.c_str());
    if (!d) return {};
    std::string label;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        if (RealPath(dir + "/" + e->d_name) == target) {
            label = UnescapeHex(e->d_name);
            break;
        }
    }
    closedir(d);
    return label;
}

int DriveTypeOf(const TMount& m, const std::string& devName) {
    static const char* const kRemote[] = {"nfs",   "nfs4",       "cifs", "smb3", "smbfs",
                                          "sshfs", "fuse.sshfs", "9p",   "afs",  "ceph"};
    for (const char* fs : kRemote)
        if (m.FileSystem == fs) return dtRemote;
    if (m.FileSystem == "iso9660" || m.FileSystem == "udf") return dtCdRom;
    if (m.FileSystem == "tmpfs" || m.FileSystem == "ramfs") return dtRamDisk;
    if (IsRemovableDevice(devName)) return dtRemovable;
    return dtFixed;
}

uint32_t FoldFsid(unsigned long fsid) {
    auto v = static_cast<uint64_t>(fsid);
    return static_cast<uint32_t>(v ^ (v >> 32));
}

class TLinuxDriveProvider : public TDriveProvider {
  public:
    explicit TLinuxDriveProvider(std::string mountTable) : mountTable_(std::move(mountTable)) {}

    bool HasMedium(const std::string& path) override {
        std::string folder = ExistingFolder(path);
        struct statvfs sv;
        return !folder.empty() && statvfs(folder.c_str(), &sv) == 0;
    }

    bool Query(const std::string& path, TDriveInfo& info, std::string& error) override {
        info = TDriveInfo{};
        std::string folder = ExistingFolder(path);
        if (folder.empty()) {
            info.DriveType = dtNoRootDir;
            error = "The folder of " + path + " does not exist";
            return false;
        }
        TMount m;
        if (FindMount(mountTable_, folder, m)) {
            info.Root = m.MountPoint;
            info.Device = m.Source;
            info.FileSystem = m.FileSystem;
            std::string devName = BlockDeviceName(m);
            info.DriveType = DriveTypeOf(m, devName);
            info.Label = LabelOf(m.Source, devName);
        } else {
            // A chroot or a container may list no mount that holds the path, or have no /proc:
            // the path is still on a disk, and split sets need its drive to open at all.
            info.Root = DeviceTop(folder);
            info.DriveType = dtFixed;
        }

        struct statvfs sv;
        if (statvfs(folder.c_str(), &sv) != 0) {
            int err = errno;
            error = "Cannot read the volume information of " + folder + ": " + strerror(err);
            return false;
        }
        info.FreeBytes = static_cast<int64_t>(sv.f_bavail) * static_cast<int64_t>(sv.f_frsize);
        info.TotalBytes = static_cast<int64_t>(sv.f_blocks) * static_cast<int64_t>(sv.f_frsize);
        info.MaxComponentLength = static_cast<uint32_t>(sv.f_namemax);
        info.Serial = FoldFsid(sv.f_fsid);
        info.ReadOnly = (sv.f_flag & ST_RDONLY) != 0;
        return true;
    }

  private:
    std::string mountTable_;
};

} // namespace

// A mounted file system's label is written by tools of its own kind that want the device unmounted
// and write access to it; a user's program has neither.
bool TDriveProvider::SetLabel(const std::string& path, const std::string& label, std::string& error) {
    error = "the label \"" + label + "\" cannot be written to the volume of " + path + " from here";
    return false;
}

const char* DriveTypeName(int driveType) {
    switch (driveType) {
    case dtNoRootDir:
        return "No root folder";
    case dtRemovable:
        return "Removable";
    case dtFixed:
        return "Fixed";
    case dtRemote:
        return "Network";
    case dtCdRom:
        return "CD-ROM";
    case dtRamDisk:
        return "RAM disk";
    default:
        return "Unknown";
    }
}

std::shared_ptr<TDriveProvider> LinuxDriveProvider() {
    return LinuxDriveProvider("/proc/self/mountinfo");
}

std::shared_ptr<TDriveProvider> LinuxDriveProvider(const std::string& mountTable) {
    return std::make_shared<TLinuxDriveProvider>(mountTable);
}

} // namespace dav::platform
