// LHA extraction through the driver. Archives come from jlha at test time (levels 0 to 2, -lh0-,
// -lh5- to -lh7-, folders; -lh1-, -lh4- and level 3 through its Java library) and from the interop
// samples (self-extractor, traversal); lhasa extracts the same archives as the oracle. Header shapes no tool
// here writes (Unix headers from other systems, links, headers of exactly 256 bytes, unknown methods) are
// small stored archives built below byte by byte.
#include "davStreams.h"
#include "davUnLha.h"

#include "InteropSamples.h"
#include "TestUtil.h"
#include "TreeSnapshot.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <random>

using namespace dav;

namespace {

struct Extraction {
    int count = 0;
    std::vector<int> errors;
    std::vector<std::string> passed;
};

Extraction Extract(const std::string& archive, const std::string& target, bool test = false) {
    Extraction x;
    TUnLha u;
    u.SetArchiveFile(archive);
    u.SetFileSpec({"*"});
    u.SetExtractDir(target);
    u.SetCreateStoredDirs(true);
    u.OnError = [&](TZipCommon*, const std::string&, const std::string&, const std::string&, int code) {
        x.errors.push_back(code);
    };
    u.OnEnd = [&](TZipCommon*, const std::string& name, bool pass) {
        if (pass) x.passed.push_back(name);
    };
    x.count = test ? u.TestEntries() : u.Extract();
    return x;
}

// The files of a tree with their bytes (folders left out: lhasa makes only those it needs). Names
// in lower case: lhasa lowers DOS names, the engine keeps them as stored.
testutil::TreeSnapshot Files(const std::string& root) {
    testutil::TreeSnapshot files;
    for (auto& [path, entry] : testutil::SnapshotTree(root, false))
        if (entry.kind == 'f') files[LowerCase(path)] = entry;
    return files;
}

void ExpectSameAsLhasa(const std::string& archive, testutil::ScratchDir& dir, size_t expectedFiles) {
    const std::string ours = dir / "ours", theirs = dir / "theirs";
    mkdir(theirs.c_str(), 0700);
    std::string out;
    ASSERT_EQ(testutil::Run({"lhasa", "x", archive}, &out, theirs), 0) << out;
    const Extraction x = Extract(archive, ours);
    EXPECT_TRUE(x.errors.empty()) << x.errors.size() << " errors, first " << x.errors[0];
    const testutil::TreeSnapshot expected = Files(theirs);
    EXPECT_EQ(expected.size(), expectedFiles); // lhasa may take a bad archive for an empty one
    EXPECT_EQ(testutil::TreeChanges(expected, Files(ours)), std::vector<std::string>{});
    EXPECT_EQ(x.count, int(expectedFiles));
    // Testing decodes the same entries and writes nothing.
    const std::string scratch = dir / "test";
    const Extraction t = Extract(archive, scratch, true);
    EXPECT_TRUE(t.errors.empty());
    EXPECT_EQ(t.passed.size(), x.passed.size());
}

struct JlhaCase {
    const char* options;
    const char* why;
};

class LhaJlha : public ::testing::TestWithParam<JlhaCase> {};

TEST_P(LhaJlha, ExtractsAsLhasaDoes) {
    KESTRAFIL_REQUIRE_TOOL("jlha");
    KESTRAFIL_REQUIRE_TOOL("lhasa");
    testutil::ScratchDir dir;
    const std::string src = dir / "src";
    mkdir(src.c_str(), 0700);
    mkdir((src + "/sub").c_str(), 0700);
    mkdir((src + "/sub/deep").c_str(), 0700);
    std::string text;
    for (int i = 0; text.size() < 200000; ++i)
        text += "entry " + std::to_string(i % 977) + " in an old archive\n";
    testutil::WriteFile(src + "/text.txt", text);
    std::vector<uint8_t> noise(70000);
    std::mt19937 rng(3);
    for (uint8_t& b : noise) b = uint8_t(rng());
    testutil::WriteFile(src + "/sub/noise.bin", noise.data(), noise.size());
    testutil::WriteFile(src + "/sub/deep/empty.txt", "");
    std::string out;
    ASSERT_EQ(testutil::Run({"jlha", GetParam().options, dir / "a.lzh", "text.txt", "sub"}, &out, src), 0)
        << out;
    ExpectSameAsLhasa(dir / "a.lzh", dir, 3);
}

INSTANTIATE_TEST_SUITE_P(Levels, LhaJlha,
                         ::testing::Values(JlhaCase{"c0z", "level 0, stored"},
                                           JlhaCase{"c0o5", "level 0, -lh5-"},
                                           JlhaCase{"c1o6", "level 1: folders in extended headers"},
                                           JlhaCase{"c2o7", "level 2, -lh7-"},
                                           JlhaCase{"c2z", "level 2, stored"}));

// The jlha command line picks neither -lh1- nor -lh4- nor level 3 headers; its Java library does,
// through this small program compiled at test time.
constexpr const char* kMakeLzh = R"(import jp.gr.java_conf.dangan.util.lha.*;
import java.io.*;
import java.nio.file.*;
public class MakeLzh {
    // MakeLzh DIR METHOD:LEVEL,... NAME FILE [NAME FILE ...]: one archive DIR/METHODLEVEL.lzh each
    public static void main(String[] a) throws Exception {
        for (String kind : a[1].split(",")) {
            String[] ml = kind.split(":");
            LhaOutputStream out = new LhaOutputStream(new FileOutputStream(a[0] + "/" + ml[0] + ml[1] + ".lzh"));
            for (int i = 2; i + 1 < a.length; i += 2) {
                byte[] data = Files.readAllBytes(Paths.get(a[i + 1]));
                LhaHeader h = new LhaHeader(a[i]);
                h.setCompressMethod(ml[0]);
                h.setHeaderLevel(Integer.parseInt(ml[1]));
                h.setOriginalSize(data.length);
                out.putNextEntry(h);
                out.write(data);
                out.closeEntry();
            }
            out.close();
        }
    }
}
)";

TEST(LhaJlhaLibrary, MethodsAndLevelsTheToolDoesNotOffer) {
    KESTRAFIL_REQUIRE_TOOL("javac");
    KESTRAFIL_REQUIRE_TOOL("lhasa");
    const std::string jar = "/usr/share/java/jlha.jar";
    if (!std::filesystem::exists(jar)) {
        if (std::getenv("CI") || std::getenv("KESTRAFIL_INTEROP")) FAIL() << jar << " is missing";
        GTEST_SKIP() << jar << " is missing";
    }
    testutil::ScratchDir dir;
    testutil::WriteFile(dir / "MakeLzh.java", kMakeLzh);
    std::string out;
    ASSERT_EQ(testutil::Run({"javac", "-cp", jar, "MakeLzh.java"}, &out, dir.Path()), 0) << out;
    std::string text;
    for (int i = 0; text.size() < 150000; ++i) text += "line " + std::to_string(i % 613) + " of a text\n";
    testutil::WriteFile(dir / "text.txt", text);
    std::string mixed = text.substr(0, 20000);
    std::mt19937 rng(5);
    for (int i = 0; i < 20000; ++i) mixed += char(rng() % 7 == 0 ? rng() : 'a' + rng() % 4);
    testutil::WriteFile(dir / "mixed.bin", mixed);
    const std::vector<std::string> kinds = {"-lh1-0", "-lh1-1", "-lh1-2", "-lh1-3", "-lh4-0",
                                            "-lh4-1", "-lh4-2", "-lh4-3", "-lh5-3"};
    std::string list;
    for (const std::string& k : kinds) list += (list.empty() ? "" : ",") + k.substr(0, 5) + ":" + k.substr(5);
    ASSERT_EQ(testutil::Run({"java", "-cp", jar + ":" + dir.Path(), "MakeLzh", dir.Path(), list, "text.txt",
                             dir / "text.txt", "sub/mixed.bin", dir / "mixed.bin"},
                            &out),
              0)
        << out;
    for (const std::string& k : kinds) {
        SCOPED_TRACE(k);
        const std::vector<uint8_t> bytes = testutil::ReadFile(dir / (k + ".lzh"));
        ASSERT_GT(bytes.size(), 21u);
        // The first entry (the text) is packed with the method asked for, under the level asked for.
        EXPECT_EQ(std::string(bytes.begin() + 2, bytes.begin() + 7), k.substr(0, 5));
        EXPECT_EQ(bytes[20], k[5] - '0');
        testutil::ScratchDir run;
        ExpectSameAsLhasa(dir / (k + ".lzh"), run, 2);
    }
}

TEST(LhaInterop, GoodSamplesExtractAsLhasaDoes) {
    KESTRAFIL_REQUIRE_INTEROP();
    KESTRAFIL_REQUIRE_TOOL("lhasa");
    int samples = 0;
    for (const testutil::InteropSample& s : testutil::Interop().samples) {
        if (s.format != "lha" || s.outcome != "ok") continue;
        SCOPED_TRACE(s.path);
        testutil::ScratchDir dir;
        ExpectSameAsLhasa(testutil::Interop().PathOf(s.path), dir, 1);
        ++samples;
    }
    EXPECT_GE(samples, 8);
}

TEST(LhaInterop, UndecodedMethodsAreRefusedWithoutOutput) {
    KESTRAFIL_REQUIRE_INTEROP();
    for (const char* sample : {"lha/lh2-unlha32.lzh", "lha/lh3-unlha32.lzh", "lha/lz5-larc.lzs"}) {
        SCOPED_TRACE(sample);
        testutil::ScratchDir dir;
        const Extraction x = Extract(testutil::Interop().PathOf(sample), dir / "out");
        EXPECT_EQ(x.count, 0);
        ASSERT_FALSE(x.errors.empty());
        EXPECT_EQ(x.errors[0], 25326);
        EXPECT_TRUE(Files(dir / "out").empty());
    }
}

TEST(LhaInterop, TraversalNamesStayInsideTheTarget) {
    KESTRAFIL_REQUIRE_INTEROP();
    for (const char* sample : {"lha/dotdot.lzh", "lha/abspath.lzh"}) {
        SCOPED_TRACE(sample);
        testutil::ScratchDir dir;
        const std::string target = dir / "a/b/target";
        Extract(testutil::Interop().PathOf(sample), target);
        const testutil::TreeSnapshot all = testutil::SnapshotTree(dir.Path(), false);
        size_t inside = 0;
        for (auto& [path, entry] : all) {
            EXPECT_TRUE(path == "a" || path == "a/b" || path.rfind("a/b/target", 0) == 0) << path;
            if (entry.kind == 'f') ++inside;
        }
        EXPECT_GE(inside, 1u);
    }
}

// ---------------------------------------------------------------- hand-built headers

void Put16(std::string& s, uint16_t v) {
    s += char(v & 0xFF);
    s += char(v >> 8);
}
void Put32(std::string& s, uint32_t v) {
    Put16(s, uint16_t(v));
    Put16(s, uint16_t(v >> 16));
}

uint16_t Crc16Of(const std::string& s) {
    return Crc16Update(0, s.data(), s.size());
}

struct Ext {
    uint8_t type;
    std::string data;
};

// A level-2 entry; headerSize > 0 pads the header with a comment header to exactly that size.
std::string Level2(const char* method, const std::string& data, char os, uint32_t unixTime,
                   std::vector<Ext> ext, size_t headerSize = 0, int64_t original = -1, int crc = -1) {
    auto extBytes = [&] {
        std::string e;
        for (const Ext& x : ext) {
            e += char(x.type);
            e += x.data;
            Put16(e, 0); // patched below
        }
        return e;
    };
    if (headerSize) {
        const size_t now = 26 + extBytes().size();
        ext.push_back({0x3F, std::string(headerSize - now - 3, 'c')});
    }
    std::vector<uint16_t> sizes;
    for (const Ext& x : ext) sizes.push_back(uint16_t(x.data.size() + 3));
    std::string h;
    Put16(h, 0); // total size, patched below
    h += method;
    Put32(h, uint32_t(data.size()));
    Put32(h, uint32_t(original < 0 ? int64_t(data.size()) : original));
    Put32(h, unixTime);
    h += char(0x20);
    h += char(2);
    Put16(h, uint16_t(crc < 0 ? Crc16Of(data) : crc));
    h += os;
    Put16(h, sizes.empty() ? 0 : sizes[0]);
    for (size_t i = 0; i < ext.size(); ++i) {
        h += char(ext[i].type);
        h += ext[i].data;
        Put16(h, i + 1 < ext.size() ? sizes[i + 1] : 0);
    }
    h[0] = char(h.size() & 0xFF);
    h[1] = char(h.size() >> 8);
    return h + data;
}

Ext Name(const std::string& n) {
    return {1, n};
}
Ext Folder(const std::string& d) {
    return {2, d};
}
Ext Mode(uint16_t m) {
    std::string s;
    Put16(s, m);
    return {0x50, s};
}

struct Built {
    testutil::ScratchDir dir;
    std::string archive;
    explicit Built(const std::string& bytes) : archive(dir / "t.lzh") {
        testutil::WriteFile(archive, bytes + std::string(1, '\0'));
    }
};

TEST(LhaHeaders, FolderAndNameJoinInEitherOrder) {
    Built b(Level2("-lh0-", "one", 'U', 1000000000, {Folder("x\xFFy\xFF"), Name("a.txt")}) +
            Level2("-lh0-", "two", 'U', 1000000000, {Name("b.txt"), Folder("x\xFFy")}));
    const Extraction x = Extract(b.archive, b.dir / "out");
    EXPECT_TRUE(x.errors.empty());
    EXPECT_EQ(testutil::ReadText(b.dir / "out/x/y/a.txt"), "one");
    EXPECT_EQ(testutil::ReadText(b.dir / "out/x/y/b.txt"), "two");
}

TEST(LhaHeaders, LevelTwoTimeIsUnixTimeWhateverTheSystem) {
    for (char os : {'U', 'W', 'M', 'J'}) {
        SCOPED_TRACE(os);
        Built b(Level2("-lh0-", "t", os, 1000000000, {Name("t.txt")}));
        Extract(b.archive, b.dir / "out");
        struct stat st {};
        ASSERT_EQ(stat((b.dir / "out/t.txt").c_str(), &st), 0);
        EXPECT_NEAR(double(st.st_mtime), 1000000000.0, 2.0); // DOS times keep even seconds
    }
}

TEST(LhaHeaders, HeaderOfExactly256BytesIsNotALeadingBlock) {
    const std::string first = Level2("-lh0-", "first", 'U', 1000000000, {Name("first.txt")}, 256);
    ASSERT_EQ(first.size(), 256u + 5);
    ASSERT_EQ(first[0], '\0');
    Built b(first + Level2("-lh0-", "second", 'U', 1000000000, {Name("second.txt")}));
    const Extraction x = Extract(b.archive, b.dir / "out");
    EXPECT_TRUE(x.errors.empty());
    EXPECT_EQ(testutil::ReadText(b.dir / "out/first.txt"), "first");
    EXPECT_EQ(testutil::ReadText(b.dir / "out/second.txt"), "second");
}

TEST(LhaHeaders, LinksAreReportedAndNeverMade) {
    Built b(Level2("-lhd-", "", 'U', 1000000000, {Name("link|/etc/passwd")}) +
            Level2("-lh0-", "after", 'U', 1000000000, {Name("after.txt")}));
    const Extraction x = Extract(b.archive, b.dir / "out");
    EXPECT_EQ(x.errors, std::vector<int>{25326});
    const testutil::TreeSnapshot all = testutil::SnapshotTree(b.dir / "out", false);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all.begin()->first, "after.txt");
}

TEST(LhaHeaders, UndecodedMethodLeavesAnExistingFileAlone) {
    Built b(Level2("-lh2-", "packed", 'U', 1000000000, {Name("keep.txt")}, 0, 100));
    mkdir((b.dir / "out").c_str(), 0700);
    testutil::WriteFile(b.dir / "out/keep.txt", "precious");
    const Extraction x = Extract(b.archive, b.dir / "out");
    EXPECT_EQ(x.errors, std::vector<int>{25326});
    EXPECT_EQ(x.count, 0);
    EXPECT_EQ(testutil::ReadText(b.dir / "out/keep.txt"), "precious");
}

TEST(LhaHeaders, FolderModeComesAfterItsFiles) {
    Built b(Level2("-lhd-", "", 'U', 1000000000, {Folder("ro"), Mode(040555)}) +
            Level2("-lh0-", "inside", 'U', 1000000000, {Folder("ro"), Name("f.txt"), Mode(0100640)}));
    const Extraction x = Extract(b.archive, b.dir / "out");
    EXPECT_TRUE(x.errors.empty());
    EXPECT_EQ(testutil::ReadText(b.dir / "out/ro/f.txt"), "inside");
    struct stat st {};
    ASSERT_EQ(stat((b.dir / "out/ro").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0555u);
    ASSERT_EQ(stat((b.dir / "out/ro/f.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    chmod((b.dir / "out/ro").c_str(), 0700);
}

TEST(LhaHeaders, StoredSizesAndChecksums) {
    // Stored data longer than the original size: only the original size comes out.
    Built shortened(Level2("-lh0-", "hello world", 'U', 1000000000, {Name("h.txt")}, 0, 5, Crc16Of("hello")));
    Extraction x = Extract(shortened.archive, shortened.dir / "out");
    EXPECT_TRUE(x.errors.empty());
    EXPECT_EQ(testutil::ReadText(shortened.dir / "out/h.txt"), "hello");
    // An empty entry passes with a stored CRC of 0.
    Built empty(Level2("-lh0-", "", 'U', 1000000000, {Name("e.txt")}));
    x = Extract(empty.archive, empty.dir / "out");
    EXPECT_TRUE(x.errors.empty());
    EXPECT_EQ(x.passed.size(), 1u);
    // A wrong CRC is reported.
    Built bad(Level2("-lh0-", "data", 'U', 1000000000, {Name("d.txt")}, 0, -1, Crc16Of("data") ^ 1));
    x = Extract(bad.archive, bad.dir / "out");
    EXPECT_EQ(x.errors, std::vector<int>{25151});
    EXPECT_TRUE(x.passed.empty());
}

} // namespace
