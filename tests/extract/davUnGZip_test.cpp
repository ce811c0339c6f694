// gzip, compress and bzip2 files through their extractors: fixtures are made here by gzip,
// compress and bzip2, and every output is held against gzip -dc, uncompress -c and bzip2 -dc.
// The header fields no tool writes (comment, header CRC, hostile names) are set in a gzip -n file
// byte by byte.
#include "davFormats.h"
#include "davUnBZip.h"
#include "davUnGZip.h"

#include "TestUtil.h"

#include <gtest/gtest.h>

#include <zlib.h>

using namespace dav;

namespace {

struct Outcome {
    int count = 0;
    std::vector<int> errors;
    std::vector<std::string> passed, failed;
};

Outcome ExtractWith(const std::string& archive, const std::string& target, bool test) {
    Outcome r;
    TZipCommon probe;
    probe.SetArchiveFile(archive);
    std::unique_ptr<TDecompressClass> x = MakeExtractor(probe.ArcType());
    if (!x) {
        r.errors.push_back(-1);
        return r;
    }
    x->SetArchiveFile(archive);
    x->SetFileSpec({"*"});
    if (!test) x->SetExtractDir(target);
    x->SetConfirmOverwrites(false);
    x->SetOverwriteMode(omOverwrite);
    x->OnError = [&](TZipCommon*, const std::string&, const std::string&, const std::string&, int code) {
        r.errors.push_back(code);
    };
    x->OnEnd = [&](TZipCommon*, const std::string& name, bool pass) {
        (pass ? r.passed : r.failed).push_back(name);
    };
    r.count = test ? x->TestEntries() : x->Extract();
    return r;
}

class UnixCompressed : public ::testing::Test {
  protected:
    testutil::ScratchDir dir;
    bool Need(const char* tool) {
        if (testutil::HaveTool(tool)) return true;
        if (testutil::UnderCi()) ADD_FAILURE() << tool << " is not installed (scripts/setup.sh installs it)";
        return false;
    }
    int Sh(const std::string& script) { return testutil::Run({"sh", "-c", script}, nullptr, dir.Path()); }
    std::string Oracle(const std::string& cmd) {
        std::string out;
        testutil::Run({"sh", "-c", cmd + " 2>/dev/null"}, &out, dir.Path());
        return out;
    }
    void SetUp() override {
        // Text that repeats, noise that does not, and both long enough for several deflate
        // blocks, LZW table resets and bzip2 blocks of the smallest size.
        std::string text;
        for (int i = 0; i < 30000; ++i) text += "line " + std::to_string(i * 7919 % 1000) + " of the text\n";
        testutil::WriteFile(dir / "text", text);
        ASSERT_EQ(Sh("head -c 300000 /dev/urandom > noise && cat text noise text > mixed && : > empty"), 0);
    }
};

TEST_F(UnixCompressed, GzipFilesExtractAsGzipDoes) {
    if (!Need("gzip")) return;
    ASSERT_EQ(Sh("gzip -nc text > text.gz && gzip -nc mixed > mixed.gz && gzip -nc empty > empty.gz && "
                 "gzip -c noise > noise.gz && cat text.gz noise.gz > both.gz && cp mixed.gz mixed.tgz"),
              0);
    struct Case {
        const char* archive;
        const char* output;
    };
    for (const Case c :
         {Case{"text.gz", "text"}, Case{"mixed.gz", "mixed"}, Case{"empty.gz", "empty"},
          Case{"noise.gz", "noise"}, Case{"both.gz", "both"}, Case{"mixed.tgz", "mixed.tar"}}) {
        testutil::ScratchDir out;
        const Outcome r = ExtractWith(dir / c.archive, out.Path(), false);
        EXPECT_TRUE(r.errors.empty()) << c.archive;
        EXPECT_EQ(r.count, 1) << c.archive;
        EXPECT_EQ(testutil::ReadText(out / c.output), Oracle(std::string("gzip -dc ") + c.archive))
            << c.archive;
        const Outcome t = ExtractWith(dir / c.archive, "", true);
        EXPECT_EQ(t.passed.size(), 1u) << c.archive;
        EXPECT_TRUE(t.errors.empty()) << c.archive;
    }
    // A test writes nothing, not even beside the archive.
    EXPECT_FALSE(testutil::Exists(dir / "both"));
}

// Every member answers for itself: a damaged first member fails although the last one is sound.
TEST_F(UnixCompressed, EveryMemberIsChecked) {
    if (!Need("gzip")) return;
    ASSERT_EQ(Sh("gzip -nc text > a.gz && gzip -nc noise > b.gz"), 0);
    std::vector<uint8_t> a = testutil::ReadFile(dir / "a.gz"), b = testutil::ReadFile(dir / "b.gz");
    struct Case {
        const char* name;
        size_t from_end; // byte of the first member's trailer to change
        int code;
    };
    for (const Case c : {Case{"crc.gz", 8, E_CRC}, Case{"size.gz", 2, 25193}}) {
        std::vector<uint8_t> bytes = a;
        bytes[bytes.size() - c.from_end] ^= 0x40;
        bytes.insert(bytes.end(), b.begin(), b.end());
        testutil::WriteFile(dir / c.name, bytes.data(), bytes.size());
        EXPECT_NE(testutil::Run({"gzip", "-t", dir / c.name}), 0) << c.name;
        const Outcome t = ExtractWith(dir / c.name, "", true);
        EXPECT_EQ(t.failed.size(), 1u) << c.name;
        EXPECT_EQ(t.errors, std::vector<int>{c.code}) << c.name;
    }
}

TEST_F(UnixCompressed, WhatFollowsTheLastMember) {
    if (!Need("gzip")) return;
    ASSERT_EQ(Sh("gzip -nc text > z.gz && cp z.gz g.gz && head -c 1000 /dev/zero >> z.gz && printf 'xyz' >> "
                 "g.gz && "
                 "gzip -nc text | head -c 5000 > cut.gz"),
              0);
    struct Case {
        const char* archive;
        bool passes;
        std::vector<int> errors;
    };
    for (const Case& c : {Case{"z.gz", true, {25230}}, Case{"g.gz", false, {E_BAD_HEADER}},
                          Case{"cut.gz", false, {E_READ_FILE}}}) {
        const Outcome t = ExtractWith(dir / c.archive, "", true);
        EXPECT_EQ(t.passed.size(), c.passes ? 1u : 0u) << c.archive;
        EXPECT_EQ(t.errors, c.errors) << c.archive;
    }
    EXPECT_EQ(testutil::Run({"gzip", "-t", dir / "cut.gz"}) == 0, false);
}

// A header with every optional field: the data is found behind them, the stored name gives only
// its last part, a name that is no file name falls back to the archive's, a bad header CRC fails.
TEST_F(UnixCompressed, HeaderFieldsAndStoredNames) {
    if (!Need("gzip")) return;
    ASSERT_EQ(Sh("gzip -nc text > plain.gz"), 0);
    const std::vector<uint8_t> plain = testutil::ReadFile(dir / "plain.gz");
    auto build = [&](const std::string& name, bool breakCrc) {
        std::vector<uint8_t> h(plain.begin(), plain.begin() + 10);
        h[3] = 0x02 | 0x04 | 0x08 | 0x10;
        const std::string extra = "AB\x02\x00hi";
        h.push_back(static_cast<uint8_t>(extra.size()));
        h.push_back(0);
        h.insert(h.end(), extra.begin(), extra.end());
        h.insert(h.end(), name.begin(), name.end());
        h.push_back(0);
        const std::string comment = "a comment";
        h.insert(h.end(), comment.begin(), comment.end());
        h.push_back(0);
        uint32_t crc = static_cast<uint32_t>(crc32(0, h.data(), static_cast<uInt>(h.size())));
        if (breakCrc) crc ^= 1;
        h.push_back(static_cast<uint8_t>(crc));
        h.push_back(static_cast<uint8_t>(crc >> 8));
        h.insert(h.end(), plain.begin() + 10, plain.end());
        return h;
    };
    struct Case {
        std::string stored, output;
    };
    for (const Case& c : {Case{"../../up/name.txt", "name.txt"}, Case{"..", "arch"},
                          Case{"a\x01"
                               "b",
                               "arch"},
                          Case{"/etc/passwd", "passwd"}}) {
        const std::vector<uint8_t> bytes = build(c.stored, false);
        testutil::WriteFile(dir / "arch.gz", bytes.data(), bytes.size());
        EXPECT_EQ(Oracle("gzip -dc arch.gz"), testutil::ReadText(dir / "text"));
        testutil::ScratchDir out;
        const Outcome r = ExtractWith(dir / "arch.gz", out.Path(), false);
        EXPECT_TRUE(r.errors.empty()) << c.stored;
        EXPECT_EQ(testutil::ListDir(out.Path()), std::vector<std::string>{c.output}) << c.stored;
        EXPECT_EQ(testutil::ReadText(out / c.output), testutil::ReadText(dir / "text")) << c.stored;
    }
    const std::vector<uint8_t> bad = build("x", true);
    testutil::WriteFile(dir / "bad.gz", bad.data(), bad.size());
    const Outcome t = ExtractWith(dir / "bad.gz", "", true);
    EXPECT_EQ(t.errors, std::vector<int>{25238});
}

// Each width as compress writes it, held against uncompress: what it decodes is decoded the same,
// what it calls corrupt fails (this compress's -b 9 output of a long text is such a file).
TEST_F(UnixCompressed, CompressFilesOfEveryWidth) {
    if (!Need("compress") || !Need("uncompress")) return;
    for (int bits = 9; bits <= 16; ++bits) {
        for (const std::string source : {"text", "mixed"}) {
            const std::string z = source + std::to_string(bits) + ".Z";
            ASSERT_EQ(Sh("compress -b " + std::to_string(bits) + " -c " + source + " > " + z), 0);
            const bool sound =
                testutil::Run({"sh", "-c", "uncompress -c " + z + " > /dev/null"}, nullptr, dir.Path()) == 0;
            testutil::ScratchDir out;
            const Outcome r = ExtractWith(dir / z, out.Path(), false);
            EXPECT_EQ(r.passed.size(), sound ? 1u : 0u) << z;
            EXPECT_EQ(r.errors, sound ? std::vector<int>{} : std::vector<int>{25146}) << z;
            const std::string name = source + std::to_string(bits);
            if (sound) {
                EXPECT_EQ(testutil::ReadText(out / name), testutil::ReadText(dir / source)) << z;
            } else {
                // The bytes before the bad code are the oracle's too.
                EXPECT_EQ(testutil::ReadText(out / name), Oracle("uncompress -c " + z)) << z;
            }
        }
    }
}

// compress has no trailer, so a file of a few bytes is a whole .Z of 3 to 19 bytes.
TEST_F(UnixCompressed, TinyCompressFilesAreTheirType) {
    if (!Need("compress")) return;
    for (const std::string text : {"", "x", "hello\n", "abcabcabcabc"}) {
        testutil::WriteFile(dir / "tiny", text);
        ASSERT_EQ(Sh("compress -c tiny > tiny.Z"), 0);
        ASSERT_LT(testutil::ReadFile(dir / "tiny.Z").size(), 20u);
        testutil::ScratchDir out;
        const Outcome r = ExtractWith(dir / "tiny.Z", out.Path(), false);
        EXPECT_EQ(r.passed.size(), 1u) << text;
        EXPECT_EQ(testutil::ReadText(out / "tiny"), text);
    }
}

// Widths outside 9..16, reserved flag bits and a code beyond the next free one are refused; a
// small stream made by hand because compress never writes them.
TEST_F(UnixCompressed, DamagedCompressStreams) {
    if (!Need("compress")) return;
    ASSERT_EQ(Sh("compress -b 12 -c text > good.Z"), 0);
    const std::vector<uint8_t> good = testutil::ReadFile(dir / "good.Z");
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        int code;
    };
    // 9-bit codes 'a' (97), then 300 while the next free code is 257.
    const uint32_t codes = 97u | (300u << 9);
    std::vector<uint8_t> far = {0x1F, 0x9D, 0x90, uint8_t(codes), uint8_t(codes >> 8), uint8_t(codes >> 16)};
    far.resize(64, 0); // detection wants more than a few bytes
    std::vector<uint8_t> wide = good, reserved = good;
    wide[2] = 0x80 | 17;
    reserved[2] |= 0x20;
    for (const Case& c :
         {Case{"far.Z", far, 25146}, Case{"wide.Z", wide, 25134}, Case{"reserved.Z", reserved, 25144}}) {
        testutil::WriteFile(dir / c.name, c.bytes.data(), c.bytes.size());
        const Outcome t = ExtractWith(dir / c.name, "", true);
        EXPECT_EQ(t.passed.size(), 0u) << c.name;
        EXPECT_EQ(t.errors, std::vector<int>{c.code}) << c.name;
    }
    if (Need("uncompress")) {
        EXPECT_NE(testutil::Run({"uncompress", "-c", dir / "far.Z"}), 0);
    }
}

TEST_F(UnixCompressed, Bzip2FilesExtractAsBzip2Does) {
    if (!Need("bzip2")) return;
    std::string script =
        "bzip2 -c empty > empty.bz2 && bzip2 -1 -c text > a.bz2 && bzip2 -c noise > b.bz2 && "
        "cat a.bz2 b.bz2 > both.bz2";
    for (int level = 1; level <= 9; ++level)
        script += " && bzip2 -" + std::to_string(level) + " -c mixed > m" + std::to_string(level) + ".bz2";
    ASSERT_EQ(Sh(script), 0);
    std::vector<std::string> cases = {"empty.bz2", "both.bz2"};
    for (int level = 1; level <= 9; ++level) cases.push_back("m" + std::to_string(level) + ".bz2");
    for (const std::string& c : cases) {
        testutil::ScratchDir out;
        const Outcome r = ExtractWith(dir / c, out.Path(), false);
        EXPECT_EQ(r.errors, std::vector<int>{}) << c;
        EXPECT_EQ(r.passed.size(), 1u) << c;
        EXPECT_EQ(testutil::ReadText(out / c.substr(0, c.size() - 4)), Oracle("bzip2 -dc " + c)) << c;
    }
    EXPECT_EQ(testutil::ReadText(dir / "mixed").size(),
              300000u + 2 * testutil::ReadText(dir / "text").size());
}

TEST_F(UnixCompressed, CutBzip2FileFails) {
    if (!Need("bzip2")) return;
    ASSERT_EQ(
        Sh("bzip2 -c mixed | head -c 20000 > cut.bz2 && bzip2 -c text > t.bz2 && cat t.bz2 t.bz2 | head -c "
           "$(( $(stat -c %s t.bz2) + 10 )) > cut2.bz2"),
        0);
    for (const char* c : {"cut.bz2", "cut2.bz2"}) {
        EXPECT_NE(testutil::Run({"bzip2", "-t", dir / c}), 0) << c;
        const Outcome t = ExtractWith(dir / c, "", true);
        EXPECT_EQ(t.passed.size(), 0u) << c;
        EXPECT_EQ(t.errors, std::vector<int>{E_READ_FILE}) << c;
    }
}

// A file whose output name would be its own: written beside it under another name, and said.
TEST_F(UnixCompressed, OutputNeverReplacesTheArchive) {
    if (!Need("bzip2") || !Need("gzip")) return;
    ASSERT_EQ(Sh("bzip2 -c text > data && gzip -c text > data2.gz"), 0);
    const std::vector<uint8_t> before = testutil::ReadFile(dir / "data");
    const Outcome r = ExtractWith(dir / "data", dir.Path(), false);
    EXPECT_EQ(testutil::ReadFile(dir / "data"), before);
    EXPECT_EQ(testutil::ReadText(dir / "data.out"), testutil::ReadText(dir / "text"));
    EXPECT_EQ(r.errors, std::vector<int>{25191});
}

} // namespace

namespace {

// kestrafil-cli t through the tester: each entry OK or FAIL with its message, 0 when all pass, 1
// when one fails or nothing was tested.
TEST_F(UnixCompressed, CommandLineTestsEveryType) {
    if (!Need("gzip") || !Need("bzip2")) return;
    ASSERT_EQ(Sh("gzip -nc text > good.gz && bzip2 -c text > good.bz2 && gzip -nc text > bad.gz && "
                 "printf 'x' | dd of=bad.gz bs=1 seek=2000 conv=notrunc 2>/dev/null"),
              0);
    struct Case {
        const char* archive;
        int status;
        const char* line;
    };
    for (const Case& c :
         {Case{"good.gz", 0, "good\tOK"}, Case{"good.bz2", 0, "good\tOK"}, Case{"bad.gz", 1, "bad\tFAIL"}}) {
        std::string out;
        EXPECT_EQ(testutil::Run({KESTRAFIL_CLI, "t", dir / c.archive}, &out), c.status)
            << c.archive << ": " << out;
        EXPECT_NE(out.find(c.line), std::string::npos) << c.archive << ": " << out;
        EXPECT_EQ(testutil::Run({"gzip", "-t", dir / c.archive}) == 0 || c.archive == std::string("good.bz2"),
                  c.status == 0);
    }
    std::string out;
    EXPECT_EQ(testutil::Run({KESTRAFIL_CLI, "t", dir / "good.gz", "nomatch"}, &out), 1) << out;
    EXPECT_NE(out.find("nothing was tested"), std::string::npos) << out;
}

} // namespace

namespace {

// A .tgz or .tar.bz2 goes to its members as tar -xzf puts them, through a temporary copy of the
// TAR that is gone afterwards; no .tar is left behind.
TEST_F(UnixCompressed, NestedTarExtractsItsMembers) {
    if (!Need("tar") || !Need("bzip2")) return;
    ASSERT_EQ(Sh("mkdir -p src/sub && cp text src/a.txt && cp noise src/sub/n.bin && tar -czf x.tgz src && "
                 "tar -cjf x.tar.bz2 src && mkdir tmp"),
              0);
    for (const char* archive : {"x.tgz", "x.tar.bz2"}) {
        testutil::ScratchDir out;
        std::string said;
        EXPECT_EQ(testutil::Run(
                      {"env", "TMPDIR=" + (dir / "tmp"), KESTRAFIL_CLI, "x", "-o", out.Path(), dir / archive},
                      &said),
                  0)
            << archive << ": " << said;
        EXPECT_EQ(testutil::ListDir(out.Path()), std::vector<std::string>{"src"}) << archive;
        EXPECT_EQ(testutil::ReadText(out / "src/a.txt"), testutil::ReadText(dir / "text")) << archive;
        EXPECT_EQ(testutil::ReadText(out / "src/sub/n.bin"), testutil::ReadText(dir / "noise")) << archive;
        EXPECT_TRUE(testutil::ListDir(dir / "tmp").empty()) << archive;
    }
}

// `t` of a .tgz or .tar.bz2 tests and names each member, as `tar -tvzf` would walk them; a stream
// cut inside the second member passes the first and fails the second and the run. The TAR is
// written with its members in name order so that the cut falls where the case says.
TEST_F(UnixCompressed, CommandLineTestsEachNestedMember) {
    if (!Need("tar") || !Need("bzip2")) return;
    ASSERT_EQ(Sh("mkdir -p src/sub && cp text src/a.txt && cp noise src/sub/n.bin && "
                 "tar --sort=name -czf x.tgz src && tar --sort=name -cjf x.tar.bz2 src && "
                 "head -c $(( $(stat -c %s x.tgz) - 100000 )) x.tgz > cut.tgz && "
                 "mkdir tmp"),
              0);
    struct Case {
        const char* archive;
        int status;
        std::vector<std::string> lines, absent;
    };
    for (const Case& c : {Case{"x.tgz", 0, {"src/a.txt\tOK", "src/sub/n.bin\tOK"}, {"x.tar\t", "FAIL"}},
                          Case{"x.tar.bz2", 0, {"src/a.txt\tOK", "src/sub/n.bin\tOK"}, {"x.tar\t", "FAIL"}},
                          Case{"cut.tgz", 1, {"src/a.txt\tOK", "src/sub/n.bin\tFAIL"}, {"n.bin\tOK"}}}) {
        std::string out;
        EXPECT_EQ(
            testutil::Run({"env", "TMPDIR=" + (dir / "tmp"), KESTRAFIL_CLI, "t", dir / c.archive}, &out),
            c.status)
            << c.archive << ": " << out;
        for (const std::string& line : c.lines)
            EXPECT_NE(out.find(line), std::string::npos) << c.archive << " lacks " << line << ": " << out;
        for (const std::string& line : c.absent)
            EXPECT_EQ(out.find(line), std::string::npos) << c.archive << " has " << line << ": " << out;
        // The temporary TAR is gone, and nothing was written beside the archive.
        EXPECT_TRUE(testutil::ListDir(dir / "tmp").empty()) << c.archive;
        EXPECT_FALSE(testutil::Exists(dir / "src.tar") || testutil::Exists(dir / "x.tar")) << c.archive;
    }
}

} // namespace

namespace {

// Masks given for a .tgz or .tar.bz2 choose among the TAR's members, as `tar -xzf x.tgz
// --wildcards '*.txt'` does; the TAR's own name chooses it whole. Through the command line and
// through the engine with masks or with exact names.
TEST_F(UnixCompressed, MasksChooseTheNestedMembers) {
    if (!Need("tar") || !Need("bzip2")) return;
    ASSERT_EQ(
        Sh("mkdir -p src/sub && cp text src/a.txt && cp noise src/sub/n.bin && cp text src/sub/b.txt && "
           "tar -czf x.tgz src && tar -cjf x.tar.bz2 src"),
        0);
    auto files = [](const std::string& root) {
        std::vector<std::string> found;
        for (const char* f : {"src/a.txt", "src/sub/b.txt", "src/sub/n.bin"})
            if (testutil::Exists(root + "/" + f)) found.push_back(f);
        return found;
    };
    struct Case {
        std::vector<std::string> masks, names;
        std::vector<std::string> expected;
    };
    const std::vector<std::string> all{"src/a.txt", "src/sub/b.txt", "src/sub/n.bin"};
    const Case cases[] = {
        {{"*.txt"}, {}, {"src/a.txt", "src/sub/b.txt"}},
        {{"src/sub/*"}, {}, {"src/sub/b.txt", "src/sub/n.bin"}},
        {{"*.bin", "src/a.txt"}, {}, {"src/a.txt", "src/sub/n.bin"}},
        {{"*"}, {}, all},
        {{"x.tar"}, {}, all},
        {{"nothing"}, {}, {}},
        {{}, {"src/sub/n.bin"}, {"src/sub/n.bin"}},
    };
    for (const char* archive : {"x.tgz", "x.tar.bz2"}) {
        for (const Case& c : cases) {
            const std::string label =
                std::string(archive) + " " + (c.masks.empty() ? c.names[0] : c.masks[0]);
            testutil::ScratchDir api;
            TZipCommon probe;
            probe.SetArchiveFile(dir / archive);
            std::unique_ptr<TDecompressClass> x = MakeExtractor(probe.ArcType());
            ASSERT_TRUE(x) << label;
            x->SetArchiveFile(dir / archive);
            x->SetExtractDir(api.Path());
            if (!c.masks.empty()) x->SetFileSpec(c.masks);
            if (!c.names.empty()) x->SetSelectedNames(c.names);
            x->SetConfirmOverwrites(false);
            x->OnNestedTarFile = [](TZipCommon*, const std::string&, bool& doUnTar) { doUnTar = true; };
            x->Extract();
            EXPECT_EQ(files(api.Path()), c.expected) << label;
            if (!c.expected.empty()) {
                EXPECT_EQ(testutil::ReadText(api / c.expected[0]), testutil::ReadText(dir / c.expected[0]))
                    << label;
            }
            EXPECT_FALSE(testutil::Exists(api / "x.tar")) << label;
            if (!c.names.empty()) continue;
            testutil::ScratchDir cli;
            std::vector<std::string> args{KESTRAFIL_CLI, "x", "-o", cli.Path(), dir / archive};
            args.insert(args.end(), c.masks.begin(), c.masks.end());
            std::string said;
            testutil::Run(args, &said);
            EXPECT_EQ(files(cli.Path()), c.expected) << label << ": " << said;
        }
    }
}

} // namespace
