// The ISA-L stream wrapper that gzip members and large ZIP entries share: whatever sizes the source
// hands out, it must give zlib's bytes, stop where the stream ends (the inflater hands back what it
// read past it, which may lie in an earlier read), and tell damage from an input cut short.
#include "davIsalInflate.h"

#include "TestUtil.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <random>
#include <string>

using namespace dav;

namespace {

std::string Mixed(size_t n, unsigned seed) {
    std::mt19937 rnd(seed);
    std::string s;
    while (s.size() < n) {
        if (rnd() % 4 == 0)
            for (int i = 0; i < 40; ++i) s += static_cast<char>(rnd());
        else
            s += "line " + std::to_string(rnd() % 300) + " of the text\n";
    }
    s.resize(n);
    return s;
}

// A source that hands out at most `step` bytes a read, and counts its reads.
class TTrickleStream : public TStream32 {
  public:
    TTrickleStream(std::string data, int64_t step) : data_(std::move(data)), step_(step) {}
    int64_t Read(void* buffer, int64_t count) override {
        const int64_t n = std::min({count, step_, int64_t(data_.size()) - pos_});
        if (n <= 0) return 0;
        std::copy_n(data_.data() + pos_, n, static_cast<char*>(buffer));
        pos_ += n;
        return n;
    }
    int64_t Write(const void*, int64_t) override { return 0; }
    int64_t Seek(int64_t offset, TSeekOrigin origin) override {
        const int64_t to = origin == soBeginning ? offset
                           : origin == soCurrent ? pos_ + offset
                                                 : int64_t(data_.size()) + offset;
        if (to < 0 || to > int64_t(data_.size())) return -1;
        return pos_ = to;
    }

  private:
    std::string data_;
    int64_t step_;
    int64_t pos_ = 0;
};

// Reads the stream to its end in reads of `chunk`; -1 marks a failed read.
std::string Drain(TIsalInflate& z, int64_t chunk, int64_t* last = nullptr) {
    std::string out;
    std::string buf(size_t(chunk), '\0');
    int64_t n;
    while ((n = z.Read(buf.data(), chunk)) > 0) out.append(buf.data(), size_t(n));
    if (last) *last = n;
    return out;
}

} // namespace

// Two raw streams back to back with a gap between: each ends exactly where zlib says, and the
// second starts from the read point the first left, whatever the sizes of the source's reads and
// of the output's.
TEST(IsalInflate, StreamsEndWhereTheyEndWhateverTheReadSize) {
    const std::string a = Mixed(300000, 1), b = Mixed(5000, 2);
    const std::string packedA = testutil::RawDeflate(a), packedB = testutil::RawDeflate(b, 1);
    const std::string gap = "GAP!";
    const std::string file = packedA + gap + packedB + "tail";
    for (const int64_t step : {int64_t(1), int64_t(7), int64_t(4093), int64_t(65536), int64_t(1) << 20}) {
        for (const int64_t chunk : {int64_t(1), int64_t(1000), int64_t(32768), int64_t(1) << 20}) {
            if (step == 1 && chunk == 1) continue; // the paths of step 1 and of chunk 1, only slower
            SCOPED_TRACE("step " + std::to_string(step) + ", chunk " + std::to_string(chunk));
            TTrickleStream source(file, step);
            TIsalInflate z(source, 0, nullptr, 4096);
            z.Begin();
            int64_t last = 1;
            EXPECT_TRUE(Drain(z, chunk, &last) == a);
            EXPECT_EQ(last, 0);
            EXPECT_TRUE(z.AtEnd());
            EXPECT_FALSE(z.Failed());
            EXPECT_EQ(z.Position(), int64_t(packedA.size()));
            ASSERT_TRUE(z.Fill(gap.size()));
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(z.Next()), gap.size()), gap);
            z.Skip(gap.size());
            z.Begin();
            EXPECT_TRUE(Drain(z, chunk) == b);
            EXPECT_TRUE(z.AtEnd());
            EXPECT_EQ(z.Position(), int64_t(packedA.size() + gap.size() + packedB.size()));
            EXPECT_EQ(z.TotalOut(), int64_t(b.size()));
            // What was read past the end goes back to the source.
            z.GiveBack();
            std::string rest;
            char c;
            while (source.Read(&c, 1) == 1) rest += c;
            EXPECT_EQ(rest, "tail");
        }
    }
}

// Damaged and short inputs, each with the verdict zlib gives it: a bad stream fails, a stream cut
// short says that its input ended, never that it ended itself.
TEST(IsalInflate, DamageAndShortInputAreToldApart) {
    const std::string plain = Mixed(200000, 3);
    const std::string packed = testutil::RawDeflate(plain);
    struct Case {
        const char* name;
        std::string input;
        bool failed;     // the data do not decode
        bool inputEnded; // the input ran out within the stream
    };
    // The first change past a third of the stream that zlib refuses (many give a valid stream).
    std::string flipped;
    for (size_t at = packed.size() / 3; flipped.empty() && at < packed.size(); ++at) {
        std::string candidate = packed;
        for (size_t i = at; i < std::min(at + 8, candidate.size()); ++i) candidate[i] ^= 0x5A;
        std::string out(plain.size() * 2, '\0');
        uLongf outLen = out.size();
        uLong inLen = candidate.size();
        z_stream zs{};
        inflateInit2(&zs, -15);
        zs.next_in = reinterpret_cast<Bytef*>(candidate.data());
        zs.avail_in = uInt(inLen);
        zs.next_out = reinterpret_cast<Bytef*>(out.data());
        zs.avail_out = uInt(outLen);
        if (inflate(&zs, Z_FINISH) == Z_DATA_ERROR) flipped = candidate;
        inflateEnd(&zs);
    }
    ASSERT_FALSE(flipped.empty());
    const Case cases[] = {
        {"sound", packed, false, false},
        {"cut in half", packed.substr(0, packed.size() / 2), false, true},
        {"last byte missing", packed.substr(0, packed.size() - 1), false, true},
        {"empty", "", false, true},
        {"block type 3", std::string("\x07", 1), true, false},
        {"flipped", flipped, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // zlib's verdict, which the wrapper must share.
        z_stream zs{};
        ASSERT_EQ(inflateInit2(&zs, -15), Z_OK);
        std::string ref(plain.size() + 1000, '\0');
        zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(c.input.data()));
        zs.avail_in = uInt(c.input.size());
        zs.next_out = reinterpret_cast<Bytef*>(ref.data());
        zs.avail_out = uInt(ref.size());
        const int rc = inflate(&zs, Z_FINISH);
        inflateEnd(&zs);
        ASSERT_EQ(rc == Z_DATA_ERROR, c.failed) << "zlib disagrees with the case: " << rc;

        TTrickleStream source(c.input, 65536);
        TIsalInflate z(source, 0);
        z.Begin();
        int64_t last = 1;
        const std::string out = Drain(z, 32768, &last);
        EXPECT_EQ(z.Failed(), c.failed);
        EXPECT_EQ(last, c.failed ? -1 : 0);
        EXPECT_EQ(z.InputEnded(), c.inputEnded);
        EXPECT_EQ(z.AtEnd(), !c.failed && !c.inputEnded);
        if (!c.failed) {
            // Everything zlib could decode from the same bytes.
            EXPECT_TRUE(out == ref.substr(0, zs.total_out)) << out.size() << " against " << zs.total_out;
        }
        // Once failed or ended, it stays so.
        char more;
        EXPECT_EQ(z.Read(&more, 1), c.failed ? -1 : 0);
    }
}

// A cipher in front deciphers each read once, as it arrives, whatever the read sizes.
TEST(IsalInflate, CipherSeesEachByteOnce) {
    class TXor : public TStreamCipher {
      public:
        void Encipher(uint8_t* data, size_t n) override {
            for (size_t i = 0; i < n; ++i) data[i] ^= static_cast<uint8_t>(at_++ * 7 + 1);
        }
        void Decipher(uint8_t* data, size_t n) override { Encipher(data, n); }
        size_t at_ = 0;
    };
    const std::string plain = Mixed(100000, 4);
    std::string packed = testutil::RawDeflate(plain);
    TXor enc;
    enc.Encipher(reinterpret_cast<uint8_t*>(packed.data()), packed.size());
    for (const int64_t step : {int64_t(3), int64_t(65536)}) {
        TTrickleStream source(packed, step);
        TXor dec;
        TIsalInflate z(source, 0, &dec, 4096);
        z.Begin();
        EXPECT_TRUE(Drain(z, 5000) == plain) << step;
        EXPECT_TRUE(z.AtEnd());
        EXPECT_EQ(dec.at_, packed.size());
    }
}
