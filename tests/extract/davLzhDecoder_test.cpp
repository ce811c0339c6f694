// The LZH decoders on their own, fed the raw streams of real archives: jlha writes -lh5- to -lh7-
// at test time, and the interop samples hold the -lh1- and -lh4- streams no tool here writes.
// Damaged streams are small byte strings built below, each with why it must fail.
#include "davLhaHeader.h"
#include "davLzhDecoder.h"

#include "InteropSamples.h"
#include "TestUtil.h"

#include <gtest/gtest.h>

#include <random>

using namespace dav;

namespace {

struct Decoded {
    TLzhOutcome outcome;
    std::vector<uint8_t> bytes;
    int64_t readCalls = 0;
};

Decoded Decode(const std::vector<uint8_t>& stream, int64_t originalSize, const TLzhParams* params,
               const std::function<void(uint8_t*, int64_t)>& decipher = {}, int64_t stopAfter = -1) {
    Decoded d;
    size_t at = 0;
    TLzhIo io;
    io.Read = [&](uint8_t* buffer, int64_t max) -> int64_t {
        ++d.readCalls;
        // Small chunks, so that a refill happens in the middle of codes.
        const size_t n = std::min<size_t>({size_t(max), stream.size() - at, 777});
        std::copy_n(stream.begin() + long(at), n, buffer);
        at += n;
        return int64_t(n);
    };
    io.Decipher = decipher;
    io.Write = [&](const uint8_t* data, int64_t count) {
        d.bytes.insert(d.bytes.end(), data, data + count);
        return stopAfter < 0 || int64_t(d.bytes.size()) < stopAfter;
    };
    d.outcome = params ? DecodeLzhBlocks(*params, io, originalSize) : DecodeLzhuf(io, originalSize);
    return d;
}

struct Member {
    TLhaHeader header;
    std::vector<uint8_t> stream;
};

std::vector<Member> Members(const std::string& archive) {
    std::vector<Member> out;
    TFileStream32 s(archive, fmOpenRead);
    const int64_t end = s.Size();
    int64_t pos = 0;
    TLhaHeader h;
    while (ReadLhaHeader(s, pos, end, h) == TLhaRead::Ok) {
        Member m{h, std::vector<uint8_t>(size_t(h.PackedSize))};
        s.Seek(h.DataPosition, soBeginning);
        EXPECT_EQ(s.Read(m.stream.data(), h.PackedSize), h.PackedSize);
        out.push_back(std::move(m));
        pos = h.NextPosition;
    }
    return out;
}

const TLzhParams* ParamsOf(char method) {
    switch (method) {
    case '4':
        return &kLzhLh4;
    case '5':
        return &kLzhLh5;
    case '6':
        return &kLzhLh6;
    case '7':
        return &kLzhLh7;
    default:
        return nullptr;
    }
}

// Text, noise and text again: matches at every distance, up to the 64 KiB of -lh7-.
std::vector<uint8_t> MixedData() {
    std::vector<uint8_t> v;
    std::mt19937 rng(7);
    std::string text;
    for (int i = 0; text.size() < 120000; ++i)
        text += "line " + std::to_string(i * 7919 % 1000) + " of the old archive\n";
    v.assign(text.begin(), text.end());
    for (int i = 0; i < 40000; ++i) v.push_back(uint8_t(rng()));
    v.insert(v.end(), text.begin(), text.begin() + 90000);
    v.insert(v.end(), 5000, 'x');
    return v;
}

class LzhJlha : public ::testing::TestWithParam<char> {};

TEST_P(LzhJlha, DecodesWhatJlhaWrites) {
    KESTRAFIL_REQUIRE_TOOL("jlha");
    testutil::ScratchDir dir;
    const std::vector<uint8_t> data = MixedData();
    testutil::WriteFile(dir / "data.bin", data.data(), data.size());
    testutil::WriteFile(dir / "empty.txt", "");
    testutil::WriteFile(dir / "one.txt", "a");
    const std::string option = std::string("c2o") + GetParam();
    ASSERT_EQ(
        testutil::Run({"jlha", option, "t.lzh", "data.bin", "one.txt", "empty.txt"}, nullptr, dir.Path()), 0);
    const std::vector<Member> members = Members(dir / "t.lzh");
    ASSERT_EQ(members.size(), 3u);
    for (const Member& m : members) {
        SCOPED_TRACE(m.header.Name);
        const std::vector<uint8_t> expected = testutil::ReadFile(dir / m.header.Name);
        if (m.header.MethodChar() == '0') continue; // jlha stores what does not shrink
        ASSERT_EQ(m.header.MethodChar(), GetParam());
        const Decoded d = Decode(m.stream, m.header.OriginalSize, ParamsOf(GetParam()));
        EXPECT_EQ(d.outcome.Status, TLzhStatus::Ok);
        EXPECT_EQ(d.outcome.Written, int64_t(expected.size()));
        EXPECT_TRUE(d.bytes == expected);
    }
}

INSTANTIATE_TEST_SUITE_P(Methods, LzhJlha, ::testing::Values('5', '6', '7'));

// The stream of data.bin as jlha compresses it with -lh5-.
std::vector<uint8_t> JlhaLh5Stream(testutil::ScratchDir& dir, std::vector<uint8_t>& data,
                                   TLhaHeader& header) {
    data = MixedData();
    testutil::WriteFile(dir / "data.bin", data.data(), data.size());
    EXPECT_EQ(testutil::Run({"jlha", "c2o5", "t.lzh", "data.bin"}, nullptr, dir.Path()), 0);
    std::vector<Member> members = Members(dir / "t.lzh");
    if (members.size() != 1) return {};
    header = members[0].header;
    return members[0].stream;
}

TEST(LzhDecoder, DecipherHookSeesEveryByteInOrder) {
    KESTRAFIL_REQUIRE_TOOL("jlha");
    testutil::ScratchDir dir;
    std::vector<uint8_t> data;
    TLhaHeader h;
    std::vector<uint8_t> stream = JlhaLh5Stream(dir, data, h);
    ASSERT_FALSE(stream.empty());
    // A running key, so that bytes deciphered out of order or twice would not come out right.
    auto keyAt = [](size_t i) { return uint8_t(i * 131 + (i >> 8)); };
    for (size_t i = 0; i < stream.size(); ++i) stream[i] ^= keyAt(i);
    size_t seen = 0;
    const Decoded d = Decode(stream, int64_t(data.size()), &kLzhLh5, [&](uint8_t* p, int64_t n) {
        for (int64_t i = 0; i < n; ++i, ++seen) p[i] ^= keyAt(seen);
    });
    EXPECT_EQ(d.outcome.Status, TLzhStatus::Ok);
    EXPECT_TRUE(d.bytes == data);
    EXPECT_EQ(Decode(stream, int64_t(data.size()), &kLzhLh5).bytes == data, false);
}

TEST(LzhDecoder, StopsWhenTheSinkSaysSo) {
    KESTRAFIL_REQUIRE_TOOL("jlha");
    testutil::ScratchDir dir;
    std::vector<uint8_t> data;
    TLhaHeader h;
    const std::vector<uint8_t> stream = JlhaLh5Stream(dir, data, h);
    const Decoded d = Decode(stream, int64_t(data.size()), &kLzhLh5, {}, 1);
    EXPECT_EQ(d.outcome.Status, TLzhStatus::Stopped);
    EXPECT_EQ(d.bytes.size(), 65536u); // one ring's worth, then nothing more
}

TEST(LzhDecoder, StreamCutShortStopsAtItsEndWhateverTheClaimedSize) {
    KESTRAFIL_REQUIRE_TOOL("jlha");
    testutil::ScratchDir dir;
    std::vector<uint8_t> data;
    TLhaHeader h;
    std::vector<uint8_t> stream = JlhaLh5Stream(dir, data, h);
    ASSERT_GT(stream.size(), 2000u);
    stream.resize(1000);
    const Decoded d = Decode(stream, int64_t(4) << 30, &kLzhLh5);
    EXPECT_EQ(d.outcome.Status, TLzhStatus::Truncated);
    EXPECT_LT(d.bytes.size(), 100000u);
    // What came out is the start of the data.
    EXPECT_TRUE(std::equal(d.bytes.begin(), d.bytes.end(), data.begin()));
}

// Streams built bit by bit, most significant bit first.
std::vector<uint8_t> Bits(std::initializer_list<std::pair<uint32_t, int>> fields) {
    std::vector<uint8_t> out;
    uint32_t acc = 0;
    int n = 0;
    for (auto [value, width] : fields)
        for (int b = width - 1; b >= 0; --b) {
            acc = (acc << 1) | ((value >> b) & 1);
            if (++n == 8) {
                out.push_back(uint8_t(acc));
                acc = 0;
                n = 0;
            }
        }
    if (n) out.push_back(uint8_t(acc << (8 - n)));
    return out;
}

TEST(LzhDecoder, RefusesMalformedBlocks) {
    struct Case {
        const char* why;
        std::vector<uint8_t> stream;
        TLzhStatus expected;
        size_t bytes;
    };
    const Case cases[] = {
        {"a block of 0 symbols", Bits({{0, 16}, {0, 32}}), TLzhStatus::BadData, 0},
        {"31 code-length lengths where there are 19 symbols", Bits({{1, 16}, {31, 5}, {0, 32}}),
         TLzhStatus::BadData, 0},
        {"a code-length code of one 1-bit code is not complete", Bits({{1, 16}, {1, 5}, {1, 3}, {0, 32}}),
         TLzhStatus::BadData, 0},
        {"a code length of 17", Bits({{1, 16}, {1, 5}, {0x3FFE, 14}, {0, 32}}), TLzhStatus::BadData, 0},
        {"a one-symbol code-length table naming symbol 25", Bits({{1, 16}, {0, 5}, {25, 5}, {0, 32}}),
         TLzhStatus::BadData, 0},
        {"511 literal lengths where there are 510", Bits({{1, 16}, {0, 5}, {0, 5}, {511, 9}, {0, 32}}),
         TLzhStatus::BadData, 0},
        {"a zero run past the lengths sent", Bits({{1, 16}, {0, 5}, {2, 5}, {5, 9}, {0, 9}, {0, 32}}),
         TLzhStatus::BadData, 0},
        {"15 position lengths where -lh5- has 14",
         Bits({{1, 16}, {0, 5}, {0, 5}, {0, 9}, {65, 9}, {15, 4}, {0, 32}}), TLzhStatus::BadData, 0},
        // One-symbol tables take no bits: a whole block of 'A' comes from seven bytes, and the next
        // block size then lies past the end.
        {"one-symbol tables, then the data end",
         Bits({{0xFFFF, 16}, {0, 5}, {0, 5}, {0, 9}, {65, 9}, {0, 4}, {0, 4}}), TLzhStatus::Truncated, 65535},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        const Decoded d = Decode(c.stream, 1 << 20, &kLzhLh5);
        EXPECT_EQ(d.outcome.Status, c.expected);
        EXPECT_EQ(d.bytes.size(), c.bytes);
        for (uint8_t b : d.bytes) ASSERT_EQ(b, 'A');
    }
}

// Streams of other archivers, from the interop samples: LHarc's -lh1-, Amiga LHA's -lh4-, and
// the -lh5- to -lh7- of DOS and Unix LHA.
TEST(LzhDecoder, DecodesTheInteropStreams) {
    KESTRAFIL_REQUIRE_INTEROP();
    int decoded = 0;
    for (const char* sample : {"lha/lh1-lharc113.lzh", "lha/lh4-amiga.lzh", "lha/lh5-lha213.lzh",
                               "lha/lh7-unix-level1.lzh", "lha/lh6-unix-level2.lzh"}) {
        for (const Member& m : Members(testutil::Interop().PathOf(sample))) {
            SCOPED_TRACE(std::string(sample) + ": " + m.header.Name);
            const char method = m.header.MethodChar();
            if (method == '0' || method == 'd') continue;
            const Decoded d =
                Decode(m.stream, m.header.OriginalSize, method == '1' ? nullptr : ParamsOf(method));
            EXPECT_EQ(d.outcome.Status, TLzhStatus::Ok);
            EXPECT_EQ(int64_t(d.bytes.size()), m.header.OriginalSize);
            EXPECT_EQ(Crc16Update(0, d.bytes.data(), d.bytes.size()), m.header.Crc);
            ++decoded;
        }
    }
    EXPECT_GE(decoded, 5);
}

TEST(LzhDecoder, Lh1StreamCutShortStops) {
    KESTRAFIL_REQUIRE_INTEROP();
    std::vector<Member> members = Members(testutil::Interop().PathOf("lha/lh1-lharc113.lzh"));
    ASSERT_FALSE(members.empty());
    std::vector<uint8_t> stream = members[0].stream;
    ASSERT_GT(stream.size(), 100u);
    stream.resize(100);
    const Decoded d = Decode(stream, int64_t(4) << 30, nullptr);
    EXPECT_EQ(d.outcome.Status, TLzhStatus::Truncated);
    EXPECT_LT(d.bytes.size(), 10000u);
}

} // namespace
