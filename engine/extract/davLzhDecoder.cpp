#include "davLzhDecoder.h"

#include <algorithm>
#include <cstring>
#include <array>
#include <memory>
#include <vector>

namespace dav {

namespace {

// The decoded bytes: a 64 KiB ring written out whenever it fills and at the end. Before the first
// byte the ring holds spaces, as the LHA encoders assume.
class TRingOutput {
  public:
    static constexpr uint32_t kSize = 65536;
    static constexpr uint32_t kMask = kSize - 1;

    TRingOutput(TLzhIo& io, int64_t size, uint8_t fill) : io_(io), left_(size) { ring_.fill(fill); }
    bool Done() const { return left_ <= 0 || stopped_; }
    bool Stopped() const { return stopped_; }
    int64_t Written() const { return written_; }

    void Put(uint8_t c) {
        ring_[pos_++] = c;
        --left_;
        if (pos_ == kSize) Flush();
    }
    // length bytes from distance + 1 back, cut at the original size.
    void Copy(uint32_t distance, uint32_t length) {
        if (int64_t(length) > left_) length = static_cast<uint32_t>(left_);
        left_ -= length;
        uint32_t from = (pos_ - distance - 1) & kMask;
        while (length > 0) {
            // A stretch in which neither end wraps round the ring.
            const uint32_t n = std::min({length, kSize - pos_, kSize - from});
            uint8_t* to = ring_.data() + pos_;
            const uint8_t* src = ring_.data() + from;
            if (from + n <= pos_ || pos_ + n <= from) {
                std::memcpy(to, src, n);
            } else {
                // Overlapping: a short distance repeats what this copy has just written.
                for (uint32_t i = 0; i < n; ++i) to[i] = src[i];
            }
            pos_ += n;
            from = (from + n) & kMask;
            length -= n;
            if (pos_ == kSize) Flush();
        }
    }
    void Flush() {
        const uint32_t n = pos_ - flushed_;
        if (n > 0 && !stopped_) {
            if (!io_.Write || !io_.Write(ring_.data() + flushed_, n))
                stopped_ = true;
            else
                written_ += n;
        }
        pos_ &= kMask;
        flushed_ = pos_;
    }

  private:
    TLzhIo& io_;
    std::array<uint8_t, kSize> ring_;
    uint32_t pos_ = 0, flushed_ = 0;
    int64_t left_;
    int64_t written_ = 0;
    bool stopped_ = false;
};

TLzhOutcome Finish(TRingOutput& out, TMsbReader& in, TLzhStatus status) {
    out.Flush();
    if (out.Stopped()) return {TLzhStatus::Stopped, out.Written()};
    if (status == TLzhStatus::Ok && in.Overrun()) status = TLzhStatus::Truncated;
    return {status, out.Written()};
}

// ---------------------------------------------------------------- the block decoder

constexpr int kLiteralCodes = 510; // 256 bytes and 254 match lengths
constexpr int kLengthCodes = 19;   // the code-length code
constexpr int kMaxPositionCodes = 17;
constexpr int kMaxNodes = 2 * kLiteralCodes - 1;

// A canonical Huffman code: a direct table on the first bits, and a tree for longer codes.
struct THuffman {
    std::vector<uint16_t> Table;
    std::array<uint16_t, kMaxNodes> Left{}, Right{};
    std::array<uint8_t, kLiteralCodes> Length{};
    int Symbols = 0;
    int TableBits = 0;

    explicit THuffman(int tableBits) : Table(size_t(1) << tableBits), TableBits(tableBits) {}

    // Every lookup gives sym, which takes no bits.
    void Single(int symbols, uint16_t sym) {
        Symbols = symbols;
        std::fill(Length.begin(), Length.end(), 0);
        std::fill(Table.begin(), Table.end(), sym);
    }

    // From Length[0, symbols): false unless the lengths form a complete code.
    bool Build(int symbols) {
        Symbols = symbols;
        std::array<uint32_t, 17> count{};
        for (int i = 0; i < symbols; ++i) {
            if (Length[i] > 16) return false;
            ++count[Length[i]];
        }
        std::array<uint32_t, 18> start{};
        for (int len = 1; len <= 16; ++len) start[len + 1] = start[len] + (count[len] << (16 - len));
        if (start[17] != 0x10000) return false;

        const int jut = 16 - TableBits;
        std::array<uint32_t, 17> weight{};
        for (int len = 1; len <= TableBits; ++len) {
            start[len] >>= jut;
            weight[len] = 1u << (TableBits - len);
        }
        for (int len = TableBits + 1; len <= 16; ++len) weight[len] = 1u << (16 - len);
        const uint32_t tableSize = 1u << TableBits;
        // Entries below the long codes' prefixes are all filled below; the prefixes start empty.
        for (uint32_t i = start[TableBits + 1] >> jut; i < tableSize; ++i) Table[i] = 0;

        uint32_t avail = static_cast<uint32_t>(symbols);
        const uint32_t firstMask = 1u << (15 - TableBits);
        for (int sym = 0; sym < symbols; ++sym) {
            const int len = Length[sym];
            if (len == 0) continue;
            const uint32_t next = start[len] + weight[len];
            if (len <= TableBits) {
                if (next > tableSize) return false;
                for (uint32_t i = start[len]; i < next; ++i) Table[i] = static_cast<uint16_t>(sym);
            } else {
                uint32_t code = start[len];
                uint16_t* p = &Table[(code >> jut) & (tableSize - 1)];
                for (int i = len - TableBits; i > 0; --i) {
                    if (*p == 0) {
                        if (avail >= kMaxNodes) return false;
                        Left[avail] = Right[avail] = 0;
                        *p = static_cast<uint16_t>(avail++);
                    }
                    if (*p < symbols) return false; // a shorter code is this one's prefix
                    p = (code & firstMask) ? &Right[*p] : &Left[*p];
                    code <<= 1;
                }
                *p = static_cast<uint16_t>(sym);
            }
            start[len] = next;
        }
        return true;
    }

    // The next symbol; symbols == -1 when the bits lead nowhere.
    int Decode(TMsbReader& in) const {
        const uint32_t peek = in.Peek(16);
        uint32_t c = Table[peek >> (16 - TableBits)];
        if (c >= uint32_t(Symbols)) {
            uint32_t mask = 1u << (15 - TableBits);
            do {
                if (c >= uint32_t(kMaxNodes) || mask == 0) return -1;
                c = (peek & mask) ? Right[c] : Left[c];
                mask >>= 1;
            } while (c >= uint32_t(Symbols));
        }
        in.Skip(Length[c]);
        return static_cast<int>(c);
    }
};

struct TBlockState {
    THuffman Literal{12};
    THuffman Small{8}; // the code-length code, then the position code
    THuffman Position{8};
};

// A list of up to symbols lengths sent with a countBits count, each in 3 bits extended in unary;
// after index special, 2 bits give a run of zero lengths.
bool ReadShortLengths(TMsbReader& in, THuffman& h, int symbols, int countBits, int special) {
    const int n = static_cast<int>(in.Get(countBits));
    if (n == 0) {
        const uint32_t sym = in.Get(countBits);
        if (sym >= uint32_t(symbols)) return false;
        h.Single(symbols, static_cast<uint16_t>(sym));
        return true;
    }
    if (n > symbols) return false;
    int i = 0;
    while (i < n) {
        const uint32_t peek = in.Peek(16);
        int len = static_cast<int>(peek >> 13);
        if (len == 7) {
            for (uint32_t mask = 1u << 12; peek & mask; mask >>= 1) ++len;
            if (len > 16) return false;
            in.Skip(len - 3);
        } else {
            in.Skip(3);
        }
        h.Length[i++] = static_cast<uint8_t>(len);
        if (i == special) {
            for (int zeros = static_cast<int>(in.Get(2)); zeros > 0; --zeros) {
                if (i >= symbols) return false;
                h.Length[i++] = 0;
            }
        }
    }
    std::fill(h.Length.begin() + i, h.Length.end(), 0);
    return h.Build(symbols);
}

bool ReadLiteralLengths(TMsbReader& in, TBlockState& s) {
    THuffman& h = s.Literal;
    const int n = static_cast<int>(in.Get(9));
    if (n == 0) {
        const uint32_t sym = in.Get(9);
        if (sym >= uint32_t(kLiteralCodes)) return false;
        h.Single(kLiteralCodes, static_cast<uint16_t>(sym));
        return true;
    }
    if (n > kLiteralCodes) return false;
    int i = 0;
    while (i < n) {
        const int c = s.Small.Decode(in);
        if (c < 0) return false;
        if (c <= 2) {
            const int zeros = c == 0   ? 1
                              : c == 1 ? static_cast<int>(in.Get(4)) + 3
                                       : static_cast<int>(in.Get(9)) + 20;
            if (zeros > n - i) return false;
            std::fill_n(h.Length.begin() + i, zeros, 0);
            i += zeros;
        } else {
            h.Length[i++] = static_cast<uint8_t>(c - 2);
        }
        if (in.Overrun()) return false;
    }
    std::fill(h.Length.begin() + i, h.Length.end(), 0);
    return h.Build(kLiteralCodes);
}

} // namespace

TLzhOutcome DecodeLzhBlocks(const TLzhParams& params, TLzhIo& io, int64_t originalSize) {
    TMsbReader in(io);
    auto out = std::make_unique<TRingOutput>(io, originalSize, ' ');
    auto s = std::make_unique<TBlockState>();
    const int np = std::clamp(params.PositionCodes, 1, kMaxPositionCodes);
    const int pbits = std::clamp(params.PositionBits, 1, 8);

    uint32_t blockLeft = 0;
    while (!out->Done()) {
        if (blockLeft == 0) {
            blockLeft = in.Get(16);
            if (blockLeft == 0 || in.Overrun())
                return Finish(*out, in, in.Overrun() ? TLzhStatus::Truncated : TLzhStatus::BadData);
            if (!ReadShortLengths(in, s->Small, kLengthCodes, 5, 3) || !ReadLiteralLengths(in, *s) ||
                !ReadShortLengths(in, s->Position, np, pbits, -1))
                return Finish(*out, in, in.Overrun() ? TLzhStatus::Truncated : TLzhStatus::BadData);
        }
        --blockLeft;
        const int c = s->Literal.Decode(in);
        if (c < 0) return Finish(*out, in, TLzhStatus::BadData);
        if (c < 256) {
            if (in.Overrun()) break;
            out->Put(static_cast<uint8_t>(c));
            continue;
        }
        const int j = s->Position.Decode(in);
        if (j < 0) return Finish(*out, in, TLzhStatus::BadData);
        const uint32_t distance = j == 0 ? 0 : (1u << (j - 1)) + in.Get(j - 1);
        if (in.Overrun()) break;
        out->Copy(distance, static_cast<uint32_t>(c - 253));
    }
    return Finish(*out, in, in.Overrun() ? TLzhStatus::Truncated : TLzhStatus::Ok);
}

// ---------------------------------------------------------------- LZHUF (-lh1-)

namespace {

constexpr int kHufMaxMatch = 60;
constexpr int kHufSymbols = 256 - 2 + kHufMaxMatch; // 314
constexpr int kHufTree = kHufSymbols * 2 - 1;       // 627
constexpr int kHufRoot = kHufTree - 1;
constexpr uint32_t kHufMaxFreq = 0x8000;

// The upper 6 bits of a distance: a fixed code on the first byte, 3 to 8 bits long; the rest of
// the byte and the bits after it give the lower 6 bits.
struct TPositionCode {
    std::array<uint8_t, 256> High{}, Bits{};
    TPositionCode() {
        // (code length, count of high values); each value owns 2^(8 - length) first-byte patterns.
        constexpr std::pair<int, int> groups[] = {{3, 1}, {4, 3}, {5, 8}, {6, 12}, {7, 24}, {8, 16}};
        int at = 0, value = 0;
        for (auto [len, values] : groups)
            for (int v = 0; v < values; ++v, ++value)
                for (int k = 0; k < (1 << (8 - len)); ++k, ++at) {
                    High[at] = static_cast<uint8_t>(value);
                    Bits[at] = static_cast<uint8_t>(len);
                }
    }
};

const TPositionCode& PositionCode() {
    static const TPositionCode code;
    return code;
}

// The adaptive tree: leaves are kHufTree + symbol; a parent's frequency is its children's sum and
// the nodes stay sorted by frequency.
struct TAdaptiveTree {
    std::array<uint32_t, kHufTree + 1> Freq{};
    std::array<int, kHufTree + kHufSymbols> Parent{};
    std::array<int, kHufTree> Child{};

    TAdaptiveTree() {
        for (int i = 0; i < kHufSymbols; ++i) {
            Freq[i] = 1;
            Child[i] = i + kHufTree;
            Parent[i + kHufTree] = i;
        }
        for (int i = 0, j = kHufSymbols; j <= kHufRoot; i += 2, ++j) {
            Freq[j] = Freq[i] + Freq[i + 1];
            Child[j] = i;
            Parent[i] = Parent[i + 1] = j;
        }
        Freq[kHufTree] = 0xFFFF; // a guard for the sort in Update
        Parent[kHufRoot] = 0;
    }

    // Halves the leaves' frequencies and builds the inner nodes again.
    void Rebuild() {
        int j = 0;
        for (int i = 0; i < kHufTree; ++i)
            if (Child[i] >= kHufTree) {
                Freq[j] = (Freq[i] + 1) / 2;
                Child[j] = Child[i];
                ++j;
            }
        for (int i = 0, node = kHufSymbols; node < kHufTree; i += 2, ++node) {
            const uint32_t f = Freq[i] + Freq[i + 1];
            int k = node - 1;
            while (f < Freq[k]) --k;
            ++k;
            std::move_backward(Freq.begin() + k, Freq.begin() + node, Freq.begin() + node + 1);
            std::move_backward(Child.begin() + k, Child.begin() + node, Child.begin() + node + 1);
            Freq[k] = f;
            Child[k] = i;
        }
        for (int i = 0; i < kHufTree; ++i) {
            const int k = Child[i];
            if (k >= kHufTree)
                Parent[k] = i;
            else
                Parent[k] = Parent[k + 1] = i;
        }
    }

    void Update(int symbol) {
        if (Freq[kHufRoot] == kHufMaxFreq) Rebuild();
        int c = Parent[symbol + kHufTree];
        do {
            const uint32_t k = ++Freq[c];
            int l = c + 1;
            if (k > Freq[l]) {
                while (k > Freq[++l]) {
                }
                --l;
                Freq[c] = Freq[l];
                Freq[l] = k;
                const int i = Child[c];
                Parent[i] = l;
                if (i < kHufTree) Parent[i + 1] = l;
                const int j = Child[l];
                Child[l] = i;
                Parent[j] = c;
                if (j < kHufTree) Parent[j + 1] = c;
                Child[c] = j;
                c = l;
            }
            c = Parent[c];
        } while (c != 0);
    }

    int Decode(TMsbReader& in) {
        int c = Child[kHufRoot];
        while (c < kHufTree) c = Child[c + static_cast<int>(in.Get(1))];
        c -= kHufTree;
        Update(c);
        return c;
    }
};

} // namespace

TLzhOutcome DecodeLzhuf(TLzhIo& io, int64_t originalSize) {
    TMsbReader in(io);
    auto out = std::make_unique<TRingOutput>(io, originalSize, ' ');
    auto tree = std::make_unique<TAdaptiveTree>();
    const TPositionCode& pc = PositionCode();
    // LZHUF's 4 KiB history starts as spaces; distances stay below 4096, so the 64 KiB ring of
    // spaces gives the same bytes.
    while (!out->Done()) {
        const int c = tree->Decode(in);
        if (c < 256) {
            if (in.Overrun()) break;
            out->Put(static_cast<uint8_t>(c));
            continue;
        }
        uint32_t first = in.Get(8);
        const uint32_t high = pc.High[first];
        for (int extra = pc.Bits[first] - 2; extra > 0; --extra) first = (first << 1) | in.Get(1);
        const uint32_t distance = (high << 6) | (first & 0x3F);
        if (in.Overrun()) break;
        out->Copy(distance, static_cast<uint32_t>(c - 253));
    }
    return Finish(*out, in, in.Overrun() ? TLzhStatus::Truncated : TLzhStatus::Ok);
}

// ---------------------------------------------------------------- for the decoder tables

namespace {

TDecodeResult RunJob(TDecodeJob& job, const std::function<void(uint8_t*, int64_t)>& decipher,
                     TLzhOutcome (*decode)(TLzhIo&, int64_t, const TLzhParams*), const TLzhParams* params) {
    int64_t left = job.PackedSize;
    TLzhIo io;
    io.Read = [&](uint8_t* buffer, int64_t max) -> int64_t {
        const int64_t want = std::min(max, left);
        if (want <= 0) return 0;
        const int64_t got = job.Owner.ReadBlock(job.Data, buffer, want, 0);
        if (got <= 0) {
            left = 0;
            return 0;
        }
        left -= got;
        return got;
    };
    io.Decipher = decipher;
    io.Write = [&](const uint8_t* data, int64_t count) { return job.Out.Write(data, count); };
    const TLzhOutcome r = decode(io, job.UnpackedSize, params);
    job.Out.Abandon(job.UnpackedSize - r.Written);
    if (job.Out.Failed()) return drWriteFailed;
    if (job.Owner.IsCancelled()) return drCancelled;
    switch (r.Status) {
    case TLzhStatus::Ok:
        return drOk;
    case TLzhStatus::Truncated:
        return drTruncated;
    case TLzhStatus::BadData:
        return drBadData;
    case TLzhStatus::Stopped:
        break;
    }
    return drWriteFailed;
}

} // namespace

TDecodeResult DecodeLzhJob(TDecodeJob& job, const TLzhParams& params,
                           const std::function<void(uint8_t*, int64_t)>& decipher) {
    return RunJob(
        job, decipher,
        [](TLzhIo& io, int64_t size, const TLzhParams* p) { return DecodeLzhBlocks(*p, io, size); }, &params);
}

TDecodeResult DecodeLzhufJob(TDecodeJob& job) {
    return RunJob(
        job, {}, [](TLzhIo& io, int64_t size, const TLzhParams*) { return DecodeLzhuf(io, size); }, nullptr);
}

} // namespace dav
