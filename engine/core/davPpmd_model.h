// The PPMd var.I model with its sub-allocator and range coder, shared by the decoder and the
// encoder of davPpmd.h. Not part of the engine's public face.
//
// The model lives in one block of memory addressed by 32-bit offsets (0 stands for "none"), in
// 12-byte units:
//
//   [align 4][text area, grows up ->  ... <- units taken back by AllocUnitsRare][units: LoUnit ->
//    ... free gap ...  <- HiUnit: contexts taken from the top]
//
//   context (one unit): NumStats u8 | Flags u8 | SummFreq u16 | Stats u32 | Suffix u32
//                       with NumStats 0 the single state sits in bytes 2..7 instead
//   state (6 bytes):    Symbol u8 | Freq u8 | Successor u32
//   free block:         Stamp u32 (all ones) | Next u32 | units u32
//
// Fields are read and written through memcpy, so no C++ object ever aliases another; offsets are
// produced only by the allocator, never by the coded data.
#pragma once

#include <cstdint>
#include <cstring>

namespace dav {

struct TPpmdTables {
    uint8_t Indx2Units[38] = {};
    uint8_t Units2Indx[128] = {};
    uint8_t NS2BSIndx[256] = {};
    uint8_t NS2Indx[260] = {};
    constexpr TPpmdTables() {
        // Block sizes in units: 1..4 by one, then by two, three, and four up to 128.
        unsigned k = 0;
        for (unsigned i = 0; i < 38; ++i) {
            unsigned step = i >= 12 ? 4 : (i >> 2) + 1;
            while (step--) Units2Indx[k++] = static_cast<uint8_t>(i);
            Indx2Units[i] = static_cast<uint8_t>(k);
        }
        NS2BSIndx[0] = 0;
        NS2BSIndx[1] = 2;
        for (unsigned i = 2; i < 11; ++i) NS2BSIndx[i] = 4;
        for (unsigned i = 11; i < 256; ++i) NS2BSIndx[i] = 6;
        unsigned i = 0;
        for (; i < 5; ++i) NS2Indx[i] = static_cast<uint8_t>(i);
        for (unsigned m = i, run = 1; i < 260; ++i) {
            NS2Indx[i] = static_cast<uint8_t>(m);
            if (--run == 0) run = ++m - 4;
        }
    }
};
inline constexpr TPpmdTables kPpmdT{};

// Escape estimates for a context's first escape, by the binary probability's top bits.
inline constexpr uint8_t kPpmdExpEscape[16] = {25, 14, 9, 7, 5, 5, 4, 4, 4, 3, 3, 3, 2, 2, 2, 2};

class TPpmdModel {
  public:
    TPpmdModel() = default;
    ~TPpmdModel();
    TPpmdModel(const TPpmdModel&) = delete;
    TPpmdModel& operator=(const TPpmdModel&) = delete;

    // Takes size bytes of model memory; false when they cannot be had. Huge pages are for long
    // streams: a short one would pay for clearing pages it never reads.
    bool Allocate(uint32_t size, bool hugePages = false);
    size_t Size() const { return size_; }
    void Init(unsigned maxOrder, unsigned restore);

    // ---- coder, decoding side: In() supplies the next byte of input
    template <typename In> bool DecoderInit(In& in);
    // 0..255, -1 for the end mark, -2 for data no encoder can make.
    template <typename In> int DecodeSymbol(In& in);
    bool DecoderFinishedCleanly() const { return code_ == 0; }

    // ---- coder, encoding side: Out(byte) takes one byte
    void EncoderInit() {
        low_ = 0;
        range_ = 0xFFFFFFFFu;
    }
    // symbol -1 writes the end mark.
    template <typename Out> void EncodeSymbol(int symbol, Out& out);
    template <typename Out> void EncoderFlush(Out& out) {
        for (int i = 0; i < 4; ++i, low_ <<= 8) out(static_cast<uint8_t>(low_ >> 24));
    }

    // The model broke one of its own invariants (never on data any encoder made).
    bool Broken() const { return broken_; }

    // Whether the decoder sums large masked contexts with vector instructions (only where the
    // processor has them: false then). On by default; the tests decode both ways.
    bool UseWideSum(bool on) {
        wideSum_ = on ? PickWideSum() : nullptr;
        return wideSum_ != nullptr;
    }

  private:
    static constexpr uint32_t kUnit = 12;
    static constexpr unsigned kIndexes = 38;
    static constexpr uint32_t kEmptyNode = 0xFFFFFFFFu;
    static constexpr unsigned kMaxFreq = 124;
    static constexpr uint32_t kTop = 1u << 24, kBot = 1u << 15;
    static constexpr unsigned kIntBits = 7, kPeriodBits = 7, kBinScale = 1u << (kIntBits + kPeriodBits);
    static constexpr uint32_t kAlign = 4; // offset 0 must never be a real position
    static constexpr unsigned kMaxOrderStates = 17;
    // From this many states up a masked context is summed by the wide sum, where there is one.
    static constexpr unsigned kWideFrom = 16;

    struct TSee {
        uint16_t Summ;
        uint8_t Shift, Count;
    };

    // ---- raw field access
    uint8_t& B(uint32_t off) { return mem_[off]; }
    uint16_t Get16(uint32_t off) const {
        uint16_t v;
        std::memcpy(&v, mem_ + off, 2);
        return v;
    }
    uint32_t Get32(uint32_t off) const {
        uint32_t v;
        std::memcpy(&v, mem_ + off, 4);
        return v;
    }
    void Put16(uint32_t off, uint32_t v) {
        const uint16_t w = static_cast<uint16_t>(v);
        std::memcpy(mem_ + off, &w, 2);
    }
    void Put32(uint32_t off, uint32_t v) { std::memcpy(mem_ + off, &v, 4); }

    // The context a found state leads to is read right after the update: its fetch can start now.
    void Prefetch(uint32_t off) const { __builtin_prefetch(mem_ + off); }

    // context fields
    uint8_t& NumStats(uint32_t c) { return mem_[c]; }
    uint8_t& Flags(uint32_t c) { return mem_[c + 1]; }
    uint32_t Summ(uint32_t c) const { return Get16(c + 2); }
    void SetSumm(uint32_t c, uint32_t v) { Put16(c + 2, v); }
    uint32_t Stats(uint32_t c) const { return Get32(c + 4); }
    void SetStats(uint32_t c, uint32_t v) { Put32(c + 4, v); }
    uint32_t Suffix(uint32_t c) const { return Get32(c + 8); }
    void SetSuffix(uint32_t c, uint32_t v) { Put32(c + 8, v); }
    static uint32_t OneState(uint32_t c) { return c + 2; }
    // state fields
    uint8_t& Sym(uint32_t s) { return mem_[s]; }
    uint8_t& Freq(uint32_t s) { return mem_[s + 1]; }
    uint32_t Succ(uint32_t s) const { return Get32(s + 2); }
    void SetSucc(uint32_t s, uint32_t v) { Put32(s + 2, v); }
    void CopyState(uint32_t to, uint32_t from) { std::memmove(mem_ + to, mem_ + from, 6); }
    void SwapStates(uint32_t a, uint32_t b) {
        uint8_t t[6];
        std::memcpy(t, mem_ + a, 6);
        std::memmove(mem_ + a, mem_ + b, 6);
        std::memcpy(mem_ + b, t, 6);
    }
    // The state of a context that holds symbol, or 0 (a broken model) when none does.
    uint32_t FindState(uint32_t c, uint8_t symbol);

    // ---- sub-allocator
    static uint32_t U2B(uint32_t nu) { return nu * kUnit; }
    static unsigned U2I(uint32_t nu);
    static uint32_t I2U(unsigned indx);
    void InsertNode(uint32_t node, unsigned indx);
    uint32_t RemoveNode(unsigned indx);
    void SplitBlock(uint32_t ptr, unsigned oldIndx, unsigned newIndx);
    void GlueFreeBlocks();
    uint32_t AllocUnitsRare(unsigned indx);
    uint32_t AllocUnits(unsigned indx);
    uint32_t ShrinkUnits(uint32_t oldPtr, uint32_t oldNU, uint32_t newNU);
    void FreeUnits(uint32_t ptr, uint32_t nu) { InsertNode(ptr, U2I(nu)); }
    void SpecialFreeUnit(uint32_t ptr);
    uint32_t MoveUnitsUp(uint32_t oldPtr, uint32_t nu);
    void ExpandTextArea();
    uint32_t UsedMemory() const;

    // ---- model
    void RestartModel();
    void Refresh(uint32_t ctx, uint32_t oldNU, unsigned scale);
    uint32_t CutOff(uint32_t ctx, unsigned order);
    void RestoreModel(uint32_t c1);
    uint32_t CreateSuccessors(bool skip, uint32_t s1, uint32_t c);
    uint32_t ReduceOrder(uint32_t s1, uint32_t c);
    void UpdateModel();
    void Rescale();
    TSee* MakeEscFreq(unsigned numMasked, uint32_t& escFreq);
    void NextContext();
    void Update1();
    void Update1_0();
    void UpdateBin();
    void Update2();
    uint16_t& BinSumm();
    static unsigned ExpEscape(unsigned index);
    static void SeeUpdate(TSee* see) {
        if (see->Shift < kPeriodBits && --see->Count == 0) {
            see->Summ = static_cast<uint16_t>(see->Summ << 1);
            see->Count = static_cast<uint8_t>(3 << see->Shift++);
        }
    }

    // ---- coder
    template <typename In> void DecNormalize(In& in);
    template <typename Out> void EncNormalize(Out& out);

    uint8_t* mem_ = nullptr;
    uint32_t size_ = 0;
    uint32_t text_ = 0, unitsStart_ = 0, loUnit_ = 0, hiUnit_ = 0, glueCount_ = 0;
    uint32_t freeList_[kIndexes] = {}, stamps_[kIndexes] = {};

    uint32_t minContext_ = 0, maxContext_ = 0, foundState_ = 0;
    unsigned orderFall_ = 0, initEsc_ = 0, prevSuccess_ = 0, maxOrder_ = 0, restore_ = 0;
    int32_t runLength_ = 0, initRL_ = 0;
    bool broken_ = false;

    uint32_t range_ = 0, code_ = 0, low_ = 0;

    // The unmasked sum over n states with vector instructions, which not every processor has;
    // also counts the unmasked states, and leaves the sum through states 0 to 10t + 9 in eight
    // parts at eights[8t] (WideThrough adds them).
    using TWideSum = uint32_t (*)(const uint8_t* states, unsigned n, const int8_t* mask, uint16_t* eights,
                                  unsigned* unmasked);
    static TWideSum PickWideSum();

  public:
    static uint32_t WideThrough(const uint16_t* eights, unsigned t) {
        const uint16_t* q = eights + 8 * t;
        return (uint32_t(q[0]) + q[1]) + (uint32_t(q[2]) + q[3]) + (uint32_t(q[4]) + q[5]) +
               (uint32_t(q[6]) + q[7]);
    }

  private:
    TWideSum wideSum_ = PickWideSum();

    TSee dummySee_{}, see_[24][32]{};
    uint16_t binSumm_[25][64]{};
};

// ---------------------------------------------------------------- per-symbol steps

[[gnu::always_inline]] inline unsigned TPpmdModel::ExpEscape(unsigned index) {
    return kPpmdExpEscape[index & 15];
}

[[gnu::always_inline]] inline TPpmdModel::TSee* TPpmdModel::MakeEscFreq(unsigned numMasked,
                                                                        uint32_t& escFreq) {
    const uint32_t mc = minContext_;
    const unsigned ns = NumStats(mc);
    if (ns == 0xFF) {
        escFreq = 1;
        return &dummySee_;
    }
    TSee* see = &see_[kPpmdT.NS2Indx[ns + 2] - 3]
                     [(Summ(mc) > 11 * (ns + 1)) +
                      2 * unsigned(2 * ns < unsigned(NumStats(Suffix(mc))) + numMasked) + Flags(mc)];
    const unsigned r = see->Summ >> see->Shift;
    see->Summ = static_cast<uint16_t>(see->Summ - r);
    escFreq = r + (r == 0);
    return see;
}

[[gnu::always_inline]] inline uint16_t& TPpmdModel::BinSumm() {
    const uint32_t mc = minContext_;
    const unsigned f = Freq(OneState(mc));
    return binSumm_[kPpmdT.NS2Indx[f ? f - 1 : 0]][(kPpmdT.NS2BSIndx[NumStats(Suffix(mc))] + prevSuccess_ +
                                                    Flags(mc) + ((runLength_ >> 26) & 0x20)) &
                                                   63];
}

[[gnu::always_inline]] inline void TPpmdModel::NextContext() {
    const uint32_t c = Succ(foundState_);
    if (orderFall_ == 0 && c >= unitsStart_) {
        minContext_ = maxContext_ = c;
    } else {
        UpdateModel();
        minContext_ = maxContext_;
    }
}

[[gnu::always_inline]] inline void TPpmdModel::Update1() {
    uint32_t s = foundState_;
    Freq(s) = static_cast<uint8_t>(Freq(s) + 4);
    SetSumm(minContext_, Summ(minContext_) + 4);
    if (Freq(s) > Freq(s - 6)) {
        SwapStates(s, s - 6);
        foundState_ = s -= 6;
        if (Freq(s) > kMaxFreq) Rescale();
    }
    NextContext();
}

[[gnu::always_inline]] inline void TPpmdModel::Update1_0() {
    prevSuccess_ = 2u * Freq(foundState_) >= Summ(minContext_);
    runLength_ += static_cast<int32_t>(prevSuccess_);
    SetSumm(minContext_, Summ(minContext_) + 4);
    Freq(foundState_) = static_cast<uint8_t>(Freq(foundState_) + 4);
    if (Freq(foundState_) > kMaxFreq) Rescale();
    NextContext();
}

[[gnu::always_inline]] inline void TPpmdModel::UpdateBin() {
    Freq(foundState_) = static_cast<uint8_t>(Freq(foundState_) + (Freq(foundState_) < 196));
    prevSuccess_ = 1;
    runLength_++;
    NextContext();
}

[[gnu::always_inline]] inline void TPpmdModel::Update2() {
    SetSumm(minContext_, Summ(minContext_) + 4);
    Freq(foundState_) = static_cast<uint8_t>(Freq(foundState_) + 4);
    if (Freq(foundState_) > kMaxFreq) Rescale();
    runLength_ = initRL_;
    UpdateModel();
    minContext_ = maxContext_;
}

// ---------------------------------------------------------------- range coder

// The carryless range coder: bytes leave (or enter) from the top of low as soon as its top byte
// can no longer change, and a range that grows too small is cut down to the next boundary.
template <typename In> void TPpmdModel::DecNormalize(In& in) {
    while ((low_ ^ (low_ + range_)) < kTop || (range_ < kBot && ((range_ = (0 - low_) & (kBot - 1)), true))) {
        code_ = (code_ << 8) | in();
        range_ <<= 8;
        low_ <<= 8;
    }
}

template <typename Out> void TPpmdModel::EncNormalize(Out& out) {
    while ((low_ ^ (low_ + range_)) < kTop || (range_ < kBot && ((range_ = (0 - low_) & (kBot - 1)), true))) {
        out(static_cast<uint8_t>(low_ >> 24));
        range_ <<= 8;
        low_ <<= 8;
    }
}

template <typename In> bool TPpmdModel::DecoderInit(In& in) {
    low_ = 0;
    range_ = 0xFFFFFFFFu;
    code_ = 0;
    for (int i = 0; i < 4; ++i) code_ = (code_ << 8) | in();
    return code_ < 0xFFFFFFFFu;
}

template <typename In> int TPpmdModel::DecodeSymbol(In& in) {
    // Symbols already offered by a higher-order context are masked out of the lower ones.
    int8_t mask[256];
    auto decode = [&](uint32_t start, uint32_t size) {
        start *= range_;
        low_ += start;
        code_ -= start;
        range_ *= size;
        DecNormalize(in);
    };
    const uint32_t mc = minContext_;
    if (NumStats(mc) != 0) {
        uint32_t s = Stats(mc);
        const uint32_t total = Summ(mc);
        if ((range_ /= total) == 0) return -2;
        // code / range < f exactly when code < f * range: the likeliest symbol needs no division.
        uint32_t hiCnt = Freq(s);
        if (code_ < uint64_t(hiCnt) * range_) {
            Prefetch(Succ(s));
            decode(0, Freq(s));
            foundState_ = s;
            const uint8_t symbol = Sym(s);
            Update1_0();
            return broken_ ? -2 : symbol;
        }
        prevSuccess_ = 0;
        const uint32_t count = code_ / range_;
        unsigned i = NumStats(mc);
        do {
            s += 6;
            if ((hiCnt += Freq(s)) > count) {
                Prefetch(Succ(s));
                decode(hiCnt - Freq(s), Freq(s));
                foundState_ = s;
                const uint8_t symbol = Sym(s);
                Update1();
                return broken_ ? -2 : symbol;
            }
        } while (--i);
        if (count >= total) return -2;
        decode(hiCnt, total - hiCnt);
        std::memset(mask, -1, sizeof mask);
        mask[Sym(s)] = 0;
        i = NumStats(mc);
        do {
            s -= 6;
            mask[Sym(s)] = 0;
        } while (--i);
    } else {
        uint16_t& prob = BinSumm();
        range_ >>= 14;
        if (code_ < prob * range_) {
            Prefetch(Succ(OneState(mc)));
            decode(0, prob);
            prob = static_cast<uint16_t>(prob + (1 << kIntBits) -
                                         ((prob + (1 << (kPeriodBits - 2))) >> kPeriodBits));
            foundState_ = OneState(mc);
            const uint8_t symbol = Sym(foundState_);
            UpdateBin();
            return broken_ ? -2 : symbol;
        }
        decode(prob, (1u << 14) - prob);
        prob = static_cast<uint16_t>(prob - ((prob + (1 << (kPeriodBits - 2))) >> kPeriodBits));
        initEsc_ = ExpEscape(prob >> 10);
        std::memset(mask, -1, sizeof mask);
        mask[Sym(OneState(mc))] = 0;
        prevSuccess_ = 0;
    }
    for (;;) {
        const unsigned numMasked = NumStats(minContext_);
        do {
            orderFall_++;
            if (!Suffix(minContext_)) return -1;
            minContext_ = Suffix(minContext_);
        } while (NumStats(minContext_) == numMasked);
        const uint32_t c = minContext_;
        const uint32_t first = Stats(c);
        const unsigned n = NumStats(c) + 1u;
        // The unmasked sum through every state, or with the wide sum through every tenth.
        uint16_t sums[256];
        uint32_t hiCnt = 0;
        unsigned unmasked = 0;
        const bool wide = wideSum_ && n >= kWideFrom;
        if (wide) {
            hiCnt = wideSum_(mem_ + first, n, mask, sums, &unmasked);
        } else {
            // One pass also masks every state: an escape needs that, and the search after it reads
            // only the sums. Every state is visited: a loop that stops after the last unmasked one
            // mispredicts its end.
            const uint8_t* p = mem_ + first;
            for (unsigned j = 0; j < n; ++j, p += 6) {
                const unsigned sym = p[0];
                const uint32_t k = static_cast<uint32_t>(static_cast<int>(mask[sym]));
                mask[sym] = 0;
                hiCnt += p[1] & k;
                unmasked -= k;
                sums[j] = static_cast<uint16_t>(hiCnt);
            }
        }
        if (unmasked != n - 1 - numMasked) return -2;
        uint32_t freqSum;
        TSee* see = MakeEscFreq(numMasked, freqSum);
        freqSum += hiCnt;
        if ((range_ /= freqSum) == 0) return -2;
        if (code_ < hiCnt * range_) {
            const uint32_t count = code_ / range_;
            // The symbol's state is the first whose sum passes count (a masked state adds nothing).
            uint32_t s, low;
            if (wide) {
                unsigned t = 0;
                for (unsigned len = (n + 9) / 10; len > 1;) {
                    const unsigned half = len / 2;
                    t += WideThrough(sums, t + half - 1) <= count ? half : 0;
                    len -= half;
                }
                t += WideThrough(sums, t) <= count;
                s = first + 60 * t;
                low = t ? WideThrough(sums, t - 1) : 0;
                for (;; s += 6) {
                    const uint32_t f = Freq(s) & static_cast<uint32_t>(static_cast<int>(mask[Sym(s)]));
                    if (low + f > count) break;
                    low += f;
                }
            } else {
                const uint16_t* base = sums;
                for (unsigned len = n; len > 1;) {
                    const unsigned half = len / 2;
                    base += (base[half - 1] <= count) ? half : 0;
                    len -= half;
                }
                const unsigned j = static_cast<unsigned>(base - sums) + (*base <= count);
                s = first + 6 * j;
                low = sums[j] - Freq(s);
            }
            Prefetch(Succ(s));
            decode(low, Freq(s));
            SeeUpdate(see);
            foundState_ = s;
            const uint8_t symbol = Sym(s);
            Update2();
            return broken_ ? -2 : symbol;
        }
        if (code_ >= freqSum * range_) return -2;
        decode(hiCnt, freqSum - hiCnt);
        see->Summ = static_cast<uint16_t>(see->Summ + freqSum);
        if (wide)
            for (uint32_t s = first, end = first + 6 * n; s != end; s += 6) mask[Sym(s)] = 0;
    }
}

template <typename Out> void TPpmdModel::EncodeSymbol(int symbol, Out& out) {
    int8_t mask[256];
    auto encode = [&](uint32_t start, uint32_t size, uint32_t total) {
        low_ += start * (range_ /= total);
        range_ *= size;
        EncNormalize(out);
    };
    const uint32_t mc = minContext_;
    if (NumStats(mc) != 0) {
        uint32_t s = Stats(mc);
        const uint32_t total = Summ(mc);
        if (Sym(s) == symbol) {
            encode(0, Freq(s), total);
            foundState_ = s;
            Update1_0();
            return;
        }
        prevSuccess_ = 0;
        uint32_t sum = Freq(s);
        unsigned i = NumStats(mc);
        do {
            s += 6;
            if (Sym(s) == symbol) {
                encode(sum, Freq(s), total);
                foundState_ = s;
                Update1();
                return;
            }
            sum += Freq(s);
        } while (--i);
        std::memset(mask, -1, sizeof mask);
        mask[Sym(s)] = 0;
        i = NumStats(mc);
        do {
            s -= 6;
            mask[Sym(s)] = 0;
        } while (--i);
        encode(sum, total - sum, total);
    } else {
        uint16_t& prob = BinSumm();
        const uint32_t s = OneState(mc);
        if (Sym(s) == symbol) {
            range_ = (range_ >> 14) * prob;
            EncNormalize(out);
            prob = static_cast<uint16_t>(prob + (1 << kIntBits) -
                                         ((prob + (1 << (kPeriodBits - 2))) >> kPeriodBits));
            foundState_ = s;
            UpdateBin();
            return;
        }
        low_ += prob * (range_ >>= 14);
        range_ *= (1u << 14) - prob;
        EncNormalize(out);
        prob = static_cast<uint16_t>(prob - ((prob + (1 << (kPeriodBits - 2))) >> kPeriodBits));
        initEsc_ = ExpEscape(prob >> 10);
        std::memset(mask, -1, sizeof mask);
        mask[Sym(s)] = 0;
        prevSuccess_ = 0;
    }
    for (;;) {
        const unsigned numMasked = NumStats(minContext_);
        do {
            orderFall_++;
            if (!Suffix(minContext_)) return; // the end mark is an escape out of order 0
            minContext_ = Suffix(minContext_);
        } while (NumStats(minContext_) == numMasked);
        uint32_t escFreq;
        TSee* see = MakeEscFreq(numMasked, escFreq);
        uint32_t s = Stats(minContext_);
        uint32_t sum = 0;
        unsigned i = NumStats(minContext_) + 1u;
        do {
            const int cur = Sym(s);
            if (cur == symbol) {
                const uint32_t low = sum;
                const uint32_t s1 = s;
                do {
                    sum += Freq(s) & static_cast<uint32_t>(static_cast<int>(mask[Sym(s)]));
                    s += 6;
                } while (--i);
                encode(low, Freq(s1), sum + escFreq);
                SeeUpdate(see);
                foundState_ = s1;
                Update2();
                return;
            }
            sum += Freq(s) & static_cast<uint32_t>(static_cast<int>(mask[cur]));
            mask[cur] = 0;
            s += 6;
        } while (--i);
        encode(sum, escFreq, sum + escFreq);
        see->Summ = static_cast<uint16_t>(see->Summ + sum + escFreq);
    }
}

} // namespace dav
