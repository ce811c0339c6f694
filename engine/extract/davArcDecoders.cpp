#include "davArcDecoders.h"

#include <array>
#include <memory>

namespace dav::arczoo {

bool TInput::Fill() {
    if (left_ <= 0) return false;
    const int64_t got = read_(buf_, std::min<int64_t>(left_, int64_t(sizeof buf_)));
    if (got <= 0) {
        left_ = 0;
        return false;
    }
    left_ -= got;
    pos_ = 0;
    len_ = size_t(got);
    return true;
}

bool TOutput::Flush() {
    if (len_ > 0 && !stopped_ && !flush_(buf_, len_)) stopped_ = true;
    len_ = 0;
    return !stopped_;
}

namespace {

constexpr int kEnd = -1;

// How a decoder's loop ended, once the output is flushed: reaching the original size is success
// whatever stopped the loop.
TResult Finish(TOutput& out, TResult why) {
    out.Flush();
    if (out.Stopped()) return TResult::Stopped;
    if (out.Full()) return TResult::Ok;
    return why == TResult::Ok ? TResult::Truncated : why;
}

// ARC's run-length coding: 0x90 n repeats the byte before n - 1 more times; 0x90 0 is 0x90 itself
// and, as ARC's own decoder has it, leaves the byte to repeat as it was.
class TRle {
  public:
    explicit TRle(TOutput& out) : out_(out) {}
    bool Put(uint8_t c) {
        if (marker_) {
            marker_ = false;
            if (c == 0) return out_.Put(0x90);
            for (int i = 1; i < c; ++i)
                if (!out_.Put(last_)) return false;
            return true;
        }
        if (c == 0x90) {
            marker_ = true;
            return true;
        }
        last_ = c;
        return out_.Put(c);
    }

  private:
    TOutput& out_;
    uint8_t last_ = 0;
    bool marker_ = false;
};

// Methods 1 and 2 store; 3 is run-length coding alone.
TResult DecodeCopy(TInput& in, TOutput& out, bool rle) {
    TRle unrle(out);
    for (int c; (c = in.Get()) != kEnd;)
        if (!(rle ? unrle.Put(uint8_t(c)) : out.Put(uint8_t(c)))) break;
    return Finish(out, TResult::Truncated);
}

// Method 4: a Huffman tree of at most 256 nodes, read a bit at a time from the low bit up; a leaf
// -(v + 1) gives the byte v, and v = 256 ends the data.
TResult DecodeSqueeze(TInput& in, TOutput& out) {
    const int lo = in.Get(), hi = in.Get();
    if (hi == kEnd) return Finish(out, TResult::Truncated);
    const int count = lo | (hi << 8);
    if (count > 256) return TResult::BadTree;
    std::array<std::array<int16_t, 2>, 256> node{};
    if (count == 0) node[0] = {-257, -257};
    for (int i = 0; i < count; ++i)
        for (int k = 0; k < 2; ++k) {
            const int a = in.Get(), b = in.Get();
            if (b == kEnd) return Finish(out, TResult::Truncated);
            node[i][k] = int16_t(uint16_t(a | (b << 8)));
        }
    const int nodes = std::max(count, 1);
    TRle unrle(out);
    int n = 0;
    for (;;) {
        const int byte = in.Get();
        if (byte == kEnd) return Finish(out, TResult::Truncated);
        for (int bit = 0; bit < 8; ++bit) {
            const int child = node[n][(byte >> bit) & 1];
            if (child >= 0) {
                if (child >= nodes) return Finish(out, TResult::BadData);
                n = child;
                continue;
            }
            const int value = -(child + 1);
            if (value == 256) return Finish(out, TResult::Truncated);
            if (value > 256 || !unrle.Put(uint8_t(value))) return Finish(out, TResult::BadData);
            n = 0;
        }
    }
}

// Methods 5 to 7: fixed 12-bit codes naming slots of a 4096-slot table that a hash fills, the
// single bytes included.
class TCrunch {
  public:
    explicit TCrunch(bool newHash) : newHash_(newHash) {
        for (int i = 0; i < 256; ++i) Add(kNone, uint8_t(i));
    }
    static constexpr uint16_t kNone = 0xFFFF;
    struct TSlot {
        bool Used = false;
        uint16_t Pred = 0, Next = 0;
        uint8_t Follower = 0;
    };
    std::array<TSlot, 4096> Slot{};
    int Free = 4096 - 256;

    void Add(uint16_t pred, uint8_t foll) {
        unsigned at = Hash(pred, foll);
        if (Slot[at].Used) {
            // To the end of the slot's chain, then up from 101 past it to a free slot.
            for (int guard = 0; Slot[at].Next != 0 && guard < 4096; ++guard) at = Slot[at].Next;
            unsigned probe = (at + 101) & 0x0FFF;
            for (int guard = 0; Slot[probe].Used; ++guard) {
                if (guard == 4096) return; // full: the table stays as it is
                probe = (probe + 1) & 0x0FFF;
            }
            Slot[at].Next = uint16_t(probe);
            at = probe;
        }
        Slot[at] = {true, pred, 0, foll};
    }

  private:
    unsigned Hash(uint16_t pred, uint8_t foll) const {
        const uint32_t key = (uint32_t(pred) + foll) & 0xFFFF;
        if (newHash_) return (key * 15073u) & 0x0FFF;
        const uint64_t sq = uint64_t((key | 0x0800) & 0xFFFF) * ((key | 0x0800) & 0xFFFF);
        return unsigned(sq >> 6) & 0x0FFF;
    }
    bool newHash_;
};

TResult DecodeCrunch(TInput& in, TOutput& out, bool newHash, bool rle) {
    auto t = std::make_unique<TCrunch>(newHash);
    TRle unrle(out);
    auto emit = [&](uint8_t c) { return rle ? unrle.Put(c) : out.Put(c); };
    int pending = -1; // the low half of the middle byte, owed to the second code of a pair
    auto next = [&]() -> int {
        if (pending >= 0) {
            const int b = in.Get();
            if (b == kEnd) return kEnd;
            const int code = (pending << 8) | b;
            pending = -1;
            return code;
        }
        const int a = in.Get(), b = in.Get();
        if (b == kEnd) return kEnd;
        pending = b & 0x0F;
        return (a << 4) | (b >> 4);
    };
    int old = next();
    if (old == kEnd) return Finish(out, TResult::Truncated);
    uint8_t fin = t->Slot[old].Follower;
    if (!emit(fin)) return Finish(out, TResult::Truncated);
    std::array<uint8_t, 4096> stack;
    for (int code; (code = next()) != kEnd;) {
        size_t sp = 0;
        const int in_ = code;
        if (!t->Slot[code].Used) {
            code = old;
            stack[sp++] = fin;
        }
        while (t->Slot[code].Pred != TCrunch::kNone) {
            if (sp == stack.size()) return Finish(out, TResult::StackOverflow);
            stack[sp++] = t->Slot[code].Follower;
            code = t->Slot[code].Pred & 0x0FFF;
        }
        if (sp == stack.size()) return Finish(out, TResult::StackOverflow);
        stack[sp++] = fin = t->Slot[code].Follower;
        if (t->Free > 0) {
            t->Add(uint16_t(old), fin);
            --t->Free;
        }
        old = in_;
        while (sp > 0)
            if (!emit(stack[--sp])) return Finish(out, TResult::Truncated);
    }
    return Finish(out, TResult::Truncated);
}

// Methods 8 and 9: LZW with codes growing from 9 bits to maxBits, read in groups of as many
// bytes as the width (eight codes), a group ending early when the width changes or a clear
// comes; code 256 clears.
TResult DecodeDynamicLzw(TInput& in, TOutput& out, int maxBits, bool rle) {
    const int tableSize = 1 << maxBits;
    std::vector<uint16_t> prefix(size_t(tableSize), 0);
    std::vector<uint8_t> suffix(size_t(tableSize), 0);
    std::vector<uint8_t> stack(size_t(tableSize) + 1);
    for (int i = 0; i < 256; ++i) suffix[size_t(i)] = uint8_t(i);
    TRle unrle(out);
    auto emit = [&](uint8_t c) { return rle ? unrle.Put(c) : out.Put(c); };

    int bits = 9, maxCode = 511, freeCode = 257;
    bool clear = false;
    uint8_t group[16];
    int offset = 0, size = 0; // in bits, within the group
    auto next = [&]() -> int {
        if (clear || offset >= size || freeCode > maxCode) {
            if (freeCode > maxCode) {
                ++bits;
                maxCode = bits == maxBits ? tableSize : (1 << bits) - 1;
            }
            if (clear) {
                bits = 9;
                maxCode = 511;
                clear = false;
            }
            int got = 0;
            for (; got < bits; ++got) {
                const int c = in.Get();
                if (c == kEnd) break;
                group[got] = uint8_t(c);
            }
            if (got <= 0) return kEnd;
            offset = 0;
            size = got * 8 - (bits - 1);
            if (size <= 0) return kEnd;
        }
        int code = 0;
        for (int k = 0; k < bits; ++k) {
            const int at = offset + k;
            code |= ((group[at >> 3] >> (at & 7)) & 1) << k;
        }
        offset += bits;
        return code;
    };

    int old = next();
    if (old == kEnd) return Finish(out, TResult::Truncated);
    if (old > 255) return Finish(out, TResult::BadData);
    uint8_t fin = uint8_t(old);
    if (!emit(fin)) return Finish(out, TResult::Truncated);
    for (int code; (code = next()) != kEnd;) {
        if (code == 256) {
            clear = true;
            freeCode = 256;
            if ((code = next()) == kEnd) break;
        }
        const int in_ = code;
        size_t sp = 0;
        if (code >= freeCode) {
            if (code > freeCode) return Finish(out, TResult::BadData);
            stack[sp++] = fin;
            code = old;
        }
        while (code >= 256) {
            if (sp >= stack.size() - 1) return Finish(out, TResult::StackOverflow);
            stack[sp++] = suffix[size_t(code)];
            code = prefix[size_t(code)];
        }
        stack[sp++] = fin = uint8_t(code);
        while (sp > 0)
            if (!emit(stack[--sp])) return Finish(out, TResult::Truncated);
        if (freeCode < tableSize) {
            prefix[size_t(freeCode)] = uint16_t(old);
            suffix[size_t(freeCode)] = fin;
            ++freeCode;
        }
        old = in_;
    }
    return Finish(out, TResult::Truncated);
}

} // namespace

TResult CheckArcStart(int method, const uint8_t* first, int64_t available) {
    if (method == 4 && available >= 2 && (first[0] | (first[1] << 8)) > 256) return TResult::BadTree;
    if (method == 8 && available >= 1 && first[0] != 12) return TResult::BadBits;
    return TResult::Ok;
}

TResult DecodeArc(int method, TInput& in, TOutput& out) {
    switch (method) {
    case 1:
    case 2:
        return DecodeCopy(in, out, false);
    case 3:
        return DecodeCopy(in, out, true);
    case 4:
        return DecodeSqueeze(in, out);
    case 5:
        return DecodeCrunch(in, out, false, false);
    case 6:
        return DecodeCrunch(in, out, false, true);
    case 7:
        return DecodeCrunch(in, out, true, true);
    case 8: {
        const int bits = in.Get();
        if (bits == kEnd) return Finish(out, TResult::Truncated);
        if (bits != 12) return TResult::BadBits;
        return DecodeDynamicLzw(in, out, 12, true);
    }
    case 9:
        return DecodeDynamicLzw(in, out, 13, false);
    default:
        return TResult::BadData;
    }
}

// ZOO's LZW: one continuous stream of codes, low bit first, 9 bits growing to 13; 256 clears,
// 257 ends, the first free code is 258.
TResult DecodeZooLzw(TInput& in, TOutput& out) {
    constexpr int kClear = 256, kEndCode = 257, kFirstFree = 258, kMaxBits = 13, kCodes = 1 << kMaxBits;
    std::vector<uint16_t> next(kCodes, 0);
    std::vector<uint8_t> ch(kCodes, 0);
    // Long enough for the longest string the table can hold, plus the repeated first byte.
    std::vector<uint8_t> stack(kCodes + 1);
    int bits = 9, maxCode = 512, freeCode = kFirstFree;
    uint32_t acc = 0;
    int have = 0;
    auto read = [&]() -> int {
        while (have < bits) {
            const int c = in.Get();
            if (c == kEnd) return kEnd;
            acc |= uint32_t(c) << have;
            have += 8;
        }
        const int code = int(acc & ((1u << bits) - 1));
        acc >>= bits;
        have -= bits;
        return code;
    };
    int old = 0;
    uint8_t fin = 0;
    for (;;) {
        int code = read();
        if (code == kEnd) return Finish(out, TResult::Truncated);
        if (code == kEndCode) return Finish(out, TResult::Truncated);
        if (code == kClear) {
            bits = 9;
            maxCode = 512;
            freeCode = kFirstFree;
            code = read();
            if (code == kEnd || code == kEndCode) return Finish(out, TResult::Truncated);
            if (code > 255) return Finish(out, TResult::BadData);
            old = code;
            fin = uint8_t(code);
            if (!out.Put(fin)) return Finish(out, TResult::Truncated);
            continue;
        }
        const int in_ = code;
        size_t sp = 0;
        if (code >= freeCode) {
            if (code > freeCode) return Finish(out, TResult::BadData);
            code = old;
            stack[sp++] = fin;
        }
        while (code > 255) {
            if (sp >= stack.size() - 1) return Finish(out, TResult::StackOverflow);
            stack[sp++] = ch[size_t(code)];
            code = next[size_t(code)];
        }
        stack[sp++] = fin = uint8_t(code);
        while (sp > 0)
            if (!out.Put(stack[--sp])) return Finish(out, TResult::Truncated);
        if (freeCode < kCodes) {
            ch[size_t(freeCode)] = fin;
            next[size_t(freeCode)] = uint16_t(old);
            if (++freeCode >= maxCode && bits < kMaxBits) {
                ++bits;
                maxCode <<= 1;
            }
        }
        old = in_;
    }
}

} // namespace dav::arczoo
