// The buffered inflater against zlib's deflate and 7z's Deflate64, on hand-made streams that
// must fail (each with its reason), on every cut-short prefix of valid streams, and on the
// inflate fuzzer's corpus.
#include "davInflate64.h"

#include "TestUtil.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes ZlibDeflate(const Bytes& data, int level, int strategy = Z_DEFAULT_STRATEGY) {
    z_stream z{};
    if (deflateInit2(&z, level, Z_DEFLATED, -15, 8, strategy) != Z_OK)
        throw std::runtime_error("deflateInit2");
    Bytes out(deflateBound(&z, data.size()) + 16);
    z.next_in = const_cast<Bytes::value_type*>(data.data());
    z.avail_in = uInt(data.size());
    z.next_out = out.data();
    z.avail_out = uInt(out.size());
    const int rc = deflate(&z, Z_FINISH);
    deflateEnd(&z);
    if (rc != Z_STREAM_END) throw std::runtime_error("deflate");
    out.resize(z.total_out);
    return out;
}

// zlib's raw inflate, for comparison: true when it reaches the end of the stream within maxOut.
bool ZlibInflate(const Bytes& in, Bytes& out, size_t maxOut) {
    z_stream z{};
    if (inflateInit2(&z, -15) != Z_OK) return false;
    out.assign(maxOut + 1, 0);
    z.next_in = const_cast<Bytes::value_type*>(in.data());
    z.avail_in = uInt(in.size());
    z.next_out = out.data();
    z.avail_out = uInt(out.size());
    const int rc = inflate(&z, Z_FINISH);
    out.resize(z.total_out);
    inflateEnd(&z);
    return rc == Z_STREAM_END && out.size() <= maxOut;
}

struct TDecoded {
    dav::TInflateResult Result;
    Bytes Out, Unused;
    int64_t TotalIn = 0;
    size_t Given = 0; // input bytes Read handed over
    std::vector<int64_t> Writes;
};

// Runs one decode from memory. readCap > 0 makes Read hand over at most that many bytes a call
// (short reads); Write refuses output beyond maxOut. The I/O contract (block size, limit, write
// sizes) is checked on the way.
TDecoded Inflate(bool deflate64, const Bytes& in, int64_t limit = -1, int64_t readCap = 0,
                 size_t maxOut = SIZE_MAX) {
    if (limit < 0) limit = int64_t(in.size());
    TDecoded d;
    size_t pos = 0;
    dav::TInflateIO io;
    io.Read = [&](uint8_t* buf, int64_t count) -> int64_t {
        EXPECT_GT(count, 0);
        EXPECT_LE(count, 32768);
        EXPECT_LE(count, limit - int64_t(pos)) << "asked past the compressed limit";
        int64_t n = std::min<int64_t>(count, int64_t(in.size() - pos));
        if (readCap > 0) n = std::min(n, readCap);
        std::memcpy(buf, in.data() + pos, size_t(n));
        pos += size_t(n);
        return n;
    };
    io.Write = [&](const uint8_t* data, int64_t count) {
        if (d.Out.size() + size_t(count) > maxOut) return false;
        d.Writes.push_back(count);
        d.Out.insert(d.Out.end(), data, data + count);
        return true;
    };
    dav::TBufferedInflater inflater(deflate64);
    d.Result = inflater.Decode(io, limit);
    d.TotalIn = inflater.TotalIn();
    d.Given = pos;
    if (d.Result == dav::irOk) {
        d.Unused = inflater.UnusedInput();
        EXPECT_EQ(inflater.TotalOut(), int64_t(d.Out.size()));
        const int64_t window = deflate64 ? 65536 : 32768;
        for (size_t i = 0; i + 1 < d.Writes.size(); ++i) EXPECT_EQ(d.Writes[i], window) << "write " << i;
        if (!d.Writes.empty()) {
            EXPECT_GT(d.Writes.back(), 0);
        }
    }
    return d;
}

Bytes TextData(size_t size, unsigned seed) {
    static const char* const words[] = {"the ",    "archive ", "of ",    "entries ", "window ",  "and ",
                                        "a ",      "stream ",  "block ", "data\n",   "Huffman ", "code ",
                                        "length ", "to ",      "is ",    "every ",   "byte ",    "in "};
    std::mt19937 rng(seed);
    Bytes out;
    while (out.size() < size) {
        const char* w = words[rng() % std::size(words)];
        out.insert(out.end(), w, w + std::strlen(w));
    }
    out.resize(size);
    return out;
}

Bytes RandomData(size_t size, unsigned seed) {
    std::mt19937 rng(seed);
    Bytes out(size);
    for (auto& b : out) b = uint8_t(rng());
    return out;
}

// Runs of one byte, short periods (distances 2 to 7) and repeats of earlier stretches.
Bytes RepetitiveData(size_t size, unsigned seed) {
    std::mt19937 rng(seed);
    Bytes out;
    while (out.size() < size) {
        const unsigned kind = rng() % 3, len = 3 + rng() % 600;
        if (kind == 0) {
            out.insert(out.end(), len, uint8_t(rng()));
        } else if (kind == 1 || out.size() < 8) {
            const unsigned period = 2 + rng() % 6;
            const size_t start = out.size();
            for (unsigned i = 0; i < period; ++i) out.push_back(uint8_t(rng()));
            for (unsigned i = period; i < len; ++i) out.push_back(out[start + i - period]);
        } else {
            const size_t from = rng() % out.size();
            for (unsigned i = 0; i < len; ++i) out.push_back(out[from + i % (out.size() - from)]);
        }
    }
    out.resize(size);
    return out;
}

// Writes Deflate fields: values least significant bit first, Huffman codes most significant first.
class TBitWriter {
  public:
    TBitWriter& Put(uint32_t value, unsigned bits) {
        for (unsigned i = 0; i < bits; ++i) PutBit((value >> i) & 1);
        return *this;
    }
    TBitWriter& Code(uint32_t code, unsigned len) {
        for (unsigned i = len; i-- > 0;) PutBit((code >> i) & 1);
        return *this;
    }
    TBitWriter& Align() {
        while (bit_ != 0) PutBit(0);
        return *this;
    }
    TBitWriter& Raw(const Bytes& data) {
        Align();
        out_.insert(out_.end(), data.begin(), data.end());
        return *this;
    }
    Bytes Done() const { return out_; }

  private:
    void PutBit(unsigned b) {
        if (bit_ == 0) out_.push_back(0);
        out_.back() |= uint8_t(b << bit_);
        bit_ = (bit_ + 1) & 7;
    }
    Bytes out_;
    unsigned bit_ = 0;
};

// Canonical codes (RFC 1951, 3.2.2) for a set of code lengths.
std::vector<uint32_t> CanonicalCodes(const std::vector<int>& lens) {
    int count[16] = {}, next[16] = {};
    for (int l : lens) ++count[l];
    count[0] = 0;
    for (int bits = 1, code = 0; bits < 16; ++bits) next[bits] = code = (code + count[bits - 1]) << 1;
    std::vector<uint32_t> codes(lens.size());
    for (size_t i = 0; i < lens.size(); ++i)
        if (lens[i]) codes[i] = uint32_t(next[lens[i]]++);
    return codes;
}

// Fixed-Huffman codes (RFC 1951, 3.2.6).
void FixedLitLen(TBitWriter& w, unsigned sym) {
    if (sym < 144)
        w.Code(0x30 + sym, 8);
    else if (sym < 256)
        w.Code(0x190 + sym - 144, 9);
    else if (sym < 280)
        w.Code(sym - 256, 7);
    else
        w.Code(0xC0 + sym - 280, 8);
}

// A dynamic-block header with a hand-picked code-length code and code-length symbols, each
// symbol with the value of its extra bits.
struct TClSym {
    int Sym, Extra;
};
void DynamicHeader(TBitWriter& w, int hlit, int hdist, const std::vector<int>& clLens,
                   const std::vector<TClSym>& syms) {
    static const int order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    w.Put(hlit - 257, 5).Put(hdist - 1, 5).Put(19 - 4, 4);
    for (int i : order) w.Put(clLens[i], 3);
    const auto codes = CanonicalCodes(clLens);
    for (const auto& s : syms) {
        w.Code(codes[s.Sym], clLens[s.Sym]);
        if (s.Sym == 16) w.Put(s.Extra, 2);
        if (s.Sym == 17) w.Put(s.Extra, 3);
        if (s.Sym == 18) w.Put(s.Extra, 7);
    }
}

// A complete code-length code that offers every symbol: 0-12 in 4 bits, 13-18 in 5.
std::vector<int> FullClLens() {
    std::vector<int> l(19, 4);
    for (int s = 13; s < 19; ++s) l[s] = 5;
    return l;
}

// Code-length symbols for a list of lengths, zero runs folded into codes 17 and 18.
std::vector<TClSym> LensToSyms(const std::vector<int>& lens) {
    std::vector<TClSym> syms;
    for (size_t i = 0; i < lens.size();) {
        size_t run = 0;
        while (lens[i] == 0 && i + run < lens.size() && lens[i + run] == 0 && run < 138) ++run;
        if (run >= 11)
            syms.push_back({18, int(run - 11)});
        else if (run >= 3)
            syms.push_back({17, int(run - 3)});
        else {
            syms.push_back({lens[i], 0});
            run = 1;
        }
        i += run;
    }
    return syms;
}

// Literal/length lengths where 'a', end-of-block and length code 257 take 1, 2 and 2 bits.
std::vector<int> SmallLitLens() {
    std::vector<int> l(258, 0);
    l['a'] = 1;
    l[256] = 2;
    l[257] = 2;
    return l;
}

std::vector<int> Concat(std::vector<int> a, const std::vector<int>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(Inflate, DecodesZlibStreamsOfEveryLevelAndStrategy) {
    const struct {
        const char* Name;
        Bytes Data;
    } inputs[] = {{"empty", {}},
                  {"text", TextData(300000, 1)},
                  {"random", RandomData(100000, 2)},
                  {"repetitive", RepetitiveData(300000, 3)}};
    const int strategies[] = {Z_DEFAULT_STRATEGY, Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED};
    for (const auto& input : inputs)
        for (int level : {0, 1, 6, 9})
            for (int strategy : strategies) {
                SCOPED_TRACE(std::string(input.Name) + " level " + std::to_string(level) + " strategy " +
                             std::to_string(strategy));
                const Bytes stream = ZlibDeflate(input.Data, level, strategy);
                // Short reads on some runs, so codes straddle every kind of refill.
                const int64_t readCap =
                    (level + strategy) % 3 == 0 ? 1 + (level * 977 + strategy * 131) % 5000 : 0;
                const TDecoded d = Inflate(false, stream, -1, readCap);
                ASSERT_EQ(d.Result, dav::irOk);
                EXPECT_TRUE(d.Out == input.Data);
                EXPECT_EQ(d.TotalIn, int64_t(stream.size()));
                EXPECT_TRUE(d.Unused.empty());
            }
}

// The 7z command-line program writes Deflate64 (ZIP method 9). Input: a random 40 KiB block
// repeated, so that matches reach farther back than 32 KiB, then text.
TEST(Inflate, DecodesDeflate64From7z) {
    KESTRAFIL_REQUIRE_TOOL("7z");
    testutil::ScratchDir dir;
    const Bytes block = RandomData(40960, 7);
    Bytes data;
    for (int i = 0; i < 5; ++i) data.insert(data.end(), block.begin(), block.end());
    const Bytes text = TextData(100000, 8);
    data.insert(data.end(), text.begin(), text.end());
    testutil::WriteFile(dir / "file", data.data(), data.size());
    std::string log;
    ASSERT_EQ(testutil::Run({"7z", "a", "-tzip", "-mm=Deflate64", dir / "x.zip", dir / "file"}, &log), 0)
        << log;

    // Local header: signature, method at 8, compressed size at 18, name and extra lengths at 26
    // and 28, data after the 30-byte header, name and extra field.
    const Bytes zip = testutil::ReadFile(dir / "x.zip");
    ASSERT_GE(zip.size(), 30u);
    auto le = [&](size_t at, int n) {
        uint32_t v = 0;
        for (int i = n; i-- > 0;) v = (v << 8) | zip[at + i];
        return v;
    };
    ASSERT_EQ(le(0, 4), 0x04034B50u);
    ASSERT_EQ(le(8, 2), 9u) << "not Deflate64";
    const size_t start = 30 + le(26, 2) + le(28, 2), size = le(18, 4);
    ASSERT_LE(start + size, zip.size());
    const Bytes stream(zip.begin() + long(start), zip.begin() + long(start + size));

    const TDecoded d = Inflate(true, stream);
    ASSERT_EQ(d.Result, dav::irOk);
    EXPECT_TRUE(d.Out == data);
    EXPECT_EQ(d.TotalIn, int64_t(stream.size()));
    EXPECT_EQ(d.Writes.size(), (data.size() + 65535) / 65536);

    const TDecoded plain = Inflate(false, stream);
    EXPECT_TRUE(plain.Result != dav::irOk || plain.Out != data) << "plain mode took Deflate64 data";
}

// Deflate64's two differences, each at its extreme: length code 285 with all 16 extra bits set
// (65538 bytes) and distance code 31 with all 14 extra bits set (65536 back). A plain inflater
// made afterwards still reads code 285 as length 258.
TEST(Inflate, Deflate64LongLengthsAndDistancesThenPlainLength258) {
    const Bytes head = RandomData(70000, 9);
    TBitWriter w;
    w.Put(0, 1).Put(0, 2).Align().Put(65535, 16).Put(0, 16).Raw(Bytes(head.begin(), head.begin() + 65535));
    w.Put(0, 1).Put(0, 2).Align().Put(70000 - 65535, 16).Put(uint16_t(~(70000 - 65535)), 16);
    w.Raw(Bytes(head.begin() + 65535, head.end()));
    w.Put(1, 1).Put(1, 2);
    FixedLitLen(w, 285);
    w.Put(65535, 16).Code(31, 5).Put(16383, 14); // length 65538, distance 65536
    FixedLitLen(w, 285);
    w.Put(0, 16).Code(30, 5).Put(0, 14); // length 3, distance 32769
    FixedLitLen(w, 256);
    const Bytes stream = w.Done();

    Bytes expected = head;
    for (auto [len, dist] : {std::pair<size_t, size_t>{65538, 65536}, {3, 32769}})
        for (size_t i = 0; i < len; ++i) expected.push_back(expected[expected.size() - dist]);
    const TDecoded d64 = Inflate(true, stream);
    ASSERT_EQ(d64.Result, dav::irOk);
    EXPECT_TRUE(d64.Out == expected);
    const TDecoded plain = Inflate(false, stream);
    EXPECT_TRUE(plain.Result != dav::irOk || plain.Out != expected);

    const Bytes runs(100000, 'z');
    const Bytes zlib = ZlibDeflate(runs, 9);
    const TDecoded again = Inflate(false, zlib);
    ASSERT_EQ(again.Result, dav::irOk);
    EXPECT_TRUE(again.Out == runs);
    const TDecoded asDeflate64 = Inflate(true, zlib);
    EXPECT_TRUE(asDeflate64.Result != dav::irOk || asDeflate64.Out != runs) << "the stream has no code 285";
}

TEST(Inflate, RejectsMalformedStreams) {
    using R = dav::TInflateResult;
    const struct {
        const char* Reason;
        bool Deflate64;
        Bytes Stream;
    } cases[] = {
        {"block type 3 is reserved", false, TBitWriter().Put(1, 1).Put(3, 2).Put(0, 13).Done()},
        {"stored block whose NLEN is not the complement of LEN", false,
         TBitWriter().Put(1, 1).Put(0, 2).Align().Put(5, 16).Put(0, 16).Raw({1, 2, 3, 4, 5}).Done()},
        {"fixed literal/length code 286 does not exist", false,
         [] {
             TBitWriter w;
             w.Put(1, 1).Put(1, 2);
             FixedLitLen(w, 286);
             return w.Put(0, 16).Done();
         }()},
        {"distance code 30 outside Deflate64", false,
         [] {
             TBitWriter w;
             w.Put(1, 1).Put(1, 2);
             FixedLitLen(w, 'x');
             FixedLitLen(w, 257);
             return w.Code(30, 5).Put(0, 13).Put(0, 16).Done();
         }()},
        {"Deflate64 distance 32769 after one byte reaches before the output", true,
         [] {
             TBitWriter w;
             w.Put(1, 1).Put(1, 2);
             FixedLitLen(w, 'x');
             FixedLitLen(w, 257);
             return w.Code(30, 5).Put(0, 14).Put(0, 16).Done();
         }()},
        {"distance 2 after one byte reaches before the output", false,
         [] {
             TBitWriter w;
             w.Put(1, 1).Put(1, 2);
             FixedLitLen(w, 'x');
             FixedLitLen(w, 257);
             return w.Code(1, 5).Put(0, 16).Done();
         }()},
        {"HLIT of 287 codes", false,
         [] {
             TBitWriter w;
             w.Put(1, 1).Put(2, 2).Put(30, 5).Put(0, 5).Put(15, 4);
             return w.Put(0, 32).Put(0, 32).Done();
         }()},
        {"HDIST of 31 codes outside Deflate64", false,
         [] {
             TBitWriter w;
             w.Put(1, 1).Put(2, 2);
             DynamicHeader(w, 258, 31, FullClLens(),
                           LensToSyms(Concat(SmallLitLens(), std::vector<int>(31, 5))));
             return w.Put(0, 32).Done();
         }()},
        {"over-subscribed code-length code", false,
         [] {
             TBitWriter w;
             w.Put(1, 1).Put(2, 2);
             DynamicHeader(w, 258, 2, std::vector<int>(19, 1), {});
             return w.Put(0, 32).Done();
         }()},
        {"incomplete code-length code (a single one-bit code)", false,
         [] {
             std::vector<int> cl(19, 0);
             cl[1] = 1;
             TBitWriter w;
             w.Put(1, 1).Put(2, 2);
             DynamicHeader(w, 258, 2, cl, {});
             return w.Put(0, 32).Done();
         }()},
        {"repeat code 16 with no length before it", false,
         [] {
             TBitWriter w;
             w.Put(1, 1).Put(2, 2);
             DynamicHeader(w, 258, 2, FullClLens(), {{16, 0}});
             return w.Put(0, 32).Done();
         }()},
        {"zero run past HLIT + HDIST", false,
         [] {
             TBitWriter w;
             w.Put(1, 1).Put(2, 2);
             DynamicHeader(w, 258, 2, FullClLens(), {{18, 127}, {18, 127}, {18, 127}});
             return w.Put(0, 32).Done();
         }()},
        {"no end-of-block code", false,
         [] {
             auto lit = SmallLitLens();
             lit[256] = 0;
             lit[98] = 2;
             TBitWriter w;
             w.Put(1, 1).Put(2, 2);
             DynamicHeader(w, 258, 2, FullClLens(), LensToSyms(Concat(lit, {1, 1})));
             return w.Put(0, 32).Done();
         }()},
        {"over-subscribed literal/length code", false,
         [] {
             auto lit = SmallLitLens();
             lit['b'] = 1;
             TBitWriter w;
             w.Put(1, 1).Put(2, 2);
             DynamicHeader(w, 258, 2, FullClLens(), LensToSyms(Concat(lit, {1, 1})));
             return w.Put(0, 32).Done();
         }()},
        {"incomplete literal/length code of more than one code", false,
         [] {
             auto lit = SmallLitLens();
             lit['a'] = 2;
             TBitWriter w;
             w.Put(1, 1).Put(2, 2);
             DynamicHeader(w, 258, 2, FullClLens(), LensToSyms(Concat(lit, {1, 1})));
             return w.Put(0, 32).Done();
         }()},
        {"over-subscribed distance code", false,
         [] {
             TBitWriter w;
             w.Put(1, 1).Put(2, 2);
             DynamicHeader(w, 258, 3, FullClLens(), LensToSyms(Concat(SmallLitLens(), {1, 1, 1})));
             return w.Put(0, 32).Done();
         }()},
        {"the missing half of a single-code distance code", false,
         [] {
             TBitWriter w;
             w.Put(1, 1).Put(2, 2);
             DynamicHeader(w, 258, 1, FullClLens(), LensToSyms(Concat(SmallLitLens(), {1})));
             // 'a' 'a' 'a', then length 3 with distance code bit 1, which has no symbol.
             return w.Code(0, 1).Code(0, 1).Code(0, 1).Code(3, 2).Code(1, 1).Put(0, 32).Done();
         }()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Reason);
        EXPECT_EQ(Inflate(c.Deflate64, c.Stream).Result, R::irDataError);
    }

    // The last stream is valid up to its bad distance code: with code 0 instead it decodes.
    TBitWriter w;
    w.Put(1, 1).Put(2, 2);
    DynamicHeader(w, 258, 1, FullClLens(), LensToSyms(Concat(SmallLitLens(), {1})));
    w.Code(0, 1).Code(0, 1).Code(0, 1).Code(3, 2).Code(0, 1).Code(2, 2);
    const TDecoded good = Inflate(false, w.Done());
    ASSERT_EQ(good.Result, dav::irOk);
    EXPECT_EQ(std::string(good.Out.begin(), good.Out.end()), "aaaaaa");
}

// Every proper prefix of a valid stream is truncated, whichever block type it cuts into, and
// so is a whole stream read under a compressed limit that stops short of its end.
TEST(Inflate, CutShortInputIsTruncated) {
    const Bytes text = TextData(3000, 11), random = RandomData(700, 12);
    Bytes stored = ZlibDeflate(random, 0);
    Bytes mixed;
    {
        z_stream z{};
        ASSERT_EQ(deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
        mixed.resize(8000);
        z.next_out = mixed.data();
        z.avail_out = uInt(mixed.size());
        Bytes input = text;
        z.next_in = input.data();
        z.avail_in = uInt(input.size());
        ASSERT_EQ(deflate(&z, Z_FULL_FLUSH), Z_OK); // dynamic block, then an empty stored one
        ASSERT_EQ(deflateParams(&z, 1, Z_FIXED), Z_OK);
        Bytes more = RepetitiveData(2000, 13);
        z.next_in = more.data();
        z.avail_in = uInt(more.size());
        ASSERT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
        mixed.resize(z.total_out);
        deflateEnd(&z);
    }
    for (const Bytes* s : {&stored, &mixed}) {
        ASSERT_EQ(Inflate(false, *s).Result, dav::irOk);
        for (size_t cut = 0; cut < s->size(); ++cut) {
            const Bytes prefix(s->begin(), s->begin() + long(cut));
            ASSERT_EQ(Inflate(false, prefix, -1, cut % 2 ? 7 : 0).Result, dav::irTruncated)
                << "cut at " << cut;
        }
        Bytes padded = *s;
        padded.resize(s->size() + 100, 0);
        EXPECT_EQ(Inflate(false, padded, int64_t(s->size()) - 1).Result, dav::irTruncated);
    }
}

// What follows the stream is what was read past it followed by what was not read yet, however
// the reads fell; the limit keeps Read from handing over more.
TEST(Inflate, UnusedInputIsExactlyWhatFollowsTheStream) {
    auto rest = [](const TDecoded& d, const Bytes& input, size_t end) {
        Bytes r = d.Unused;
        r.insert(r.end(), input.begin() + long(d.Given), input.begin() + long(end));
        return r;
    };
    const Bytes trailer = {'G', 'Z', 0x00, 0xFF, 'T', 'R', 'L', 'R', 0x1F, 0x8B, 0x08};
    const Bytes data = TextData(90000, 21);
    for (int level : {0, 1, 9})
        for (int64_t readCap : {0, 1, 5, 4096}) {
            SCOPED_TRACE("level " + std::to_string(level) + " read cap " + std::to_string(readCap));
            Bytes stream = ZlibDeflate(data, level);
            const size_t size = stream.size();
            stream.insert(stream.end(), trailer.begin(), trailer.end());
            const TDecoded all = Inflate(false, stream, -1, readCap);
            ASSERT_EQ(all.Result, dav::irOk);
            EXPECT_TRUE(all.Out == data);
            EXPECT_TRUE(rest(all, stream, stream.size()) == trailer);
            if (readCap == 0) {
                EXPECT_TRUE(all.Unused == trailer);
            }
            EXPECT_EQ(all.TotalIn, int64_t(size));

            const TDecoded limited = Inflate(false, stream, int64_t(size) + 3, readCap);
            ASSERT_EQ(limited.Result, dav::irOk);
            EXPECT_TRUE(rest(limited, stream, size + 3) == Bytes(trailer.begin(), trailer.begin() + 3));
            EXPECT_LE(limited.Given, size + 3);
        }
}

// The inflate fuzzer's corpus (fuzz/corpus/inflate): both modes end without fault, and in plain
// mode a stream zlib takes decodes to zlib's bytes.
TEST(Inflate, ReplaysFuzzCorpus) {
    const fs::path dir =
        fs::path(KESTRAFIL_FIXTURES).parent_path().parent_path() / "fuzz" / "corpus" / "inflate";
    if (!fs::is_directory(dir)) GTEST_SKIP() << "no corpus at " << dir;
    size_t files = 0, agreed = 0;
    for (const auto& e : fs::directory_iterator(dir)) {
        if (!e.is_regular_file()) continue;
        SCOPED_TRACE(e.path().filename().string());
        ++files;
        const Bytes input = testutil::ReadFile(e.path().string());
        // A few hundred bytes can expand to megabytes (Deflate64 lengths especially): the cap, the
        // fuzzer's own, keeps the replay short.
        constexpr size_t maxOut = size_t(1) << 20;
        Inflate(true, input, -1, 0, maxOut);
        const TDecoded ours = Inflate(false, input, -1, 0, maxOut);
        Bytes theirs;
        if (ZlibInflate(input, theirs, maxOut)) {
            ++agreed;
            ASSERT_EQ(ours.Result, dav::irOk);
            EXPECT_TRUE(ours.Out == theirs);
        }
    }
    EXPECT_GT(files, 0u);
    EXPECT_GT(agreed, 0u) << "no stream in the corpus is valid";
}

} // namespace
