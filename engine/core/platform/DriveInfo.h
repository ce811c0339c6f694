// What the system tells of the drive (mount) that holds a path.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace dav::platform {

// Drive kinds, numbered as the classic drive-type query numbers them.
enum TDriveType : int {
    dtUnknown = 0,
    dtNoRootDir = 1,
    dtRemovable = 2,
    dtFixed = 3,
    dtRemote = 4,
    dtCdRom = 5,
    dtRamDisk = 6,
};
const char* DriveTypeName(int driveType);

struct TDriveInfo {
    std::string Root;       // mount point
    std::string Device;     // e.g. /dev/sdb1
    std::string Label;      // file-system label, empty when none
    std::string FileSystem; // e.g. "vfat"
    uint32_t Serial = 0;
    uint32_t MaxComponentLength = 255;
    int DriveType = dtUnknown;
    int64_t FreeBytes = 0;
    int64_t TotalBytes = 0;
    bool ReadOnly = false; // write-protected medium or read-only mount
};

// Answers for a path; tests put a fake in place of the Linux provider.
class TDriveProvider {
  public:
    virtual ~TDriveProvider() = default;
    // False when the path's drive has no medium (its size cannot be read).
    virtual bool HasMedium(const std::string& path) = 0;
    // False with error set when the volume information cannot be read.
    virtual bool Query(const std::string& path, TDriveInfo& info, std::string& error) = 0;
    // Names the volume of path; false with error set when the system gives no way to.
    virtual bool SetLabel(const std::string& path, const std::string& label, std::string& error);
};

// The provider backed by /proc/self/mountinfo, statvfs, /dev/disk/by-label and /sys/block. A path
// that no listed mount holds is taken for a fixed disk rooted where its device starts.
std::shared_ptr<TDriveProvider> LinuxDriveProvider();
// The same, reading the mounts from another file in mountinfo's format.
std::shared_ptr<TDriveProvider> LinuxDriveProvider(const std::string& mountTable);

} // namespace dav::platform
