#include "platform/Trash.h"

#include "TestUtil.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

using namespace dav::platform;
using testutil::EnvGuard;
using testutil::Exists;
using testutil::ReadText;
using testutil::ScratchDir;
using testutil::WriteFile;

using testutil::ZoneGuard;

namespace {

int ModeOf(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

std::string RealDir(const std::string& path) {
    char* real = realpath(path.c_str(), nullptr);
    std::string out = real ? real : "";
    free(real);
    return out;
}

std::string InfoValue(const std::string& info, const std::string& key) {
    const std::string text = "\n" + info;
    const size_t at = text.find("\n" + key + "=");
    if (at == std::string::npos) return "";
    const size_t from = at + key.size() + 2;
    return text.substr(from, text.find('\n', from) - from);
}

class PlatformTrash : public ::testing::Test {
  protected:
    ScratchDir scratch_;
    std::string data_ = scratch_ / "data/home";
    EnvGuard xdg_{"XDG_DATA_HOME", data_.c_str()};
    std::string trash_ = data_ + "/Trash";
};

} // namespace

TEST_F(PlatformTrash, HomeTrashDirFollowsEnvironment) {
    EXPECT_EQ(HomeTrashDir(), data_ + "/Trash");
    {
        EnvGuard home("HOME", "/home/someone");
        EnvGuard unset("XDG_DATA_HOME", nullptr);
        EXPECT_EQ(HomeTrashDir(), "/home/someone/.local/share/Trash");
        EnvGuard relative("XDG_DATA_HOME", "relative/data"); // invalid, so ignored
        EXPECT_EQ(HomeTrashDir(), "/home/someone/.local/share/Trash");
    }
}

TEST_F(PlatformTrash, MovesFileAndWritesRecord) {
    const std::string source = scratch_ / "report.txt";
    WriteFile(source, "contents");
    // A zone far from UTC, so a date written in UTC is caught.
    ZoneGuard zone("XST-05:30");
    time_t before = time(nullptr);
    std::string error;
    ASSERT_TRUE(MoveToTrash(source, &error)) << error;
    time_t after = time(nullptr);

    EXPECT_FALSE(Exists(source));
    EXPECT_EQ(ReadText(trash_ + "/files/report.txt"), "contents");
    for (const char* dir : {"", "/files", "/info"}) EXPECT_EQ(ModeOf(trash_ + dir), 0700) << dir;

    const std::string info = ReadText(trash_ + "/info/report.txt.trashinfo");
    EXPECT_EQ(info.rfind("[Trash Info]\n", 0), 0u) << info;
    EXPECT_EQ(InfoValue(info, "Path"), RealDir(scratch_.Path()) + "/report.txt");
    const std::string date = InfoValue(info, "DeletionDate");
    ASSERT_EQ(date.size(), 19u) << date;
    struct tm local = {};
    ASSERT_NE(strptime(date.c_str(), "%Y-%m-%dT%H:%M:%S", &local), nullptr);
    local.tm_isdst = -1;
    time_t stamp = mktime(&local);
    EXPECT_GE(stamp, before - 1);
    EXPECT_LE(stamp, after + 1);
}

TEST_F(PlatformTrash, SameNamesGetNumberedAndPathsEncoded) {
    // Three files of one name from different folders, with characters a URL path must escape.
    const std::string name = "a b%\xC3\xBC.txt";
    const std::string names[] = {name, name + ".2", name + ".3"};
    for (int i = 0; i < 3; ++i) {
        const std::string dir = scratch_ / ("dir" + std::to_string(i));
        mkdir(dir.c_str(), 0755);
        WriteFile(dir + "/" + name, std::to_string(i));
        std::string error;
        ASSERT_TRUE(MoveToTrash(dir + "/" + name, &error)) << error;

        EXPECT_EQ(ReadText(trash_ + "/files/" + names[i]), std::to_string(i));
        const std::string info = ReadText(trash_ + "/info/" + names[i] + ".trashinfo");
        EXPECT_EQ(InfoValue(info, "Path"), RealDir(dir) + "/a%20b%25%C3%BC.txt");
    }
}

TEST_F(PlatformTrash, LeftoverWithoutRecordIsNotOverwritten) {
    std::filesystem::create_directories(trash_ + "/files");
    WriteFile(trash_ + "/files/notes", "older");
    WriteFile(scratch_ / "notes", "newer");
    ASSERT_TRUE(MoveToTrash(scratch_ / "notes"));
    EXPECT_EQ(ReadText(trash_ + "/files/notes"), "older");
    EXPECT_EQ(ReadText(trash_ + "/files/notes.2"), "newer");
    EXPECT_FALSE(Exists(trash_ + "/info/notes.trashinfo"));
    EXPECT_TRUE(Exists(trash_ + "/info/notes.2.trashinfo"));
}

TEST_F(PlatformTrash, MovesFolderWithContents) {
    const std::string dir = scratch_ / "folder";
    mkdir(dir.c_str(), 0755);
    WriteFile(dir + "/inner.txt", "x");
    ASSERT_TRUE(MoveToTrash(dir + "/")); // a trailing separator still names the folder
    EXPECT_FALSE(Exists(dir));
    EXPECT_EQ(ReadText(trash_ + "/files/folder/inner.txt"), "x");
    EXPECT_EQ(InfoValue(ReadText(trash_ + "/info/folder.trashinfo"), "Path"),
              RealDir(scratch_.Path()) + "/folder");
}

TEST_F(PlatformTrash, MissingFileFailsWithoutRecord) {
    std::string error;
    EXPECT_FALSE(MoveToTrash(scratch_ / "absent", &error));
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(Exists(trash_ + "/info/absent.trashinfo"));
    EXPECT_FALSE(MoveToTrash("", &error));
}

TEST_F(PlatformTrash, OtherFileSystemUsesVolumeTrash) {
    // /dev/shm is usually a tmpfs apart from the scratch folder's file system.
    struct stat shm, home;
    if (stat("/dev/shm", &shm) != 0 || stat(scratch_.Path().c_str(), &home) != 0 ||
        shm.st_dev == home.st_dev || access("/dev/shm", W_OK) != 0)
        GTEST_SKIP() << "no second writable file system";
    const std::string volumeTrash = "/dev/shm/.Trash-" + std::to_string(getuid());
    const bool hadVolumeTrash = Exists(volumeTrash);

    char tmpl[] = "/dev/shm/kftrashXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    const std::string leaf = dir.substr(dir.rfind('/') + 1);
    WriteFile(dir + "/far.bin", "far");
    std::string error;
    const bool moved = MoveToTrash(dir + "/far.bin", &error);

    const std::string info = ReadText(volumeTrash + "/info/far.bin.trashinfo");
    const std::string trashed = ReadText(volumeTrash + "/files/far.bin");
    const int mode = ModeOf(volumeTrash);
    const bool homeRecord = Exists(trash_ + "/info/far.bin.trashinfo");
    // Clean up before checking, so a failure leaves nothing behind on the shared volume.
    unlink((volumeTrash + "/info/far.bin.trashinfo").c_str());
    unlink((volumeTrash + "/files/far.bin").c_str());
    unlink((dir + "/far.bin").c_str());
    rmdir(dir.c_str());
    if (!hadVolumeTrash) {
        rmdir((volumeTrash + "/info").c_str());
        rmdir((volumeTrash + "/files").c_str());
        rmdir(volumeTrash.c_str());
    }

    ASSERT_TRUE(moved) << error;
    EXPECT_EQ(trashed, "far");
    EXPECT_EQ(InfoValue(info, "Path"), leaf + "/far.bin");
    EXPECT_EQ(mode, 0700);
    EXPECT_FALSE(homeRecord);
}
