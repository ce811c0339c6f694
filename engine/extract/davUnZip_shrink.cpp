// Unshrink (ZIP method 1): LZW with codes of 9 to 13 bits, where code 256 escapes to a sub-code
// that either widens the codes or partially clears the table (every leaf code is freed and the
// free codes are handed out again from the lowest). The encoder may send a code one step before
// it exists (the KwKwK case); it then stands for the previous string and its own first byte.
#include "davUnZip_methods.h"

#include <array>
#include <memory>

namespace dav {

namespace {

constexpr int kCodes = 8192;
constexpr int kFirstFree = 257;
constexpr int16_t kUnused = -1;

struct TShrinkTables {
    std::array<int16_t, kCodes> Parent;
    std::array<uint8_t, kCodes> Value;
    std::array<uint16_t, kCodes> Children; // in-use codes whose parent this code is
    std::array<uint8_t, kCodes> Stack;
    int NextFree = kFirstFree; // no code below it is free

    TShrinkTables() {
        Parent.fill(kUnused);
        Children.fill(0);
        for (int i = 0; i < 256; ++i) {
            Parent[i] = kUnused;
            Value[i] = uint8_t(i);
        }
    }
    bool InUse(int code) const { return code < 256 || Parent[code] != kUnused; }
    int FindFree() {
        while (NextFree < kCodes && Parent[NextFree] != kUnused) ++NextFree;
        return NextFree;
    }
    void PartialClear() {
        // Leaves are found first and freed after, so a code whose last child goes now stays.
        std::array<bool, kCodes> leaf{};
        for (int c = kFirstFree; c < kCodes; ++c) leaf[c] = Parent[c] != kUnused && Children[c] == 0;
        for (int c = kFirstFree; c < kCodes; ++c) {
            if (!leaf[c]) continue;
            --Children[Parent[c]];
            Parent[c] = kUnused;
        }
        NextFree = kFirstFree;
    }
};

} // namespace

TDecodeResult DecodeShrink(TDecodeJob& job) {
    legacy::TBitInput in(job);
    legacy::TWindowOutput out(job);
    auto t = std::make_unique<TShrinkTables>();
    int codeSize = 9;

    uint32_t code = 0;
    if (out.Done()) return out.Finish(drOk);
    if (!in.Get(codeSize, code) || code > 255) return out.Finish(drBadBlock);
    int prev = int(code);
    uint8_t first = uint8_t(code); // first byte of the previous string
    if (!out.Put(first)) return out.Finish(drOk);

    while (!out.Done()) {
        if (!in.Get(codeSize, code)) break; // the input is used up
        if (code == 256) {
            uint32_t sub = 0;
            if (!in.Get(codeSize, sub)) break;
            if (sub == 1) {
                if (++codeSize > 13) return out.Finish(drBadBlock);
            } else if (sub == 2) {
                t->PartialClear();
            } else {
                return out.Finish(drBadBlock);
            }
            continue;
        }
        // The string is walked from its last byte to its first onto the stack. The one code not
        // in use that may be met is the slot this step is about to fill (KwKwK, as the code
        // itself or as a prefix left behind by a partial clear): it stands for the previous
        // string and that string's first byte.
        const int slot = t->FindFree();
        int sp = kCodes;
        int walk = int(code);
        bool kwkwk = false;
        while (walk >= 256) {
            if (sp <= 1) return out.Finish(drStackOverflow); // room for this byte and the last
            if (!t->InUse(walk)) {
                if (walk != slot || kwkwk) return out.Finish(drBadBlock);
                kwkwk = true;
                t->Stack[--sp] = first;
                walk = prev;
                continue;
            }
            // A code made its own prefix (a cleared previous code taken again at once) has no string.
            if (t->Parent[walk] == walk) return out.Finish(drBadBlock);
            t->Stack[--sp] = t->Value[walk];
            walk = t->Parent[walk];
        }
        t->Stack[--sp] = uint8_t(walk);
        first = uint8_t(walk);

        if (slot < kCodes) {
            t->Parent[slot] = int16_t(prev);
            t->Value[slot] = first;
            ++t->Children[prev];
        }
        prev = int(code);
        if (!out.PutRun(t->Stack.data() + sp, size_t(kCodes - sp))) break;
    }
    return out.Finish(drOk);
}

} // namespace dav
