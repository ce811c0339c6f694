#include "platform/DriveInfo.h"

#include "TestUtil.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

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
