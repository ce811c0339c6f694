/*
 * Tests that OpenBeneath and OpenDirBeneath resolve a relative path below a base folder
 * descriptor. They create missing folders, refuse a symbolic link anywhere below the base and
 * refuse a way up out of it, and replace a link at the leaf only when blReplace is asked for. Each
 * case builds a fresh tree with a base and an outside folder and snapshots the outside folder and
 * base/real. It then opens the path and checks the errno. On success it also checks that the
 * descriptor is the object now at the path. Last, it checks that nothing outside changed and that
 * no link was written through.
 */
#include "platform/OpenBeneath.h"

#include "TestUtil.h"
#include "TreeSnapshot.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace dav::platform;

namespace {

struct BeneathCase {
    const char* name;
    const char* path;
    bool folder; // OpenDirBeneath with create, else OpenBeneath creating a file
    TBeneathLeaf leaf;
    // Expected errno; on 0 the object at the path must afterwards be a folder when folder is set,
    // otherwise a regular file that takes the written text.
    int error; // 0: opens, and the path beneath the base is that kind afterwards
};

} // namespace

// The base holds: "real/" folder, "ro.txt" read-only file, "in-file" -> "ro.txt",
// "in-dir" -> "real", "out-file" -> outside/victim.txt, "out-dir" -> outside/dir.
TEST(OpenBeneath, NeverFollowsALinkBelowTheBase) {
    const std::vector<BeneathCase> cases = {
        {"missing folders are made", "new/deeper/f.txt", false, blKeep, 0},
        {"a folder chain is made", "made/a/b", true, blKeep, 0},
        {"an existing folder is walked", "real/f.txt", false, blKeep, 0},
        {"link to an outside folder in the path", "out-dir/f.txt", false, blReplace, ELOOP},
        {"link to an inside folder in the path", "in-dir/f.txt", false, blReplace, ELOOP},
        {"link where the folder itself is asked for", "out-dir", true, blKeep, ELOOP},
        {"link deeper in a folder chain", "out-dir/x/y", true, blKeep, ELOOP},
        {"link at the file, kept", "out-file", false, blKeep, ELOOP},
        {"link at the file, replaced", "out-file", false, blReplace, 0},
        {"inside link at the file, replaced", "in-file", false, blReplace, 0},
        {"read-only file, replaced", "ro.txt", false, blReplace, 0},
        {"a way up is refused", "real/../../escape.txt", false, blReplace, EXDEV},
        {"a folder is not opened as a file", "real", false, blReplace, EISDIR},
    };
    for (const BeneathCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh scratch tree per case, so a file one case makes or a link it replaces cannot
        // change what the next case sees.
        testutil::ScratchDir dir;
        const std::string base = dir / "base", outside = dir / "outside";
        ASSERT_EQ(mkdir(base.c_str(), 0755), 0);
        ASSERT_EQ(mkdir((base + "/real").c_str(), 0755), 0);
        ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
        ASSERT_EQ(mkdir((outside + "/dir").c_str(), 0755), 0);
        testutil::WriteFile(outside + "/victim.txt", "victim");
        testutil::WriteFile(base + "/ro.txt", "old");
        // The case "read-only file, replaced" still expects a descriptor opened for writing and
        // the new text in this file.
        ASSERT_EQ(chmod((base + "/ro.txt").c_str(), 0444), 0);
        // The "in" links are relative and stay inside the base; the "out" links are absolute and
        // point into the outside folder.
        ASSERT_EQ(symlink("ro.txt", (base + "/in-file").c_str()), 0);
        ASSERT_EQ(symlink("real", (base + "/in-dir").c_str()), 0);
        ASSERT_EQ(symlink((outside + "/victim.txt").c_str(), (base + "/out-file").c_str()), 0);
        ASSERT_EQ(symlink((outside + "/dir").c_str(), (base + "/out-dir").c_str()), 0);
        // Taken before the call and compared afterwards, so any file made or written through a
        // link shows up as a change.
        const testutil::TreeSnapshot outsideBefore = testutil::SnapshotTree(outside);
        const testutil::TreeSnapshot realBefore = testutil::SnapshotTree(base + "/real");

        const int baseFd = open(base.c_str(), O_RDONLY | O_DIRECTORY);
        ASSERT_GE(baseFd, 0);
        // Cleared so the errno read below belongs to this call.
        errno = 0;
        const int fd = c.folder ? OpenDirBeneath(baseFd, c.path, true)
                                : OpenBeneath(baseFd, c.path, O_RDWR | O_CREAT | O_TRUNC, 0644, c.leaf);
        const int error = fd < 0 ? errno : 0;
        EXPECT_EQ(error, c.error) << strerror(error);
        if (fd >= 0) {
            struct stat viaFd, viaName;
            ASSERT_EQ(fstat(fd, &viaFd), 0);
            // lstat, not stat, so a link left at the path is seen as the link itself; equal inodes
            // then prove the replacement put the opened file there.
            ASSERT_EQ(lstat((base + "/" + c.path).c_str(), &viaName), 0);
            EXPECT_EQ(viaFd.st_ino, viaName.st_ino) << "the descriptor is the object at the path";
            EXPECT_EQ(c.folder ? S_ISDIR(viaName.st_mode) : S_ISREG(viaName.st_mode), true);
            if (!c.folder) {
                EXPECT_EQ(write(fd, "new", 3), 3);
                EXPECT_EQ(testutil::ReadText(base + "/" + c.path), "new");
            }
            close(fd);
        }
        close(baseFd);
        EXPECT_EQ(testutil::TreeChanges(outsideBefore, testutil::SnapshotTree(outside)),
                  std::vector<std::string>{});
        // Only failing cases leave base/real unchanged, since "real/f.txt" succeeds by creating a
        // file in it.
        if (c.error) {
            EXPECT_EQ(testutil::TreeChanges(realBefore, testutil::SnapshotTree(base + "/real")),
                      std::vector<std::string>{});
        }
        // ro.txt is the target of in-file, so any case but the one naming ro.txt must leave its
        // "old" text.
        if (std::string(c.path) != "ro.txt") {
            EXPECT_EQ(testutil::ReadText(base + "/ro.txt"), "old") << "a link to it was written through";
        }
    }
}
