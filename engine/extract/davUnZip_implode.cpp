// Explode (ZIP method 6): LZ77 over a 4 KiB or 8 KiB dictionary (flags bit 1) with Shannon-Fano
// coded lengths and distance high bits, and coded literals when flags bit 2 says a literal tree
// comes first (then the shortest match is 3 bytes, else 2). The trees are sent as runs of bit
// lengths. A Shannon-Fano code is the bitwise complement of the canonical code of the same
// lengths, so the decoder reads inverted bits against canonical counts. The format has no end
// mark: the entry's size ends it.
#include "davUnZip_methods.h"

#include <array>

namespace dav {

namespace {

constexpr uint16_t kFlag8K = 0x02;
constexpr uint16_t kFlagLiteralTree = 0x04;

constexpr int kFastBits = 8;

// A tree's codes by length (1 to 16 bits), its symbols sorted by length then value; Fast holds,
// for the next 8 bits of input, symbol << 5 | length of the code they start with, or 0 when that
// code is longer.
struct TTree {
    std::array<uint16_t, 17> Count{};
    std::array<uint16_t, 256> Symbol{};
    std::array<uint16_t, 1 << kFastBits> Fast{};
};

void BuildFast(TTree& tree) {
    tree.Fast.fill(0);
    uint32_t code = 0;
    int index = 0;
    for (int len = 1; len <= kFastBits; ++len) {
        for (int i = 0; i < tree.Count[size_t(len)]; ++i, ++code) {
            // The bits as they arrive: the complement of the canonical code, first bit lowest.
            const uint32_t sf = ~code & ((1u << len) - 1);
            uint32_t first = 0;
            for (int b = 0; b < len; ++b) first |= ((sf >> (len - 1 - b)) & 1) << b;
            const uint16_t entry = uint16_t(tree.Symbol[size_t(index++)] << 5 | len);
            for (uint32_t rest = 0; rest < (1u << (kFastBits - len)); ++rest)
                tree.Fast[first | rest << len] = entry;
        }
        code <<= 1;
    }
}

// Reads a tree of n codes: a byte giving the number of bytes to follow less one, then bytes of
// (codes less one) << 4 | (bits less one). Runs that overrun n, or fall short of it, are damage,
// as is a set of lengths that does not make a complete code.
bool ReadTree(legacy::TBitInput& in, TTree& tree, int n) {
    std::array<uint8_t, 256> lengths{};
    uint32_t bytes = 0;
    if (!in.Get(8, bytes)) return false;
    int k = 0;
    for (uint32_t i = 0; i <= bytes; ++i) {
        uint32_t b = 0;
        if (!in.Get(8, b)) return false;
        const int bits = int(b & 15) + 1, run = int(b >> 4) + 1;
        if (k + run > n) return false;
        for (int j = 0; j < run; ++j) lengths[size_t(k++)] = uint8_t(bits);
    }
    if (k != n) return false;

    tree.Count.fill(0);
    for (int s = 0; s < n; ++s) ++tree.Count[lengths[size_t(s)]];
    int room = 1;
    for (int len = 1; len <= 16; ++len) {
        room = room * 2 - tree.Count[size_t(len)];
        if (room < 0) return false; // over-subscribed
    }
    // An incomplete tree has no agreed meaning: its Shannon-Fano codes would differ from the
    // complement of the canonical ones.
    if (room != 0) return false;
    std::array<uint16_t, 17> offset{};
    for (int len = 1; len < 16; ++len)
        offset[size_t(len + 1)] = uint16_t(offset[size_t(len)] + tree.Count[size_t(len)]);
    for (int s = 0; s < n; ++s) tree.Symbol[offset[lengths[size_t(s)]]++] = uint16_t(s);
    BuildFast(tree);
    return true;
}

// One symbol, the code's first bit read first; -1 when the input ends first.
int DecodeSymbol(legacy::TBitInput& in, const TTree& tree) {
    int code = 0, first = 0, index = 0;
    for (int len = 1; len <= 16; ++len) {
        uint32_t bit = 0;
        if (!in.Get(1, bit)) return -1;
        code |= int(bit ^ 1);
        const int count = tree.Count[size_t(len)];
        if (code - first < count) return tree.Symbol[size_t(index + code - first)];
        index += count;
        first = (first + count) << 1;
        code <<= 1;
    }
    return -1;
}

// As DecodeSymbol, through the table while 16 bits remain (a complete tree ends every code
// within them); the last few codes go bit by bit.
int DecodeFast(legacy::TBitInput& in, const TTree& tree) {
    uint32_t peek = 0;
    if (!in.Peek(16, peek)) return DecodeSymbol(in, tree);
    const uint16_t entry = tree.Fast[peek & ((1u << kFastBits) - 1)];
    if (entry != 0) {
        in.Skip(entry & 31);
        return entry >> 5;
    }
    int code = 0, first = 0, index = 0;
    for (int len = 1; len <= 16; ++len) {
        code |= int(((peek >> (len - 1)) & 1) ^ 1);
        const int count = tree.Count[size_t(len)];
        if (code - first < count) {
            in.Skip(len);
            return tree.Symbol[size_t(index + code - first)];
        }
        index += count;
        first = (first + count) << 1;
        code <<= 1;
    }
    return -1;
}

} // namespace

TDecodeResult DecodeImplode(TDecodeJob& job) {
    const uint16_t flags = job.Owner.Entry().Flags;
    const bool literalTree = flags & kFlagLiteralTree;
    const int lowBits = (flags & kFlag8K) ? 7 : 6;
    const uint32_t minMatch = literalTree ? 3 : 2;

    legacy::TBitInput in(job);
    legacy::TWindowOutput out(job);
    TTree literals, lengths, distances;
    if (out.Done()) return out.Finish(drOk);
    if ((literalTree && !ReadTree(in, literals, 256)) || !ReadTree(in, lengths, 64) ||
        !ReadTree(in, distances, 64))
        return out.Finish(drBadBlock);

    while (!out.Done()) {
        uint32_t bit = 0;
        if (!in.Get(1, bit)) break;
        if (bit) {
            uint32_t c = 0;
            if (literalTree) {
                const int s = DecodeFast(in, literals);
                if (s < 0) break;
                c = uint32_t(s);
            } else if (!in.Get(8, c)) {
                break;
            }
            if (!out.Put(uint8_t(c))) break;
            continue;
        }
        uint32_t low = 0;
        if (!in.Get(lowBits, low)) break;
        const int high = DecodeFast(in, distances);
        int length = high < 0 ? -1 : DecodeFast(in, lengths);
        if (length < 0) break;
        if (length == 63) {
            uint32_t extra = 0;
            if (!in.Get(8, extra)) break;
            length += int(extra);
        }
        const uint32_t distance = (uint32_t(high) << lowBits) + low + 1;
        if (!out.Copy(distance, uint32_t(length) + minMatch)) break;
    }
    return out.Finish(drOk);
}

} // namespace dav
