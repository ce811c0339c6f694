// ACE extraction through the engine. No tool here writes ACE data, so compressed archives come from
// the test-only encoder (tests/support/AceTestEncoder), the files written into it being the oracle;
// the interop samples (stored entries of ACE 2.0 archives) extract to the CRCs their headers store.
// Damage, hostile names, encrypted flags and ACE 2.0 modes are written by the encoder or patched
// into its output, each case saying what it stands for.
#include "davAceDecoder.h"
#include "davFormats.h"
#include "davRirED.h"
#include "davUnAce.h"

#include "AceTestEncoder.h"
#include "InteropSamples.h"
#include "TestUtil.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <random>

using namespace dav;
namespace fs = std::filesystem;

namespace {

struct Outcome {
    int count = 0;
    std::vector<int> errors;
    std::vector<std::string> passed, failed;
};

Outcome ExtractAce(const std::string& archive, const std::string& target, bool test = false,
                   TOnNextVolume onNext = nullptr) {
    Outcome x;
    TUnACE u;
    u.SetArchiveFile(archive);
    u.SetFileSpec({"*"});
    u.SetExtractDir(target);
    u.SetCreateStoredDirs(true);
    u.SetConfirmOverwrites(false);
    u.OnNextVolume = std::move(onNext);
    u.OnError = [&](TZipCommon*, const std::string&, const std::string&, const std::string&, int code) {
        x.errors.push_back(code);
    };
    u.OnEnd = [&](TZipCommon*, const std::string& name, bool pass) {
        (pass ? x.passed : x.failed).push_back(fs::path(name).filename());
    };
    x.count = test ? u.TestEntries() : u.Extract();
    return x;
}

std::string Text(size_t lines) {
    std::string s;
    for (size_t i = 0; i < lines; ++i)
        s +=
            "line " + std::to_string(i % 113) + " of the archive, field " + std::to_string(i * 7 % 31) + "\n";
    return s;
}
std::string Noise(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(rng());
    return s;
}
// Text and noise in turns: literals, near and far matches, repeated distances.
std::string Mixed(size_t n) {
    std::string s;
    for (unsigned i = 0; s.size() < n; ++i)
        s += (i % 2 ? Noise(3000, i) : Text(200 + i * 10)) + s.substr(0, 700);
    return s.substr(0, n);
}

void WriteVolumes(const std::string& first, const std::vector<std::string>& volumes) {
    testutil::WriteFile(first, volumes[0]);
    // Named as the extractor names them, once the first volume is there to be recognised.
    TUnACE naming;
    naming.SetArchiveFile(first);
    for (size_t i = 1; i < volumes.size(); ++i)
        testutil::WriteFile(naming.MakeVolumeName(first, static_cast<int>(i)), volumes[i]);
}

// Decodes one entry's packed data with a fresh decoder.
TDecodeResult DecodeRaw(const std::string& packed, uint8_t method, int dicBits, int64_t size,
                        std::string& out) {
    ace::TAceDecoder d;
    size_t at = 0;
    return d.Decode(
        method, static_cast<uint16_t>(dicBits - 10), false, size,
        [&](uint8_t* buf, int64_t max) {
            const size_t n = std::min(static_cast<size_t>(max), packed.size() - at);
            std::memcpy(buf, packed.data() + at, n);
            at += n;
            return static_cast<int64_t>(n);
        },
        [&](const uint8_t* p, int64_t n) {
            out.append(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
            return true;
        });
}

} // namespace

TEST(AceExtract, SamplesExtractToTheirStoredCrcs) {
    KESTRAFIL_REQUIRE_INTEROP();
    for (const char* sample : {"ace/plain.ace", "ace/patool.ace", "ace/nested-dirs.ace"}) {
        const std::string path = testutil::Interop().PathOf(sample);
        std::vector<std::pair<std::string, uint32_t>> listed;
        TRirED r;
        r.SetFileSpec({"*"});
        r.OnRead = [&](TZipCommon* s, int64_t, int) {
            if (s->EntryName().back() != '/') listed.push_back({s->EntryName(), s->FileCRC()});
        };
        r.SetArchiveFile(path);
        r.Activate();
        ASSERT_FALSE(listed.empty()) << sample;
        testutil::ScratchDir out;
        const Outcome x = ExtractAce(path, out.Path());
        EXPECT_EQ(x.errors, std::vector<int>{}) << sample;
        EXPECT_EQ(x.failed, std::vector<std::string>{}) << sample;
        for (const auto& [name, crc] : listed) {
            ASSERT_TRUE(testutil::Exists(out / name)) << sample << " " << name;
            const std::string data = testutil::ReadText(out / name);
            EXPECT_EQ(acetest::AceCrc(data), crc) << sample << " " << name;
        }
    }
}

TEST(AceExtract, Lz77ArchivesExtractByteForByte) {
    struct Case {
        const char* what;
        std::vector<acetest::File> files;
        acetest::Options options;
    } cases[] = {
        {"text, smallest dictionary", {{"a.txt", Text(3000)}}, {1, 10, false}},
        {"noise and text, 32 KiB", {{"m.bin", Mixed(200000)}, {"n.bin", Noise(5000, 9)}}, {1, 15, false}},
        {"largest dictionary, far matches",
         {{"far.bin", Noise(300000, 4) + Text(50) + Noise(300000, 4)}},
         {1, 22, false}},
        {"empty and one-byte files", {{"empty", ""}, {"one", "x"}, {"two", "yy"}}, {1, 12, false}},
        {"solid: later entries match the earlier ones",
         {{"first.txt", Text(2000)},
          {"sub", "", true},
          {"sub/second.txt", Text(2100)},
          {"third.bin", Mixed(40000)}},
         {1, 16, true}},
        {"stored", {{"s.txt", Text(100)}}, {0, 10, false}},
    };
    for (const Case& c : cases) {
        testutil::ScratchDir dir;
        WriteVolumes(dir / "a.ace", acetest::BuildArchive(c.files, c.options));
        for (bool test : {true, false}) {
            testutil::ScratchDir out;
            const Outcome x = ExtractAce(dir / "a.ace", out.Path(), test);
            EXPECT_EQ(x.errors, std::vector<int>{}) << c.what;
            EXPECT_EQ(x.failed, std::vector<std::string>{}) << c.what;
            EXPECT_EQ(x.passed.size(), c.files.size()) << c.what;
            if (test) {
                EXPECT_TRUE(fs::is_empty(out.Path())) << c.what;
                continue;
            }
            for (const acetest::File& f : c.files) {
                if (f.Folder) {
                    EXPECT_TRUE(fs::is_directory(out / f.Name)) << c.what;
                    continue;
                }
                ASSERT_TRUE(testutil::Exists(out / f.Name)) << c.what << " " << f.Name;
                EXPECT_TRUE(testutil::ReadText(out / f.Name) == f.Data) << c.what << " " << f.Name;
            }
        }
    }
}

TEST(AceExtract, SolidEntryExtractsAloneThroughTheOnesBefore) {
    testutil::ScratchDir dir;
    const std::string second = Text(2000) + "and its own tail";
    WriteVolumes(dir / "s.ace",
                 acetest::BuildArchive({{"one.txt", Text(2000)}, {"two.txt", second}}, {1, 15, true}));
    testutil::ScratchDir out;
    TUnACE u;
    u.SetArchiveFile(dir / "s.ace");
    u.SetFileSpec({"two.txt"});
    u.SetExtractDir(out.Path());
    EXPECT_EQ(u.Extract(), 1);
    EXPECT_EQ(testutil::ListDir(out.Path()), std::vector<std::string>{"two.txt"});
    EXPECT_TRUE(testutil::ReadText(out / "two.txt") == second);
}

TEST(AceExtract, Ace20ModesDecode) {
    // x86 code: calls and jumps whose targets the encoder made absolute, some at the very end
    // where no operand follows.
    std::string code;
    for (int i = 0; i < 400; ++i) {
        code += Text(1).substr(0, static_cast<size_t>(i % 13));
        code += static_cast<char>(i % 3 ? 0xE8 : 0xE9);
        code += std::string("\x10\x20\x00\x00", 4);
    }
    code += "\xE8\x01\x02";
    // Samples of a slowly rising four-byte value: delta planes turn them into runs.
    std::string samples;
    for (uint32_t v = 0; samples.size() < 8192; v += 37)
        samples += std::string(reinterpret_cast<char*>(&v), 4);
    using S = acetest::Segment;
    struct Case {
        const char* what;
        std::vector<S> segments;
    } cases[] = {
        {"x86, 32-bit calls", {S{2, code, 0, 0, 1}}},
        {"x86, 16-bit calls", {S{2, code, 0, 0, 0}}},
        {"delta, 4 planes", {S{1, samples, 4, 1024}}},
        {"delta, one plane of odd length", {S{1, samples.substr(0, 999), 1, 999}}},
        {"modes in turn",
         {S{0, Text(300)}, S{1, samples, 4, 2048}, S{2, code, 0, 0, 1}, S{0, Text(200)},
          S{1, samples.substr(0, 96), 2, 32}}},
    };
    for (const Case& c : cases) {
        std::string want;
        for (const S& s : c.segments) want += s.Data;
        std::string got;
        const std::string packed = acetest::Encode(c.segments, 15);
        EXPECT_EQ(DecodeRaw(packed, 2, 15, static_cast<int64_t>(want.size()), got), drOk) << c.what;
        EXPECT_TRUE(got == want) << c.what;
        // ACE 1.0 data have no modes.
        got.clear();
        EXPECT_EQ(DecodeRaw(packed, 1, 15, static_cast<int64_t>(want.size()), got), drBadData) << c.what;
    }
    // The same through an archive of the 2.0 method.
    testutil::ScratchDir dir;
    WriteVolumes(
        dir / "m.ace",
        acetest::BuildArchive({{"code.exe", code, false, false, {S{2, code, 0, 0, 1}}}}, {2, 15, false}));
    testutil::ScratchDir out;
    const Outcome x = ExtractAce(dir / "m.ace", out.Path());
    EXPECT_EQ(x.errors, std::vector<int>{});
    EXPECT_TRUE(testutil::ReadText(out / "code.exe") == code);
}

TEST(AceExtract, SoundAndPictureModesAreRefusedNotGuessed) {
    for (uint8_t mode : {3, 4, 5, 6, 7}) {
        std::string got;
        const std::string packed = acetest::Encode({acetest::Segment{mode, ""}}, 15);
        EXPECT_EQ(DecodeRaw(packed, 2, 15, 100, got), drUnsupported) << int(mode);
        EXPECT_EQ(got, "") << int(mode);
    }
    std::string got;
    EXPECT_EQ(DecodeRaw(acetest::Encode({acetest::Segment{9, ""}}, 15), 2, 15, 100, got), drBadData);
}

TEST(AceExtract, DamagedAndCutDataFailCleanly) {
    const std::string data = Mixed(60000);
    const std::string packed = acetest::Encode({{0, data}}, 15);
    struct Case {
        const char* what;
        std::string bytes;
        std::vector<TDecodeResult> allowed;
    } cases[] = {
        {"cut in half", packed.substr(0, packed.size() / 2), {drTruncated}},
        {"cut to a word", packed.substr(0, 4), {drTruncated, drBadData}},
        {"nothing", "", {drTruncated, drBadData}},
        // Ones everywhere happen to make codes that decode: only the size is held to.
        {"all ones", std::string(packed.size(), '\xFF'), {drOk, drTruncated, drBadData}},
    };
    for (const Case& c : cases) {
        std::string got;
        const TDecodeResult r = DecodeRaw(c.bytes, 1, 15, static_cast<int64_t>(data.size()), got);
        EXPECT_NE(std::find(c.allowed.begin(), c.allowed.end(), r), c.allowed.end())
            << c.what << " " << int(r);
        EXPECT_LE(got.size(), data.size()) << c.what;
    }
    // Flipped bits anywhere: a result, never more output than the entry holds.
    std::mt19937 rng(5);
    for (int i = 0; i < 300; ++i) {
        std::string bad = packed;
        bad[rng() % bad.size()] ^= static_cast<char>(1 << (rng() % 8));
        std::string got;
        DecodeRaw(bad, 2, 15, static_cast<int64_t>(data.size()), got);
        EXPECT_LE(got.size(), data.size());
    }

    // Through the extractor: a cut archive fails its entry and says why.
    testutil::ScratchDir dir;
    const std::string whole =
        acetest::BuildArchive({{"ok.txt", Text(50)}, {"big.bin", data}}, {1, 15, false})[0];
    testutil::WriteFile(dir / "cut.ace", whole.substr(0, whole.size() - 200));
    testutil::ScratchDir out;
    const Outcome x = ExtractAce(dir / "cut.ace", out.Path());
    EXPECT_EQ(x.passed, std::vector<std::string>{"ok.txt"});
    EXPECT_EQ(x.failed, std::vector<std::string>{"big.bin"});
    EXPECT_FALSE(x.errors.empty());
    // A flipped byte of the data: the CRC tells.
    std::string flipped = whole;
    flipped[flipped.size() - 100] ^= 0x40;
    testutil::WriteFile(dir / "flip.ace", flipped);
    const Outcome t = ExtractAce(dir / "flip.ace", out.Path(), true);
    EXPECT_EQ(t.failed, std::vector<std::string>{"big.bin"});
    EXPECT_FALSE(t.errors.empty());
}

TEST(AceExtract, EncryptedEntriesAreRefusedByNameBeforeAnyOutput) {
    testutil::ScratchDir dir;
    WriteVolumes(dir / "e.ace",
                 acetest::BuildArchive({{"open.txt", Text(10)}, {"locked.txt", Text(10), false, true}},
                                       {1, 15, false}));
    testutil::ScratchDir out;
    const Outcome x = ExtractAce(dir / "e.ace", out.Path());
    EXPECT_EQ(x.errors, std::vector<int>{25327});
    EXPECT_EQ(x.passed, std::vector<std::string>{"open.txt"});
    EXPECT_EQ(testutil::ListDir(out.Path()), std::vector<std::string>{"open.txt"});
}

TEST(AceExtract, HostileNamesStayInsideTheTarget) {
    testutil::ScratchDir dir;
    WriteVolumes(dir / "h.ace", acetest::BuildArchive({{"../up.txt", "1"},
                                                       {"/abs/root.txt", "2"},
                                                       {"a\\..\\..\\back.txt", "3"},
                                                       {"C:\\drive.txt", "4"}},
                                                      {1, 10, false}));
    testutil::ScratchDir parent;
    const std::string target = parent / "target";
    ExtractAce(dir / "h.ace", target);
    for (const auto& e : fs::recursive_directory_iterator(parent.Path())) {
        const std::string p = fs::relative(e.path(), parent.Path()).string();
        EXPECT_TRUE(p == "target" || p.rfind("target/", 0) == 0) << p;
        EXPECT_FALSE(fs::is_symlink(e.path())) << p;
    }
}

TEST(AceExtract, VolumeSetsFollowTheEntryAcrossVolumes) {
    testutil::ScratchDir dir;
    const std::string big = Mixed(30000);
    WriteVolumes(dir / "v.ace",
                 acetest::BuildArchive({{"a.txt", Text(40)}, {"big.bin", big}, {"c.txt", Text(30)}},
                                       {1, 15, true}, 4000));
    testutil::ScratchDir out;
    std::vector<int> asked;
    const Outcome x = ExtractAce(dir / "v.ace", out.Path(), false,
                                 [&](TZipCommon*, std::string&, int number, bool exists, bool& cancel) {
                                     asked.push_back(number);
                                     cancel = !exists;
                                 });
    EXPECT_EQ(x.errors, std::vector<int>{});
    EXPECT_EQ(x.passed, (std::vector<std::string>{"a.txt", "big.bin", "c.txt"}));
    EXPECT_FALSE(asked.empty());
    EXPECT_TRUE(testutil::ReadText(out / "big.bin") == big);
    // A missing volume: the entry that needed it fails.
    TUnACE naming;
    naming.SetArchiveFile(dir / "v.ace");
    ASSERT_TRUE(fs::remove(naming.MakeVolumeName(dir / "v.ace", 1)));
    testutil::ScratchDir out2;
    const Outcome y = ExtractAce(dir / "v.ace", out2.Path());
    EXPECT_EQ(y.passed, std::vector<std::string>{"a.txt"});
    EXPECT_FALSE(y.errors.empty());
    EXPECT_EQ(y.failed, std::vector<std::string>{"big.bin"});
}

TEST(AceExtract, FormatTableGivesTheExtractor) {
    testutil::ScratchDir dir;
    WriteVolumes(dir / "t.ace", acetest::BuildArchive({{"x.txt", Text(20)}}, {1, 12, false}));
    TRirED probe;
    probe.SetArchiveFile(dir / "t.ace");
    ASSERT_EQ(probe.ArcType(), atAce);
    const std::unique_ptr<TDecompressClass> x = MakeExtractor(atAce);
    ASSERT_TRUE(x);
    testutil::ScratchDir out;
    x->SetArchiveFile(dir / "t.ace");
    x->SetFileSpec({"*"});
    x->SetExtractDir(out.Path());
    EXPECT_EQ(x->Extract(), 1);
    EXPECT_TRUE(testutil::ReadText(out / "x.txt") == Text(20));
}
