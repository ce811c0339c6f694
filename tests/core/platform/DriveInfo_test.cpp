#include "platform/DriveInfo.h"

#include "davBase.h"

#include "TestUtil.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>

using namespace dav::platform;
using testutil::ScratchDir;

namespace {

std::string Canonical(const std::string& path) {
    char* real = realpath(path.c_str(), nullptr);
    std::string out = real ? real : "";
    free(real);
    return out;
}

dev_t DeviceOf(const std::string& path) {
    struct stat st = {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st.st_dev;
}

} // namespace

TEST(PlatformDrive, AnswersForScratchFolder) {
    ScratchDir scratch;
    auto provider = LinuxDriveProvider();
    TDriveInfo info;
    std::string error;
    ASSERT_TRUE(provider->Query(scratch.Path(), info, error)) << error;
    EXPECT_TRUE(provider->HasMedium(scratch.Path()));

    const std::string real = Canonical(scratch.Path());
    ASSERT_FALSE(info.Root.empty());
    EXPECT_EQ(real.rfind(info.Root, 0), 0u) << info.Root << " vs " << real;
    EXPECT_EQ(DeviceOf(info.Root), DeviceOf(real)) << info.Root;
    EXPECT_FALSE(info.FileSystem.empty());
    EXPECT_GT(info.TotalBytes, 0);
    EXPECT_GE(info.FreeBytes, 0);
    EXPECT_LE(info.FreeBytes, info.TotalBytes);
    EXPECT_GT(info.MaxComponentLength, 0u);
    EXPECT_GE(info.DriveType, dtRemovable);
    EXPECT_LE(info.DriveType, dtRamDisk);

    struct statvfs sv;
    ASSERT_EQ(statvfs(real.c_str(), &sv), 0);
    EXPECT_EQ(info.TotalBytes, static_cast<int64_t>(sv.f_blocks) * static_cast<int64_t>(sv.f_frsize));
    EXPECT_EQ(info.MaxComponentLength, sv.f_namemax);

    // A file, and a file yet to be made, answer for the folder holding them.
    testutil::WriteFile(scratch / "file.bin", "x");
    for (const auto& path : {scratch / "file.bin", scratch / "not-yet.bin"}) {
        TDriveInfo other;
        ASSERT_TRUE(provider->Query(path, other, error)) << path << ": " << error;
        EXPECT_EQ(other.Root, info.Root) << path;
        EXPECT_EQ(other.Serial, info.Serial) << path;
        EXPECT_EQ(other.TotalBytes, info.TotalBytes) << path;
    }
}

// A chroot or a container may list no mount that holds a path, or have no /proc at all. Split sets
// and damaged directories ask for the drive of every volume, so the path must still answer: as a
// fixed disk sized by statvfs, rooted where its device starts.
TEST(PlatformDrive, MountTableThatCoversNothing) {
    ScratchDir scratch;
    const std::string real = Canonical(scratch.Path());
    const std::string dir = scratch.Path();
    struct Case {
        const char* name;
        std::string table;
        bool missing; // no table at all, as where /proc is not mounted
    } cases[] = {
        {"empty", "", false},
        {"no file", "", true},
        {"other mounts",
         "22 1 8:1 / /nowhere/mnt rw,relatime shared:5 - ext4 /dev/sdz1 rw\n"
         "23 1 0:22 / /nowhere/mnt2 rw - tmpfs tmpfs rw\n"
         "not a mountinfo line\n"
         // A string prefix of the path that is not a whole folder of it holds nothing.
         "24 1 0:23 / " +
             real.substr(0, real.size() - 3) + " rw - ext4 /dev/sdz2 rw\n",
         false},
    };
    for (const auto& c : cases) {
        const std::string table = dir + "/" + c.name + ".mountinfo";
        if (!c.missing) testutil::WriteFile(table, c.table);
        auto provider = LinuxDriveProvider(table);
        TDriveInfo info;
        std::string error;
        struct statvfs before;
        ASSERT_EQ(statvfs(real.c_str(), &before), 0);
        ASSERT_TRUE(provider->Query(dir, info, error)) << c.name << ": " << error;
        EXPECT_TRUE(provider->HasMedium(dir)) << c.name;
        EXPECT_EQ(info.DriveType, dtFixed) << c.name;
        EXPECT_EQ(info.TotalBytes,
                  static_cast<int64_t>(before.f_blocks) * static_cast<int64_t>(before.f_frsize))
            << c.name;
        // Others write on this disk meanwhile: the free space need only be near what statvfs said.
        const int64_t free = static_cast<int64_t>(before.f_bavail) * static_cast<int64_t>(before.f_frsize);
        EXPECT_NEAR(static_cast<double>(info.FreeBytes), static_cast<double>(free), 64.0 * 1024 * 1024)
            << c.name;
        EXPECT_EQ(info.MaxComponentLength, before.f_namemax) << c.name;

        // The root is the highest folder above the path still on its device.
        ASSERT_FALSE(info.Root.empty()) << c.name;
        EXPECT_TRUE(info.Root == "/" || real == info.Root || real.rfind(info.Root + "/", 0) == 0)
            << c.name << ": " << info.Root << " vs " << real;
        EXPECT_EQ(DeviceOf(info.Root), DeviceOf(real)) << c.name << ": " << info.Root;
        if (info.Root != "/") {
            EXPECT_NE(DeviceOf(info.Root + "/.."), DeviceOf(real)) << c.name << ": " << info.Root;
        }

        // What a split set's volume check sees: the drive, and no "not accessible" (25170).
        dav::TDiskManager disks(provider);
        std::vector<int> reported;
        disks.ReportError = [&](const std::string&, const std::string&, int code, const std::string&) {
            reported.push_back(code);
        };
        EXPECT_TRUE(disks.CheckDrive(dir + "/volume.z01")) << c.name;
        EXPECT_TRUE(reported.empty()) << c.name << ": " << (reported.empty() ? 0 : reported[0]);
        EXPECT_EQ(disks.DriveType(), dtFixed) << c.name;
    }

    // The table given is the one read: a mount it lists for "/" names the drive.
    testutil::WriteFile(dir + "/root.mountinfo", "1 0 0:1 / / rw shared:1 - fakefs fakesource rw\n");
    TDriveInfo info;
    std::string error;
    ASSERT_TRUE(LinuxDriveProvider(dir + "/root.mountinfo")->Query(dir, info, error)) << error;
    EXPECT_EQ(info.Root, "/");
    EXPECT_EQ(info.FileSystem, "fakefs");
    EXPECT_EQ(info.Device, "fakesource");
}

TEST(PlatformDrive, RamDiskIsRecognised) {
    struct statfs fs;
    if (statfs("/dev/shm", &fs) != 0 || fs.f_type != TMPFS_MAGIC) GTEST_SKIP() << "/dev/shm is no tmpfs";
    TDriveInfo info;
    std::string error;
    ASSERT_TRUE(LinuxDriveProvider()->Query("/dev/shm", info, error)) << error;
    EXPECT_EQ(info.DriveType, dtRamDisk);
    EXPECT_EQ(info.FileSystem, "tmpfs");
    if (DeviceOf("/dev") != DeviceOf("/dev/shm")) {
        EXPECT_EQ(info.Root, "/dev/shm");
    }
}

TEST(PlatformDrive, MissingFolderHasNoRoot) {
    ScratchDir scratch;
    auto provider = LinuxDriveProvider();
    for (const auto& path : {scratch / "missing/file.bin", scratch / "missing/", std::string()}) {
        TDriveInfo info;
        std::string error;
        EXPECT_FALSE(provider->Query(path, info, error)) << path;
        EXPECT_EQ(info.DriveType, dtNoRootDir) << path;
        EXPECT_FALSE(error.empty()) << path;
        EXPECT_FALSE(provider->HasMedium(path)) << path;
    }
}

TEST(PlatformDrive, DriveTypeNames) {
    struct Case {
        int type;
        std::string name;
    } cases[] = {
        {dtUnknown, "Unknown"},
        {dtNoRootDir, "No root folder"},
        {dtRemovable, "Removable"},
        {dtFixed, "Fixed"},
        {dtRemote, "Network"},
        {dtCdRom, "CD-ROM"},
        {dtRamDisk, "RAM disk"},
        {-1, "Unknown"},
        {7, "Unknown"},
    };
    for (const auto& c : cases) EXPECT_EQ(DriveTypeName(c.type), c.name) << c.type;
}
