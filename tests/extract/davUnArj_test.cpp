// ARJ extraction through the engine. Archives are made at test time by arj (every method, garbled
// with -g, volume sets with -v) from files written here, so the files themselves are the oracle;
// `arj t` vouches for each fixture first. The interop samples extract as 7z extracts them. Damage
// that no tool writes (a cut stream, a size that lies, extended headers) is made by patching arj's
// own output.
#include "davFormats.h"
#include "davRirED.h"
#include "davUnArj.h"

#include "InteropSamples.h"
#include "TestUtil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <random>

#include <sys/stat.h>
#include <utime.h>

using namespace dav;
namespace fs = std::filesystem;

namespace {

struct Outcome {
    int count = 0;
    std::vector<int> errors;
    std::vector<std::string> passed, failed;
};

struct Options {
    std::string password;
    TOnGetPassword onPassword;
    TOnNextVolume onNext;
    bool test = false;
    TStrings masks{"*"};
};
Options Testing() {
    Options o;
    o.test = true;
    return o;
}
Options WithPassword(const std::string& password) {
    Options o;
    o.password = password;
    return o;
}
Options Asking(TOnGetPassword ask) {
    Options o;
    o.onPassword = std::move(ask);
    return o;
}
Options Following(TOnNextVolume next) {
    Options o;
    o.onNext = std::move(next);
    return o;
}

Outcome ExtractArj(const std::string& archive, const std::string& target, const Options& o = {}) {
    Outcome x;
    TUnARJ u;
    u.SetArchiveFile(archive);
    u.SetFileSpec(o.masks);
    u.SetExtractDir(target);
    u.SetCreateStoredDirs(true);
    u.SetConfirmOverwrites(false);
    u.SetPassword(o.password);
    u.OnGetPassword = o.onPassword;
    u.OnNextVolume = o.onNext;
    u.OnError = [&](TZipCommon*, const std::string&, const std::string&, const std::string&, int code) {
        x.errors.push_back(code);
    };
    u.OnEnd = [&](TZipCommon*, const std::string& name, bool pass) {
        (pass ? x.passed : x.failed).push_back(fs::path(name).filename());
    };
    x.count = o.test ? u.TestEntries() : u.Extract();
    return x;
}

std::vector<uint8_t> Noise(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = static_cast<uint8_t>(rng());
    return v;
}

std::string Text(size_t lines) {
    std::string s;
    for (size_t i = 0; i < lines; ++i) s += "line " + std::to_string(i * 7919 % 1000) + " of the text\n";
    return s;
}

class UnArj : public ::testing::Test {
  protected:
    void SetUp() override {
        testutil::WriteFile(src_ / "big.txt", Text(6000));
        const auto noise = Noise(40000, 7);
        testutil::WriteFile(src_ / "noise.bin", noise.data(), noise.size());
        testutil::WriteFile(src_ / "empty.txt", "");
        fs::create_directories(src_ / "sub/deep");
        testutil::WriteFile(src_ / "sub/deep/f.txt", Text(300));
    }
    // arj run in the source folder; the archive lands in the work folder.
    int Arj(std::vector<std::string> args) {
        args.insert(args.begin(), "arj");
        std::string out;
        const int rc = testutil::Run(args, &out, src_.Path());
        EXPECT_EQ(rc, 0) << out;
        return rc;
    }
    void ExpectSame(const std::string& target, const std::vector<std::string>& names) {
        for (const std::string& n : names)
            EXPECT_EQ(testutil::ReadFile(target + "/" + n), testutil::ReadFile(src_ / n)) << n;
    }
    static void Patch32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
    }
    // The offset of the n-th header (0: the main header) of a one-volume archive.
    static size_t HeaderAt(const std::vector<uint8_t>& b, int n) {
        size_t p = 0;
        for (int i = 0; i < n; ++i) {
            const size_t size = b[p + 2] | (b[p + 3] << 8);
            size_t q = p + 4 + size + 4;
            while (b[q] | (b[q + 1] << 8)) q += 2 + (b[q] | (b[q + 1] << 8)) + 4;
            q += 2;
            p = q +
                (i == 0 ? 0 : (b[p + 16] | (b[p + 17] << 8) | (b[p + 18] << 16) | (size_t(b[p + 19]) << 24)));
        }
        return p;
    }
    testutil::ScratchDir src_, work_;
};

const std::vector<std::string> kFiles = {"big.txt", "noise.bin", "empty.txt", "sub/deep/f.txt"};

TEST_F(UnArj, EveryMethodExtractsAsWrittenAndTests) {
    KESTRAFIL_REQUIRE_TOOL("arj");
    for (const char* method : {"-m0", "-m1", "-m2", "-m3", "-m4"}) {
        SCOPED_TRACE(method);
        const std::string archive = work_ / (std::string(method + 1) + ".arj");
        ASSERT_EQ(Arj({"a", "-y", method, archive, "big.txt", "noise.bin", "empty.txt", "sub/deep/f.txt"}),
                  0);
        std::string out;
        ASSERT_EQ(testutil::Run({"arj", "t", "-y", archive}, &out), 0) << out;

        const std::string target = work_ / (std::string(method + 1) + ".out");
        const Outcome x = ExtractArj(archive, target);
        EXPECT_TRUE(x.errors.empty()) << x.errors.front();
        EXPECT_EQ(x.count, 4);
        ExpectSame(target, kFiles);
        const Outcome t = ExtractArj(archive, work_ / "unused", Testing());
        EXPECT_EQ(t.count, 4);
        EXPECT_EQ(t.passed.size(), 4u);
        EXPECT_TRUE(testutil::ListDir(work_ / "unused").empty());
    }
}

TEST_F(UnArj, UnixHostTimesAreUnixTime) {
    KESTRAFIL_REQUIRE_TOOL("arj");
    const time_t when = 981173106; // 2001-02-03 04:05:06 UTC
    struct utimbuf t {
        when, when
    };
    ASSERT_EQ(utime((src_ / "big.txt").c_str(), &t), 0);
    ASSERT_EQ(Arj({"a", "-y", "-m4", work_ / "t.arj", "big.txt"}), 0);
    const Outcome x = ExtractArj(work_ / "t.arj", work_ / "out");
    ASSERT_EQ(x.count, 1);
    struct stat st;
    ASSERT_EQ(stat((work_ / "out/big.txt").c_str(), &st), 0);
    // DOS time keeps even seconds.
    EXPECT_LE(std::llabs(static_cast<long long>(st.st_mtime - when)), 1);
}

TEST_F(UnArj, GarbledEntriesNeedTheirPasswordAndNeverReachTheOutputWithAWrongOne) {
    KESTRAFIL_REQUIRE_TOOL("arj");
    // A garbled method-4 entry and a stored one, then a plain method-4 entry added without -g.
    ASSERT_EQ(Arj({"a", "-y", "-m4", "-gsecret", work_ / "g.arj", "big.txt", "noise.bin"}), 0);
    ASSERT_EQ(Arj({"a", "-y", "-m4", work_ / "g.arj", "sub/deep/f.txt"}), 0);

    const Outcome right = ExtractArj(work_ / "g.arj", work_ / "right", WithPassword("secret"));
    EXPECT_TRUE(right.errors.empty());
    EXPECT_EQ(right.count, 3);
    ExpectSame(work_ / "right", {"big.txt", "noise.bin", "sub/deep/f.txt"});

    // A wrong password: the files already there keep their bytes, the plain entry still extracts.
    fs::create_directories(work_ / "wrong");
    testutil::WriteFile(work_ / "wrong/big.txt", "keep me");
    const Outcome wrong = ExtractArj(work_ / "g.arj", work_ / "wrong", WithPassword("Secret"));
    EXPECT_EQ(wrong.count, 1);
    EXPECT_EQ(testutil::ReadText(work_ / "wrong/big.txt"), "keep me");
    EXPECT_FALSE(testutil::Exists(work_ / "wrong/noise.bin"));
    ExpectSame(work_ / "wrong", {"sub/deep/f.txt"});
    EXPECT_NE(std::count(wrong.errors.begin(), wrong.errors.end(), E_EVENT_NOT_ASSIGNED), 0);

    // Asked for: wrong first, right the second time; each entry is decoded into its file once.
    std::vector<std::string> given = {"nope", "secret"};
    int asked = 0;
    const Outcome prompted = ExtractArj(work_ / "g.arj", work_ / "asked",
                                        Asking([&](TZipCommon*, const std::string&, std::string& pw,
                                                   TSeedKeyRecord&, TSeedKeyRecord&, bool& again) {
                                            pw = given[std::min<size_t>(asked++, 1)];
                                            again = true;
                                        }));
    EXPECT_EQ(asked, 2);
    EXPECT_EQ(prompted.count, 3);
    ExpectSame(work_ / "asked", {"big.txt", "noise.bin", "sub/deep/f.txt"});
}

TEST_F(UnArj, VolumeSetsExtractWholeFilesAndCheckEachPiece) {
    KESTRAFIL_REQUIRE_TOOL("arj");
    for (const std::string name : {"set.arj", "set.001"}) {
        SCOPED_TRACE(name);
        testutil::ScratchDir dir;
        ASSERT_EQ(Arj({"a", "-y", "-m4", "-v20k", dir / name, "big.txt", "noise.bin", "sub/deep/f.txt"}), 0);
        ASSERT_GE(testutil::ListDir(dir.Path()).size(), 3u);
        std::string out;
        ASSERT_EQ(testutil::Run({"arj", "t", "-v", "-y", dir / name}, &out), 0) << out;

        std::vector<std::string> asked;
        const Outcome x = ExtractArj(dir / name, dir / "out",
                                     Following([&](TZipCommon*, std::string& next, int, bool exists, bool&) {
                                         EXPECT_TRUE(exists) << next;
                                         asked.push_back(fs::path(next).filename());
                                     }));
        EXPECT_TRUE(x.errors.empty());
        EXPECT_EQ(x.count, 3);
        ExpectSame(dir / "out", {"big.txt", "noise.bin", "sub/deep/f.txt"});
        ASSERT_FALSE(asked.empty());
        EXPECT_EQ(asked.front(), name == "set.arj" ? "set.a01" : "set.002");
        EXPECT_TRUE(x.failed.empty());
    }
}

TEST_F(UnArj, ContinuedPiecesAppendOnlyToWhatThisRunWroteAndFailTheirOwnCrc) {
    KESTRAFIL_REQUIRE_TOOL("arj");
    ASSERT_EQ(Arj({"a", "-y", "-m0", "-v20k", work_ / "s.arj", "noise.bin"}), 0);
    ASSERT_TRUE(testutil::Exists(work_ / "s.a01"));

    // Started at the second volume: the piece there is no file on its own, and a file of its name
    // already in the target keeps its bytes.
    fs::create_directories(work_ / "late");
    testutil::WriteFile(work_ / "late/noise.bin", "keep me");
    const Outcome late = ExtractArj(work_ / "s.a01", work_ / "late");
    EXPECT_EQ(late.count, 0);
    EXPECT_EQ(testutil::ReadText(work_ / "late/noise.bin"), "keep me");
    EXPECT_NE(std::count(late.errors.begin(), late.errors.end(), 25446), 0);

    // A damaged byte in the second piece fails that piece's CRC.
    std::vector<uint8_t> second = testutil::ReadFile(work_ / "s.a01");
    const size_t data = HeaderAt(second, 1);
    const size_t size = second[data + 2] | (second[data + 3] << 8);
    second[data + 4 + size + 4 + 2 + 5] ^= 0x55;
    testutil::WriteFile(work_ / "s.a01", second.data(), second.size());
    const Outcome bad = ExtractArj(work_ / "s.arj", work_ / "bad");
    EXPECT_NE(std::count(bad.errors.begin(), bad.errors.end(), E_CRC), 0);
    EXPECT_EQ(bad.failed, std::vector<std::string>{"noise.bin"});
}

TEST_F(UnArj, EndMarkExtendedHeadersAndSpecialEntries) {
    KESTRAFIL_REQUIRE_TOOL("arj");
    ASSERT_EQ(Arj({"a", "-y", "-m4", work_ / "x.arj", "big.txt", "noise.bin"}), 0);
    const std::vector<uint8_t> plain = testutil::ReadFile(work_ / "x.arj");
    const size_t first = HeaderAt(plain, 1);
    const size_t basic = plain[first + 2] | (plain[first + 3] << 8);
    const size_t extAt = first + 4 + basic + 4;

    struct Case {
        const char* what;
        char extType;  // an extended header of this type after the first entry's header; 0: none
        bool trailing; // bytes after the end mark, as protection data leave them
        int firstCount;
    };
    for (const Case& c : {Case{"trailing data", 0, true, 2}, Case{"an extended header", 'X', false, 2},
                          Case{"a Unix special entry", 'U', false, 1}}) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> b = plain;
        if (c.extType) {
            const uint8_t ext[] = {5, 0, uint8_t(c.extType), 'a', 'b', 'c', 'd', 0, 0, 0, 0};
            b.insert(b.begin() + static_cast<long>(extAt), std::begin(ext), std::end(ext));
        }
        if (c.trailing) b.insert(b.end(), 300, 0xA5);
        testutil::ScratchDir out;
        testutil::WriteFile(out / "a.arj", b.data(), b.size());
        const Outcome x = ExtractArj(out / "a.arj", out / "t");
        EXPECT_EQ(x.count, c.firstCount);
        ExpectSame(out / "t", {"noise.bin"});
        if (c.extType == 'U') {
            EXPECT_FALSE(testutil::Exists(out / "t/big.txt"));
            EXPECT_EQ(x.errors, std::vector<int>{25328});
        } else {
            EXPECT_TRUE(x.errors.empty());
            ExpectSame(out / "t", {"big.txt"});
        }
    }
}

TEST_F(UnArj, DamagedMethod4DataStopsCleanly) {
    KESTRAFIL_REQUIRE_TOOL("arj");
    ASSERT_EQ(Arj({"a", "-y", "-m4", work_ / "x.arj", "big.txt"}), 0);
    const std::vector<uint8_t> plain = testutil::ReadFile(work_ / "x.arj");
    const size_t h = HeaderAt(plain, 1);
    struct Case {
        const char* what;
        uint32_t original; // 0: as written
        size_t cutTo;      // 0: not cut
    };
    for (const Case& c :
         {Case{"a size of 4 GiB", 0xFFFFFFF0u, 0}, Case{"a cut archive", 0, plain.size() - 200}}) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> b = plain;
        if (c.original) Patch32(b, h + 4 + 16, c.original);
        if (c.cutTo) b.resize(c.cutTo);
        testutil::ScratchDir out;
        testutil::WriteFile(out / "a.arj", b.data(), b.size());
        const Outcome x = ExtractArj(out / "a.arj", out / "t");
        EXPECT_EQ(x.passed.size(), 0u);
        ASSERT_FALSE(x.errors.empty());
        // What was decoded stays, but no more than the data hold.
        if (testutil::Exists(out / "t/big.txt")) {
            EXPECT_LE(fs::file_size(out / "t/big.txt"), 6000u * 40);
        }
    }
}

TEST(UnArjMethod4, DecodingStopsAtTheEndOfTheInputWhateverTheSizeSays) {
    // 0 bits are literal items of 9 bits each: 64 bytes hold 56 of them, and a size of 4 GiB gets
    // no more than that.
    struct Case {
        uint8_t fill;
        int64_t written;
        TDecodeResult result;
    };
    // 1 bits make a match reaching before the first byte.
    for (const Case& c : {Case{0x00, 56, drTruncated}, Case{0xFF, 0, drBadData}}) {
        TMemoryStream32 s;
        const std::vector<uint8_t> bytes(64, c.fill);
        s.Write(bytes.data(), int64_t(bytes.size()));
        s.Seek(0, soBeginning);
        TArjInput in(s, 64);
        int64_t written = 0;
        const TDecodeResult r = ArjDecodeMethod4(in, int64_t(1) << 32, [&](const uint8_t* p, int64_t n) {
            for (int64_t i = 0; i < n; ++i) EXPECT_EQ(p[i], 0);
            written += n;
            return true;
        });
        EXPECT_EQ(r, c.result);
        EXPECT_EQ(written, c.written);
    }
}

TEST(UnArjInterop, SamplesExtractAs7zDoes) {
    KESTRAFIL_REQUIRE_INTEROP();
    KESTRAFIL_REQUIRE_TOOL("7z");
    for (const char* sample : {"arj/bla.arj", "arj/bla-unix.arj", "arj/patool.arj"}) {
        SCOPED_TRACE(sample);
        const std::string path = testutil::Interop().PathOf(sample);
        testutil::ScratchDir ours, theirs;
        std::string out;
        ASSERT_EQ(testutil::Run({"7z", "x", "-y", "-o" + theirs.Path(), path}, &out), 0) << out;
        const Outcome x = ExtractArj(path, ours.Path());
        EXPECT_TRUE(x.errors.empty());
        int files = 0;
        for (const auto& f : fs::recursive_directory_iterator(theirs.Path())) {
            if (!f.is_regular_file()) continue;
            ++files;
            const std::string rel = fs::relative(f.path(), theirs.Path());
            EXPECT_EQ(testutil::ReadFile(ours / rel), testutil::ReadFile(f.path())) << rel;
        }
        EXPECT_EQ(x.count, files);
        EXPECT_GT(files, 0);
    }
}

TEST(UnArjFormats, TheFormatTableExtractsArj) {
    EXPECT_NE(dynamic_cast<TUnARJ*>(MakeExtractor(atArj).get()), nullptr);
    EXPECT_NE(dynamic_cast<TUnARJ*>(MakeExtractor(atArjExe).get()), nullptr);
}

} // namespace
