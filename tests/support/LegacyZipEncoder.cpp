#include "LegacyZipEncoder.h"

#include "davBase.h"

#include <algorithm>
#include <array>
#include <memory>
#include <queue>
#include <vector>

namespace legacyzip {

namespace {

// Bits least significant first, as both methods read them.
class TBitWriter {
  public:
    explicit TBitWriter(size_t reserve) { out_.reserve(reserve); }
    void Put(uint32_t value, int n) {
        acc_ |= uint64_t(value & ((1u << n) - 1)) << count_;
        count_ += n;
        while (count_ >= 8) {
            out_ += char(acc_ & 0xFF);
            acc_ >>= 8;
            count_ -= 8;
        }
    }
    std::string Finish() {
        if (count_ > 0) out_ += char(acc_ & 0xFF);
        acc_ = 0;
        count_ = 0;
        return std::move(out_);
    }

  private:
    std::string out_;
    uint64_t acc_ = 0;
    int count_ = 0;
};

// ---- Shrink ----

constexpr int kCodes = 8192;
constexpr int kFirstFree = 257;
constexpr int kTableRoom = kCodes - kFirstFree;

// The decoder's table, kept in step with it, plus a lookup from (code, next byte) to the code of
// the longer string.
struct TShrinkTable {
    std::vector<int16_t> Parent = std::vector<int16_t>(kCodes, -1);
    std::vector<uint8_t> Value = std::vector<uint8_t>(kCodes, 0);
    std::vector<uint16_t> Children = std::vector<uint16_t>(kCodes, 0);
    std::vector<int16_t> Child = std::vector<int16_t>(size_t(kCodes) * 256, -1);
    std::vector<bool> Freed = std::vector<bool>(kCodes, false); // taken again after a clear
    int NextFree = kFirstFree;
    int Used = 0;

    int FindFree() {
        while (NextFree < kCodes && Parent[size_t(NextFree)] != -1) ++NextFree;
        return NextFree;
    }
    void Add(int slot, int parent, uint8_t c) {
        Parent[size_t(slot)] = int16_t(parent);
        Value[size_t(slot)] = c;
        ++Children[size_t(parent)];
        int16_t& link = Child[size_t(parent) * 256 + c];
        if (link < 0) link = int16_t(slot);
        ++Used;
    }
    void PartialClear() {
        std::vector<bool> leaf(kCodes, false);
        for (int c = kFirstFree; c < kCodes; ++c)
            leaf[size_t(c)] = Parent[size_t(c)] != -1 && Children[size_t(c)] == 0;
        for (int c = kFirstFree; c < kCodes; ++c) {
            if (!leaf[size_t(c)]) continue;
            const int p = Parent[size_t(c)];
            --Children[size_t(p)];
            int16_t& link = Child[size_t(p) * 256 + Value[size_t(c)]];
            if (link == c) link = -1;
            Parent[size_t(c)] = -1;
            Freed[size_t(c)] = true;
            --Used;
        }
        NextFree = kFirstFree;
    }
};

// ---- Implode ----

constexpr int kMaxBits = 16;

// Code lengths of at most 16 bits for every symbol (a Shannon-Fano tree has no unused symbol), from
// counts; a tree too deep is built again from flattened counts.
std::vector<int> TreeLengths(const std::vector<uint64_t>& counts) {
    const size_t n = counts.size();
    std::vector<uint64_t> weight(n);
    for (size_t s = 0; s < n; ++s) weight[s] = counts[s] + 1;
    for (;;) {
        using Node = std::pair<uint64_t, int>;
        std::priority_queue<Node, std::vector<Node>, std::greater<Node>> queue;
        std::vector<int> up(2 * n, -1);
        for (size_t s = 0; s < n; ++s) queue.push({weight[s], int(s)});
        int next = int(n);
        while (queue.size() > 1) {
            const Node a = queue.top();
            queue.pop();
            const Node b = queue.top();
            queue.pop();
            up[size_t(a.second)] = up[size_t(b.second)] = next;
            queue.push({a.first + b.first, next++});
        }
        std::vector<int> depth(size_t(next), 0);
        for (int i = next - 2; i >= 0; --i) depth[size_t(i)] = depth[size_t(up[size_t(i)])] + 1;
        std::vector<int> lengths(depth.begin(), depth.begin() + long(n));
        if (*std::max_element(lengths.begin(), lengths.end()) <= kMaxBits) return lengths;
        for (uint64_t& w : weight) w = w / 2 + 1;
    }
}

struct TTreeCode {
    std::vector<int> Length;
    std::vector<uint32_t> Bits; // the code as Put writes it: first bit lowest
};

// The decoder reads the complement of the canonical code, first bit first.
TTreeCode MakeCode(const std::vector<uint64_t>& counts) {
    TTreeCode t;
    t.Length = TreeLengths(counts);
    std::array<uint32_t, kMaxBits + 2> count{}, next{};
    for (int len : t.Length) ++count[size_t(len)];
    uint32_t code = 0;
    for (int len = 1; len <= kMaxBits; ++len) {
        next[size_t(len)] = code;
        code = (code + count[size_t(len)]) << 1;
    }
    t.Bits.resize(t.Length.size());
    for (size_t s = 0; s < t.Length.size(); ++s) {
        const int len = t.Length[s];
        const uint32_t sf = ~next[size_t(len)]++ & ((1u << len) - 1);
        uint32_t reversed = 0;
        for (int b = 0; b < len; ++b) reversed |= ((sf >> (len - 1 - b)) & 1) << b;
        t.Bits[s] = reversed;
    }
    return t;
}

// A tree as runs of equal lengths: a byte of the byte count less one, then (run-1) << 4 | (len-1).
void PutTree(TBitWriter& w, const TTreeCode& t) {
    std::vector<uint8_t> runs;
    for (size_t s = 0; s < t.Length.size();) {
        size_t run = 1;
        while (run < 16 && s + run < t.Length.size() && t.Length[s + run] == t.Length[s]) ++run;
        runs.push_back(uint8_t(((run - 1) << 4) | size_t(t.Length[s] - 1)));
        s += run;
    }
    w.Put(uint32_t(runs.size() - 1), 8);
    for (uint8_t b : runs) w.Put(b, 8);
}

struct TImplodeShape {
    uint32_t Window;   // 4096 or 8192
    int LowBits;       // 6 or 7
    uint32_t MinMatch; // 2 or 3
    uint32_t MaxMatch; // MinMatch + 63 + 255
};

// Greedy parse through hash chains; the same data always give the same tokens, so one pass can
// count and a second one write. token(length, distance): length 0 is the literal data[pos].
template <typename Token> void Parse(std::string_view data, const TImplodeShape& shape, Token token) {
    constexpr int kHashBits = 15, kRing = 16384, kChain = 48;
    const auto* p = reinterpret_cast<const uint8_t*>(data.data());
    const size_t n = data.size();
    std::vector<int64_t> head(size_t(1) << kHashBits, -1), ring(kRing, -1), head2(65536, -1);
    auto hash = [&](size_t i) {
        return ((uint32_t(p[i]) << 10) ^ (uint32_t(p[i + 1]) << 5) ^ p[i + 2]) & ((1u << kHashBits) - 1);
    };
    auto insert = [&](size_t i) {
        if (i + 2 < n) {
            const uint32_t h = hash(i);
            ring[i & (kRing - 1)] = head[h];
            head[h] = int64_t(i);
        }
        if (i + 1 < n) head2[size_t(p[i]) << 8 | p[i + 1]] = int64_t(i);
    };
    size_t pos = 0;
    while (pos < n) {
        uint32_t bestLen = 0, bestDist = 0;
        const uint32_t limit = uint32_t(std::min<size_t>(shape.MaxMatch, n - pos));
        if (limit >= 3) {
            int64_t cand = head[hash(pos)];
            for (int depth = 0; cand >= 0 && depth < kChain; ++depth) {
                const size_t dist = pos - size_t(cand);
                if (dist > shape.Window) break;
                if (p[cand + bestLen] == p[pos + bestLen]) {
                    uint32_t len = 0;
                    while (len < limit && p[size_t(cand) + len] == p[pos + len]) ++len;
                    if (len > bestLen) {
                        bestLen = len;
                        bestDist = uint32_t(dist);
                        if (len == limit) break;
                    }
                }
                cand = ring[size_t(cand) & (kRing - 1)];
            }
        }
        if (bestLen < shape.MinMatch && shape.MinMatch == 2 && limit >= 2) {
            const int64_t cand = head2[size_t(p[pos]) << 8 | p[pos + 1]];
            if (cand >= 0 && pos - size_t(cand) <= shape.Window) {
                bestLen = 2;
                bestDist = uint32_t(pos - size_t(cand));
            }
        }
        if (bestLen < shape.MinMatch) {
            token(0u, 0u, pos);
            insert(pos);
            ++pos;
            continue;
        }
        token(bestLen, bestDist, pos);
        for (uint32_t i = 0; i < bestLen; ++i) insert(pos + i);
        pos += bestLen;
    }
}

} // namespace

std::string Shrink(std::string_view data, ShrinkStats* stats) {
    ShrinkStats local;
    ShrinkStats& st = stats ? *stats : local;
    st = {};
    TBitWriter w(data.size() / 2 + 16);
    if (data.empty()) return w.Finish();
    const auto* p = reinterpret_cast<const uint8_t*>(data.data());
    const size_t n = data.size();
    auto table = std::make_unique<TShrinkTable>();
    int width = 9;
    auto emit = [&](int code) {
        while (code >= (1 << width)) {
            w.Put(256, width);
            w.Put(1, width);
            ++width;
            ++st.Widenings;
        }
        w.Put(uint32_t(code), width);
    };

    int prev = p[0];
    size_t prevLen = 1, pos = 1;
    emit(prev);
    while (pos < n) {
        const bool lastRoom = table->Used == kTableRoom - 1;
        const int slot = table->FindFree();
        int code = p[pos];
        size_t len = 1;
        if (!lastRoom) {
            while (pos + len < n) {
                const int c = table->Child[size_t(code) * 256 + p[pos + len]];
                if (c < 0) break;
                code = c;
                ++len;
            }
            // The string of the slot about to be filled: the previous one and its first byte.
            if (slot < kCodes && prevLen + 1 > len && pos + prevLen < n &&
                std::equal(p + pos, p + pos + prevLen + 1, p + pos - prevLen)) {
                code = slot;
                len = prevLen + 1;
                ++st.NotYetMade;
            }
        }
        if (code >= kFirstFree && table->Freed[size_t(code)]) ++st.Reused;
        emit(code);
        if (slot < kCodes) table->Add(slot, prev, p[pos]);
        prev = code;
        prevLen = len;
        pos += len;
        if (lastRoom) {
            w.Put(256, width);
            w.Put(2, width);
            table->PartialClear();
            ++st.Clears;
        }
    }
    return w.Finish();
}

std::string Implode(std::string_view data, bool bigDictionary, bool literalTree, ImplodeStats* stats) {
    ImplodeStats local;
    ImplodeStats& st = stats ? *stats : local;
    st = {};
    TImplodeShape shape;
    shape.Window = bigDictionary ? 8192 : 4096;
    shape.LowBits = bigDictionary ? 7 : 6;
    shape.MinMatch = literalTree ? 3 : 2;
    shape.MaxMatch = shape.MinMatch + 63 + 255;

    std::vector<uint64_t> litCounts(256, 0), lenCounts(64, 0), distCounts(64, 0);
    Parse(data, shape, [&](uint32_t len, uint32_t dist, size_t pos) {
        if (len == 0) {
            ++litCounts[uint8_t(data[pos])];
            ++st.Literals;
            return;
        }
        ++st.Matches;
        st.LongestMatches += len == shape.MaxMatch;
        st.ShortestMatches += len == shape.MinMatch;
        st.FarthestMatches += dist == shape.Window;
        ++lenCounts[std::min<uint32_t>(len - shape.MinMatch, 63)];
        ++distCounts[(dist - 1) >> shape.LowBits];
    });
    // Even an empty entry carries its trees: unzip and 7z read them before they look at the size.
    const TTreeCode lit = MakeCode(litCounts), lens = MakeCode(lenCounts), dists = MakeCode(distCounts);
    TBitWriter w(data.size() / 2 + 1024);
    if (literalTree) PutTree(w, lit);
    PutTree(w, lens);
    PutTree(w, dists);
    Parse(data, shape, [&](uint32_t len, uint32_t dist, size_t pos) {
        if (len == 0) {
            const uint8_t c = uint8_t(data[pos]);
            w.Put(1, 1);
            if (literalTree)
                w.Put(lit.Bits[c], lit.Length[c]);
            else
                w.Put(c, 8);
            return;
        }
        w.Put(0, 1);
        const uint32_t d = dist - 1, l = len - shape.MinMatch;
        w.Put(d & ((1u << shape.LowBits) - 1), shape.LowBits);
        const uint32_t high = d >> shape.LowBits, lc = std::min<uint32_t>(l, 63);
        w.Put(dists.Bits[high], dists.Length[high]);
        w.Put(lens.Bits[lc], lens.Length[lc]);
        if (lc == 63) w.Put(l - 63, 8);
    });
    return w.Finish();
}

uint16_t ImplodeFlags(bool bigDictionary, bool literalTree) {
    return uint16_t((bigDictionary ? 2 : 0) | (literalTree ? 4 : 0));
}

namespace {

testutil::ZipEntrySpec Entry(const std::string& name, std::string_view data, std::string packed,
                             uint16_t method, uint16_t flags) {
    testutil::ZipEntrySpec e = testutil::ZipEntry(name, std::move(packed));
    e.method = method;
    e.flags = flags;
    e.crc = dav::Crc32(data.data(), data.size());
    e.uncompressedSize = uint32_t(data.size());
    return e;
}

} // namespace

testutil::ZipEntrySpec ShrunkEntry(const std::string& name, std::string_view data) {
    return Entry(name, data, Shrink(data), 1, 0);
}

testutil::ZipEntrySpec ImplodedEntry(const std::string& name, std::string_view data, bool bigDictionary,
                                     bool literalTree) {
    return Entry(name, data, Implode(data, bigDictionary, literalTree), 6,
                 ImplodeFlags(bigDictionary, literalTree));
}

} // namespace legacyzip
