// The GZip and BZip2 writers judged by gzip and bzip2 themselves, and their run's naming rules.
#include "TestUtil.h"

#include "compress/davBZip.h"
#include "compress/davGZip.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <random>
#include <set>

namespace fs = std::filesystem;

namespace {

std::string RandomBytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen() % 16 + 'a'); // compressible, but not trivially
    return s;
}

class StreamWriters : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* tool : {"gzip", "bzip2", "cmp"}) KESTRAFIL_REQUIRE_TOOL(tool);
    }
    // The compressor's own test, then its output compared with the source.
    void ExpectDecodes(const char* tool, const std::string& packed, const std::string& source) {
        std::string out;
        EXPECT_EQ(testutil::Run({tool, "-t", packed}, &out), 0) << out;
        EXPECT_EQ(
            testutil::Run({"sh", "-c", std::string(tool) + " -dc '" + packed + "' | cmp - '" + source + "'"},
                          &out),
            0)
            << out;
    }
    std::vector<std::pair<int, std::string>> errors;
    void Wire(dav::TZipCommon& c) {
        c.OnError = [this](dav::TZipCommon*, const std::string& f, const std::string& x, const std::string&,
                           int code) { errors.emplace_back(code, f + ": " + x); };
    }
    testutil::ScratchDir dir;
};

TEST_F(StreamWriters, GZipMembersPassGzipWithUnixHeaderFields) {
    struct Case {
        const char* name;
        size_t size;
        dav::TDeflateType level;
        uint8_t xfl;
    };
    const Case cases[] = {
        {"empty.txt", 0, dav::dtDeflateN, 0},
        {"small.txt", 300, dav::dtDeflateF, 4},
        {"large.bin", 3 << 20, dav::dtDeflateX, 2},
        {"middle.bin", 70000, dav::dtDeflateN, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::create_directories(dir / "in");
        const std::string src = dir / (std::string("in/") + c.name);
        testutil::WriteFile(src, RandomBytes(c.size, unsigned(c.size)));
        const struct timespec t[2] = {{1600000000, 0}, {1600000000, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, src.c_str(), t, 0), 0);
        ASSERT_EQ(::chmod(src.c_str(), 0640), 0);
        const std::string packed = dir / (std::string(c.name) + ".gz");
        dav::TGZip gz;
        Wire(gz);
        gz.SetArchiveFile(packed);
        gz.SetDeflateType(c.level);
        gz.SetFileSpec({src});
        ASSERT_EQ(gz.Compress(), 1);
        ExpectDecodes("gzip", packed, src);
        const std::vector<uint8_t> b = testutil::ReadFile(packed);
        ASSERT_GT(b.size(), 18u);
        EXPECT_EQ(b[3], 0x08);                                                        // FNAME only
        EXPECT_EQ(b[4] | b[5] << 8 | b[6] << 16 | uint32_t(b[7]) << 24, 1600000000u); // MTIME
        EXPECT_EQ(b[8], c.xfl);
        EXPECT_EQ(b[9], 3);                                                           // Unix
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data() + 10)), c.name); // base name only
        struct stat st;
        ASSERT_EQ(::stat(packed.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0640u);
        EXPECT_EQ(st.st_mtime, 1600000000);
        fs::remove_all(dir / "in");
    }
    EXPECT_TRUE(errors.empty());
}

// Several files: each output beside the archive named, "name.ext.gz"/".bz2", two sources of one
// base name never overwrite each other, and no temporary file is left.
TEST_F(StreamWriters, SeveralFilesGetOneOutputEachWithoutCollisions) {
    struct Case {
        const char* tool;
        std::function<std::unique_ptr<dav::TCompressClass>()> make;
        const char* ext;
    };
    const Case cases[] = {
        {"gzip", [] { return std::make_unique<dav::TGZip>(); }, ".gz"},
        {"bzip2", [] { return std::make_unique<dav::TBZip>(); }, ".bz2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tool);
        fs::remove_all(dir / "src");
        fs::remove_all(dir / "out");
        fs::create_directories(dir / "src/one");
        fs::create_directories(dir / "src/two");
        fs::create_directories(dir / "out");
        testutil::WriteFile(dir / "src/one/notes.txt", "first notes\n");
        testutil::WriteFile(dir / "src/two/notes.txt", "second notes\n");
        testutil::WriteFile(dir / "src/report.doc", RandomBytes(200000, 3));
        auto w = c.make();
        Wire(*w);
        w->SetArchiveFile(dir / (std::string("out/any") + c.ext));
        w->SetRecurseDirs(true);
        w->SetFileSpec({dir / "src/*"});
        ASSERT_EQ(w->Compress(), 3);
        const std::string e = c.ext;
        EXPECT_EQ(testutil::ListDir(dir / "out"),
                  (std::vector<std::string>{"notes (2).txt" + e, "notes.txt" + e, "report.doc" + e}));
        ExpectDecodes(c.tool, dir / ("out/report.doc" + e), dir / "src/report.doc");
        // Which of the two came first is the scan's order; both are there, each whole.
        std::string a, b;
        testutil::Run({c.tool, "-dc", dir / ("out/notes.txt" + e)}, &a);
        testutil::Run({c.tool, "-dc", dir / ("out/notes (2).txt" + e)}, &b);
        EXPECT_EQ(std::set<std::string>({a, b}), (std::set<std::string>{"first notes\n", "second notes\n"}));
    }
}

TEST_F(StreamWriters, AnExistingOutputIsAskedAboutAndReplacedWhole) {
    const std::string src = dir / "data.txt";
    testutil::WriteFile(src, "new content\n");
    const std::string packed = dir / "data.txt.gz";
    testutil::WriteFile(packed, "old output, not gzip");
    {
        dav::TGZip gz;
        Wire(gz);
        gz.SetArchiveFile(packed);
        gz.SetFileSpec({src});
        EXPECT_EQ(gz.Compress(), 0);
        ASSERT_FALSE(errors.empty());
        EXPECT_EQ(errors.back().first, dav::E_EVENT_NOT_ASSIGNED);
        EXPECT_EQ(testutil::ReadText(packed), "old output, not gzip");
    }
    for (const dav::TOverwriteMode mode : {dav::omSkip, dav::omOverwrite}) {
        dav::TGZip gz;
        int asked = 0;
        gz.OnFileExists = [&](dav::TZipCommon*, const std::string& f, dav::TDateTime,
                              dav::TOverwriteMode& m) {
            EXPECT_EQ(f, packed);
            ++asked;
            m = mode;
        };
        gz.SetArchiveFile(packed);
        gz.SetFileSpec({src});
        EXPECT_EQ(gz.Compress(), mode == dav::omOverwrite ? 1 : 0);
        EXPECT_EQ(asked, 1);
    }
    ExpectDecodes("gzip", packed, src);
    EXPECT_EQ(testutil::ListDir(dir.Path()), (std::vector<std::string>{"data.txt", "data.txt.gz"}));
}

TEST_F(StreamWriters, AMovedSourceGoesOnlyOnceItsOutputIsInPlace) {
    testutil::WriteFile(dir / "move.txt", "moved away\n");
    dav::TBZip bz;
    Wire(bz);
    bz.SetSwitch(dav::swMove);
    bz.SetDeleteOptions(dav::doFinal);
    bz.SetArchiveFile(dir / "move.txt.bz2");
    bool outputThereAtDelete = false;
    bz.OnDeleteFile = [&](dav::TZipCommon*, const std::string&, int, int) {
        std::string out;
        outputThereAtDelete = testutil::Run({"bzip2", "-t", dir / "move.txt.bz2"}, &out) == 0;
    };
    bz.SetFileSpec({dir / "move.txt"});
    ASSERT_EQ(bz.Compress(), 1);
    EXPECT_TRUE(outputThereAtDelete);
    EXPECT_FALSE(testutil::Exists(dir / "move.txt"));
    std::string out;
    testutil::Run({"bzip2", "-dc", dir / "move.txt.bz2"}, &out);
    EXPECT_EQ(out, "moved away\n");
    // Deleting entries from a file that holds one is refused.
    dav::TGZip gz;
    Wire(gz);
    gz.SetSwitch(dav::swDelete);
    gz.SetArchiveFile(dir / "x.gz");
    gz.SetFileSpec({"*"});
    EXPECT_EQ(gz.Compress(), 0);
    EXPECT_EQ(errors.back().first, 25244);
}

// kestrafil-cli a picks the writer by the name; an existing output is kept (exit 1) unless -y.
TEST_F(StreamWriters, CliKeepsAnExistingOutputUnlessTold) {
    testutil::WriteFile(dir / "doc.txt", "first\n");
    std::string log;
    for (const char* ext : {".gz", ".bz2"}) {
        SCOPED_TRACE(ext);
        const std::string packed = std::string("doc.txt") + ext;
        const std::string tool = std::string(ext) == ".gz" ? "gzip" : "bzip2";
        testutil::WriteFile(dir / "doc.txt", "first\n");
        ASSERT_EQ(testutil::Run({KESTRAFIL_CLI, "a", packed, "doc.txt"}, &log, dir.Path()), 0) << log;
        ExpectDecodes(tool.c_str(), dir / packed, dir / "doc.txt");
        testutil::WriteFile(dir / "doc.txt", "second\n");
        EXPECT_EQ(testutil::Run({KESTRAFIL_CLI, "a", packed, "doc.txt"}, &log, dir.Path()), 1) << log;
        std::string out;
        testutil::Run({tool, "-dc", dir / packed}, &out);
        EXPECT_EQ(out, "first\n");
        EXPECT_EQ(testutil::Run({KESTRAFIL_CLI, "a", "-y", packed, "doc.txt"}, &log, dir.Path()), 0) << log;
        ExpectDecodes(tool.c_str(), dir / packed, dir / "doc.txt");
    }
    EXPECT_EQ(testutil::ListDir(dir.Path()),
              (std::vector<std::string>{"doc.txt", "doc.txt.bz2", "doc.txt.gz"}));
}

} // namespace
