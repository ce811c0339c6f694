// Unreduce (ZIP methods 2 to 5, compression factors 1 to 4): a byte stream coded against
// per-byte follower sets, whose bytes then pass through a run expander where 0x90 introduces a
// (length, distance) copy from the last 4 KiB. The format has no end mark: the entry's size ends it.
#include "davUnZip_methods.h"

#include <array>

namespace dav {

namespace {

struct TFollowers {
    uint8_t Count = 0;
    std::array<uint8_t, 32> Bytes{};
};

// Bits of an index into a set of n followers.
int IndexBits(int n) {
    if (n <= 2) return 1;
    if (n <= 4) return 2;
    if (n <= 8) return 3;
    if (n <= 16) return 4;
    return 5; // sets hold at most 32
}

TDecodeResult Unreduce(TDecodeJob& job, int factor) {
    legacy::TBitInput in(job);
    legacy::TWindowOutput out(job);
    std::array<TFollowers, 256> sets;
    for (int c = 255; c >= 0; --c) {
        uint32_t n = 0;
        if (!in.Get(6, n)) return out.Finish(drOk);
        // Six bits can say 63, but a set has room for 32.
        if (n > 32) return out.Finish(drBadData);
        sets[c].Count = uint8_t(n);
        for (uint32_t i = 0; i < n; ++i) {
            uint32_t b = 0;
            if (!in.Get(8, b)) return out.Finish(drOk);
            sets[c].Bytes[i] = uint8_t(b);
        }
    }

    const uint32_t lengthMask = 0xFFu >> factor;
    enum { kLiteral, kAfterMarker, kExtraLength, kDistance } state = kLiteral;
    uint32_t v = 0, length = 0;
    uint8_t last = 0;
    while (!out.Done()) {
        // The next byte of the coded stream.
        const TFollowers& set = sets[last];
        uint32_t c = 0, bit = 1;
        if (set.Count > 0 && !in.Get(1, bit)) break;
        if (bit) {
            if (!in.Get(8, c)) break;
        } else {
            uint32_t index = 0;
            if (!in.Get(IndexBits(set.Count), index)) break;
            if (index >= set.Count) return out.Finish(drBadData);
            c = set.Bytes[index];
        }
        last = uint8_t(c);

        bool ok = true;
        switch (state) {
        case kLiteral:
            if (c == 0x90)
                state = kAfterMarker;
            else
                ok = out.Put(uint8_t(c));
            break;
        case kAfterMarker:
            if (c == 0) {
                ok = out.Put(0x90);
                state = kLiteral;
            } else {
                v = c;
                length = v & lengthMask;
                state = length == lengthMask ? kExtraLength : kDistance;
            }
            break;
        case kExtraLength:
            length += c;
            state = kDistance;
            break;
        case kDistance:
            ok = out.Copy(((v >> (8 - factor)) << 8) + c + 1, length + 3);
            state = kLiteral;
            break;
        }
        if (!ok) break;
    }
    return out.Finish(drOk);
}

} // namespace

TDecodeResult DecodeReduce1(TDecodeJob& job) {
    return Unreduce(job, 1);
}
TDecodeResult DecodeReduce2(TDecodeJob& job) {
    return Unreduce(job, 2);
}
TDecodeResult DecodeReduce3(TDecodeJob& job) {
    return Unreduce(job, 3);
}
TDecodeResult DecodeReduce4(TDecodeJob& job) {
    return Unreduce(job, 4);
}

} // namespace dav
