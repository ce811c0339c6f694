/*
 * Tests temporary names. SystemTempDir takes TMPDIR only when it names an existing folder, with
 * trailing slashes dropped, and otherwise falls back to /tmp. CreateTempFile and CreateTempFolder
 * make distinct names of the prefix plus six characters, creating missing parent folders. Files
 * get mode 0600 and close-on-exec, folders 0700. On failure CreateTempFile returns -1 and leaves
 * the out path as it was, and CreateTempFolder returns an empty string.
 */
#include "platform/TempNames.h"

#include "TestUtil.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace dav::platform;
using testutil::EnvGuard;
using testutil::ScratchDir;

namespace {

// Clears the umask so the modes seen are the ones the calls chose, not what the umask left.
class UmaskGuard {
  public:
    // umask(0) returns the previous mask, which the destructor puts back.
    UmaskGuard() : saved_(umask(0)) {}
    ~UmaskGuard() { umask(saved_); }

  private:
    mode_t saved_;
};

struct stat StatOf(const std::string& path) {
    struct stat st = {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st;
}

std::string BaseName(const std::string& path) {
    // With no slash, rfind gives npos and npos + 1 wraps to 0, so the whole string is returned.
    return path.substr(path.rfind('/') + 1);
}

} // namespace

TEST(PlatformTempNames, SystemTempDirFromTmpdir) {
    ScratchDir scratch;
    testutil::WriteFile(scratch / "file", "x");
    struct Case {
        std::optional<std::string> tmpdir;
        std::string expected;
    } cases[] = {
        {scratch.Path(), scratch.Path()}, {scratch.Path() + "//", scratch.Path()},
        {scratch / "missing", "/tmp"},    {scratch / "file", "/tmp"},
        {std::string(), "/tmp"},          {std::nullopt, "/tmp"},
    };
    for (const auto& c : cases) {
        // An empty optional passes nullptr, the unset case.
        EnvGuard env("TMPDIR", c.tmpdir ? c.tmpdir->c_str() : nullptr);
        EXPECT_EQ(SystemTempDir(), c.expected) << c.tmpdir.value_or("(unset)");
    }
}

TEST(PlatformTempNames, CreateTempFileIsExclusiveAndOwnerOnly) {
    ScratchDir scratch;
    UmaskGuard noUmask;
    const std::string folder = scratch / "missing/deeper"; // created with its parents
    std::string first, second;
    int fd1 = CreateTempFile(folder, "dav", first);
    int fd2 = CreateTempFile(folder, "dav", second);
    ASSERT_GE(fd1, 0);
    ASSERT_GE(fd2, 0);
    EXPECT_NE(first, second);
    for (const auto& [fd, path] : {std::pair{fd1, first}, std::pair{fd2, second}}) {
        EXPECT_EQ(path.substr(0, folder.size() + 1), folder + "/");
        // Prefix "dav" plus six characters gives nine.
        EXPECT_EQ(BaseName(path).size(), 3u + 6u) << path;
        EXPECT_EQ(BaseName(path).rfind("dav", 0), 0u) << path;
        EXPECT_EQ(StatOf(path).st_mode & 07777, 0600u) << path;
        EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC) << path;
    }
    ASSERT_EQ(write(fd1, "abc", 3), 3);
    close(fd1);
    close(fd2);
    EXPECT_EQ(testutil::ReadText(first), "abc");
    // The second file stays empty, so the two descriptors name different files.
    EXPECT_EQ(StatOf(second).st_size, 0);
}

TEST(PlatformTempNames, CreateTempFileDefaultsToSystemFolder) {
    ScratchDir scratch;
    EnvGuard env("TMPDIR", scratch.Path().c_str());
    std::string path;
    // An empty folder means the system folder, here the scratch folder through TMPDIR.
    int fd = CreateTempFile("", "unpack-", path);
    ASSERT_GE(fd, 0);
    close(fd);
    // The 8 covers "/" plus the seven characters of "unpack-".
    EXPECT_EQ(path.substr(0, scratch.Path().size() + 8), scratch.Path() + "/unpack-");
}

TEST(PlatformTempNames, CreateTempFolderIsOwnerOnly) {
    ScratchDir scratch;
    UmaskGuard noUmask;
    std::string first = CreateTempFolder(scratch.Path(), "work");
    std::string second = CreateTempFolder(scratch.Path(), "work");
    ASSERT_FALSE(first.empty());
    ASSERT_FALSE(second.empty());
    EXPECT_NE(first, second);
    for (const auto& path : {first, second}) {
        // The 5 covers "/" plus "work".
        EXPECT_EQ(path.substr(0, scratch.Path().size() + 5), scratch.Path() + "/work") << path;
        EXPECT_EQ(BaseName(path).size(), 4u + 6u) << path;
        struct stat st = StatOf(path);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0700u) << path;
    }
}

TEST(PlatformTempNames, FailsWhenFolderCannotExist) {
    ScratchDir scratch;
    testutil::WriteFile(scratch / "plain", "not a folder");
    std::string path = "unchanged";
    // "sub" cannot be made under a plain file, so both calls fail.
    EXPECT_EQ(CreateTempFile(scratch / "plain/sub", "dav", path), -1);
    EXPECT_EQ(path, "unchanged");
    EXPECT_EQ(CreateTempFolder(scratch / "plain", "dav"), "");
}
