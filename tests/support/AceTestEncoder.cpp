#include "AceTestEncoder.h"

#include "davAceDecoder.h"
#include "davStreams.h"

#include <algorithm>
#include <array>
#include <queue>
#include <stdexcept>

namespace acetest {

namespace {

constexpr int kTypeCode = 283, kNumMain = 284, kNumLen = 255, kMaxWidth = 11;

// Code widths of at most maxWidth for the counts; at least two symbols get a width.
std::vector<uint8_t> Widths(std::vector<uint32_t> freq, int maxWidth) {
    int used = 0;
    for (uint32_t f : freq) used += f ? 1 : 0;
    for (size_t i = 0; used < 2; ++i)
        if (!freq[i]) freq[i] = 1, ++used;
    for (;;) {
        using Node = std::pair<uint64_t, int>;
        std::priority_queue<Node, std::vector<Node>, std::greater<Node>> q;
        std::vector<int> parent(freq.size() * 2, -1);
        int next = static_cast<int>(freq.size());
        for (size_t i = 0; i < freq.size(); ++i)
            if (freq[i]) q.push({freq[i], static_cast<int>(i)});
        while (q.size() > 1) {
            const Node a = q.top();
            q.pop();
            const Node b = q.top();
            q.pop();
            parent[static_cast<size_t>(a.second)] = parent[static_cast<size_t>(b.second)] = next;
            q.push({a.first + b.first, next++});
        }
        std::vector<uint8_t> w(freq.size(), 0);
        int longest = 0;
        for (size_t i = 0; i < freq.size(); ++i) {
            if (!freq[i]) continue;
            int d = 0;
            for (int p = parent[i]; p >= 0; p = parent[static_cast<size_t>(p)]) ++d;
            w[i] = static_cast<uint8_t>(d);
            longest = std::max(longest, d);
        }
        if (longest <= maxWidth) return w;
        for (uint32_t& f : freq)
            if (f) f = (f + 1) / 2;
    }
}

struct Code {
    std::vector<uint8_t> widths;
    std::vector<uint32_t> codes;
};

// The codes the decoder will give each width: taken from its own table.
Code CodesFor(std::vector<uint8_t> widths, int maxWidth, bool trim = true) {
    // The decoder sorts only the widths that were sent (up to the last that is not 0 for the
    // trees of symbols, all of them for the tree of widths): the order of ties depends on how many.
    const size_t all = widths.size();
    while (trim && widths.size() > 1 && widths.back() == 0) widths.pop_back();
    std::vector<uint16_t> table;
    if (!dav::ace::BuildCodes(maxWidth, static_cast<int>(widths.size()), widths, table))
        throw std::logic_error("widths that make no code");
    Code c{widths, std::vector<uint32_t>(widths.size(), 0)};
    std::vector<bool> seen(widths.size(), false);
    for (size_t j = 0; j < table.size(); ++j) {
        const uint16_t s = table[j];
        if (seen[s] || !widths[s]) continue;
        seen[s] = true;
        c.codes[s] = static_cast<uint32_t>(j >> (maxWidth - widths[s]));
    }
    c.widths.resize(all, 0);
    c.codes.resize(all, 0);
    return c;
}

// Bits kept to be written later, behind a symbol of the LZ77 stream.
struct BitList {
    void Put(uint32_t value, int n) { bits.push_back({value, n}); }
    std::vector<std::pair<uint32_t, int>> bits;
};

template <class Writer> void WriteTree(Writer& bw, const std::vector<uint8_t>& widths) {
    constexpr int kUpper = 12; // width values 0..11 as differences modulo 12; 12 repeats
    size_t count = widths.size();
    while (count > 1 && widths[count - 1] == 0) --count;
    struct Item {
        int sym, run;
    };
    std::vector<Item> items;
    for (size_t i = 0; i < count;) {
        const int delta = (widths[i] - (i ? widths[i - 1] : 0) + kUpper) % kUpper;
        if (delta == 0 && i > 0) {
            size_t run = 0;
            while (i + run < count && run < 19 && widths[i + run] == widths[i - 1]) ++run;
            if (run >= 4) {
                items.push_back({kUpper, static_cast<int>(run)});
                i += run;
                continue;
            }
        }
        items.push_back({delta, 0});
        ++i;
    }
    std::vector<uint32_t> freq(kUpper + 1, 0);
    for (const Item& it : items) ++freq[static_cast<size_t>(it.sym)];
    const Code small = CodesFor(Widths(freq, 7), 7, false);
    bw.Put(static_cast<uint32_t>(count - 1), 9);
    bw.Put(0, 4);
    bw.Put(kUpper, 4);
    for (int i = 0; i <= kUpper; ++i) bw.Put(small.widths[static_cast<size_t>(i)], 3);
    for (const Item& it : items) {
        bw.Put(small.codes[static_cast<size_t>(it.sym)], small.widths[static_cast<size_t>(it.sym)]);
        if (it.sym == kUpper) bw.Put(static_cast<uint32_t>(it.run - 4), 4);
    }
}

struct Symbol {
    explicit Symbol(int m, int l = -1) : main(m), len(l) {}
    int main;
    int len;            // length symbol, -1 for none
    uint32_t extra = 0; // distance bits
    int extraBits = 0;
    std::vector<std::pair<uint32_t, int>> tail; // mode bits after a type code
};

int BitLength(uint32_t v) {
    int n = 0;
    while (v) ++n, v >>= 1;
    return n;
}

// Greedy LZ77 over raw[from, to), matches reaching back into raw[0, from) as well.
void Lz77(const std::string& raw, size_t from, size_t to, int dicBits, std::array<uint32_t, 4>& hist,
          std::vector<Symbol>& out) {
    const size_t dic = size_t(1) << dicBits;
    std::vector<int64_t> head(1 << 16, -1), prev(raw.size(), -1);
    auto hash = [&](size_t i) {
        return (static_cast<uint8_t>(raw[i]) * 33u * 33u + static_cast<uint8_t>(raw[i + 1]) * 33u +
                static_cast<uint8_t>(raw[i + 2])) &
               0xFFFF;
    };
    auto insert = [&](size_t i) {
        if (i + 2 >= raw.size()) return;
        const uint32_t h = hash(i);
        prev[i] = head[h];
        head[h] = static_cast<int64_t>(i);
    };
    for (size_t i = from >= dic ? from - dic : 0; i < from; ++i) insert(i);
    for (size_t i = from; i < to;) {
        size_t bestLen = 0, bestDist = 0;
        // A repeat of one of the last distances first.
        int repeat = -1;
        for (int k = 0; k < 4; ++k) {
            const size_t d = size_t(hist[static_cast<size_t>(3 - k)]) + 1;
            if (d > i) continue;
            size_t l = 0;
            const size_t limit = std::min<size_t>(to - i, 254 + (k > 1 ? 3 : 2));
            while (l < limit && raw[i + l] == raw[i + l - d]) ++l;
            if (l >= size_t(k > 1 ? 3 : 2) && l > bestLen) bestLen = l, bestDist = d, repeat = k;
        }
        if (i + 2 < to) {
            int chain = 64;
            for (int64_t c = head[hash(i)]; c >= 0 && chain-- > 0; c = prev[static_cast<size_t>(c)]) {
                const size_t d = i - static_cast<size_t>(c);
                if (d > dic) break;
                const size_t base = d - 1 <= 255 ? 2 : d - 1 <= 8191 ? 3 : 4;
                const size_t limit = std::min<size_t>(to - i, 254 + base);
                size_t l = 0;
                while (l < limit && raw[i + l] == raw[static_cast<size_t>(c) + l]) ++l;
                if (l >= base && l > bestLen + 1) bestLen = l, bestDist = d, repeat = -1;
            }
        }
        if (bestLen == 0) {
            out.push_back(Symbol(static_cast<uint8_t>(raw[i])));
            insert(i++);
            continue;
        }
        const uint32_t d = static_cast<uint32_t>(bestDist - 1);
        if (repeat >= 0) {
            const size_t at = static_cast<size_t>(3 - repeat);
            const uint32_t v = hist[at];
            std::copy(hist.begin() + static_cast<std::ptrdiff_t>(at) + 1, hist.end(),
                      hist.begin() + static_cast<std::ptrdiff_t>(at));
            hist[3] = v;
            out.push_back(Symbol(256 + repeat, static_cast<int>(bestLen) - (repeat > 1 ? 3 : 2)));
        } else {
            const int bits = BitLength(d);
            Symbol s(260 + bits, static_cast<int>(bestLen) - (d <= 255 ? 2 : d <= 8191 ? 3 : 4));
            if (bits >= 2) s.extra = d & ((1u << (bits - 1)) - 1), s.extraBits = bits - 1;
            out.push_back(s);
            std::copy(hist.begin() + 1, hist.end(), hist.begin());
            hist[3] = d;
        }
        for (size_t k = 0; k < bestLen; ++k) insert(i + k);
        i += bestLen;
    }
}

Symbol ModeSymbol(const Segment& s) {
    Symbol m(kTypeCode);
    m.tail.push_back({s.Mode, 8});
    if (s.Mode == 1) m.tail.push_back({s.Dist, 8}), m.tail.push_back({s.Len, 17});
    if (s.Mode == 2) m.tail.push_back({s.ExeMode, 8});
    return m;
}

void ModeBits(BitList& out, const Segment& s) {
    for (const auto& [v, n] : ModeSymbol(s).tail) out.Put(v, n);
}

// Sound. Every byte is a sample of a channel picked by its place in a group of four; a channel
// guesses it from its own past samples, and the difference goes out as a number: 2d for d >= 0,
// -2d - 1 for d < 0 (d the difference as a signed byte).
class SoundChannel {
  public:
    // What the channel guesses the next sample to be.
    uint8_t Guess() const { return static_cast<uint8_t>(stillBetter_ ? last_ : Weighted()); }
    void Learn(uint8_t byte) {
        const int s = static_cast<int8_t>(byte);
        ++seen_;
        // How far each candidate change of a weight would have moved the guess toward s.
        const int miss = 8 * static_cast<int8_t>(static_cast<uint8_t>(Weighted() - s));
        for (int k = 0; k < 4; ++k) {
            trial_[2 * k] += std::abs(miss - hist_[k]);
            trial_[2 * k + 1] += std::abs(miss + hist_[k]);
        }
        trial_[8] += std::abs(miss);
        missWeighted_ += Bits(static_cast<uint8_t>(miss / 8));
        missLast_ += Bits(static_cast<uint8_t>(last_ - s));
        const int step = static_cast<int8_t>(static_cast<uint8_t>(s - last_));
        last_ = s;
        if (seen_ % 32 == 0) {
            int pick = 8;
            for (int k = 0; k <= 8; ++k)
                if (trial_[k] < trial_[pick] || (trial_[k] == trial_[pick] && k < pick)) pick = k;
            trial_.fill(0);
            if (pick < 8) {
                int& w = weight_[static_cast<size_t>(pick / 2)];
                if (pick % 2 == 0)
                    w = std::max(w - 1, -17);
                else
                    w = std::min(w + 1, 17);
            }
            if (seen_ % 256 == 0) {
                // Keep only the last 256 samples' worth.
                missWeighted_ -= mark_[0];
                mark_[0] = missWeighted_;
                missLast_ -= mark_[1];
                mark_[1] = missLast_;
            }
        }
        stillBetter_ = missWeighted_ > missLast_;
        hist_ = {step, step - hist_[0], hist_[1], hist_[2]};
    }

  private:
    static int Bits(uint8_t b) {
        int v = std::abs(static_cast<int>(static_cast<int8_t>(b)));
        int n = 0;
        while (v) ++n, v /= 2;
        return n;
    }
    int Weighted() const {
        int t = 8 * last_;
        for (size_t k = 0; k < 4; ++k) t += weight_[k] * hist_[k];
        return static_cast<uint8_t>(t >> 3);
    }
    int last_ = 0;
    uint32_t seen_ = 0;
    std::array<int, 4> hist_{}, weight_{};
    std::array<int, 9> trial_{};
    int missWeighted_ = 0, missLast_ = 0;
    std::array<int, 2> mark_{};
    bool stillBetter_ = false;
};

// The sound stretch's bits: Huffman blocks of three trees per channel, and the change to next.
void SoundBits(const Segment& seg, const Segment* next, size_t maxBlock, BitList& out) {
    constexpr int kRuns = 32, kType = 288, kCodes = 289, kWidth = 10;
    static const int kChannels[4] = {1, 2, 3, 3};
    static const int kOf[4][4] = {{0, 0, 0, 0}, {0, 1, 0, 1}, {0, 1, 0, 2}, {1, 0, 2, 0}};
    const int m = seg.Mode - 3;
    std::array<SoundChannel, 3> guess;
    std::vector<int> chan(seg.Data.size()), value(seg.Data.size());
    for (size_t i = 0; i < seg.Data.size(); ++i) {
        chan[i] = kOf[m][i % 4];
        SoundChannel& g = guess[static_cast<size_t>(chan[i])];
        const uint8_t b = static_cast<uint8_t>(seg.Data[i]);
        const int d = static_cast<int8_t>(static_cast<uint8_t>(b - g.Guess()));
        value[i] = d >= 0 ? 2 * d : -2 * d - 1;
        g.Learn(b);
    }
    // Symbols as (tree, code): a value v as v + 32 in tree 0 or 1 (1 once the channel's recent
    // values are large), n zeros as n - 1 and then the value after them in tree 2.
    struct Coder {
        int left = 0;       // zeros of a run still to go
        bool after = false; // the next value follows a run
        int recent = 0;
        int Tree() const { return after ? 2 : recent > 40 ? 1 : 0; }
    };
    std::array<Coder, 3> coder;
    std::vector<std::pair<int, int>> syms;
    for (size_t i = 0; i < value.size(); ++i) {
        const int c = chan[i];
        Coder& k = coder[static_cast<size_t>(c)];
        if (k.left > 0) {
            --k.left;
            continue;
        }
        if (k.after) {
            syms.push_back({3 * c + 2, value[i]});
            k.after = false;
        } else if (value[i] == 0) {
            int run = 0;
            for (size_t j = i; j < value.size() && run < kRuns; ++j)
                if (chan[j] == c) {
                    if (value[j] != 0) break;
                    ++run;
                }
            syms.push_back({3 * c + k.Tree(), run - 1});
            k.left = run - 1;
            k.after = true;
        } else {
            syms.push_back({3 * c + k.Tree(), value[i] + kRuns});
            k.recent = k.recent * 7 / 8 + value[i];
        }
    }
    size_t modeAt = syms.size();
    if (next) {
        const int c = kOf[m][value.size() % 4];
        syms.push_back({3 * c + coder[static_cast<size_t>(c)].Tree(), kType});
    }
    const int trees = 3 * kChannels[m];
    for (size_t b = 0; b < syms.size(); b += maxBlock) {
        const size_t e = std::min(syms.size(), b + maxBlock);
        std::vector<std::vector<uint32_t>> freq(static_cast<size_t>(trees), std::vector<uint32_t>(kCodes, 0));
        for (size_t i = b; i < e; ++i)
            ++freq[static_cast<size_t>(syms[i].first)][static_cast<size_t>(syms[i].second)];
        std::vector<Code> codes;
        for (int t = 0; t < trees; ++t) {
            codes.push_back(CodesFor(Widths(freq[static_cast<size_t>(t)], kWidth), kWidth));
            WriteTree(out, codes.back().widths);
        }
        out.Put(static_cast<uint32_t>(e - b), 15);
        for (size_t i = b; i < e; ++i) {
            const Code& c = codes[static_cast<size_t>(syms[i].first)];
            const size_t sym = static_cast<size_t>(syms[i].second);
            out.Put(c.codes[sym], c.widths[sym]);
            if (i == modeAt) ModeBits(out, *next);
        }
    }
}

// Pictures. Each byte is guessed from the row above and the byte to its left; the guesser is
// the one of four that has lately missed least among bytes with the same surroundings.
struct PicStats {
    int n = 0, total = 4, pick = 0;
    std::array<int, 4> misses{};
};

int SignedByte(int v) {
    return static_cast<int8_t>(static_cast<uint8_t>(v));
}
int Bucket(int d) {
    static const int kEdges[4] = {0, 2, 6, 20};
    int q = 0;
    while (q < 4 && std::abs(d) > kEdges[q]) ++q;
    return d < 0 ? -q : q;
}
int WidthOf(int v) {
    int n = 0;
    while (v > 0) ++n, v >>= 1;
    return n;
}
void PutRice(BitList& out, uint32_t v, int k) {
    out.Put(v & ((1u << k) - 1), k);
    for (uint32_t q = v >> k; q > 0; --q) out.Put(1, 1);
    out.Put(0, 1);
}

void PictureBits(const Segment& seg, const Segment* next, BitList& out) {
    const uint32_t w = seg.Width, planes = seg.Planes;
    if (w == 0 || planes == 0) throw std::logic_error("a picture needs a width and planes");
    if (next && seg.Data.size() % w) throw std::logic_error("a picture before more data ends in a part row");
    PutRice(out, w, 12);
    PutRice(out, planes, 2);
    std::vector<PicStats> stats(2 * 365);
    std::vector<int> up(w + planes, 0); // the row above, as bytes; zeros past its end
    for (size_t r = 0; r * w < seg.Data.size(); ++r) {
        out.Put(1, 1);
        std::vector<int> cur(w + planes, 0);
        for (uint32_t x = 0; x < w; ++x)
            cur[x] = r * w + x < seg.Data.size() ? static_cast<uint8_t>(seg.Data[r * w + x]) : 0;
        for (uint32_t p = 0; p < planes; ++p) {
            const int filter = p == 0 ? 0 : seg.Filter;
            if (p > 0) out.Put(static_cast<uint32_t>(filter), 2);
            // What a byte becomes when its plane is sent as a difference to the plane before.
            auto less = [&](const std::vector<int>& row, int64_t i) {
                const int v = i < 0 ? 0 : row[static_cast<size_t>(i)];
                const int ref = i < 1 ? 0 : row[static_cast<size_t>(i - 1)];
                if (filter == 0) return v;
                return static_cast<int>(static_cast<uint8_t>(v + 128 - (filter == 1 ? ref : ref * 11 / 16)));
            };
            const int start = filter == 0 ? 0 : 128;
            int left = start, upLeft = start, above = start;
            int upRight = less(up, p);
            for (uint32_t x = p; x < w; x += planes) {
                upLeft = above;
                above = upRight;
                upRight = less(up, static_cast<int64_t>(x) + planes);
                const int here = less(cur, x);
                const int ctx = std::abs(81 * Bucket(upRight - above) + 9 * Bucket(above - upLeft) +
                                         Bucket(upLeft - left));
                PicStats& st = stats[(p ? 365 : 0) + static_cast<size_t>(ctx)];
                const int guesses[4] = {above, left, (above + left) / 2,
                                        static_cast<uint8_t>(above + left - upLeft)};
                st.n += 1;
                const int k = WidthOf(st.total / st.n);
                const int d = SignedByte(here - guesses[st.pick]);
                PutRice(out, static_cast<uint32_t>(d >= 0 ? 2 * d : -2 * d - 1), k);
                st.total += std::abs(d);
                if (st.n == 128) st.n = 64, st.total /= 2;
                for (int g = 0; g < 4; ++g) {
                    const int e = SignedByte(here - guesses[g]);
                    st.misses[static_cast<size_t>(g)] += WidthOf(e >= 0 ? 2 * e : -2 * e - 1);
                }
                st.pick = static_cast<int>(std::min_element(st.misses.begin(), st.misses.end()) -
                                           st.misses.begin());
                if (*std::max_element(st.misses.begin(), st.misses.end()) > 127)
                    for (int& e : st.misses) e /= 2;
                left = here;
            }
        }
        up = cur;
    }
    if (next) {
        out.Put(0, 1);
        ModeBits(out, *next);
    }
}

// The bytes the LZ77 layer carries for a segment.
std::string RawOf(const Segment& s, uint8_t& lastDelta, int64_t at) {
    if (s.Mode == 1) {
        std::string raw;
        const uint32_t ps = s.Len / s.Dist;
        for (size_t b = 0; b < s.Data.size(); b += s.Len) {
            const std::string block = s.Data.substr(b, s.Len);
            std::string d(block.size(), '\0');
            for (uint32_t a = 0; a < ps; ++a)
                for (uint32_t j = 0; j < s.Dist; ++j) d[a + j * ps] = block[a * s.Dist + j];
            for (char& c : d) {
                const uint8_t v = static_cast<uint8_t>(c);
                c = static_cast<char>(static_cast<uint8_t>(v - lastDelta));
                lastDelta = v;
            }
            raw += d;
        }
        return raw;
    }
    if (s.Mode == 2) {
        std::string o = s.Data;
        for (size_t i = 0; i + 4 < o.size();) {
            const uint32_t pos = static_cast<uint32_t>(at + static_cast<int64_t>(i));
            auto* p = reinterpret_cast<uint8_t*>(&o[i + 1]);
            if (static_cast<uint8_t>(o[i]) == 0xE8 && s.ExeMode != 0) {
                dav::PutLE32(p, dav::GetLE32(p) + pos);
                i += 5;
            } else if (static_cast<uint8_t>(o[i]) == 0xE8 || static_cast<uint8_t>(o[i]) == 0xE9) {
                const uint16_t v = static_cast<uint16_t>(dav::GetLE16(p) + pos);
                p[0] = static_cast<uint8_t>(v);
                p[1] = static_cast<uint8_t>(v >> 8);
                i += 3;
            } else {
                ++i;
            }
        }
        return o;
    }
    return s.Data;
}

} // namespace

uint32_t AceCrc(const std::string& data) {
    return dav::Crc32Update(0xFFFFFFFFu, data.data(), data.size());
}

std::string Encode(const std::vector<Segment>& segments, int dicBits, std::string* history, size_t maxBlock) {
    std::string raw = history ? *history : std::string();
    std::vector<Symbol> syms;
    std::array<uint32_t, 4> hist{};
    uint8_t lastDelta = 0;
    int64_t at = 0;
    const bool modes = segments.size() > 1 || (!segments.empty() && segments[0].Mode != 0);
    bool inLz77 = true; // else the change of mode was sent at the end of the stretch before
    for (size_t i = 0; i < segments.size(); ++i) {
        const Segment& s = segments[i];
        const Segment* next = i + 1 < segments.size() ? &segments[i + 1] : nullptr;
        if (modes && inLz77) syms.push_back(ModeSymbol(s));
        const bool own = s.Mode >= 3 && s.Mode <= 7;
        if (own && next && next->Mode == s.Mode) throw std::logic_error("two stretches of one mode");
        if (own) {
            // Its bits ride behind the LZ77 symbol before; its bytes join the dictionary.
            BitList bits;
            if (s.Mode == 7)
                PictureBits(s, next, bits);
            else
                SoundBits(s, next, maxBlock, bits);
            auto& tail = syms.back().tail;
            tail.insert(tail.end(), bits.bits.begin(), bits.bits.end());
            raw += s.Data;
            at += static_cast<int64_t>(s.Data.size());
            inLz77 = false;
            continue;
        }
        inLz77 = true;
        const size_t from = raw.size();
        raw += RawOf(s, lastDelta, at);
        at += static_cast<int64_t>(s.Data.size());
        Lz77(raw, from, raw.size(), dicBits, hist, syms);
    }
    if (history) *history = raw;
    BitWriter bw;
    for (size_t b = 0; b < syms.size() || b == 0; b += maxBlock) {
        const size_t e = std::min(syms.size(), b + maxBlock);
        std::vector<uint32_t> mf(kNumMain, 0), lf(kNumLen, 0);
        for (size_t i = b; i < e; ++i) {
            ++mf[static_cast<size_t>(syms[i].main)];
            if (syms[i].len >= 0) ++lf[static_cast<size_t>(syms[i].len)];
        }
        const Code mc = CodesFor(Widths(mf, kMaxWidth), kMaxWidth);
        const Code lc = CodesFor(Widths(lf, kMaxWidth), kMaxWidth);
        WriteTree(bw, mc.widths);
        WriteTree(bw, lc.widths);
        bw.Put(static_cast<uint32_t>(e - b), 15);
        for (size_t i = b; i < e; ++i) {
            const Symbol& s = syms[i];
            bw.Put(mc.codes[static_cast<size_t>(s.main)], mc.widths[static_cast<size_t>(s.main)]);
            if (s.extraBits) bw.Put(s.extra, s.extraBits);
            if (s.len >= 0)
                bw.Put(lc.codes[static_cast<size_t>(s.len)], lc.widths[static_cast<size_t>(s.len)]);
            for (const auto& [v, n] : s.tail) bw.Put(v, n);
        }
        if (syms.empty()) break;
    }
    return bw.Finish();
}

namespace {

void Put16(std::string& s, uint32_t v) {
    s += static_cast<char>(v & 0xFF);
    s += static_cast<char>((v >> 8) & 0xFF);
}
void Put32(std::string& s, uint32_t v) {
    Put16(s, v & 0xFFFF);
    Put16(s, v >> 16);
}
std::string Block(const std::string& body) {
    std::string b;
    Put16(b, AceCrc(body) & 0xFFFF);
    Put16(b, static_cast<uint32_t>(body.size()));
    return b + body;
}
std::string MainHeader(const Options& o, bool volumes, int number) {
    std::string m("\x00", 1);
    Put16(m, (o.Solid ? 0x8000u : 0) | (volumes ? 0x0800u : 0));
    m += "**ACE**";
    m += static_cast<char>(o.Method == 2 ? 20 : 10);
    m += static_cast<char>(o.Method == 2 ? 20 : 10);
    m += '\x00'; // MS-DOS
    m += static_cast<char>(number);
    Put32(m, 0x5A2E6C21);
    m.append(8, '\0');
    return Block(m);
}
std::string FileHeader(const File& f, const Options& o, uint16_t flags, uint32_t packed, uint8_t method) {
    std::string h("\x01", 1);
    Put16(h, flags | 0x0001);
    Put32(h, packed);
    Put32(h, static_cast<uint32_t>(f.Data.size()));
    Put32(h, 0x5A2E6C21);
    Put32(h, f.Folder ? 0x10 : 0x20);
    Put32(h, f.Folder ? 0 : AceCrc(f.Data));
    h += static_cast<char>(method);
    h += static_cast<char>(method ? 3 : 0); // quality: normal
    Put16(h, static_cast<uint32_t>(o.DicBits - 10));
    Put16(h, 0);
    Put16(h, static_cast<uint32_t>(f.Name.size()));
    return Block(h + f.Name);
}

} // namespace

std::vector<std::string> BuildArchive(const std::vector<File>& files, const Options& o, size_t volumeSize) {
    std::vector<std::string> volumes{MainHeader(o, volumeSize > 0, 0)};
    std::string history;
    bool first = true;
    for (const File& f : files) {
        std::string packed;
        uint8_t method = 0;
        if (!f.Folder) {
            method = o.Method;
            if (f.Encrypted || method == 0) {
                method = 0;
                packed = f.Data;
                if (o.Solid) history += f.Data;
            } else {
                std::vector<Segment> segs = f.Segments;
                if (segs.empty()) segs.emplace_back(0, f.Data);
                packed = Encode(segs, o.DicBits, o.Solid ? &history : nullptr);
            }
        }
        uint16_t flags = (o.Solid && !first ? 0x8000 : 0) | (f.Encrypted ? 0x4000 : 0);
        first = false;
        size_t done = 0;
        do {
            size_t piece = packed.size() - done;
            if (volumeSize && piece > volumeSize) piece = volumeSize;
            uint16_t pf = flags;
            if (done > 0) pf |= 0x1000;
            if (done + piece < packed.size()) pf |= 0x2000;
            volumes.back() +=
                FileHeader(f, o, pf, static_cast<uint32_t>(piece), method) + packed.substr(done, piece);
            done += piece;
            if (pf & 0x2000) volumes.push_back(MainHeader(o, true, static_cast<int>(volumes.size())));
        } while (done < packed.size());
    }
    return volumes;
}

} // namespace acetest
