// TAR extraction against GNU tar: archives are made here by tar (gnu, ustar, posix, v7), bsdtar and
// python's tarfile, extracted by the engine and by `tar -xf`, and the two trees compared. The one
// archive no tool writes, a header whose size runs far past the end of the file, is built below.
#include "davUnTar.h"

#include "TestUtil.h"
#include "TreeSnapshot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include <sys/stat.h>

using namespace dav;

namespace {

struct Extraction {
    int count = 0;
    std::vector<int> errors;
    std::vector<std::string> details;
    std::vector<std::string> passed, failed;
};

Extraction ExtractTar(const std::string& archive, const std::string& target, bool test = false) {
    Extraction x;
    TUnTar u;
    u.SetArchiveFile(archive);
    u.SetFileSpec({"*"});
    u.SetUseStoredDirs(true);
    u.SetCreateStoredDirs(true);
    u.SetConfirmOverwrites(false);
    u.SetOverwriteMode(omOverwrite);
    if (!test) u.SetExtractDir(target);
    u.OnError = [&](TZipCommon*, const std::string&, const std::string& extra, const std::string&, int code) {
        x.errors.push_back(code);
        x.details.push_back(extra);
    };
    u.OnEnd = [&](TZipCommon*, const std::string& name, bool pass) {
        (pass ? x.passed : x.failed).push_back(name);
    };
    x.count = test ? u.TestEntries() : u.Extract();
    return x;
}

int Sh(const std::string& cwd, const std::vector<std::string>& argv) {
    std::string out;
    const int rc = testutil::Run(argv, &out, cwd);
    EXPECT_EQ(rc, 0) << argv[0] << ": " << out;
    return rc;
}

// Files with their content, permission bits (GNU tar as root keeps set-uid: left out here) and
// modification times to the second; folders by name.
std::map<std::string, std::string> FilesOf(const std::string& root) {
    std::map<std::string, std::string> out;
    for (const auto& [path, e] : testutil::SnapshotTree(root, true)) {
        struct stat st {};
        ::lstat((root + "/" + path).c_str(), &st);
        std::string v(1, e.kind);
        if (e.kind == 'f')
            v += " " + std::string(e.bytes.begin(), e.bytes.end()) + " mode " +
                 std::to_string(st.st_mode & 0777) + " time " + std::to_string(st.st_mtime);
        out[path] = v;
    }
    return out;
}

class UnTar : public ::testing::Test {
  protected:
    void SetUp() override {
        KESTRAFIL_REQUIRE_TOOL("tar");
        const std::string src = dir / "src";
        std::filesystem::create_directories(src + "/sub/deeper");
        testutil::WriteFile(src + "/a.txt", "alpha\n");
        testutil::WriteFile(src + "/sub/b.bin", std::string("\0\1\2\3binary", 10));
        testutil::WriteFile(src + "/sub/deeper/c.txt", std::string(70000, 'c'));
        testutil::WriteFile(src + "/sub/empty", "");
        testutil::WriteFile(src + "/" + std::string(120, 'n') + ".txt", "long name\n");
        std::filesystem::create_directories(src + "/" + std::string(90, 'p') + "/" + std::string(60, 'q'));
        testutil::WriteFile(src + "/" + std::string(90, 'p') + "/" + std::string(60, 'q') + "/in-prefix.txt",
                            "prefix\n");
        ::chmod((src + "/a.txt").c_str(), 0640);
        ::chmod((src + "/sub/b.bin").c_str(), 04755); // set-uid must not come back
        // Odd seconds and a time before 1980: neither survives a DOS date.
        Sh(src, {"touch", "-d", "@315532799", "a.txt"});
        Sh(src, {"touch", "-d", "@1700000001", "sub/b.bin"});
    }
    testutil::ScratchDir dir;
};

TEST_F(UnTar, ExtractsAsGnuTarExtracts) {
    struct Case {
        std::string tool;
        std::vector<std::string> make;
    };
    const std::vector<Case> cases = {
        {"tar", {"tar", "--format=gnu", "-cf", "t.tar", "src"}},
        {"tar", {"tar", "--format=posix", "-cf", "t.tar", "src"}},
        // ustar keeps the long folder in its prefix field; the name over 100 bytes it cannot hold.
        {"tar",
         {"tar", "--format=ustar", "-cf", "t.tar", "src/a.txt", "src/sub",
          "src/" + std::string(90, 'p') + "/" + std::string(60, 'q') + "/in-prefix.txt"}},
        {"tar", {"tar", "--format=v7", "-cf", "t.tar", "src/a.txt", "src/sub"}},
        {"bsdtar", {"bsdtar", "-cf", "t.tar", "src"}},
        {"python3",
         {"python3", "-c",
          "import sys,tarfile; t=tarfile.open('t.tar','w',format=tarfile.PAX_FORMAT); "
          "t.add('src'); t.close()"}},
    };
    for (const Case& c : cases) {
        KESTRAFIL_REQUIRE_TOOL(c.tool);
        SCOPED_TRACE(c.make[1] + " " + c.make[2]);
        std::filesystem::remove_all(dir / "ours");
        std::filesystem::remove_all(dir / "theirs");
        std::filesystem::remove(dir / "t.tar");
        Sh(dir.Path(), c.make);
        std::filesystem::create_directories(dir / "theirs");
        std::string err;
        ASSERT_EQ(testutil::Run({"tar", "-xf", dir / "t.tar", "-C", dir / "theirs"}, &err), 0) << err;
        const Extraction x = ExtractTar(dir / "t.tar", dir / "ours");
        EXPECT_TRUE(x.errors.empty()) << (x.errors.empty() ? 0 : x.errors[0]);
        EXPECT_TRUE(x.failed.empty());
        const auto ours = FilesOf(dir / "ours"), theirs = FilesOf(dir / "theirs");
        EXPECT_EQ(ours, theirs);
        EXPECT_GE(ours.size(), 5u);
        // GNU tar as root keeps set-uid; never here.
        const std::string bin = dir / "ours/src/sub/b.bin";
        struct stat st {};
        ASSERT_EQ(::stat(bin.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0755u);
        EXPECT_EQ(st.st_mtime, 1700000001);
        ASSERT_EQ(::stat((dir / "ours/src/a.txt").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0640u);
        EXPECT_EQ(st.st_mtime, 315532799);
        EXPECT_EQ(x.count, static_cast<int>(std::count_if(ours.begin(), ours.end(), [](const auto& kv) {
                      return kv.second[0] == 'f';
                  })));
    }
}

TEST_F(UnTar, TestModeChecksEveryMemberAndWritesNothing) {
    Sh(dir.Path(), {"tar", "--format=gnu", "-cf", "t.tar", "src"});
    const auto before = testutil::SnapshotTree(dir.Path());
    const Extraction x = ExtractTar(dir / "t.tar", "", true);
    EXPECT_TRUE(x.errors.empty());
    EXPECT_TRUE(x.failed.empty());
    EXPECT_GE(x.passed.size(), 6u);
    EXPECT_TRUE(testutil::TreeChanges(before, testutil::SnapshotTree(dir.Path())).empty());
}

// Links, devices and FIFOs are skipped with a report, never created; a hard link to a file the run
// wrote becomes a copy of it.
TEST_F(UnTar, LinksAndSpecialFilesAreSkippedNotMade) {
    KESTRAFIL_REQUIRE_TOOL("python3");
    const char* script = R"(
import io, tarfile
with tarfile.open('l.tar', 'w', format=tarfile.GNU_FORMAT) as t:
    def add(name, type=tarfile.REGTYPE, data=b'', **kw):
        i = tarfile.TarInfo(name); i.type = type; i.size = len(data); i.mtime = 1700000000; i.mode = 0o644
        for k, v in kw.items(): setattr(i, k, v)
        t.addfile(i, io.BytesIO(data) if data else None)
    add('d/file', data=b'the data')
    add('d/hard', tarfile.LNKTYPE, linkname='d/file')
    add('d/orphan', tarfile.LNKTYPE, linkname='nowhere')
    add('d/sym', tarfile.SYMTYPE, linkname='/etc')
    add('d/sym/escape', data=b'through the link')
    add('d/tty', tarfile.CHRTYPE, devmajor=4, devminor=1)
    add('d/pipe', tarfile.FIFOTYPE)
)";
    Sh(dir.Path(), {"python3", "-c", script});
    const Extraction x = ExtractTar(dir / "l.tar", dir / "out");
    EXPECT_EQ(testutil::ReadText(dir / "out/d/file"), "the data");
    EXPECT_EQ(testutil::ReadText(dir / "out/d/hard"), "the data");
    struct stat a {
    }, b{};
    ASSERT_EQ(::lstat((dir / "out/d/file").c_str(), &a), 0);
    ASSERT_EQ(::lstat((dir / "out/d/hard").c_str(), &b), 0);
    EXPECT_NE(a.st_ino, b.st_ino); // a copy, no link
    // The file under the link's name lands in a real folder of that name.
    ASSERT_EQ(::lstat((dir / "out/d/sym").c_str(), &a), 0);
    EXPECT_TRUE(S_ISDIR(a.st_mode));
    EXPECT_EQ(testutil::ReadText(dir / "out/d/sym/escape"), "through the link");
    EXPECT_FALSE(testutil::Exists(dir / "out/d/tty"));
    EXPECT_FALSE(testutil::Exists(dir / "out/d/pipe"));
    EXPECT_FALSE(testutil::Exists(dir / "out/d/orphan"));
    EXPECT_EQ(x.count, 3);
    EXPECT_EQ(std::count(x.errors.begin(), x.errors.end(), 26800), 4) << ::testing::PrintToString(x.details);
    EXPECT_EQ(x.errors.size(), 4u);
    // A test passes them all: their headers are sound.
    const Extraction t = ExtractTar(dir / "l.tar", "", true);
    EXPECT_TRUE(t.errors.empty());
    EXPECT_EQ(t.passed.size(), 7u);
}

TEST_F(UnTar, HostileNamesStayInsideTheTarget) {
    KESTRAFIL_REQUIRE_TOOL("python3");
    const char* script = R"(
import io, tarfile
with tarfile.open('h.tar', 'w', format=tarfile.PAX_FORMAT) as t:
    for n in ['../up.txt', '/abs/root.txt', 'a/../../../b.txt', 'c/./../d.txt', '..', './']:
        i = tarfile.TarInfo(n); i.size = 2; t.addfile(i, io.BytesIO(b'hi'))
)";
    Sh(dir.Path(), {"python3", "-c", script});
    std::filesystem::create_directories(dir / "box/out");
    const auto before = testutil::SnapshotTree(dir.Path());
    ExtractTar(dir / "h.tar", dir / "box/out");
    for (const auto& line : testutil::TreeChanges(before, testutil::SnapshotTree(dir.Path())))
        EXPECT_TRUE(line.rfind("changed box/out", 0) == 0 || line.rfind("added box/out/", 0) == 0) << line;
    EXPECT_TRUE(testutil::Exists(dir / "box/out/up.txt"));
    EXPECT_TRUE(testutil::Exists(dir / "box/out/abs/root.txt"));
}

// A damaged header after good members, data cut short, and a size field that runs far past the end
// each stop the run with their message; what came before is extracted. GNU tar fails each one too.
TEST_F(UnTar, DamageStopsWithItsMessage) {
    Sh(dir.Path(),
       {"tar", "--format=ustar", "-cf", "t.tar", "src/a.txt", "src/sub/deeper/c.txt", "src/sub/b.bin"});
    const std::vector<uint8_t> good = testutil::ReadFile(dir / "t.tar");
    // Headers: a.txt at 0, c.txt at 1024, b.bin at 1024 + 512 + 70144.
    const size_t third = 1024 + 512 + 70144;
    ASSERT_EQ(std::string(reinterpret_cast<const char*>(good.data() + third), 13), "src/sub/b.bin");

    std::vector<uint8_t> badSum = good;
    badSum[third + 1] ^= 0x20;
    std::vector<uint8_t> cut(good.begin(), good.begin() + 1024 + 512 + 30000);
    // c.txt's size set to 8 GiB in base-256, its sum made right again.
    std::vector<uint8_t> huge = good;
    uint8_t* h = huge.data() + 1024;
    std::fill(h + 124, h + 136, 0);
    h[124] = 0x80;
    h[131] = 0x02; // 2 << 32
    std::fill(h + 148, h + 156, ' ');
    unsigned sum = 0;
    for (int i = 0; i < 512; ++i) sum += h[i];
    std::snprintf(reinterpret_cast<char*>(h + 148), 8, "%06o", sum);

    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        int code;
        int count;
    };
    const Case cases[] = {
        {"bad-sum.tar", badSum, E_BAD_HEADER, 2},
        {"cut.tar", cut, E_READ_FILE, 1},
        {"huge.tar", huge, E_READ_FILE, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir / c.name;
        testutil::WriteFile(path, c.bytes.data(), c.bytes.size());
        std::filesystem::create_directories(dir / "theirs");
        EXPECT_NE(testutil::Run({"tar", "-xf", path, "-C", dir / "theirs"}), 0);
        const Extraction x = ExtractTar(path, dir / "ours");
        ASSERT_FALSE(x.errors.empty());
        EXPECT_EQ(x.errors.back(), c.code);
        EXPECT_EQ(x.count, c.count);
        EXPECT_EQ(testutil::ReadText(dir / "ours/src/a.txt"), "alpha\n");
        const Extraction t = ExtractTar(path, "", true);
        ASSERT_FALSE(t.errors.empty());
        EXPECT_EQ(t.errors.back(), c.code);
        std::filesystem::remove_all(dir / "ours");
    }
}

TEST_F(UnTar, SparseFilesAreRefusedNotWrittenWrong) {
    testutil::WriteFile(dir / "src/sparse", "");
    Sh(dir.Path(), {"truncate", "-s", "1M", "src/sparse"});
    Sh(dir.Path(), {"tar", "-S", "--format=posix", "-cf", "s.tar", "src/sparse", "src/a.txt"});
    const Extraction x = ExtractTar(dir / "s.tar", dir / "out");
    EXPECT_EQ(x.errors, std::vector<int>{E_UNSUPPORTED_METHOD});
    EXPECT_FALSE(testutil::Exists(dir / "out/src/sparse"));
    EXPECT_EQ(testutil::ReadText(dir / "out/src/a.txt"), "alpha\n");
}

} // namespace

namespace {

// The command line reaches the extractor through the format table: t passes a sound archive, x
// writes its files and says what it skipped, with exit 1 for the link it did not make.
TEST_F(UnTar, CommandLineTestsAndExtracts) {
    Sh(dir / "src", {"ln", "-s", "a.txt", "link"});
    Sh(dir.Path(), {"tar", "-cf", "t.tar", "src"});
    std::string out;
    EXPECT_EQ(testutil::Run({KESTRAFIL_CLI, "t", dir / "t.tar"}, &out), 0) << out;
    EXPECT_NE(out.find("src/a.txt\tOK"), std::string::npos) << out;
    EXPECT_EQ(out.find("FAIL"), std::string::npos) << out;
    EXPECT_EQ(testutil::Run({KESTRAFIL_CLI, "x", "-o", dir / "out", dir / "t.tar"}, &out), 1) << out;
    EXPECT_NE(out.find("src/link: Skipped File: a symbolic link to 'a.txt'"), std::string::npos) << out;
    EXPECT_EQ(testutil::ReadText(dir / "out/src/a.txt"), "alpha\n");
    struct stat st {};
    EXPECT_NE(::lstat((dir / "out/src/link").c_str(), &st), 0);
}

} // namespace
