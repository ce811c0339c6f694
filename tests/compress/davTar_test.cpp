// The TAR writers judged by the tools people open their archives with: GNU tar (listing with an
// empty standard error, extraction compared with diff -r, modes and times), bsdtar, python's
// tarfile, gzip and bzip2.
#include "TestUtil.h"

#include "compress/davTar.h"
#include "davFormats.h"
#include "davTarHeader.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <algorithm>
#include <cstring>
#include <map>

namespace fs = std::filesystem;

namespace {

// What a run reported: message numbers with their files.
struct TErrors {
    std::vector<std::pair<int, std::string>> List;
    void Wire(dav::TZipCommon& c) {
        c.OnError = [this](dav::TZipCommon*, const std::string& file, const std::string& extra,
                           const std::string&, int code) { List.emplace_back(code, file + ": " + extra); };
    }
    std::string Text() const {
        std::string s;
        for (const auto& [code, what] : List) s += std::to_string(code) + " " + what + "\n";
        return s;
    }
};

// GNU tar's standard error alone: a warning there fails the archive.
std::string TarStderr(const std::vector<std::string>& args, const std::string& cwd = {}) {
    std::string cmd = "tar";
    for (const auto& a : args) cmd += " '" + a + "'";
    std::string out;
    testutil::Run({"sh", "-c", cmd + " 2>&1 >/dev/null"}, &out, cwd);
    return out;
}

std::string Stdout(const std::vector<std::string>& argv, int* rc = nullptr) {
    std::string out;
    const int r = testutil::Run(argv, &out);
    if (rc) *rc = r;
    return out;
}

// Every member as python's tarfile sees it: name, mode, mtime, uid, gid, uname, gname, size, type.
std::string PythonMembers(const std::string& archive) {
    return Stdout({"python3", "-c",
                   "import sys, tarfile\n"
                   "for m in tarfile.open(sys.argv[1]).getmembers():\n"
                   "    print('%s|%o|%d|%d|%d|%s|%s|%d|%s' % (m.name, m.mode, m.mtime, m.uid, m.gid, m.uname,"
                   " m.gname, m.size, m.type.decode()))\n",
                   archive});
}

void WriteSized(const std::string& path, size_t size, char fill = 'x') {
    testutil::WriteFile(path, std::string(size, fill));
}

// A relative path of exactly n bytes, in components that a file system takes (at most 200 bytes).
std::string PathOfLength(size_t n) {
    std::string p;
    while (n - p.size() > 200) p += std::string(199, 'd') + "/";
    p += std::string(n - p.size(), 'f');
    return p;
}

// Adds folders whole, named from the folder that holds them (as kestrafil-cli a does).
int RunTar(dav::TTar& tar, const std::string& archive, const std::string& folder, TErrors* errors = nullptr) {
    tar.SetArchiveFile(archive);
    tar.SetRecurseDirs(true);
    tar.SetIncludeHiddenDirs(true);
    tar.SetDefaultDir(fs::path(folder).parent_path().string());
    tar.SetStoredDirNames(dav::sdExplorer_UserDefineDefaultDir);
    tar.SetFileSpec({folder + "/*"});
    tar.OnReplaceFile = [](dav::TZipCommon*, const std::string&, const std::string&, dav::TDateTime,
                           dav::TDateTime, int64_t, int64_t, int, int, bool& replace) { replace = true; };
    if (errors) errors->Wire(tar);
    return tar.Compress();
}

class TarWriter : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* tool : {"tar", "bsdtar", "python3", "gzip", "bzip2", "diff"})
            KESTRAFIL_REQUIRE_TOOL(tool);
    }
    // GNU tar, bsdtar and python agree the archive is whole, and GNU tar extracts what diff -r
    // finds equal to the source folder.
    void ExpectToolsAccept(const std::string& archive, const std::string& source, const std::string& root) {
        EXPECT_EQ(TarStderr({"-tvf", archive}), "");
        int rc = 0;
        const std::string bsd = Stdout({"bsdtar", "-tvf", archive}, &rc);
        EXPECT_EQ(rc, 0) << bsd;
        Stdout({"python3", "-c", "import sys,tarfile; tarfile.open(sys.argv[1]).getmembers()", archive}, &rc);
        EXPECT_EQ(rc, 0);
        const std::string out = dir / ("x" + std::to_string(++extractions));
        fs::create_directories(out);
        EXPECT_EQ(TarStderr({"-xf", archive, "-C", out}), "");
        std::string diff;
        EXPECT_EQ(testutil::Run({"diff", "-r", source, out + "/" + root}, &diff), 0) << diff;
    }
    testutil::ScratchDir dir;
    int extractions = 0;
};

TEST(TarHeaderWriting, NumbersTakeOctalWhileTheyFitAndBase256Beyond) {
    struct Case {
        size_t width;
        int64_t value;
        bool base256;
    };
    const Case cases[] = {
        {12, 0, false},
        {12, 077777777777ll, false}, // the largest size octal holds: 8 GiB - 1
        {12, 1ll << 33, true},       // 8 GiB
        {12, (1ll << 40) + 5, true},
        {12, -1, true}, // a time before 1970
        {8, 07777777, false},
        {8, 010000000, true}, // a uid past 2,097,151
        {8, 4000000000ll, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + " " + std::to_string(c.value));
        uint8_t field[12];
        dav::TarPutNumber(field, c.width, c.value);
        EXPECT_EQ((field[0] & 0x80) != 0, c.base256);
        if (!c.base256) {
            EXPECT_EQ(field[c.width - 1], 0); // the octal field ends in NUL
        }
        int64_t back = 0;
        ASSERT_TRUE(dav::TarNumber(field, c.width, back));
        EXPECT_EQ(back, c.value);
    }
}

// Long names and link names come ahead of their header with a NUL; the shared reader folds them
// back, and the sum of every block holds.
TEST(TarHeaderWriting, HeadersReadBackThroughTheSharedReader) {
    for (const size_t len : {size_t(1), size_t(99), size_t(100), size_t(511), size_t(512), size_t(1024)}) {
        SCOPED_TRACE(len);
        dav::TTarEntry e;
        e.Name = PathOfLength(len);
        e.TypeFlag = '0';
        e.Size = (1ull << 33) + 3; // only the header is read back
        e.MTime = -86400;
        e.Mode = 0640;
        e.Uid = 3000000;
        e.Gid = 7;
        e.UName = "someone";
        e.GName = "staff";
        const std::vector<uint8_t> blocks = dav::TarHeaderBlocks(e);
        ASSERT_EQ(blocks.size() % 512, 0u);
        for (size_t at = 0; at < blocks.size(); at += 512) {
            if (at > 0 && blocks[at - 512 + 156] == 'L') at += ((len + 1 + 511) / 512) * 512;
            if (at >= blocks.size()) break;
            EXPECT_TRUE(dav::TarHeaderValid(blocks.data() + at)) << at;
        }
        struct TMem : dav::TTarSource {
            const std::vector<uint8_t>& b;
            size_t at = 0;
            explicit TMem(const std::vector<uint8_t>& v) : b(v) {}
            int64_t Read(void* buf, int64_t n) override {
                const size_t k = std::min<size_t>(size_t(n), b.size() - at);
                std::memcpy(buf, b.data() + at, k);
                at += k;
                return int64_t(k);
            }
        } src(blocks);
        dav::TTarReader reader(src);
        dav::TTarEntry back;
        ASSERT_EQ(reader.Next(back), dav::TTarStatus::Entry);
        EXPECT_EQ(back.Name, e.Name);
        EXPECT_EQ(back.Size, e.Size);
        EXPECT_EQ(back.MTime, e.MTime);
        EXPECT_EQ(back.Mode, e.Mode);
        EXPECT_EQ(back.Uid, e.Uid);
        EXPECT_EQ(back.UName, e.UName);
        EXPECT_EQ(back.GName, e.GName);
        EXPECT_EQ(back.DataOffset, blocks.size());
    }
}

TEST_F(TarWriter, NamesOfEveryLengthPassEveryTool) {
    for (const size_t len : {size_t(99), size_t(100), size_t(101), size_t(511), size_t(512), size_t(1024)}) {
        SCOPED_TRACE(len);
        const std::string src = dir / ("n" + std::to_string(len));
        // The name stored is "src/<path>": the path is len - 5 bytes long after "nNNN/".
        const std::string base = "n" + std::to_string(len);
        const std::string rel = PathOfLength(len - base.size() - 1);
        fs::create_directories(fs::path(src + "/" + rel).parent_path());
        testutil::WriteFile(src + "/" + rel, "long " + std::to_string(len));
        testutil::WriteFile(src + "/after", "the entry after the long one");
        const std::string archive = dir / (base + ".tar");
        dav::TTar tar;
        TErrors errors;
        ASSERT_GT(RunTar(tar, archive, src, &errors), 0) << errors.Text();
        EXPECT_EQ(errors.Text(), "");
        ExpectToolsAccept(archive, src, base);
        EXPECT_NE(Stdout({"tar", "-tf", archive}).find(base + "/" + rel + "\n"), std::string::npos);
    }
}

TEST_F(TarWriter, ArchiveEndsWithTwoZeroBlocksInTenKibRecords) {
    struct Case {
        size_t dataSize;
        size_t archiveSize;
    };
    // One header, its data in blocks, two zero blocks; then zeros to the record.
    const Case cases[] = {{1, 10240}, {8704, 10240}, {8705, 20480}, {0, 10240}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dataSize);
        const std::string src = dir / "one";
        fs::create_directories(src);
        WriteSized(src + "/f", c.dataSize);
        const std::string archive = dir / ("s" + std::to_string(c.dataSize) + ".tar");
        dav::TTar tar;
        tar.SetStoredDirNames(dav::sdNone);
        tar.SetArchiveFile(archive);
        tar.SetFileSpec({src + "/f"});
        ASSERT_EQ(tar.Compress(), 1);
        const std::vector<uint8_t> bytes = testutil::ReadFile(archive);
        ASSERT_EQ(bytes.size(), c.archiveSize);
        const size_t end = 512 + ((c.dataSize + 511) / 512) * 512;
        EXPECT_TRUE(std::all_of(bytes.begin() + long(end), bytes.end(), [](uint8_t b) { return b == 0; }));
        EXPECT_EQ(TarStderr({"-tvf", archive}), "");
        fs::remove_all(src);
    }
}

TEST_F(TarWriter, StoresModesOwnersTimesAndFolders) {
    const std::string src = dir / "meta";
    fs::create_directories(src + "/locked");
    fs::create_directories(src + "/empty");
    testutil::WriteFile(src + "/run.sh", "#!/bin/sh\n");
    testutil::WriteFile(src + "/locked/secret", "s");
    testutil::WriteFile(src + "/\xc3\xa9t\xc3\xa9.txt", "utf-8 name");
    struct Item {
        const char* path;
        mode_t mode;
        int64_t mtime;
    };
    const Item items[] = {{"/run.sh", 0751, 1234567890},
                          {"/locked/secret", 0600, 946684799},
                          {"/\xc3\xa9t\xc3\xa9.txt", 0644, 1700000000},
                          {"/locked", 0710, 1000000000},
                          {"/empty", 0755, 1600000000}};
    for (const Item& it : items) {
        const std::string p = src + it.path;
        ASSERT_EQ(::chmod(p.c_str(), it.mode), 0);
        const struct timespec t[2] = {{it.mtime, 0}, {it.mtime, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), t, 0), 0);
    }
    const std::string archive = dir / "meta.tar";
    dav::TTar tar;
    TErrors errors;
    ASSERT_GT(RunTar(tar, archive, src, &errors), 0) << errors.Text();
    const std::string members = PythonMembers(archive);
    for (const Item& it : items) {
        const std::string name = std::string("meta") + it.path;
        struct stat st;
        ASSERT_EQ(::lstat((src + it.path).c_str(), &st), 0);
        char line[512];
        std::snprintf(line, sizeof line, "%s|%o|%lld|%u|%u|", name.c_str(), unsigned(it.mode),
                      static_cast<long long>(it.mtime), unsigned(st.st_uid), unsigned(st.st_gid));
        EXPECT_NE(members.find(line), std::string::npos) << line << "\n" << members;
    }
    // The owner's names come from the system, as ls shows them.
    EXPECT_NE(members.find("|" + Stdout({"id", "-un"}).substr(0, Stdout({"id", "-un"}).size() - 1) + "|"),
              std::string::npos)
        << members;
    ExpectToolsAccept(archive, src, "meta");
    // GNU tar gives back the modes and times (diff -r compares neither).
    const std::string out = dir / ("x" + std::to_string(extractions));
    for (const Item& it : items) {
        struct stat a, b;
        ASSERT_EQ(::lstat((src + it.path).c_str(), &a), 0);
        ASSERT_EQ(::lstat((out + "/meta" + it.path).c_str(), &b), 0) << it.path;
        EXPECT_EQ(a.st_mode, b.st_mode) << it.path;
        EXPECT_EQ(a.st_mtime, b.st_mtime) << it.path;
    }
}

// Archives made by other tools, in both of GNU tar's long-name forms and python's pax: entries are
// added, replaced, deleted and renamed (long names both ways), and the untouched ones come through
// byte for byte.
TEST_F(TarWriter, UpdatesArchivesOfOtherTools) {
    const std::string longDir = std::string(120, 'L');
    struct Case {
        const char* maker;
        std::vector<std::string> argv; // run in the scratch folder; "{}" is the archive
    };
    const Case cases[] = {
        {"gnu", {"tar", "--format=gnu", "-cf", "{}", "src"}},
        {"pax", {"tar", "--format=pax", "-cf", "{}", "src"}},
        {"python",
         {"python3", "-c",
          "import sys,tarfile\nwith tarfile.open(sys.argv[1],'w',format=tarfile.PAX_FORMAT) as t: "
          "t.add('src')",
          "{}"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.maker);
        fs::remove_all(dir / "src");
        fs::create_directories(dir / ("src/" + longDir));
        testutil::WriteFile(dir / "src/keep.txt", "kept");
        testutil::WriteFile(dir / "src/gone.txt", "deleted");
        testutil::WriteFile(dir / ("src/" + longDir + "/deep.txt"), "deep");
        testutil::WriteFile(dir / "src/short.txt", "renamed to a long name");
        const std::string archive = dir / (std::string(c.maker) + ".tar");
        std::vector<std::string> argv = c.argv;
        for (auto& a : argv)
            if (a == "{}") a = archive;
        std::string out;
        ASSERT_EQ(testutil::Run(argv, &out, dir.Path()), 0) << out;

        // Add one file, with a long name of its own.
        testutil::WriteFile(dir / ("src/" + longDir + "/new.txt"), "new");
        dav::TTar add;
        TErrors errors;
        add.SetDefaultDir(dir.Path());
        add.SetStoredDirNames(dav::sdExplorer_UserDefineDefaultDir);
        add.SetArchiveFile(archive);
        add.SetFileSpec({dir / ("src/" + longDir + "/new.txt")});
        errors.Wire(add);
        ASSERT_EQ(add.Compress(), 1) << errors.Text();

        dav::TTar del;
        del.SetArchiveFile(archive);
        del.SetSwitch(dav::swDelete);
        del.SetFileSpec({"src/gone.txt"});
        errors.Wire(del);
        ASSERT_EQ(del.Compress(), 1) << errors.Text();

        dav::TTar ren;
        errors.Wire(ren);
        const std::string renamedLong = "src/" + std::string(150, 'R') + ".txt";
        ren.SetArchiveFile(archive);
        ASSERT_EQ(ren.RenameEntries({{"src/short.txt", renamedLong},
                                     {"src/" + longDir + "/deep.txt", "src/deep-short.txt"}}),
                  2)
            << errors.Text();

        EXPECT_EQ(TarStderr({"-tvf", archive}), "");
        int rc = 0;
        Stdout({"bsdtar", "-tvf", archive}, &rc);
        EXPECT_EQ(rc, 0);
        const std::string x = dir / ("x-" + std::string(c.maker));
        fs::create_directories(x);
        EXPECT_EQ(TarStderr({"-xf", archive, "-C", x}), "");
        EXPECT_EQ(testutil::ReadText(x + "/src/keep.txt"), "kept");
        EXPECT_EQ(testutil::ReadText(x + "/" + renamedLong), "renamed to a long name");
        EXPECT_EQ(testutil::ReadText(x + "/src/deep-short.txt"), "deep");
        EXPECT_EQ(testutil::ReadText(x + "/src/" + longDir + "/new.txt"), "new");
        EXPECT_FALSE(testutil::Exists(x + "/src/gone.txt"));
        EXPECT_FALSE(testutil::Exists(x + "/src/short.txt"));
        EXPECT_FALSE(testutil::Exists(x + "/src/" + longDir + "/deep.txt"));
        EXPECT_EQ(testutil::ReadFile(archive).size() % 10240, 0u);
    }
}

TEST_F(TarWriter, DeletingEveryEntryLeavesAnEmptyTar) {
    const std::string src = dir / "few";
    fs::create_directories(src);
    testutil::WriteFile(src + "/" + PathOfLength(300).substr(0, 150), "a long-named one");
    testutil::WriteFile(src + "/b", "b");
    const std::string archive = dir / "few.tar";
    dav::TTar tar;
    ASSERT_GT(RunTar(tar, archive, src), 0);
    const std::string names = Stdout({"tar", "-tf", archive});
    const int entries = int(std::count(names.begin(), names.end(), '\n'));
    dav::TTar del;
    TErrors errors;
    del.SetArchiveFile(archive);
    del.SetSwitch(dav::swDelete);
    del.SetRecurseDirs(true);
    del.SetFileSpec({"*"});
    errors.Wire(del);
    EXPECT_EQ(del.Compress(), entries) << errors.Text() << names; // a long name's header is not one
    const std::vector<uint8_t> bytes = testutil::ReadFile(archive);
    EXPECT_EQ(bytes, std::vector<uint8_t>(10240, 0));
    EXPECT_EQ(TarStderr({"-tvf", archive}), "");
    EXPECT_EQ(Stdout({"tar", "-tf", archive}), "");
}

// A file that changes size while it is read: the header's size is what goes in, and it is said.
class TChangingTar : public dav::TTar {
  public:
    std::string Path;
    int64_t Delta = 0;

  protected:
    int64_t ReadSource(int fd, void* buffer, size_t count) override {
        if (Delta != 0) {
            struct stat st;
            ::stat(Path.c_str(), &st);
            EXPECT_EQ(::truncate(Path.c_str(), st.st_size + Delta), 0);
            Delta = 0;
        }
        return TTar::ReadSource(fd, buffer, count);
    }
};

TEST_F(TarWriter, AFileThatChangesSizeIsStoredAtItsHeaderSize) {
    for (const int64_t delta : {int64_t(-700), int64_t(+900)}) {
        SCOPED_TRACE(delta);
        const std::string src = dir / "moving";
        fs::create_directories(src);
        WriteSized(src + "/f", 1000, 'm');
        const std::string archive = dir / ("moving" + std::to_string(delta) + ".tar");
        TChangingTar tar;
        tar.Path = src + "/f";
        tar.Delta = delta;
        TErrors errors;
        tar.SetStoredDirNames(dav::sdNone);
        tar.SetArchiveFile(archive);
        tar.SetFileSpec({src + "/f"});
        errors.Wire(tar);
        EXPECT_EQ(tar.Compress(), 1);
        EXPECT_EQ(tar.ProblemCount(), 1) << errors.Text();
        ASSERT_EQ(errors.List.size(), 1u);
        EXPECT_EQ(errors.List[0].first, dav::E_READ_FILE);
        EXPECT_EQ(TarStderr({"-tvf", archive}), "");
        const std::string data = Stdout({"tar", "-xOf", archive, "f"});
        const std::string expected =
            delta < 0 ? std::string(300, 'm') + std::string(700, '\0') : std::string(1000, 'm');
        EXPECT_EQ(data, expected);
        fs::remove_all(src);
    }
}

// Slow: reads 8 GiB of holes. Runs only with KESTRAFIL_LONG_TESTS set.
TEST_F(TarWriter, LongTest_EightGibFileTakesBase256Size) {
    if (!std::getenv("KESTRAFIL_LONG_TESTS")) GTEST_SKIP() << "set KESTRAFIL_LONG_TESTS to run";
    const std::string src = dir / "big";
    fs::create_directories(src);
    const int64_t size = (int64_t(1) << 33) + 1;
    {
        const int fd = ::open((src + "/sparse").c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, size), 0);
        ::close(fd);
    }
    const std::string archive = dir / "big.tar";
    dav::TTar tar;
    tar.SetStoredDirNames(dav::sdNone);
    tar.SetArchiveFile(archive);
    tar.SetFileSpec({src + "/sparse"});
    ASSERT_EQ(tar.Compress(), 1);
    EXPECT_EQ(TarStderr({"-tvf", archive}), "");
    EXPECT_NE(PythonMembers(archive).find("sparse|644|"), std::string::npos);
    EXPECT_NE(Stdout({"tar", "-tvf", archive}).find(std::to_string(size)), std::string::npos);
}

TEST(TarWriterNames, TheLongestSuffixPicksTheWriter) {
    const std::pair<const char*, dav::TArcType> cases[] = {
        {"a.tar", dav::atTar},    {"a.tar.gz", dav::atTarGz},  {"A.TGZ", dav::atTarGz},
        {"a.gz", dav::atGZip},    {"a.tar.bz2", dav::atTarBz}, {"a.tbz", dav::atTarBz},
        {"a.tbz2", dav::atTarBz}, {"a.bz2", dav::atBz2},       {"a.zip", dav::atZip},
        {"notes.txt", dav::atNA},
    };
    for (const auto& [name, type] : cases) EXPECT_EQ(dav::WriterTypeForName(name), type) << name;
}

// A compressed file tells what it holds only by its name.
TEST(TarWriterNames, ACompressedTarIsUpdatedAsATar) {
    struct Case {
        dav::TArcType detected;
        const char* name;
        dav::TArcType writer;
    };
    const Case cases[] = {{dav::atGZip, "a.tar.gz", dav::atTarGz}, {dav::atGZip, "a.tgz", dav::atTarGz},
                          {dav::atBz2, "a.tar.bz2", dav::atTarBz}, {dav::atGZip, "a.gz", dav::atGZip},
                          {dav::atBz2, "a.bz2", dav::atBz2},       {dav::atZip, "a.tar.gz", dav::atZip}};
    for (const Case& c : cases) EXPECT_EQ(dav::WriterTypeForArchive(c.detected, c.name), c.writer) << c.name;
}

// kestrafil-cli a, through the format table, for every TAR kind: the name given is the name
// written, nothing else is left beside it, and the tools take the result; a second run updates it.
TEST_F(TarWriter, CliWritesAndUpdatesEveryTarKind) {
    fs::create_directories(dir / "tree/sub");
    testutil::WriteFile(dir / "tree/a.txt", "alpha\n");
    testutil::WriteFile(dir / "tree/sub/b.bin", std::string(100000, 'b'));
    struct Case {
        const char* name;
        const char* check; // the compressor's own test, or nothing
    };
    const Case cases[] = {{"x.tar", nullptr},     {"x.tar.gz", "gzip"}, {"x.tgz", "gzip"},
                          {"x.tar.bz2", "bzip2"}, {"x.tbz", "bzip2"},   {"x.tbz2", "bzip2"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = dir / (std::string("out-") + c.name);
        fs::create_directories(out);
        std::string log;
        ASSERT_EQ(testutil::Run({KESTRAFIL_CLI, "a", out + "/" + c.name, "tree"}, &log, dir.Path()), 0)
            << log;
        EXPECT_EQ(testutil::ListDir(out), std::vector<std::string>{c.name});
        const std::string archive = out + "/" + c.name;
        if (c.check) {
            EXPECT_EQ(testutil::Run({c.check, "-t", archive}, &log), 0) << log;
        }
        ExpectToolsAccept(archive, dir / "tree", "tree");

        testutil::WriteFile(dir / "later.txt", "added later\n");
        ASSERT_EQ(testutil::Run({KESTRAFIL_CLI, "a", archive, "later.txt"}, &log, dir.Path()), 0) << log;
        ASSERT_EQ(testutil::Run({KESTRAFIL_CLI, "d", archive, "tree/a.txt"}, &log, dir.Path()), 0) << log;
        EXPECT_EQ(testutil::ListDir(out), std::vector<std::string>{c.name});
        EXPECT_EQ(TarStderr({"-tvf", archive}), "");
        const std::string names = Stdout({"tar", "-tf", archive});
        EXPECT_NE(names.find("later.txt"), std::string::npos) << names;
        EXPECT_EQ(names.find("tree/a.txt"), std::string::npos) << names;
        EXPECT_NE(names.find("tree/sub/b.bin"), std::string::npos) << names;
        // This program's own reader lists what it wrote.
        const std::string listing = Stdout({KESTRAFIL_CLI, "l", "--tsv", archive});
        EXPECT_NE(listing.find("tree/sub/b.bin\t100000"), std::string::npos) << listing;
    }
}

} // namespace
