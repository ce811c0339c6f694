// Checksums against published check values, zlib, bit-at-a-time definitions and headers made by tar.
#include "davStreams.h"

#include "TestUtil.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

std::vector<uint8_t> RandomBytes(size_t n, uint32_t seed) {
    std::mt19937 gen(seed);
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = static_cast<uint8_t>(gen());
    return v;
}

// Bit-at-a-time definitions, independent of the tables under test.
uint32_t Crc32Bitwise(uint32_t crc, const uint8_t* p, size_t len) {
    for (size_t i = 0; i < len; ++i) {
        crc ^= p[i];
        for (int k = 0; k < 8; ++k) crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    }
    return crc;
}

uint16_t Crc16Bitwise(uint16_t crc, const uint8_t* p, size_t len) {
    for (size_t i = 0; i < len; ++i) {
        crc ^= p[i];
        for (int k = 0; k < 8; ++k) crc = (crc & 1) ? (crc >> 1) ^ 0xA001u : crc >> 1;
    }
    return crc;
}

uint32_t ZlibCrc(const uint8_t* p, size_t len) {
    return static_cast<uint32_t>(crc32(0, p, static_cast<uInt>(len)));
}

TEST(Checksum, PublishedCheckValues) {
    using Fn = std::function<uint32_t(const std::string&)>;
    const Fn crc32Fn = [](const std::string& s) { return dav::Crc32(s.data(), s.size()); };
    const Fn crc16Fn = [](const std::string& s) { return uint32_t{dav::Crc16Update(0, s.data(), s.size())}; };
    const Fn adlerFn = [](const std::string& s) { return dav::Adler32(1, s.data(), s.size()); };
    struct Case {
        const char* name;
        Fn fn;
        std::string input;
        uint32_t expected;
    };
    const Case cases[] = {
        {"crc32", crc32Fn, "123456789", 0xCBF43926u},
        {"crc32", crc32Fn, "", 0u},
        {"crc32", crc32Fn, "The quick brown fox jumps over the lazy dog", 0x414FA339u},
        {"crc16", crc16Fn, "123456789", 0xBB3Du},
        {"adler32", adlerFn, "Wikipedia", 0x11E60398u},
        {"adler32", adlerFn, "", 1u},
    };
    for (const auto& c : cases) EXPECT_EQ(c.fn(c.input), c.expected) << c.name << " of \"" << c.input << '"';
}

TEST(Checksum, TablesFollowTheBitwiseDefinitions) {
    for (uint32_t i = 0; i < 256; ++i) {
        const auto b = static_cast<uint8_t>(i);
        EXPECT_EQ(dav::Crc32Table[i], Crc32Bitwise(0, &b, 1)) << "entry " << i;
        EXPECT_EQ(dav::Crc16Table[i], Crc16Bitwise(0, &b, 1)) << "entry " << i;
    }
}

TEST(Crc32, MatchesZlibForEveryShortLengthAndAlignment) {
    const auto buf = RandomBytes(512, 1);
    for (size_t offset = 0; offset < 16; ++offset)
        for (size_t len = 0; len <= 300; ++len)
            ASSERT_EQ(dav::Crc32(buf.data() + offset, len), ZlibCrc(buf.data() + offset, len))
                << "offset " << offset << " length " << len;
}

TEST(Crc32, MatchesZlibOnLargeUnalignedBuffers) {
    const auto buf = RandomBytes((8u << 20) + 64, 2);
    for (size_t len :
         {size_t{1} << 16, (size_t{1} << 20) + 13, (size_t{3} << 20) + 63, (size_t{8} << 20) + 1})
        for (size_t offset : {0, 1, 7})
            EXPECT_EQ(dav::Crc32(buf.data() + offset, len), ZlibCrc(buf.data() + offset, len))
                << "offset " << offset << " length " << len;
}

// The fast path takes its starting register from the caller: any value, at any split of the data.
TEST(Crc32, UpdateChainsFromAnyRegister) {
    const auto buf = RandomBytes(5000, 3);
    std::mt19937 gen(4);
    for (uint32_t start : {0u, 0xFFFFFFFFu, 0x12345678u, static_cast<uint32_t>(gen())}) {
        for (size_t len : {64, 65, 127, 128, 1000, 4999}) {
            const uint32_t expected = Crc32Bitwise(start, buf.data(), len);
            EXPECT_EQ(dav::Crc32Update(start, buf.data(), len), expected)
                << "start " << start << " len " << len;
            for (size_t split : {size_t{1}, size_t{17}, size_t{64}, len / 2, len - 3}) {
                const uint32_t head = dav::Crc32Update(start, buf.data(), split);
                EXPECT_EQ(dav::Crc32Update(head, buf.data() + split, len - split), expected)
                    << "start " << start << " len " << len << " split " << split;
            }
        }
    }
}

TEST(Crc16, MatchesBitwiseDefinitionAndChains) {
    const auto buf = RandomBytes(3000, 5);
    for (uint16_t start : {uint16_t{0}, uint16_t{0xFFFF}, uint16_t{0x1D0F}}) {
        for (size_t len : {0, 1, 7, 8, 9, 16, 23, 256, 2999}) {
            const uint16_t expected = Crc16Bitwise(start, buf.data(), len);
            EXPECT_EQ(dav::Crc16Update(start, buf.data(), len), expected)
                << "start " << start << " len " << len;
            const uint16_t head = dav::Crc16Update(start, buf.data(), len / 3);
            EXPECT_EQ(dav::Crc16Update(head, buf.data() + len / 3, len - len / 3), expected);
        }
    }
}

TEST(Adler32, MatchesZlibOverManyReductionRuns) {
    // All 0xFF drives both sums to their largest values between reductions.
    const std::vector<uint8_t> ones((1u << 20) + 17, 0xFF);
    const auto random = RandomBytes((3u << 20) + 5, 6);
    // 0xFFF0FFF0 holds the largest valid sums.
    for (uint32_t start : {1u, 0xFFF0FFF0u, 0x0ABC0123u}) {
        for (const auto* buf : {&ones, &random}) {
            const auto* p = buf->data();
            const auto len = static_cast<uInt>(buf->size());
            EXPECT_EQ(dav::Adler32(start, p, len), adler32(start, p, len)) << "start " << start;
            const uInt split = len / 2 + 3;
            const uint32_t head = dav::Adler32(start, p, split);
            EXPECT_EQ(dav::Adler32(head, p + split, len - split), adler32(start, p, len))
                << "start " << start;
        }
    }
    EXPECT_EQ(dav::Adler32(0x12345678u, nullptr, 10), 1u);
}

TEST(RunningCrc, PiecewiseUpdatesGiveTheWholeBufferChecksum) {
    const auto buf = RandomBytes(10000, 7);
    const size_t pieces[] = {0, 3, 64, 1, 500, 4096, 77};
    for (int width : {32, 16, 32}) {
        dav::TRunningCrc rc;
        rc.Reset(width);
        size_t pos = 0;
        for (size_t n : pieces) {
            rc.Update(buf.data() + pos, n);
            pos += n;
        }
        rc.Update(buf.data() + pos, buf.size() - pos);
        const uint32_t whole =
            width == 16 ? dav::Crc16Update(0, buf.data(), buf.size()) : ZlibCrc(buf.data(), buf.size());
        EXPECT_EQ(rc.Final(), whole) << "width " << width;
    }
}

// ---------------------------------------------------------------- TAR headers

constexpr size_t kSumField = 148;

TEST(TarHeader, SumCountsBytesUnsignedWithTheFieldAsBlanks) {
    for (int fill : {0x00, 0x41, 0xFF}) {
        const std::vector<uint8_t> h(512, static_cast<uint8_t>(fill));
        EXPECT_EQ(dav::TarHeaderSum(h.data()), 504u * static_cast<uint32_t>(fill) + 8u * ' ')
            << "fill " << fill;
    }
}

TEST(TarHeader, HeaderWrittenByTarIsValidUntilAByteChanges) {
    KESTRAFIL_REQUIRE_TOOL("tar");
    testutil::ScratchDir dir;
    testutil::WriteFile(dir / "hello.txt", "hello, tar\n");
    std::string out;
    ASSERT_EQ(testutil::Run({"tar", "cf", "a.tar", "hello.txt"}, &out, dir.Path()), 0) << out;
    auto bytes = testutil::ReadFile(dir / "a.tar");
    ASSERT_GE(bytes.size(), 512u);
    std::vector<uint8_t> h(bytes.begin(), bytes.begin() + 512);

    EXPECT_TRUE(dav::TarHeaderValid(h.data()));
    const std::string field(reinterpret_cast<const char*>(&h[kSumField]), 8);
    EXPECT_EQ(dav::TarHeaderSum(h.data()), std::strtoul(field.c_str(), nullptr, 8));

    const size_t lastDigit = field.find_last_of("01234567");
    ASSERT_NE(lastDigit, std::string::npos);
    for (size_t pos :
         {size_t{0}, size_t{100}, size_t{124}, kSumField + lastDigit, size_t{257}, size_t{511}}) {
        auto changed = h;
        changed[pos] ^= 1;
        EXPECT_FALSE(dav::TarHeaderValid(changed.data())) << "byte " << pos;
    }
    // Padding in the field is passed over.
    auto padded = h;
    padded[kSumField + 7] = 'x';
    EXPECT_TRUE(dav::TarHeaderValid(padded.data()));
}

std::string Octal(uint32_t v, int width) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%0*o", width, v);
    return buf;
}

TEST(TarHeader, ChecksumFieldLayouts) {
    struct Case {
        const char* name;
        std::function<std::string(uint32_t)> field;
        bool valid;
    };
    const Case cases[] = {
        {"six digits, NUL, blank", [](uint32_t s) { return Octal(s, 6) + '\0' + ' '; }, true},
        {"seven digits, NUL", [](uint32_t s) { return Octal(s, 7) + '\0'; }, true},
        {"blank on both sides", [](uint32_t s) { return ' ' + Octal(s, 6) + ' '; }, true},
        {"NUL padding", [](uint32_t s) { return Octal(s, 0); }, true},
        {"non-octal characters among the digits",
         [](uint32_t s) {
             auto f = Octal(s, 6);
             f.insert(4, "9");
             f.insert(1, "\xff");
             return f;
         },
         true},
        {"one too small", [](uint32_t s) { return Octal(s - 1, 6) + '\0' + ' '; }, false},
        {"one too large", [](uint32_t s) { return Octal(s + 1, 7); }, false},
        {"empty", [](uint32_t) { return std::string(8, ' '); }, false},
    };
    const auto h = RandomBytes(512, 8);
    const uint32_t sum = dav::TarHeaderSum(h.data());
    for (const auto& c : cases) {
        auto field = c.field(sum);
        ASSERT_LE(field.size(), 8u) << c.name;
        field.resize(8, '\0');
        auto header = h;
        std::copy(field.begin(), field.end(), header.begin() + kSumField);
        EXPECT_EQ(dav::TarHeaderSum(header.data()), sum) << c.name;
        EXPECT_EQ(dav::TarHeaderValid(header.data()), c.valid) << c.name;
    }
}

} // namespace
