// How the ACE data are laid out, as far as decoding goes:
//
// The packed data are read as little-endian 32-bit words whose bits are taken from the top down.
// Method 1 is a series of blocks: a main tree (284 symbols), a length tree (255 symbols), a 15-bit
// count of main symbols, then the symbols. Each tree is sent as code widths: a 9-bit count, a 4-bit
// lowest width, a 4-bit bound U, 3-bit widths of a small tree of U + 1 symbols, and the widths in
// that tree, each the difference to the one before modulo U (symbol U: a run of 4 + 4 bits of
// repeats). Codes go to symbols in the order of a particular quicksort of their widths, which
// BuildCodes follows, since an encoder that sorted otherwise would mean other codes.
//
// Main symbols: 0-255 literals; 256-259 a match at one of the last four distances; 260-282 a
// match whose distance has symbol - 260 bits (its top bit implied); 283 a change of mode (ACE
// 2.0). Method 2 is method 1 with mode changes: delta blocks (planes of bytes, summed), x86 code
// (call and jump targets made relative again), sound and pictures.
//
// Every count and distance comes from the data, so each is checked before it is used: a distance
// beyond the dictionary, a code that is not a code, or data that end early give a result, never a
// read outside the buffers.
#include "davAceDecoder.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>

namespace dav::ace {

namespace {

constexpr int kMainWidth = 11, kNumMain = 260 + kMaxDicBits + 2, kTypeCode = 260 + kMaxDicBits + 1;
constexpr int kNumLen = 255, kWidthTreeWidth = 7;
constexpr int64_t kChunk = 65536;

enum : uint8_t {
    kModeLz77,
    kModeDelta,
    kModeExe,
    kModeSound8,
    kModeSound16,
    kModeSound32a,
    kModeSound32b,
    kModePic
};

class TBits {
  public:
    explicit TBits(const TAceRead& in) : in_(in), buf_(kChunk) {}
    uint32_t Peek(int n) {
        if (count_ < n) Fill();
        return n ? static_cast<uint32_t>(acc_ >> (64 - n)) : 0;
    }
    void Skip(int n) {
        if (count_ < n) Fill();
        acc_ <<= n;
        count_ -= n;
        consumed_ += n;
    }
    uint32_t Get(int n) {
        const uint32_t v = Peek(n);
        Skip(n);
        return v;
    }
    // More bits were taken than the data hold, beyond the one word of zeros that ends them.
    bool Overrun() const { return consumed_ > bitsIn_ + 32; }

  private:
    void Fill() {
        while (count_ <= 32) {
            acc_ |= uint64_t(NextWord()) << (32 - count_);
            count_ += 32;
        }
    }
    uint32_t NextWord() {
        if (len_ - pos_ < 4 && !ended_) {
            std::memmove(buf_.data(), buf_.data() + pos_, len_ - pos_);
            len_ -= pos_;
            pos_ = 0;
            while (len_ < buf_.size()) {
                const int64_t got = in_(buf_.data() + len_, static_cast<int64_t>(buf_.size() - len_));
                if (got <= 0) {
                    ended_ = true;
                    break;
                }
                len_ += static_cast<size_t>(got);
                bitsIn_ += got * 8;
            }
        }
        uint8_t w[4] = {0, 0, 0, 0};
        const size_t n = std::min<size_t>(4, len_ - pos_);
        std::memcpy(w, buf_.data() + pos_, n);
        pos_ += n;
        return GetLE32(w);
    }

    const TAceRead& in_;
    std::vector<uint8_t> buf_;
    size_t pos_ = 0, len_ = 0;
    bool ended_ = false;
    uint64_t acc_ = 0;
    int count_ = 0;
    int64_t consumed_ = 0, bitsIn_ = 0;
};

// Sorts keys (with their values) from the widest down, ties in the order this partitioning leaves
// them, which is the order the codes are given in.
void SortWidths(std::vector<uint8_t>& keys, std::vector<uint16_t>& values, int left, int right) {
    int l = left, r = right;
    const uint8_t m = keys[static_cast<size_t>(right)];
    auto swap = [&](int a, int b) {
        std::swap(keys[static_cast<size_t>(a)], keys[static_cast<size_t>(b)]);
        std::swap(values[static_cast<size_t>(a)], values[static_cast<size_t>(b)]);
    };
    for (;;) {
        while (l < right && keys[static_cast<size_t>(l)] > m) ++l;
        while (r > left && keys[static_cast<size_t>(r)] < m) --r;
        if (l <= r) swap(l++, r--);
        if (l >= r) break;
    }
    if (left < r) {
        if (left < r - 1)
            SortWidths(keys, values, left, r);
        else if (keys[static_cast<size_t>(left)] < keys[static_cast<size_t>(r)])
            swap(left, r);
    }
    if (right > l) {
        if (l < right - 1)
            SortWidths(keys, values, l, right);
        else if (keys[static_cast<size_t>(l)] < keys[static_cast<size_t>(right)])
            swap(l, right);
    }
}

struct TTree {
    std::vector<uint16_t> codes;
    std::vector<uint8_t> widths;
    int maxWidth = 0;
    uint32_t Read(TBits& b) const {
        const uint16_t sym = codes[b.Peek(maxWidth)];
        b.Skip(widths[sym]);
        return sym;
    }
};

TDecodeResult ReadTree(TBits& b, int maxWidth, int numCodes, TTree& t) {
    t.maxWidth = maxWidth;
    t.widths.assign(static_cast<size_t>(numCodes) + 1, 0);
    const int numWidths = std::min<int>(static_cast<int>(b.Get(9)) + 1, numCodes + 1);
    const int lower = static_cast<int>(b.Get(4));
    const int upper = static_cast<int>(b.Get(4));
    std::vector<uint8_t> saved(16, 0);
    for (int i = 0; i <= upper; ++i) saved[static_cast<size_t>(i)] = static_cast<uint8_t>(b.Get(3));
    std::vector<uint16_t> small;
    if (b.Overrun()) return drTruncated;
    if (!BuildCodes(kWidthTreeWidth, upper + 1, saved, small)) return drBadData;
    int pos = 0;
    while (pos < numWidths) {
        const uint16_t code = small[b.Peek(kWidthTreeWidth)];
        b.Skip(saved[code]);
        if (code < upper) {
            t.widths[static_cast<size_t>(pos++)] = static_cast<uint8_t>(code);
        } else {
            for (int run = static_cast<int>(b.Get(4)) + 4; run > 0 && pos < numWidths; --run)
                t.widths[static_cast<size_t>(pos++)] = 0;
        }
        if (b.Overrun()) return drTruncated;
    }
    if (upper > 0)
        for (size_t i = 1; i < static_cast<size_t>(numWidths); ++i)
            t.widths[i] = static_cast<uint8_t>((t.widths[i] + t.widths[i - 1]) % upper);
    for (size_t i = 0; i < static_cast<size_t>(numWidths); ++i)
        if (t.widths[i]) t.widths[i] = static_cast<uint8_t>(t.widths[i] + lower);
    return BuildCodes(maxWidth, numWidths, t.widths, t.codes) ? drOk : drBadData;
}

// Sound: each byte is a sample of one of up to three channels (which one by its place in a group
// of four, so 16-bit and stereo samples keep their low and high bytes apart). A channel predicts
// the byte from its last ones through four adapting coefficients, or takes the last byte as it is
// when that has lately done better; the residue, folded to a small number, comes through one of
// the channel's three trees: model 0 or 1 (chosen by how large residues lately were) for a value or
// a run of zeros, model 2 for the value after a run. The trees of all channels start each block.
constexpr int kSoundRuns = 32, kSoundTypeCode = 256 + kSoundRuns, kSoundCodes = kSoundTypeCode + 1;
constexpr int kSoundWidth = 10;

// The bit width of |b| for a byte b taken as signed.
constexpr int SignedBits(uint8_t b) {
    int v = static_cast<int8_t>(b);
    v = v < 0 ? -v : v;
    int n = 0;
    for (; v; v >>= 1) ++n;
    return n;
}

struct TSoundChannel {
    int predDif[2] = {0, 0}, lastPredDif[2] = {0, 0};
    int difs[4] = {0, 0, 0, 0}, coeff[4] = {0, 0, 0, 0}, errs[9] = {};
    uint32_t count = 0;
    int last = 0; // the last sample, signed
    int adapt = 0, adaptModel = 0;
    int state = 0; // 0: a value or a run next; 1: the value after a run; 2: in a run
    uint32_t code = 0;

    int Predicted() const {
        int sum = 8 * last;
        for (int i = 0; i < 4; ++i) sum += coeff[i] * difs[i];
        return static_cast<uint8_t>(sum >> 3);
    }
    int Predict() const { return predDif[0] > predDif[1] ? last : Predicted(); }
    void Adjust(uint8_t sampleByte) {
        const int sample = static_cast<int8_t>(sampleByte);
        ++count;
        const int dif = static_cast<int8_t>(static_cast<uint8_t>(Predicted() - sample)) * 8;
        for (int i = 0; i < 4; ++i) {
            errs[2 * i] += std::abs(dif - difs[i]);
            errs[2 * i + 1] += std::abs(dif + difs[i]);
        }
        errs[8] += std::abs(dif);
        const int delta = static_cast<int8_t>(static_cast<uint8_t>(sample - last));
        predDif[0] += SignedBits(static_cast<uint8_t>(dif / 8));
        predDif[1] += SignedBits(static_cast<uint8_t>(last - sample));
        last = sample;
        if ((count & 0x1F) == 0) {
            int best = 8, least = 0xFFFF;
            for (int i = 8; i >= 0; --i) {
                if (errs[i] <= least) least = errs[i], best = i;
                errs[i] = 0;
            }
            if (best != 8) {
                int& c = coeff[best >> 1];
                if ((best & 1) == 0 && c >= -16) --c;
                if ((best & 1) == 1 && c <= 16) ++c;
            }
            if ((count & 0xFF) == 0)
                for (int i = 0; i < 2; ++i) {
                    predDif[i] -= lastPredDif[i];
                    lastPredDif[i] = predDif[i];
                }
        }
        difs[3] = difs[2];
        difs[2] = difs[1];
        difs[1] = delta - difs[0];
        difs[0] = delta;
    }
};

// Picture: rows of width bytes, the bytes of a pixel's planes side by side. A byte is predicted
// from the one above (A), to the left (B) and above left (C) by whichever of four predictors did
// best in its context (the differences D-A, A-C and C-B, D being above right), and the residue is
// a Golomb-Rice code whose width follows the context's mean residue. Planes after the first may be
// taken as differences to the plane before, whole or at 11/16.
constexpr int kPicContexts = 365;
constexpr uint32_t kMaxPicWidth = 1u << 20, kMaxPicPlanes = 64;
// A residue beyond any byte's reach is damage; so is a code width no residue needs.
constexpr uint32_t kMaxPicValue = 1023;

constexpr int PicQuantize(int d) {
    const int a = d < 0 ? -d : d;
    const int q = a == 0 ? 0 : a <= 2 ? 1 : a <= 6 ? 2 : a <= 20 ? 3 : 4;
    return d < 0 ? -q : q;
}

struct TPicContext {
    uint32_t used = 0, sum = 4;
    int predictor = 0;
    uint32_t errs[4] = {0, 0, 0, 0};
};

struct TMode {
    uint8_t Mode = kModeLz77;
    uint32_t DeltaDist = 0, DeltaLen = 0;
    uint8_t ExeMode = 0;
};

TMode ReadMode(TBits& b) {
    TMode m;
    m.Mode = static_cast<uint8_t>(b.Get(8));
    if (m.Mode == kModeDelta) {
        m.DeltaDist = b.Get(8);
        m.DeltaLen = b.Get(17);
    } else if (m.Mode == kModeExe) {
        m.ExeMode = static_cast<uint8_t>(b.Get(8));
    }
    return m;
}

int BitLength(uint32_t v) {
    int n = 0;
    for (; v; v >>= 1) ++n;
    return n;
}

// k low bits, then a one bit for each further 2^k; false when the value passes limit.
bool GolombRice(TBits& b, int k, uint32_t limit, uint32_t& value) {
    value = b.Get(k);
    while (value <= limit && b.Get(1)) value += 1u << k;
    return value <= limit;
}

struct TSound {
    static constexpr uint8_t kChannels[4] = {1, 2, 3, 3};
    static constexpr uint8_t kChannelOf[4][4] = {{0, 0, 0, 0}, {0, 1, 0, 1}, {0, 1, 0, 2}, {1, 0, 2, 0}};
    uint8_t mode = 0; // 0 to 3 for sound 8, 16, 32a and 32b
    TSoundChannel ch[3];
    TTree trees[9];
    uint32_t left = 0;  // symbols before the next trees
    uint32_t index = 0; // bytes since the mode began, for the channel of each

    void Start(uint8_t m) {
        mode = m;
        for (TSoundChannel& c : ch) c = TSoundChannel{};
        left = 0;
    }
    // Up to want samples into dst (n of them); stops at a change of mode, read into next. Samples
    // are taken one at a time, so a stretch that does not end on a group of four still ends.
    TDecodeResult Run(TBits& b, uint8_t* dst, int64_t want, int64_t& n, std::optional<TMode>& next) {
        n = 0;
        while (n < want) {
            const int which = kChannelOf[mode][index & 3];
            TSoundChannel& c = ch[which];
            if (c.state != 2) {
                if (left == 0) {
                    for (int t = 0; t < 3 * kChannels[mode]; ++t)
                        if (const TDecodeResult r = ReadTree(b, kSoundWidth, kSoundCodes, trees[t]);
                            r != drOk)
                            return r;
                    left = b.Get(15);
                    if (b.Overrun()) return drTruncated;
                    continue;
                }
                --left;
                c.code = trees[3 * which + (c.state == 0 ? c.adaptModel : 2)].Read(b);
                if (b.Overrun()) return drTruncated;
                if (c.code == kSoundTypeCode) {
                    next = ReadMode(b);
                    return b.Overrun() ? drTruncated : drOk;
                }
                if (c.code > kSoundTypeCode) return drBadData;
            }
            uint32_t value = 0;
            if (c.state == 0) {
                if (c.code >= kSoundRuns) {
                    value = c.code - kSoundRuns;
                    c.adapt = ((c.adapt * 7) >> 3) + static_cast<int>(value);
                    c.adaptModel = c.adapt > 40 ? 1 : 0;
                } else {
                    c.state = 2;
                }
            } else if (c.state == 1) {
                value = c.code;
                c.state = 0;
            }
            if (c.state == 2) {
                if (c.code == 0)
                    c.state = 1;
                else
                    --c.code;
                value = 0;
            }
            const int residue = value & 1 ? 255 - static_cast<int>(value >> 1) : static_cast<int>(value >> 1);
            const uint8_t sample = static_cast<uint8_t>(residue + c.Predict());
            c.Adjust(sample);
            dst[n++] = sample;
            ++index;
        }
        return drOk;
    }
};

struct TPicture {
    uint32_t width = 0, planes = 0;
    std::vector<uint8_t> above, row; // width + planes each: reads past the row's end find zeros
    std::vector<TPicContext> first, rest;

    void Start(uint32_t w, uint32_t p) {
        width = w;
        planes = p;
        above.assign(w + p, 0);
        row.assign(w + p, 0);
        first.assign(kPicContexts, TPicContext{});
        rest.assign(kPicContexts, TPicContext{});
    }
    static int Predict(int which, int a, int b, int c) {
        switch (which) {
        case 0:
            return a;
        case 1:
            return b;
        case 2:
            return (a + b) >> 1;
        default:
            return static_cast<uint8_t>(a + b - c);
        }
    }
    // The bits of a residue x - p as its small code would take.
    static uint32_t ResidueBits(int d) {
        const int v = static_cast<int8_t>(static_cast<uint8_t>(d));
        return static_cast<uint32_t>(BitLength(static_cast<uint32_t>(v >= 0 ? 2 * v : -2 * v - 1)));
    }
    // One row into row[0, width), which then becomes the row above.
    TDecodeResult Row(TBits& b) {
        std::fill(row.begin(), row.end(), 0);
        auto at = [](const std::vector<uint8_t>& v, int64_t i) -> int {
            return i < 0 ? 0 : v[static_cast<size_t>(i)];
        };
        for (uint32_t p = 0; p < planes; ++p) {
            const uint32_t kind = p == 0 ? 0 : b.Get(2);
            if (kind > 2) return drBadData;
            std::vector<TPicContext>& ctxs = p == 0 ? first : rest;
            // Planes taken as differences live around 128.
            auto fromAbove = [&](int64_t i) {
                const int here = at(above, i), ref = at(above, i - 1);
                return kind == 0 ? here
                                 : static_cast<uint8_t>(128 + here - (kind == 1 ? ref : (ref * 11) >> 4));
            };
            const int base = kind == 0 ? 0 : 128;
            int a = base, left = base, c = base, x = base;
            int d = fromAbove(p);
            for (uint32_t col = p; col < width; col += planes) {
                c = a;
                a = d;
                left = x;
                d = fromAbove(static_cast<int64_t>(col) + planes);
                TPicContext& t = ctxs[static_cast<size_t>(
                    std::abs(81 * PicQuantize(d - a) + 9 * PicQuantize(a - c) + PicQuantize(c - left)))];
                ++t.used;
                uint32_t v = 0;
                if (!GolombRice(b, BitLength(t.sum / t.used), kMaxPicValue, v)) return drBadData;
                if (b.Overrun()) return drTruncated;
                const int eps = v & 1 ? -static_cast<int>(v >> 1) - 1 : static_cast<int>(v >> 1);
                x = static_cast<uint8_t>(Predict(t.predictor, a, left, c) + eps);
                t.sum += static_cast<uint32_t>(std::abs(eps));
                if (t.used == 128) t.used >>= 1, t.sum >>= 1;
                int best = 0;
                bool halve = false;
                for (int i = 0; i < 4; ++i) {
                    t.errs[i] += ResidueBits(x - Predict(i, a, left, c));
                    if (t.errs[i] < t.errs[best]) best = i;
                    halve = halve || t.errs[i] > 0x7F;
                }
                t.predictor = best;
                if (halve)
                    for (uint32_t& e : t.errs) e >>= 1;
                const int ref = at(row, static_cast<int64_t>(col) - 1);
                row[col] =
                    static_cast<uint8_t>(kind == 0 ? x : x - 128 + (kind == 1 ? ref : (ref * 11) >> 4));
            }
        }
        above.swap(row);
        return drOk;
    }
};

} // namespace

bool BuildCodes(int maxWidth, int count, std::vector<uint8_t>& widths, std::vector<uint16_t>& codes) {
    codes.assign(size_t(1) << maxWidth, 0);
    if (count <= 0 || static_cast<size_t>(count) > widths.size()) return false;
    std::vector<uint8_t> keys(widths.begin(), widths.begin() + count);
    std::vector<uint16_t> values(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) values[static_cast<size_t>(i)] = static_cast<uint16_t>(i);
    SortWidths(keys, values, 0, count - 1);
    int used = 0;
    while (used < count && keys[static_cast<size_t>(used)] != 0) ++used;
    if (used < 2) {
        widths[values[0]] = 1;
        if (used == 0) used = 1;
    }
    const size_t end = size_t(1) << maxWidth;
    size_t pos = 0;
    for (int i = used - 1; i >= 0 && pos < end; --i) {
        const int w = keys[static_cast<size_t>(i)];
        if (w > maxWidth) return false;
        const size_t n = size_t(1) << (maxWidth - w);
        if (pos + n > end) return false;
        std::fill_n(codes.begin() + static_cast<std::ptrdiff_t>(pos), n, values[static_cast<size_t>(i)]);
        pos += n;
    }
    return true;
}

struct TAceDecoder::TState {
    // The dictionary: the largest any entry may ask for, so solid entries never outgrow it.
    std::vector<uint8_t> ring;
    uint32_t pos = 0;
    int64_t have = 0; // bytes of history in the ring
    uint32_t dicSize = 1u << 10;
    // Per entry.
    TTree main, len;
    uint32_t blockLeft = 0;
    uint32_t hist[4] = {0, 0, 0, 0};
    uint32_t copyLeft = 0, copyDist = 0;
    TSound sound;
    TPicture picture;

    void Put(uint8_t c) {
        ring[pos] = c;
        pos = (pos + 1) & (static_cast<uint32_t>(ring.size()) - 1);
        if (have < static_cast<int64_t>(ring.size())) ++have;
    }
    void PutAll(const uint8_t* p, int64_t n) {
        for (int64_t i = 0; i < n; ++i) Put(p[i]);
    }
    void StartEntry() {
        blockLeft = 0;
        std::fill(std::begin(hist), std::end(hist), 0u);
        copyLeft = copyDist = 0;
    }
    TDecodeResult ReadBlockStart(TBits& b) {
        TDecodeResult r = ReadTree(b, kMainWidth, kNumMain, main);
        if (r == drOk) r = ReadTree(b, kMainWidth, kNumLen, len);
        if (r != drOk) return r;
        blockLeft = b.Get(15);
        return b.Overrun() ? drTruncated : drOk;
    }
    // Up to want LZ77 bytes into dst (n of them); stops early at a change of mode, which it reads
    // into mode. With lookahead, a change of mode right after the last byte is read too.
    TDecodeResult Lz77(TBits& b, uint8_t* dst, int64_t want, bool lookahead, int64_t& n,
                       std::optional<TMode>& mode);
};

TDecodeResult TAceDecoder::TState::Lz77(TBits& b, uint8_t* dst, int64_t want, bool lookahead, int64_t& n,
                                        std::optional<TMode>& mode) {
    n = 0;
    const uint32_t mask = static_cast<uint32_t>(ring.size()) - 1;
    for (;;) {
        for (; copyLeft > 0 && n < want; --copyLeft) {
            const uint8_t c = copyDist > have ? 0 : ring[(pos - copyDist) & mask];
            Put(c);
            dst[n++] = c;
        }
        if (n >= want) {
            if (!lookahead) return drOk;
            if (blockLeft == 0 && copyLeft > 0) {
                if (const TDecodeResult r = ReadBlockStart(b); r != drOk) return r;
            }
            if (blockLeft == 0 || main.codes[b.Peek(main.maxWidth)] != kTypeCode) return drOk;
        }
        if (blockLeft == 0) {
            if (const TDecodeResult r = ReadBlockStart(b); r != drOk) return r;
            continue;
        }
        const uint32_t sym = main.Read(b);
        --blockLeft;
        if (b.Overrun()) return drTruncated;
        if (sym < 256) {
            Put(static_cast<uint8_t>(sym));
            dst[n++] = static_cast<uint8_t>(sym);
            continue;
        }
        if (sym == kTypeCode) {
            mode = ReadMode(b);
            return b.Overrun() ? drTruncated : drOk;
        }
        if (sym > kTypeCode) return drBadData;
        uint32_t dist, length;
        if (sym >= 260) {
            const int bits = static_cast<int>(sym) - 260;
            dist = bits < 2 ? static_cast<uint32_t>(bits) : b.Get(bits - 1) + (1u << (bits - 1));
            std::copy(hist + 1, hist + 4, hist);
            hist[3] = dist;
            length = len.Read(b) + (dist <= 255 ? 2 : dist <= 8191 ? 3 : 4);
        } else {
            const int back = static_cast<int>(sym) - 256;
            dist = hist[3 - back];
            std::copy(hist + 4 - back, hist + 4, hist + 3 - back);
            hist[3] = dist;
            length = len.Read(b) + (back > 1 ? 3 : 2);
        }
        if (b.Overrun()) return drTruncated;
        ++dist;
        if (dist > dicSize) return drBadData;
        copyLeft = length;
        copyDist = dist;
    }
}

TAceDecoder::TAceDecoder() : s_(std::make_unique<TState>()) {}
TAceDecoder::~TAceDecoder() = default;

void TAceDecoder::Forget() {
    s_->have = 0;
    s_->dicSize = 1u << 10;
}

TDecodeResult TAceDecoder::Decode(uint8_t method, uint16_t params, bool solid, int64_t original,
                                  const TAceRead& in, const TAceWrite& out) {
    TState& s = *s_;
    if (s.ring.empty()) s.ring.assign(size_t(1) << kMaxDicBits, 0);
    if (!solid) Forget();
    const int dicBits = std::min(static_cast<int>(params & 15) + 10, kMaxDicBits);
    s.dicSize = std::max(s.dicSize, 1u << dicBits);
    s.StartEntry();

    int64_t done = 0;
    auto emit = [&](const uint8_t* p, int64_t n) {
        n = std::min(n, original - done);
        done += n;
        return n <= 0 || out(p, n);
    };

    if (method == 0) {
        std::vector<uint8_t> buf(static_cast<size_t>(std::clamp<int64_t>(original, 1, kChunk)));
        while (done < original) {
            const int64_t got = in(buf.data(), std::min<int64_t>(original - done, kChunk));
            if (got <= 0) return drTruncated;
            s.PutAll(buf.data(), got);
            if (!emit(buf.data(), got)) return drWriteFailed;
        }
        return drOk;
    }
    if (method != 1 && method != 2) return drUnsupported;

    TBits bits(in);
    std::vector<uint8_t> buf(kChunk);
    TMode cur;
    std::optional<TMode> next;
    uint8_t lastDelta = 0;
    std::vector<uint8_t> held, work; // x86 code whose operand has not come yet

    while (done < original) {
        if (next) {
            if (method == 1) return drBadData; // ACE 1.0 has no modes
            if (cur.Mode == kModeExe && next->Mode != kModeExe) {
                if (!emit(held.data(), static_cast<int64_t>(held.size()))) return drWriteFailed;
                held.clear();
            }
            if (next->Mode >= kModeSound8 && next->Mode <= kModeSound32b) {
                if (next->Mode != cur.Mode) s.sound.Start(static_cast<uint8_t>(next->Mode - kModeSound8));
                s.sound.index = 0;
            } else if (next->Mode == kModePic && cur.Mode != kModePic) {
                uint32_t width = 0, planes = 0;
                if (!GolombRice(bits, 12, kMaxPicWidth, width) || !GolombRice(bits, 2, kMaxPicPlanes, planes))
                    return drBadData;
                if (bits.Overrun()) return drTruncated;
                if (width == 0 || planes == 0) return drBadData;
                s.picture.Start(width, planes);
            }
            cur = *next;
            next.reset();
            continue;
        }
        switch (cur.Mode) {
        case kModeLz77:
        case kModeExe: {
            const int64_t rest = original - done - static_cast<int64_t>(held.size());
            if (rest <= 0) {
                if (!emit(held.data(), static_cast<int64_t>(held.size()))) return drWriteFailed;
                held.clear();
                break;
            }
            int64_t n = 0;
            if (const TDecodeResult r = s.Lz77(bits, buf.data(), std::min(rest, kChunk), false, n, next);
                r != drOk)
                return r;
            if (cur.Mode == kModeLz77) {
                if (!emit(buf.data(), n)) return drWriteFailed;
                break;
            }
            work.assign(held.begin(), held.end());
            work.insert(work.end(), buf.data(), buf.data() + n);
            size_t i = 0;
            while (i + 4 < work.size()) {
                const uint8_t op = work[i];
                const uint32_t at = static_cast<uint32_t>(done + static_cast<int64_t>(i));
                if (op == 0xE8 && cur.ExeMode != 0) {
                    PutLE32(&work[i + 1], GetLE32(&work[i + 1]) - at);
                    i += 5;
                } else if (op == 0xE8 || op == 0xE9) {
                    const uint16_t v = static_cast<uint16_t>(GetLE16(&work[i + 1]) - at);
                    work[i + 1] = static_cast<uint8_t>(v);
                    work[i + 2] = static_cast<uint8_t>(v >> 8);
                    i += 3;
                } else {
                    ++i;
                }
            }
            if (!emit(work.data(), static_cast<int64_t>(i))) return drWriteFailed;
            held.assign(work.begin() + static_cast<std::ptrdiff_t>(i), work.end());
            break;
        }
        case kModeDelta: {
            const uint32_t length = cur.DeltaLen, planes = cur.DeltaDist;
            if (length == 0 || planes == 0 || length / planes == 0) return drBadData;
            std::vector<uint8_t> d(length);
            int64_t got = 0;
            while (got < length) {
                std::optional<TMode> seen;
                int64_t n = 0;
                if (const TDecodeResult r = s.Lz77(bits, d.data() + got, length - got, true, n, seen);
                    r != drOk)
                    return r;
                got += n;
                if (seen) {
                    if (next) return drBadData;
                    next = seen;
                } else if (n == 0) {
                    return drBadData;
                }
            }
            for (uint8_t& c : d) lastDelta = c = static_cast<uint8_t>(c + lastDelta);
            const uint32_t plane = length / planes;
            std::vector<uint8_t> o;
            o.reserve(length);
            for (uint32_t at = 0; at < plane; ++at)
                for (uint32_t from = at; from < length; from += plane) o.push_back(d[from]);
            if (!emit(o.data(), static_cast<int64_t>(o.size()))) return drWriteFailed;
            break;
        }
        case kModeSound8:
        case kModeSound16:
        case kModeSound32a:
        case kModeSound32b: {
            int64_t n = 0;
            if (const TDecodeResult r =
                    s.sound.Run(bits, buf.data(), std::min(original - done, kChunk), n, next);
                r != drOk)
                return r;
            const int64_t keep = std::min(n, original - done);
            s.PutAll(buf.data(), keep);
            if (!emit(buf.data(), keep)) return drWriteFailed;
            break;
        }
        case kModePic: {
            const size_t target = static_cast<size_t>(std::min(original - done, kChunk));
            std::vector<uint8_t>& o = work;
            o.clear();
            while (o.size() < target) {
                if (bits.Get(1) == 0) {
                    next = ReadMode(bits);
                    break;
                }
                if (const TDecodeResult r = s.picture.Row(bits); r != drOk) return r;
                o.insert(o.end(), s.picture.above.begin(),
                         s.picture.above.begin() + static_cast<std::ptrdiff_t>(s.picture.width));
            }
            if (bits.Overrun()) return drTruncated;
            const int64_t keep = std::min(static_cast<int64_t>(o.size()), original - done);
            s.PutAll(o.data(), keep);
            if (!emit(o.data(), keep)) return drWriteFailed;
            break;
        }
        default:
            return drBadData;
        }
    }
    return drOk;
}

} // namespace dav::ace
