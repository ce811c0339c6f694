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

#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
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

namespace {

// Samples of a wave, little-endian, channels side by side.
std::string Wave(size_t frames, int channels, int bytesPerSample, const std::function<int(size_t, int)>& at) {
    std::string s;
    for (size_t f = 0; f < frames; ++f)
        for (int c = 0; c < channels; ++c) {
            const int v = at(f, c);
            for (int b = 0; b < bytesPerSample; ++b) s += static_cast<char>((v >> (8 * b)) & 0xFF);
        }
    return s;
}

// A picture of w x h pixels of the given planes: smooth gradients with an edge, as scans hold.
std::string Gradient(uint32_t w, uint32_t h, uint32_t planes) {
    std::string s;
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
            for (uint32_t p = 0; p < planes; ++p)
                s += static_cast<char>((x * 3 + y * 2 + p * 40 + (x > w / 2 ? 90 : 0)) & 0xFF);
    return s;
}

} // namespace

TEST(AceExtract, SoundAndPictureModesRoundTrip) {
    using S = acetest::Segment;
    const auto square8 = [](size_t f, int) { return (f / 25) % 2 ? 0x7F : 0x80; };
    const auto square16 = [](size_t f, int c) {
        return ((f + 7 * static_cast<size_t>(c)) / 40) % 2 ? 32767 : -32768;
    };
    std::mt19937 rng(11);
    const auto noise = [&](size_t, int) { return static_cast<int>(rng()); };
    const auto tone = [](size_t f, int c) {
        return static_cast<int>(9000 * std::sin(0.05 * static_cast<double>(f) + c) +
                                300 * std::sin(0.9 * static_cast<double>(f)));
    };
    const std::string silence(5000, '\0');
    const std::string rgb = Gradient(57, 31, 3);
    struct Case {
        const char* what;
        std::vector<S> segments;
        size_t maxBlock = 32767;
    } cases[] = {
        {"8-bit silence", {S{3, silence}}},
        {"8-bit full-scale square wave", {S{3, Wave(3001, 1, 1, square8)}}},
        {"8-bit noise, one sample", {S{3, Noise(1, 3)}}},
        {"16-bit noise, odd length", {S{4, Wave(2500, 1, 2, noise) + "x"}}},
        {"16-bit tone", {S{4, Wave(6000, 1, 2, tone)}}},
        {"16-bit stereo square wave", {S{5, Wave(4000, 2, 2, square16)}}},
        {"16-bit stereo tone, the other layout, odd length", {S{6, Wave(3000, 2, 2, tone).substr(1)}}},
        {"sound over many small blocks", {S{5, Wave(3000, 2, 2, tone)}}, 100},
        {"picture, one line of three planes", {S::Picture(Gradient(300, 1, 3), 900, 3, 1)}},
        {"picture, one column", {S::Picture(Gradient(1, 400, 1), 1, 1)}},
        {"picture, planes less the one before", {S::Picture(rgb, 57 * 3, 3, 1)}},
        {"picture, planes less 11/16 of the one before", {S::Picture(rgb, 57 * 3, 3, 2)}},
        {"picture of noise, width no multiple of the planes, a part row last",
         {S::Picture(Noise(1000, 8), 10, 3, 2)}},
        {"modes switching mid-entry",
         {S{0, Text(100)}, S{4, Wave(1001, 1, 2, tone)}, S::Picture(rgb, 57 * 3, 3, 1),
          S{3, silence.substr(0, 77)}, S{5, Wave(500, 2, 2, square16)}, S{0, Text(100) + rgb.substr(0, 2000)},
          S{1, Wave(512, 1, 4, tone), 4, 256}, S{6, Wave(301, 2, 2, noise)}, S{2, Text(20), 0, 0, 1},
          S::Picture(Gradient(5, 3, 1), 5, 1)},
         500},
    };
    for (const Case& c : cases) {
        std::string want;
        for (const S& s : c.segments) want += s.Data;
        const std::string packed = acetest::Encode(c.segments, 15, nullptr, c.maxBlock);
        std::string got;
        EXPECT_EQ(DecodeRaw(packed, 2, 15, static_cast<int64_t>(want.size()), got), drOk) << c.what;
        EXPECT_TRUE(got == want) << c.what << ": " << got.size() << " of " << want.size();
        got.clear();
        EXPECT_EQ(DecodeRaw(packed, 1, 15, static_cast<int64_t>(want.size()), got), drBadData) << c.what;
    }
    // Through a solid archive: the second entry's matches reach into the bytes sound and picture
    // modes left in the dictionary.
    const std::string sound = Wave(4000, 2, 2, tone);
    const std::vector<acetest::File> files{
        {"tone.wav", sound, false, false, {S{5, sound}}},
        {"scan.raw", rgb, false, false, {S::Picture(rgb, 57 * 3, 3, 2)}},
        {"again.bin", sound.substr(100, 3000) + rgb.substr(7, 2000)},
    };
    testutil::ScratchDir dir;
    WriteVolumes(dir / "m.ace", acetest::BuildArchive(files, {2, 15, true}));
    testutil::ScratchDir out;
    const Outcome x = ExtractAce(dir / "m.ace", out.Path());
    EXPECT_EQ(x.errors, std::vector<int>{});
    EXPECT_EQ(x.passed.size(), files.size());
    for (const acetest::File& f : files) EXPECT_TRUE(testutil::ReadText(out / f.Name) == f.Data) << f.Name;
}

namespace {

std::string Hex(const std::string& s) {
    std::string h;
    for (unsigned char c : s) h += "0123456789abcdef"[c >> 4], h += "0123456789abcdef"[c & 15];
    return h;
}

// Bits as ACE packs them, written out one field at a time: 32-bit little-endian words filled
// from the top bit down.
class HandBits {
  public:
    HandBits& Put(uint32_t v, int n) {
        bits_.Put(v, n);
        return *this;
    }
    // A tree whose one symbol is sym, with the one-bit code 0. Its widths: sym zeros, as runs of 4
    // to 19, then a width of 1. The tree of widths has two one-bit codes: 0 for "one more than the
    // width before" and 1 for a run of zeros, followed by its length less 4.
    HandBits& Lone(int sym) {
        Put(static_cast<uint32_t>(sym), 9).Put(0, 4).Put(2, 4).Put(0, 3).Put(1, 3).Put(1, 3);
        for (int left = sym; left > 0;) {
            const int run = left > 19 ? std::min(19, left - 4) : left;
            Put(1, 1).Put(static_cast<uint32_t>(run - 4), 4);
            left -= run;
        }
        return Put(0, 1);
    }
    // An LZ77 block of one symbol: the change to mode.
    HandBits& SwitchTo(uint32_t mode) { return Lone(283).Lone(0).Put(1, 15).Put(0, 1).Put(mode, 8); }
    std::string Done() { return bits_.Finish(); }

  private:
    acetest::BitWriter bits_;
};

} // namespace

TEST(AceExtract, SoundAndPictureBitsDecodeAsWorkedOutByHand) {
    struct Case {
        const char* what;
        std::string packed;
        std::string want;
    } cases[] = {
        // 16-bit sound: bytes go to channels 0, 1, 0, 1. Channel 0 always reads code 34 (value 2,
        // a residue of +1), channel 1 code 33 (value 1: odd, so -1). Until 32 samples have gone
        // by, a channel guesses its last sample: 0+1, 1+1, 2+1 and 0-1, 255-1, 254-1.
        {"16-bit sound",
         HandBits().SwitchTo(4).Lone(34).Lone(0).Lone(0).Lone(33).Lone(0).Lone(0).Put(6, 15).Put(0, 6).Done(),
         std::string("\x01\xFF\x02\xFE\x03\xFD", 6)},
        // 8-bit sound, runs: code 0 in tree 0 is a run of one zero residue, after which tree 2
        // gives the value, 5 (odd: -3). Residues 0, -3, 0, -3 on guesses 0, 0, 253, 253.
        {"8-bit sound, runs of zeros",
         HandBits().SwitchTo(3).Lone(0).Lone(0).Lone(5).Put(4, 15).Put(0, 4).Done(),
         std::string("\x00\xFD\xFD\xFA", 4)},
        // A picture 2 bytes wide, one plane, two rows. Width and planes as Golomb-Rice codes of
        // 12 and 2 bits. Each row starts with a 1. Every byte lands in a context not seen before
        // (mean 4/1, so 3 low bits) and predictor 0, the byte above (0 on the first row):
        // row 1: 5 is +5, value 10: 010 then a 1 for one more 8, and the closing 0; 3 is +3, 6.
        // Row 2: above are 5 and 3; 6 is +1, value 2, and 4 is +1 on 3, value 2.
        {"picture, two rows",
         HandBits()
             .SwitchTo(7)
             .Put(2, 12)
             .Put(0, 1)
             .Put(1, 2)
             .Put(0, 1)
             .Put(1, 1)
             .Put(2, 3)
             .Put(2, 2)
             .Put(6, 3)
             .Put(0, 1)
             .Put(1, 1)
             .Put(2, 3)
             .Put(0, 1)
             .Put(2, 3)
             .Put(0, 1)
             .Done(),
         "\x05\x03\x06\x04"},
    };
    for (const Case& c : cases) {
        std::string got;
        EXPECT_EQ(DecodeRaw(c.packed, 2, 10, static_cast<int64_t>(c.want.size()), got), drOk) << c.what;
        EXPECT_TRUE(got == c.want) << c.what << ": " << Hex(got);
    }
}

TEST(AceExtract, BadSoundAndPictureDataEndTheEntry) {
    struct Case {
        const char* what;
        std::string packed;
        TDecodeResult want;
    } cases[] = {
        {"a mode byte that names no mode", HandBits().SwitchTo(8).Done(), drBadData},
        {"mode 255", HandBits().SwitchTo(255).Done(), drBadData},
        {"picture of width 0", HandBits().SwitchTo(7).Put(0, 13).Put(1, 2).Put(0, 1).Done(), drBadData},
        {"picture of no planes", HandBits().SwitchTo(7).Put(8, 13).Put(0, 3).Done(), drBadData},
        // 600 times 4096 bytes a row: beyond any picture's width.
        {"picture wider than a row may be",
         HandBits()
             .SwitchTo(7)
             .Put(8, 12)
             .Put(0xFFFFFFFF, 32)
             .Put(0xFFFFFFFF, 32)
             .Put(0xFFFFFFFF, 32)
             .Put(0xFFFFFFFF, 32)
             .Put(0xFFFFFFFF, 32)
             .Put(0xFFFFFFFF, 32)
             .Put(0xFFFFFFFF, 32)
             .Put(0xFFFFFFFF, 32)
             .Put(0xFFFFFFFF, 32)
             .Put(0, 1)
             .Done(),
         drBadData},
        {"plane filter 3",
         HandBits().SwitchTo(7).Put(4, 13).Put(4, 3).Put(1, 1).Put(0, 4).Put(3, 2).Put(0, 32).Done(),
         drBadData},
        // A residue code of thousands of ones: no byte's residue needs that.
        {"picture residue beyond a byte",
         HandBits()
             .SwitchTo(7)
             .Put(4, 13)
             .Put(2, 3)
             .Put(1, 1)
             .Put(0, 3)
             .Put(0xFFFFFFFF, 32)
             .Put(0xFFFFFFFF, 32)
             .Put(0xFFFFFFFF, 32)
             .Put(0xFFFFFFFF, 32)
             .Done(),
         drBadData},
        {"sound cut before its trees", HandBits().SwitchTo(4).Done(), drTruncated},
    };
    for (const Case& c : cases) {
        std::string got;
        EXPECT_EQ(DecodeRaw(c.packed, 2, 10, 100, got), c.want) << c.what;
        EXPECT_LE(got.size(), 100u) << c.what;
    }

    // Encoded data cut short or with flipped bits: a result, never more than the entry holds.
    using S = acetest::Segment;
    const std::string rgb = Gradient(40, 30, 3);
    const std::string tone =
        Wave(3000, 2, 2, [](size_t f, int c) { return static_cast<int>(f * 37 + c * 1000); });
    for (const std::vector<S>& segs : {std::vector<S>{S{5, tone}, S{0, Text(30)}},
                                       std::vector<S>{S::Picture(rgb, 120, 3, 1), S{3, tone}}}) {
        std::string want;
        for (const S& s : segs) want += s.Data;
        const std::string packed = acetest::Encode(segs, 15);
        std::string got;
        EXPECT_EQ(
            DecodeRaw(packed.substr(0, packed.size() / 2), 2, 15, static_cast<int64_t>(want.size()), got),
            drTruncated);
        EXPECT_LE(got.size(), want.size());
        std::mt19937 rng(21);
        for (int i = 0; i < 100; ++i) {
            std::string bad = packed;
            bad[rng() % bad.size()] ^= static_cast<char>(1 << (rng() % 8));
            got.clear();
            DecodeRaw(bad, 2, 15, static_cast<int64_t>(want.size()), got);
            EXPECT_LE(got.size(), want.size());
        }
    }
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
