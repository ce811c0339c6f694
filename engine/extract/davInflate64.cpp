// The buffered inflater.
//
// Why it is built this way. Decoding speed is set by the loop that turns bits into literals and
// matches, so that loop runs without checks that its margins make needless: input is kept at least
// 16 bytes ahead (a 64-bit bit buffer is topped up with one unaligned 8-byte load and never runs
// dry within one symbol), and output is kept at least one longest match plus a copy margin away
// from the buffer's end (match copies move 8 or 16 bytes at a time and may write past the match).
// Everything that needs care (reading more input, writing a full window, moving the history to the
// front of the buffer) happens between runs of that loop. The end of the input is handled without a
// second, slower decoder: once Read has nothing more, 32 zero bytes are appended and the same loop
// goes on; a stream that took any of those bits is truncated, which one comparison tells (Overran).
// Codes are decoded through a primary table of 10 bits (literal/length) or 8 bits (distance) whose
// entries carry the symbol's base value, extra-bit count and code length, with sub-tables for
// longer codes, so one lookup and one shift decode most symbols. Untrusted code lengths are checked
// before a table is built (BuildTable); the decoder checks each distance against the bytes produced
// and turns table holes (incomplete codes, codes 286/287, distance codes 30/31 outside Deflate64)
// into errors. The acceptance rules are zlib's, so that the two inflaters agree on what is a valid
// stream.
#include "davInflate64.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

namespace dav {

namespace {

// A table entry: bits 0-3 the bits to drop for this level, bits 4-7 the kind, bits 8-12 the
// extra-bit count (for a sub-table pointer: its index bits), bits 16-31 the value (literal,
// length or distance base, sub-table offset).
constexpr uint32_t kLit = 0x10, kSub = 0x20, kEnd = 0x40, kBad = 0x80;
constexpr unsigned kExtraShift = 8;

constexpr unsigned kLitRoot = 10, kDistRoot = 8, kCodeLenRoot = 7;
// Each long code's prefix gets at most one sub-table of at most 2^(15 - root) entries.
constexpr size_t kLitCapacity = (size_t(1) << kLitRoot) + 286 * (size_t(1) << (15 - kLitRoot));
constexpr size_t kDistCapacity = (size_t(1) << kDistRoot) + 32 * (size_t(1) << (15 - kDistRoot));

constexpr int64_t kReadBlock = 32768;
constexpr size_t kInputAhead = 16; // bytes the decoding loop may read past its position
constexpr size_t kInputPad = 32;   // zero bytes appended once Read has nothing more
constexpr size_t kInCapacity = kReadBlock + kInputAhead + kInputPad + 16;
constexpr size_t kCopyPad = 32; // bytes a match copy may write past the match

struct TTemplates {
    std::array<uint32_t, 288> Lit{};
    std::array<uint32_t, 32> Dist{};
};

constexpr TTemplates MakeTemplates(bool deflate64) {
    constexpr uint16_t lenBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                      31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
    constexpr uint8_t lenExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                      2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
    constexpr uint16_t distBase[32] = {1,    2,    3,    4,    5,    7,     9,     13,    17,    25,   33,
                                       49,   65,   97,   129,  193,  257,   385,   513,   769,   1025, 1537,
                                       2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577, 32769, 49153};
    constexpr uint8_t distExtra[32] = {0, 0, 0, 0, 1, 1, 2,  2,  3,  3,  4,  4,  5,  5,  6,  6,
                                       7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14};
    TTemplates t;
    for (unsigned s = 0; s < 256; ++s) t.Lit[s] = kLit | (s << 16);
    t.Lit[256] = kEnd;
    for (unsigned s = 257; s < 286; ++s)
        t.Lit[s] = (uint32_t(lenBase[s - 257]) << 16) | (uint32_t(lenExtra[s - 257]) << kExtraShift);
    if (deflate64) t.Lit[285] = (3u << 16) | (16u << kExtraShift);
    t.Lit[286] = t.Lit[287] = kBad;
    for (unsigned s = 0; s < 32; ++s)
        t.Dist[s] = (uint32_t(distBase[s]) << 16) | (uint32_t(distExtra[s]) << kExtraShift);
    if (!deflate64) t.Dist[30] = t.Dist[31] = kBad;
    return t;
}

constexpr TTemplates kPlainTemplates = MakeTemplates(false);
constexpr TTemplates kDeflate64Templates = MakeTemplates(true);

constexpr std::array<uint32_t, 19> MakeCodeLenTemplate() {
    std::array<uint32_t, 19> t{};
    for (unsigned s = 0; s < 19; ++s) t[s] = s << 16;
    return t;
}
constexpr std::array<uint32_t, 19> kCodeLenTemplate = MakeCodeLenTemplate();
constexpr uint8_t kCodeLenOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

inline uint64_t Load64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
    return v;
}
inline void Copy8(uint8_t* dst, const uint8_t* src) {
    uint64_t v;
    std::memcpy(&v, src, 8);
    std::memcpy(dst, &v, 8);
}
inline uint64_t LowBits(unsigned count) {
    return (uint64_t(1) << count) - 1;
}

uint32_t Reverse(uint32_t code, unsigned length) {
    uint32_t r = 0;
    for (unsigned i = 0; i < length; ++i, code >>= 1) r = (r << 1) | (code & 1);
    return r;
}

// Builds the lookup table of a canonical prefix code from its code lengths (each 0..15). Refuses
// over-subscribed sets and incomplete ones, except a single one-bit code where allowSingle (RFC
// 1951 lets a block have one distance code; zlib takes the same for literal/length). An all-zero
// set gives a table of holes: valid until a symbol is actually decoded through it.
bool BuildTable(uint32_t* table, size_t capacity, unsigned root, const uint8_t* lens, unsigned count,
                const uint32_t* templ, bool allowSingle) {
    unsigned num[16] = {};
    for (unsigned i = 0; i < count; ++i) ++num[lens[i]];
    num[0] = 0;
    const size_t primary = size_t(1) << root;
    std::fill_n(table, primary, kBad);
    unsigned maxLen = 15;
    while (maxLen > 0 && num[maxLen] == 0) --maxLen;
    if (maxLen == 0) return true;
    int left = 1;
    for (unsigned len = 1; len <= 15; ++len) {
        left = left * 2 - int(num[len]);
        if (left < 0) return false;
    }
    if (left > 0 && !(allowSingle && maxLen == 1)) return false;

    unsigned start[16] = {};
    for (unsigned len = 1; len < 15; ++len) start[len + 1] = start[len] + num[len];
    uint16_t order[288] = {};
    uint32_t codes[288];
    unsigned used = 0;
    for (unsigned i = 0; i < count; ++i)
        if (lens[i]) {
            order[start[lens[i]]++] = uint16_t(i);
            ++used;
        }
    uint32_t code = 0;
    for (unsigned k = 0, prev = lens[order[0]]; k < used; ++k) {
        const unsigned len = lens[order[k]];
        code <<= len - prev;
        prev = len;
        codes[k] = code++;
    }

    // Canonical codes in this order grow when left-aligned, so the codes sharing a root-bit
    // prefix are neighbours and the last of them is the longest: it sets the sub-table's size.
    size_t next = primary, subStart = 0;
    uint32_t curPrefix = UINT32_MAX;
    unsigned subBits = 0;
    for (unsigned k = 0; k < used; ++k) {
        const unsigned sym = order[k], len = lens[sym];
        const uint32_t rev = Reverse(codes[k], len);
        if (len <= root) {
            for (size_t i = rev; i < primary; i += size_t(1) << len) table[i] = templ[sym] | len;
            continue;
        }
        const uint32_t prefix = rev & uint32_t(primary - 1);
        if (prefix != curPrefix) {
            const uint32_t top = codes[k] >> (len - root);
            unsigned last = k;
            while (last + 1 < used && (codes[last + 1] >> (lens[order[last + 1]] - root)) == top) ++last;
            subBits = lens[order[last]] - root;
            if (next + (size_t(1) << subBits) > capacity) return false;
            subStart = next;
            next += size_t(1) << subBits;
            std::fill_n(table + subStart, size_t(1) << subBits, kBad);
            table[prefix] = kSub | root | (subBits << kExtraShift) | (uint32_t(subStart) << 16);
            curPrefix = prefix;
        }
        const unsigned subLen = len - root;
        for (size_t i = rev >> root; i < (size_t(1) << subBits); i += size_t(1) << subLen)
            table[subStart + i] = templ[sym] | subLen;
    }
    return true;
}

// Copies a match whose distance was checked against the bytes produced. Writes up to 15 bytes
// past the match; the output buffer keeps kCopyPad bytes of room for that.
inline uint8_t* CopyMatch(uint8_t* out, uint32_t dist, uint32_t len) {
    uint8_t* const end = out + len;
    const uint8_t* src = out - dist;
    if (dist >= 8) {
        // Each 8-byte step reads bytes at least 8 back, which earlier steps have already written,
        // so overlapping matches come out right.
        do {
            Copy8(out, src);
            Copy8(out + 8, src + 8);
            out += 16;
            src += 16;
        } while (out < end);
    } else if (dist == 1) {
        const uint64_t v = uint64_t(src[0]) * 0x0101010101010101ull;
        do {
            std::memcpy(out, &v, 8);
            std::memcpy(out + 8, &v, 8);
            out += 16;
        } while (out < end);
    } else {
        // A short period: lay down 8 bytes one at a time, then copy from a whole number of
        // periods back that is at least 8 bytes, which holds the same bytes.
        for (unsigned i = 0; i < 8; ++i) out[i] = src[i];
        const uint32_t period = dist * ((8 + dist - 1) / dist);
        for (out += 8, src = out - period; out < end; out += 8, src += 8) Copy8(out, src);
    }
    return end;
}

} // namespace

TBufferedInflater::TBufferedInflater(bool deflate64)
    : deflate64_(deflate64), window_(deflate64 ? 65536 : 32768), maxMatch_(deflate64 ? 65538 : 258),
      outSize_(4 * size_t(window_) + maxMatch_ + kCopyPad), slideAt_(4 * size_t(window_)),
      inBuf_(std::make_unique<uint8_t[]>(kInCapacity)), outBuf_(std::make_unique<uint8_t[]>(outSize_)),
      fixedLit_(std::make_unique<uint32_t[]>(size_t(1) << kLitRoot)),
      fixedDist_(std::make_unique<uint32_t[]>(size_t(1) << kDistRoot)),
      dynLit_(std::make_unique<uint32_t[]>(kLitCapacity)),
      dynDist_(std::make_unique<uint32_t[]>(kDistCapacity)) {
    const TTemplates& t = deflate64 ? kDeflate64Templates : kPlainTemplates;
    litTemplate_ = t.Lit.data();
    distTemplate_ = t.Dist.data();
    uint8_t lens[288];
    std::fill(lens, lens + 144, 8);
    std::fill(lens + 144, lens + 256, 9);
    std::fill(lens + 256, lens + 280, 7);
    std::fill(lens + 280, lens + 288, 8);
    BuildTable(fixedLit_.get(), size_t(1) << kLitRoot, kLitRoot, lens, 288, litTemplate_, false);
    std::fill(lens, lens + 32, 5);
    BuildTable(fixedDist_.get(), size_t(1) << kDistRoot, kDistRoot, lens, 32, distTemplate_, false);
}

// Moves the unread bytes to the front and reads until the decoding loop has its bytes ahead or
// the input has ended; at the end, appends the zero padding.
bool TBufferedInflater::FillInput() {
    if (inEnded_) return size_t(inEnd_ - in_) >= kInputAhead;
    uint8_t* const buf = inBuf_.get();
    const size_t keep = size_t(inEnd_ - in_);
    std::memmove(buf, in_, keep);
    in_ = buf;
    uint8_t* end = buf + keep;
    while (!inEnded_ && size_t(end - buf) < kInputAhead) {
        const int64_t room = int64_t(kInCapacity - kInputPad) - (end - buf);
        const int64_t want = std::min({kReadBlock, inLeft_, room});
        const int64_t got = want > 0 ? io_->Read(end, want) : 0;
        if (got <= 0 || got > want) {
            inEnded_ = true;
            realEnd_ = end;
            std::memset(end, 0, kInputPad);
            end += kInputPad;
            break;
        }
        end += got;
        inLeft_ -= got;
        totalRead_ += got;
    }
    inEnd_ = end;
    return size_t(inEnd_ - in_) >= kInputAhead;
}

// Tops the bit buffer up to at least 56 bits. False only when the stream has run past the end
// of its input.
bool TBufferedInflater::NeedBits() {
    if (size_t(inEnd_ - in_) < kInputAhead && !FillInput()) return false;
    bits_ |= Load64(in_) << bitCount_;
    in_ += (63 - bitCount_) >> 3;
    bitCount_ |= 56;
    return true;
}

uint32_t TBufferedInflater::TakeBits(unsigned count) {
    const uint32_t v = uint32_t(bits_ & LowBits(count));
    bits_ >>= count;
    bitCount_ -= count;
    return v;
}

// Whether the stream has taken bits of the zero padding, that is, needed more input than it had.
bool TBufferedInflater::Overran() const {
    return inEnded_ && (in_ - realEnd_) * 8 > int64_t(bitCount_);
}

TInflateResult TBufferedInflater::Failed(TInflateResult result) const {
    return result == irDataError && Overran() ? irTruncated : result;
}

// Writes every whole window and, near the buffer's end, moves the last window of history to the
// front, so that the decoding loop has a longest match plus its copy margin of room.
bool TBufferedInflater::MakeRoom() {
    uint8_t* const buf = outBuf_.get();
    while (outPos_ - flushPos_ >= window_) {
        if (!io_->Write(buf + flushPos_, window_)) return false;
        flushPos_ += window_;
    }
    if (outPos_ >= slideAt_) {
        const size_t from = outPos_ - window_;
        std::memmove(buf, buf + from, window_);
        outPos_ = window_;
        flushPos_ -= from;
        outBase_ += int64_t(from);
    }
    return true;
}

TInflateResult TBufferedInflater::StoredBlock() {
    TakeBits(bitCount_ & 7);
    if (!NeedBits()) return irTruncated;
    uint32_t len = TakeBits(16);
    const uint32_t nlen = TakeBits(16);
    if (Overran()) return irTruncated;
    if (len != (~nlen & 0xFFFF)) return irDataError;
    uint8_t* const buf = outBuf_.get();
    while (len > 0) {
        if (!MakeRoom()) return irWriteFailed;
        size_t room = std::min(flushPos_ + window_, outSize_) - outPos_;
        size_t n = 0;
        if (bitCount_ >= 8) {
            while (bitCount_ >= 8 && n < len && n < room) buf[outPos_ + n++] = uint8_t(TakeBits(8));
            if (Overran()) return irTruncated;
        } else {
            // The bit buffer is empty here, so the stale bits above its count can go.
            bits_ = 0;
            const uint8_t* dataEnd = inEnded_ ? realEnd_ : inEnd_;
            if (in_ >= dataEnd) {
                if (inEnded_) return irTruncated;
                FillInput();
                continue;
            }
            n = std::min({size_t(len), room, size_t(dataEnd - in_)});
            std::memcpy(buf + outPos_, in_, n);
            in_ += n;
        }
        outPos_ += n;
        len -= uint32_t(n);
    }
    return irOk;
}

TInflateResult TBufferedInflater::ReadDynamicTables() {
    if (!NeedBits()) return irTruncated;
    const unsigned nlen = TakeBits(5) + 257, ndist = TakeBits(5) + 1, ncodes = TakeBits(4) + 4;
    if (nlen > 286 || ndist > (deflate64_ ? 32u : 30u)) return Failed(irDataError);
    uint8_t codeLens[19] = {};
    for (unsigned i = 0; i < ncodes; ++i) {
        if (!NeedBits()) return irTruncated;
        codeLens[kCodeLenOrder[i]] = uint8_t(TakeBits(3));
    }
    uint32_t codeLenTable[1u << kCodeLenRoot];
    if (!BuildTable(codeLenTable, 1u << kCodeLenRoot, kCodeLenRoot, codeLens, 19, kCodeLenTemplate.data(),
                    false))
        return Failed(irDataError);

    uint8_t lens[286 + 32];
    const unsigned total = nlen + ndist;
    for (unsigned n = 0; n < total;) {
        if (!NeedBits()) return irTruncated;
        const uint32_t e = codeLenTable[bits_ & LowBits(kCodeLenRoot)];
        if (e & kBad) return Failed(irDataError);
        TakeBits(e & 15);
        const unsigned sym = e >> 16;
        if (sym < 16) {
            lens[n++] = uint8_t(sym);
            continue;
        }
        uint8_t value = 0;
        unsigned repeat;
        if (sym == 16) {
            if (n == 0) return Failed(irDataError);
            value = lens[n - 1];
            repeat = 3 + TakeBits(2);
        } else if (sym == 17) {
            repeat = 3 + TakeBits(3);
        } else {
            repeat = 11 + TakeBits(7);
        }
        if (repeat > total - n) return Failed(irDataError);
        std::memset(lens + n, value, repeat);
        n += repeat;
    }
    if (Overran()) return irTruncated;
    if (lens[256] == 0) return irDataError;
    if (!BuildTable(dynLit_.get(), kLitCapacity, kLitRoot, lens, nlen, litTemplate_, true) ||
        !BuildTable(dynDist_.get(), kDistCapacity, kDistRoot, lens + nlen, ndist, distTemplate_, true))
        return irDataError;
    return irOk;
}

TInflateResult TBufferedInflater::HuffmanBlock(const uint32_t* lit, const uint32_t* dist) {
    uint8_t* const buf = outBuf_.get();
    for (;;) {
        if (!MakeRoom()) return irWriteFailed;
        if (size_t(inEnd_ - in_) < kInputAhead && !FillInput()) return irTruncated;

        // Locals, not members: stores through the output pointer could alias members and force
        // reloads in every step.
        const uint8_t* in = in_;
        const uint8_t* const inLimit = inEnd_ - kInputAhead;
        uint64_t bb = bits_;
        unsigned bc = bitCount_;
        uint8_t* out = buf + outPos_;
        uint8_t* const outLimit = buf + std::min(flushPos_ + window_, slideAt_);
        TInflateResult result = irOk;
        bool endOfBlock = false;
        do {
            bb |= Load64(in) << bc;
            in += (63 - bc) >> 3;
            bc |= 56;

            uint32_t e = lit[bb & LowBits(kLitRoot)];
            if (e & kSub) {
                bb >>= kLitRoot;
                bc -= kLitRoot;
                e = lit[(e >> 16) + (bb & LowBits((e >> kExtraShift) & 31))];
            }
            if (e & kLit) {
                bb >>= e & 15;
                bc -= e & 15;
                *out++ = uint8_t(e >> 16);
                continue;
            }
            if (e & (kEnd | kBad)) {
                if (e & kBad) {
                    result = irDataError;
                } else {
                    bb >>= e & 15;
                    bc -= e & 15;
                    endOfBlock = true;
                }
                break;
            }
            unsigned codeBits = e & 15, extra = (e >> kExtraShift) & 31;
            const uint32_t len = (e >> 16) + uint32_t((bb >> codeBits) & LowBits(extra));
            bb >>= codeBits + extra;
            bc -= codeBits + extra;

            // 56 bits cover a plain length and distance (48 bits at most); Deflate64's 16-bit
            // length extra can need a second top-up.
            if (bc < 32) {
                bb |= Load64(in) << bc;
                in += (63 - bc) >> 3;
                bc |= 56;
            }
            uint32_t d = dist[bb & LowBits(kDistRoot)];
            if (d & kSub) {
                bb >>= kDistRoot;
                bc -= kDistRoot;
                d = dist[(d >> 16) + (bb & LowBits((d >> kExtraShift) & 31))];
            }
            if (d & kBad) {
                result = irDataError;
                break;
            }
            codeBits = d & 15;
            extra = (d >> kExtraShift) & 31;
            const uint32_t distance = (d >> 16) + uint32_t((bb >> codeBits) & LowBits(extra));
            bb >>= codeBits + extra;
            bc -= codeBits + extra;
            // After the first slide at least a window of history precedes out, so this is
            // the check against the bytes produced so far.
            if (distance > size_t(out - buf)) {
                result = irDataError;
                break;
            }
            out = CopyMatch(out, distance, len);
        } while (in <= inLimit && out < outLimit);

        in_ = in;
        bits_ = bb;
        bitCount_ = bc;
        outPos_ = size_t(out - buf);
        if (result != irOk) return Failed(result);
        if (endOfBlock) return Overran() ? irTruncated : irOk;
    }
}

TInflateResult TBufferedInflater::Finish() {
    uint8_t* const buf = outBuf_.get();
    while (outPos_ - flushPos_ >= window_) {
        if (!io_->Write(buf + flushPos_, window_)) return irWriteFailed;
        flushPos_ += window_;
    }
    if (outPos_ > flushPos_ && !io_->Write(buf + flushPos_, int64_t(outPos_ - flushPos_)))
        return irWriteFailed;
    flushPos_ = outPos_;

    // Whole bytes left in the bit buffer come first; the padding is not input.
    TakeBits(bitCount_ & 7);
    const size_t padding = inEnded_ && in_ > realEnd_ ? size_t(in_ - realEnd_) : 0;
    const size_t inBits = bitCount_ / 8 - padding;
    for (size_t i = 0; i < inBits; ++i) unused_.push_back(uint8_t(bits_ >> (8 * i)));
    const uint8_t* dataEnd = inEnded_ ? realEnd_ : inEnd_;
    if (in_ < dataEnd) unused_.insert(unused_.end(), in_, dataEnd);
    totalIn_ = totalRead_ - int64_t(unused_.size());
    return irOk;
}

TInflateResult TBufferedInflater::Decode(TInflateIO& io, int64_t compressedLimit) {
    io_ = &io;
    inLeft_ = std::max<int64_t>(compressedLimit, 0);
    totalRead_ = 0;
    in_ = inEnd_ = inBuf_.get();
    realEnd_ = nullptr;
    inEnded_ = false;
    bits_ = 0;
    bitCount_ = 0;
    outPos_ = flushPos_ = 0;
    outBase_ = 0;
    unused_.clear();
    totalIn_ = 0;

    TInflateResult result = irOk;
    if (!io.Read || !io.Write) result = !io.Write ? irWriteFailed : irTruncated;
    for (bool last = false; result == irOk && !last;) {
        if (!NeedBits()) {
            result = irTruncated;
            break;
        }
        last = TakeBits(1) != 0;
        const unsigned type = TakeBits(2);
        if (Overran()) {
            result = irTruncated;
            break;
        }
        if (type == 0)
            result = StoredBlock();
        else if (type == 1)
            result = HuffmanBlock(fixedLit_.get(), fixedDist_.get());
        else if (type == 2) {
            result = ReadDynamicTables();
            if (result == irOk) result = HuffmanBlock(dynLit_.get(), dynDist_.get());
        } else
            result = irDataError;
    }
    if (result == irOk) result = Finish();
    if (result != irOk) totalIn_ = totalRead_;
    totalOut_ = outBase_ + int64_t(outPos_);
    io_ = nullptr;
    return result;
}

} // namespace dav
