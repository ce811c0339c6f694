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
    // The string's length when its code was made. A partial clear may change a prefix under a
    // code, so it is only a guess, checked by the walk that uses it.
    std::array<uint16_t, kCodes> Length;
    std::array<uint8_t, kCodes> Stack;
    // The free codes in ascending order, handed out from Next on: between clears codes are
    // only taken, lowest first.
    std::array<int16_t, kCodes> Free;
    int FreeCount = 0, Next = 0;
    std::array<int16_t, kCodes + 1> HasChild; // scratch of PartialClear; the last slot takes unused codes

    TShrinkTables() {
        Parent.fill(kUnused);
        Length.fill(1);
        for (int i = 0; i < 256; ++i) Value[i] = uint8_t(i);
        for (int c = kFirstFree; c < kCodes; ++c) Free[FreeCount++] = int16_t(c);
    }
    bool InUse(int code) const { return code < 256 || Parent[code] != kUnused; }
    int FindFree() const { return Next < FreeCount ? Free[Next] : kCodes; }
    void Take(int code, int parent, uint8_t value) {
        Parent[code] = int16_t(parent);
        Value[code] = value;
        Length[code] = uint16_t(std::min(Length[parent] + 1, kCodes + 1));
        ++Next;
    }
    void PartialClear() {
        // Leaves are found first and freed after, so a code whose last child goes now stays.
        // The passes are free of branches: clears come every few thousand codes.
        HasChild.fill(0);
        for (int c = kFirstFree; c < kCodes; ++c) {
            const int p = Parent[c];
            HasChild[p < 0 ? kCodes : p] = 1;
        }
        // A code without children becomes kUnused (all ones).
        for (int c = kFirstFree; c < kCodes; ++c) Parent[c] = int16_t(Parent[c] | (HasChild[c] - 1));
        FreeCount = 0;
        Next = 0;
        for (int c = kFirstFree; c < kCodes; ++c) {
            Free[FreeCount] = int16_t(c);
            FreeCount += Parent[c] == kUnused;
        }
    }
    // The string of head, Length[head] bytes, written to out[0..] by walking its prefixes; false
    // when the walk does not end at a byte exactly there (a guessed length that is stale, a code
    // not in use on the way, a loop), and the caller takes the careful walk.
    bool WalkInto(int head, uint8_t* out) const {
        int i = Length[head] - 1;
        int walk = head;
        while (i > 0 && walk >= 256) {
            out[i--] = Value[walk];
            walk = Parent[walk]; // kUnused ends the loop as below 256
        }
        if (i != 0 || walk < 0 || walk >= 256) return false;
        out[0] = uint8_t(walk);
        return true;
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
        const int slot = t->FindFree();
        // Mostly the string is written straight into the output: a code in use, or the slot
        // about to be filled (KwKwK: the previous string and that string's first byte).
        const bool kwkwk = !t->InUse(int(code)) && int(code) == slot;
        const int head = kwkwk ? prev : int(code);
        const size_t length = size_t(t->Length[head]) + (kwkwk ? 1 : 0);
        uint8_t* room = t->InUse(head) ? out.Room(length) : nullptr;
        if (room && t->WalkInto(head, room)) {
            if (kwkwk) room[length - 1] = first;
            first = room[0];
            out.Commit(length);
        } else {
            // The careful walk, from the string's last byte to its first onto the stack. The one
            // code not in use that may be met is the slot (KwKwK, as the code itself or as a
            // prefix left behind by a partial clear).
            int sp = kCodes;
            int walk = int(code);
            bool metSlot = false;
            while (walk >= 256) {
                if (sp <= 1) return out.Finish(drStackOverflow); // room for this byte and the last
                if (!t->InUse(walk)) {
                    if (walk != slot || metSlot) return out.Finish(drBadBlock);
                    metSlot = true;
                    t->Stack[--sp] = first;
                    walk = prev;
                    continue;
                }
                // A code made its own prefix (a cleared previous code taken again at once) has no
                // string.
                if (t->Parent[walk] == walk) return out.Finish(drBadBlock);
                t->Stack[--sp] = t->Value[walk];
                walk = t->Parent[walk];
            }
            t->Stack[--sp] = uint8_t(walk);
            first = uint8_t(walk);
            if (!out.PutRun(t->Stack.data() + sp, size_t(kCodes - sp))) break;
        }

        if (slot < kCodes) t->Take(slot, prev, first);
        prev = int(code);
    }
    return out.Finish(drOk);
}

} // namespace dav
