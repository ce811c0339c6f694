// The PPMd var.I model and its sub-allocator (Dmitry Shkarin's published design, revision 1).
// Every step below decides what the coder sees next, so each follows the design exactly, odd
// integer arithmetic included: a decoder that rounds one frequency differently from the encoder
// that wrote the data decodes garbage from there on.
#include "davPpmd_model.h"

#include "davCpuFeatures.h"

#include <cstdlib>

#include <sys/mman.h>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define DAV_PPMD_WIDE_SUM 1
#endif

namespace dav {

namespace {

constexpr uint16_t kInitBinEsc[8] = {0x3CDD, 0x1F3F, 0x59BF, 0x48F3, 0x64A1, 0x5ABC, 0x6632, 0x6051};

#ifdef DAV_PPMD_WIDE_SUM
// Ten states (60 bytes) a turn: their symbols look the mask up 64 bytes at a time, and only the
// frequencies behind unmasked symbols go into the sum.
[[gnu::target("avx512f,avx512bw,avx512vbmi")]] uint32_t
WideUnmaskedSum(const uint8_t* p, unsigned n, const int8_t* mask, uint16_t* eights, unsigned* unmasked) {
    const __m512i m0 = _mm512_loadu_si512(mask), m1 = _mm512_loadu_si512(mask + 64);
    const __m512i m2 = _mm512_loadu_si512(mask + 128), m3 = _mm512_loadu_si512(mask + 192);
    constexpr uint64_t kSymbols = 0x0041041041041041ull; // byte 0 of each of ten states
    __m512i sums = _mm512_setzero_si512();
    unsigned open = 0, t = 0;
    for (; n != 0; ++t, p += 60) {
        const unsigned k = n < 10 ? n : 10;
        n -= k;
        const __mmask64 bytes = (uint64_t(1) << (6 * k)) - 1;
        const __m512i syms = _mm512_maskz_loadu_epi8(bytes, p);
        const __m512i freqs = _mm512_maskz_loadu_epi8(bytes >> 1, p + 1);
        const __m512i low = _mm512_permutex2var_epi8(m0, syms, m1);
        const __m512i high = _mm512_permutex2var_epi8(m2, syms, m3);
        const __m512i m = _mm512_mask_blend_epi8(_mm512_movepi8_mask(syms), low, high);
        const __mmask64 unmaskedHere = _mm512_mask_test_epi8_mask(bytes & kSymbols, m, m);
        open += static_cast<unsigned>(__builtin_popcountll(unmaskedHere));
        // Eight running sums, not reduced here: only the search after a found symbol needs that.
        sums = _mm512_add_epi64(
            sums, _mm512_sad_epu8(_mm512_maskz_mov_epi8(unmaskedHere, freqs), _mm512_setzero_si512()));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(eights + 8 * t), _mm512_maskz_cvtepi64_epi16(0xFF, sums));
    }
    *unmasked = open;
    return TPpmdModel::WideThrough(eights, t - 1);
}
#endif

} // namespace

TPpmdModel::TWideSum TPpmdModel::PickWideSum() {
#ifdef DAV_PPMD_WIDE_SUM
    if (CpuHasAvx512Vbmi()) return WideUnmaskedSum;
#endif
    return nullptr;
}

unsigned TPpmdModel::U2I(uint32_t nu) {
    return kPpmdT.Units2Indx[nu - 1];
}
uint32_t TPpmdModel::I2U(unsigned indx) {
    return kPpmdT.Indx2Units[indx];
}

TPpmdModel::~TPpmdModel() {
    std::free(mem_);
}

bool TPpmdModel::Allocate(uint32_t size, bool hugePages) {
    std::free(mem_);
    mem_ = nullptr;
    // A unit of slack past the end: the glue pass may peek at a stamp there. The model writes
    // every byte before it reads it, so only the bytes outside its area are cleared: touching the
    // whole block would cost more than many short entries take to decode.
    const size_t bytes = size_t(size) + kAlign + kUnit;
#ifdef MADV_HUGEPAGE
    if (hugePages) {
        // A long stream reaches all over the block: with 2 MiB pages its reads miss the address
        // cache far less often. The slack's last partial page stays small.
        constexpr size_t kHuge = size_t(2) << 20;
        void* p = nullptr;
        if (posix_memalign(&p, kHuge, bytes) == 0) {
            mem_ = static_cast<uint8_t*>(p);
            if (bytes >= kHuge) madvise(p, bytes / kHuge * kHuge, MADV_HUGEPAGE);
        }
    } else
#endif
        mem_ = static_cast<uint8_t*>(std::malloc(bytes));
    if (!mem_) {
        size_ = 0;
        return false;
    }
    size_ = size;
    std::memset(mem_, 0, kAlign);
    std::memset(mem_ + kAlign + size, 0, kUnit);
    return true;
}

uint32_t TPpmdModel::FindState(uint32_t c, uint8_t symbol) {
    uint32_t s = Stats(c);
    const uint8_t* p = mem_ + s;
    // Two states a turn: the loop's own count and branch cost as much as the compare.
    unsigned n = NumStats(c) + 1u;
    for (; n >= 2; n -= 2, s += 12, p += 12) {
        if (p[0] == symbol) return s;
        if (p[6] == symbol) return s + 6;
    }
    if (n && p[0] == symbol) return s;
    broken_ = true;
    return 0;
}

// ---------------------------------------------------------------- sub-allocator

void TPpmdModel::InsertNode(uint32_t node, unsigned indx) {
    Put32(node, kEmptyNode);
    Put32(node + 4, freeList_[indx]);
    Put32(node + 8, I2U(indx));
    freeList_[indx] = node;
    stamps_[indx]++;
}

uint32_t TPpmdModel::RemoveNode(unsigned indx) {
    const uint32_t node = freeList_[indx];
    freeList_[indx] = Get32(node + 4);
    stamps_[indx]--;
    return node;
}

void TPpmdModel::SplitBlock(uint32_t ptr, unsigned oldIndx, unsigned newIndx) {
    const uint32_t nu = I2U(oldIndx) - I2U(newIndx);
    ptr += U2B(I2U(newIndx));
    unsigned i = U2I(nu);
    if (I2U(i) != nu) {
        const uint32_t k = I2U(--i);
        InsertNode(ptr + U2B(k), nu - k - 1);
    }
    InsertNode(ptr, i);
}

void TPpmdModel::GlueFreeBlocks() {
    // Links every free block into one chain (a "next" field is named by its offset; 0 is the head
    // variable), merging each with the free blocks that follow it in memory, then sorts the
    // merged blocks back into the lists by size.
    uint32_t head = 0;
    uint32_t prevField = 0;
    auto setPrev = [&](uint32_t v) {
        if (prevField == 0)
            head = v;
        else
            Put32(prevField, v);
    };
    glueCount_ = 1u << 13;
    std::memset(stamps_, 0, sizeof stamps_);
    // The top unit is always the order-0 context, so only LoUnit needs a guard.
    if (loUnit_ != hiUnit_) Put32(loUnit_, 0);
    for (unsigned i = 0; i < kIndexes; ++i) {
        uint32_t next = freeList_[i];
        freeList_[i] = 0;
        while (next != 0) {
            const uint32_t node = next;
            if (Get32(node + 8) != 0) {
                setPrev(node);
                prevField = node + 4;
                for (;;) {
                    const uint32_t node2 = node + U2B(Get32(node + 8));
                    if (node2 > size_ + kAlign || Get32(node2) != kEmptyNode) break;
                    Put32(node + 8, Get32(node + 8) + Get32(node2 + 8));
                    Put32(node2 + 8, 0);
                }
            }
            next = Get32(node + 4);
        }
    }
    setPrev(0);
    while (head != 0) {
        uint32_t node = head;
        head = Get32(node + 4);
        uint32_t nu = Get32(node + 8);
        if (nu == 0) continue;
        for (; nu > 128; nu -= 128, node += U2B(128)) InsertNode(node, kIndexes - 1);
        unsigned i = U2I(nu);
        if (I2U(i) != nu) {
            const uint32_t k = I2U(--i);
            InsertNode(node + U2B(k), nu - k - 1);
        }
        InsertNode(node, i);
    }
}

uint32_t TPpmdModel::AllocUnitsRare(unsigned indx) {
    if (glueCount_ == 0) {
        GlueFreeBlocks();
        if (freeList_[indx] != 0) return RemoveNode(indx);
    }
    unsigned i = indx;
    do {
        if (++i == kIndexes) {
            const uint32_t numBytes = U2B(I2U(indx));
            glueCount_--;
            if (unitsStart_ - text_ > numBytes) return unitsStart_ -= numBytes;
            return 0;
        }
    } while (freeList_[i] == 0);
    const uint32_t block = RemoveNode(i);
    SplitBlock(block, i, indx);
    return block;
}

uint32_t TPpmdModel::AllocUnits(unsigned indx) {
    if (freeList_[indx] != 0) return RemoveNode(indx);
    const uint32_t numBytes = U2B(I2U(indx));
    if (numBytes <= hiUnit_ - loUnit_) {
        const uint32_t block = loUnit_;
        loUnit_ += numBytes;
        return block;
    }
    return AllocUnitsRare(indx);
}

uint32_t TPpmdModel::ShrinkUnits(uint32_t oldPtr, uint32_t oldNU, uint32_t newNU) {
    const unsigned i0 = U2I(oldNU), i1 = U2I(newNU);
    if (i0 == i1) return oldPtr;
    if (freeList_[i1] != 0) {
        const uint32_t ptr = RemoveNode(i1);
        std::memmove(mem_ + ptr, mem_ + oldPtr, U2B(newNU));
        InsertNode(oldPtr, i0);
        return ptr;
    }
    SplitBlock(oldPtr, i0, i1);
    return oldPtr;
}

void TPpmdModel::SpecialFreeUnit(uint32_t ptr) {
    if (ptr != unitsStart_)
        InsertNode(ptr, 0);
    else
        unitsStart_ += kUnit;
}

uint32_t TPpmdModel::MoveUnitsUp(uint32_t oldPtr, uint32_t nu) {
    const unsigned indx = U2I(nu);
    if (oldPtr > unitsStart_ + 16 * 1024 || oldPtr > freeList_[indx]) return oldPtr;
    const uint32_t ptr = RemoveNode(indx);
    std::memmove(mem_ + ptr, mem_ + oldPtr, U2B(nu));
    if (oldPtr != unitsStart_)
        InsertNode(oldPtr, indx);
    else
        unitsStart_ += U2B(I2U(indx));
    return ptr;
}

void TPpmdModel::ExpandTextArea() {
    // Free blocks right above the text go back to the text; they leave their lists.
    uint32_t count[kIndexes] = {};
    if (loUnit_ != hiUnit_) Put32(loUnit_, 0);
    uint32_t node = unitsStart_;
    while (Get32(node) == kEmptyNode) {
        const uint32_t nu = Get32(node + 8);
        if (nu == 0 || nu > 128) {
            broken_ = true;
            break;
        }
        Put32(node, 0);
        count[U2I(nu)]++;
        node += U2B(nu);
    }
    unitsStart_ = node;
    for (unsigned i = 0; i < kIndexes; ++i) {
        // The field that holds the next node: the list head, then a node's "next".
        uint32_t* headField = &freeList_[i];
        uint32_t nextField = 0;
        auto get = [&] { return nextField ? Get32(nextField) : *headField; };
        auto set = [&](uint32_t v) {
            if (nextField)
                Put32(nextField, v);
            else
                *headField = v;
        };
        while (count[i] != 0) {
            uint32_t n = get();
            while (Get32(n) == 0) {
                set(Get32(n + 4));
                n = get();
                stamps_[i]--;
                if (--count[i] == 0) break;
            }
            nextField = n + 4;
        }
    }
}

uint32_t TPpmdModel::UsedMemory() const {
    uint32_t units = 0;
    for (unsigned i = 0; i < kIndexes; ++i) units += stamps_[i] * I2U(i);
    return size_ - (hiUnit_ - loUnit_) - (unitsStart_ - text_) - U2B(units);
}

// ---------------------------------------------------------------- model

void TPpmdModel::RestartModel() {
    std::memset(freeList_, 0, sizeof freeList_);
    std::memset(stamps_, 0, sizeof stamps_);
    text_ = kAlign;
    hiUnit_ = text_ + size_;
    loUnit_ = unitsStart_ = hiUnit_ - size_ / 8 / kUnit * 7 * kUnit;
    glueCount_ = 0;

    orderFall_ = maxOrder_;
    runLength_ = initRL_ = -static_cast<int32_t>(maxOrder_ < 12 ? maxOrder_ : 12) - 1;
    prevSuccess_ = 0;

    hiUnit_ -= kUnit;
    minContext_ = maxContext_ = hiUnit_;
    SetSuffix(minContext_, 0);
    NumStats(minContext_) = 255;
    Flags(minContext_) = 0;
    SetSumm(minContext_, 256 + 1);
    foundState_ = loUnit_;
    SetStats(minContext_, foundState_);
    loUnit_ += U2B(256 / 2);
    for (unsigned i = 0; i < 256; ++i) {
        const uint32_t s = foundState_ + 6 * i;
        Sym(s) = static_cast<uint8_t>(i);
        Freq(s) = 1;
        SetSucc(s, 0);
    }

    for (unsigned i = 0, m = 0; m < 25; ++m) {
        while (kPpmdT.NS2Indx[i] == m) ++i;
        for (unsigned k = 0; k < 8; ++k) {
            const uint16_t v = static_cast<uint16_t>(kBinScale - kInitBinEsc[k] / (i + 1));
            for (unsigned r = 0; r < 64; r += 8) binSumm_[m][k + r] = v;
        }
    }
    for (unsigned i = 0, m = 0; m < 24; ++m) {
        while (kPpmdT.NS2Indx[i + 3] == m + 3) ++i;
        for (unsigned k = 0; k < 32; ++k) {
            TSee& s = see_[m][k];
            s.Shift = kPeriodBits - 4;
            s.Summ = static_cast<uint16_t>((2 * i + 5) << s.Shift);
            s.Count = 7;
        }
    }
}

void TPpmdModel::Init(unsigned maxOrder, unsigned restore) {
    maxOrder_ = maxOrder;
    restore_ = restore;
    broken_ = false;
    initEsc_ = 0;
    RestartModel();
    dummySee_.Shift = kPeriodBits;
    dummySee_.Summ = 0;
    dummySee_.Count = 64;
}

void TPpmdModel::Refresh(uint32_t ctx, uint32_t oldNU, unsigned scale) {
    unsigned i = NumStats(ctx);
    uint32_t s = ShrinkUnits(Stats(ctx), oldNU, (i + 2) >> 1);
    SetStats(ctx, s);
    unsigned flags = (Flags(ctx) & (0x10 + 0x04 * scale)) + 0x08 * (Sym(s) >= 0x40);
    uint32_t escFreq = Summ(ctx) - Freq(s);
    Freq(s) = static_cast<uint8_t>((Freq(s) + scale) >> scale);
    uint32_t sumFreq = Freq(s);
    do {
        s += 6;
        escFreq -= Freq(s);
        Freq(s) = static_cast<uint8_t>((Freq(s) + scale) >> scale);
        sumFreq += Freq(s);
        flags |= 0x08 * (Sym(s) >= 0x40);
    } while (--i);
    SetSumm(ctx, sumFreq + ((escFreq + scale) >> scale));
    Flags(ctx) = static_cast<uint8_t>(flags);
}

uint32_t TPpmdModel::CutOff(uint32_t ctx, unsigned order) {
    if (NumStats(ctx) == 0) {
        const uint32_t s = OneState(ctx);
        if (Succ(s) >= unitsStart_) {
            SetSucc(s, order < maxOrder_ ? CutOff(Succ(s), order + 1) : 0);
            if (Succ(s) || order <= 9) return ctx;
        }
        SpecialFreeUnit(ctx);
        return 0;
    }
    const uint32_t nu = (unsigned(NumStats(ctx)) + 2) >> 1;
    SetStats(ctx, MoveUnitsUp(Stats(ctx), nu));
    int last = NumStats(ctx); // the states kept are 0..last
    for (int k = NumStats(ctx); k >= 0; --k) {
        const uint32_t s = Stats(ctx) + 6 * uint32_t(k);
        if (Succ(s) < unitsStart_) {
            const uint32_t s2 = Stats(ctx) + 6 * uint32_t(last--);
            SetSucc(s, 0);
            SwapStates(s, s2);
        } else {
            SetSucc(s, order < maxOrder_ ? CutOff(Succ(s), order + 1) : 0);
        }
    }
    if (last != NumStats(ctx) && order) {
        NumStats(ctx) = static_cast<uint8_t>(last);
        const uint32_t s = Stats(ctx);
        if (last < 0) {
            FreeUnits(s, nu);
            SpecialFreeUnit(ctx);
            return 0;
        }
        if (last == 0) {
            Flags(ctx) = static_cast<uint8_t>((Flags(ctx) & 0x10) + 0x08 * (Sym(s) >= 0x40));
            CopyState(OneState(ctx), s);
            FreeUnits(s, nu);
            Freq(OneState(ctx)) = static_cast<uint8_t>((unsigned(Freq(OneState(ctx))) + 11) >> 3);
        } else {
            Refresh(ctx, nu, Summ(ctx) > 16u * unsigned(last));
        }
    }
    return ctx;
}

void TPpmdModel::RestoreModel(uint32_t c1) {
    text_ = kAlign;
    uint32_t c = maxContext_;
    for (; c != c1; c = Suffix(c)) {
        if (--NumStats(c) == 0) {
            const uint32_t s = Stats(c);
            Flags(c) = static_cast<uint8_t>((Flags(c) & 0x10) + 0x08 * (Sym(s) >= 0x40));
            CopyState(OneState(c), s);
            SpecialFreeUnit(s);
            Freq(OneState(c)) = static_cast<uint8_t>((unsigned(Freq(OneState(c))) + 11) >> 3);
        } else {
            Refresh(c, (NumStats(c) + 3u) >> 1, 0);
        }
    }
    for (; c != minContext_; c = Suffix(c)) {
        if (NumStats(c) == 0) {
            uint8_t& f = Freq(OneState(c));
            f = static_cast<uint8_t>(f - (f >> 1));
        } else {
            SetSumm(c, Summ(c) + 4);
            if (Summ(c) > 128u + 4u * NumStats(c)) Refresh(c, (NumStats(c) + 2u) >> 1, 1);
        }
    }
    if (restore_ == 0 || UsedMemory() < (size_ >> 1)) {
        RestartModel();
        return;
    }
    while (Suffix(maxContext_)) maxContext_ = Suffix(maxContext_);
    do {
        CutOff(maxContext_, 0);
        ExpandTextArea();
    } while (!broken_ && UsedMemory() > 3 * (size_ >> 2));
    glueCount_ = 0;
    orderFall_ = maxOrder_;
}

uint32_t TPpmdModel::CreateSuccessors(bool skip, uint32_t s1, uint32_t c) {
    const uint32_t upBranch = Succ(foundState_);
    const uint8_t foundSym = Sym(foundState_);
    uint32_t ps[kMaxOrderStates];
    unsigned numPs = 0;
    if (!skip) ps[numPs++] = foundState_;
    while (Suffix(c)) {
        c = Suffix(c);
        uint32_t s;
        if (s1) {
            s = s1;
            s1 = 0;
        } else if (NumStats(c) != 0) {
            s = FindState(c, foundSym);
            if (!s) return 0;
            if (Freq(s) < kMaxFreq - 9) {
                Freq(s)++;
                SetSumm(c, Summ(c) + 1);
            }
        } else {
            s = OneState(c);
            Freq(s) = static_cast<uint8_t>(Freq(s) + unsigned((NumStats(Suffix(c)) == 0) && (Freq(s) < 24)));
        }
        const uint32_t successor = Succ(s);
        if (successor != upBranch) {
            c = successor;
            if (numPs == 0) return c;
            break;
        }
        if (numPs == kMaxOrderStates) {
            broken_ = true;
            return 0;
        }
        ps[numPs++] = s;
    }

    const uint8_t upSym = B(upBranch);
    const uint32_t upSucc = upBranch + 1;
    const uint8_t flags = static_cast<uint8_t>(0x10 * (foundSym >= 0x40) + 0x08 * (upSym >= 0x40));
    uint8_t upFreq;
    if (NumStats(c) == 0) {
        upFreq = Freq(OneState(c));
    } else {
        const uint32_t s = FindState(c, upSym);
        if (!s) return 0;
        const uint32_t cf = Freq(s) - 1u;
        const uint32_t s0 = Summ(c) - NumStats(c) - cf;
        uint32_t add;
        if (2 * cf <= s0)
            add = 5 * cf > s0;
        else
            add = s0 ? (cf + 2 * s0 - 3) / s0 : cf;
        upFreq = static_cast<uint8_t>(1 + add);
    }

    do {
        uint32_t c1;
        if (hiUnit_ != loUnit_) {
            c1 = hiUnit_ -= kUnit;
        } else if (freeList_[0] != 0) {
            c1 = RemoveNode(0);
        } else {
            c1 = AllocUnitsRare(0);
            if (!c1) return 0;
        }
        NumStats(c1) = 0;
        Flags(c1) = flags;
        Sym(OneState(c1)) = upSym;
        Freq(OneState(c1)) = upFreq;
        SetSucc(OneState(c1), upSucc);
        SetSuffix(c1, c);
        SetSucc(ps[--numPs], c1);
        c = c1;
    } while (numPs != 0);
    return c;
}

uint32_t TPpmdModel::ReduceOrder(uint32_t s1, uint32_t c) {
    uint32_t s = 0;
    const uint32_t c1 = c;
    const uint32_t upBranch = text_;
    const uint8_t foundSym = Sym(foundState_);
    SetSucc(foundState_, upBranch);
    orderFall_++;
    for (;;) {
        if (s1) {
            c = Suffix(c);
            s = s1;
            s1 = 0;
        } else {
            if (!Suffix(c)) return c;
            c = Suffix(c);
            if (NumStats(c)) {
                s = FindState(c, foundSym);
                if (!s) return 0;
                if (Freq(s) < kMaxFreq - 9) {
                    Freq(s) += 2;
                    SetSumm(c, Summ(c) + 2);
                }
            } else {
                s = OneState(c);
                Freq(s) = static_cast<uint8_t>(Freq(s) + (Freq(s) < 32));
            }
        }
        if (Succ(s)) break;
        SetSucc(s, upBranch);
        orderFall_++;
    }
    if (Succ(s) <= upBranch) {
        const uint32_t s2 = foundState_;
        foundState_ = s;
        SetSucc(s, CreateSuccessors(false, 0, c));
        foundState_ = s2;
    }
    if (orderFall_ == 1 && c1 == maxContext_) {
        SetSucc(foundState_, Succ(s));
        text_--;
    }
    return Succ(s);
}

void TPpmdModel::UpdateModel() {
    uint32_t fSuccessor = Succ(foundState_);
    const unsigned fFreq = Freq(foundState_);
    const uint8_t fSymbol = Sym(foundState_);
    uint32_t s = 0;

    if (fFreq < kMaxFreq / 4 && Suffix(minContext_) != 0) {
        const uint32_t c = Suffix(minContext_);
        if (NumStats(c) == 0) {
            s = OneState(c);
            if (Freq(s) < 32) Freq(s)++;
        } else {
            s = Stats(c);
            if (Sym(s) != fSymbol) {
                s = FindState(c, fSymbol);
                if (!s) return;
                if (Freq(s) >= Freq(s - 6)) {
                    SwapStates(s, s - 6);
                    s -= 6;
                }
            }
            if (Freq(s) < kMaxFreq - 9) {
                Freq(s) += 2;
                SetSumm(c, Summ(c) + 2);
            }
        }
    }

    uint32_t c = maxContext_;
    if (orderFall_ == 0 && fSuccessor) {
        const uint32_t cs = CreateSuccessors(true, s, minContext_);
        if (broken_) return;
        SetSucc(foundState_, cs);
        if (cs == 0)
            RestoreModel(c);
        else
            maxContext_ = cs;
        return;
    }

    B(text_++) = fSymbol;
    uint32_t successor = text_;
    if (text_ >= unitsStart_) {
        RestoreModel(c);
        return;
    }
    if (!fSuccessor) {
        const uint32_t cs = ReduceOrder(s, minContext_);
        if (broken_) return;
        if (cs == 0) {
            RestoreModel(c);
            return;
        }
        fSuccessor = cs;
    } else if (fSuccessor < unitsStart_) {
        const uint32_t cs = CreateSuccessors(false, s, minContext_);
        if (broken_) return;
        if (cs == 0) {
            RestoreModel(c);
            return;
        }
        fSuccessor = cs;
    }
    if (--orderFall_ == 0) {
        successor = fSuccessor;
        text_ -= (maxContext_ != minContext_);
    }

    const unsigned ns = NumStats(minContext_);
    const uint32_t s0 = Summ(minContext_) - ns - fFreq;
    const uint8_t flag = static_cast<uint8_t>(0x08 * (fSymbol >= 0x40));
    for (; c != minContext_; c = Suffix(c)) {
        const unsigned ns1 = NumStats(c);
        if (ns1 != 0) {
            if (ns1 & 1) {
                // The states' block is full: it grows by one unit.
                const uint32_t oldNU = (ns1 + 1) >> 1;
                const unsigned i = U2I(oldNU);
                if (i != U2I(oldNU + 1)) {
                    const uint32_t ptr = AllocUnits(i + 1);
                    if (!ptr) {
                        RestoreModel(c);
                        return;
                    }
                    const uint32_t oldPtr = Stats(c);
                    std::memmove(mem_ + ptr, mem_ + oldPtr, U2B(oldNU));
                    InsertNode(oldPtr, i);
                    SetStats(c, ptr);
                }
            }
            SetSumm(c, Summ(c) + (3 * ns1 + 1 < ns));
        } else {
            const uint32_t s2 = AllocUnits(0);
            if (!s2) {
                RestoreModel(c);
                return;
            }
            CopyState(s2, OneState(c));
            SetStats(c, s2);
            if (Freq(s2) < kMaxFreq / 4 - 1)
                Freq(s2) = static_cast<uint8_t>(Freq(s2) << 1);
            else
                Freq(s2) = kMaxFreq - 4;
            SetSumm(c, Freq(s2) + initEsc_ + (ns > 2));
        }
        uint32_t cf = 2 * fFreq * (Summ(c) + 6);
        const uint32_t sf = s0 + Summ(c);
        if (cf < 6 * sf) {
            cf = 1 + (cf > sf) + (cf >= 4 * sf);
            SetSumm(c, Summ(c) + 4);
        } else {
            cf = 4 + (cf > 9 * sf) + (cf > 12 * sf) + (cf > 15 * sf);
            SetSumm(c, Summ(c) + cf);
        }
        const uint32_t s2 = Stats(c) + 6 * (ns1 + 1);
        SetSucc(s2, successor);
        Sym(s2) = fSymbol;
        Freq(s2) = static_cast<uint8_t>(cf);
        Flags(c) |= flag;
        NumStats(c) = static_cast<uint8_t>(ns1 + 1);
    }
    maxContext_ = minContext_ = fSuccessor;
}

void TPpmdModel::Rescale() {
    const uint32_t mc = minContext_;
    const uint32_t stats = Stats(mc);
    uint32_t s = foundState_;
    {
        // The found state moves to the front.
        uint8_t tmp[6];
        std::memcpy(tmp, mem_ + s, 6);
        for (; s != stats; s -= 6) CopyState(s, s - 6);
        std::memcpy(mem_ + s, tmp, 6);
    }
    uint32_t escFreq = Summ(mc) - Freq(s);
    Freq(s) = static_cast<uint8_t>(Freq(s) + 4);
    const unsigned adder = orderFall_ != 0;
    Freq(s) = static_cast<uint8_t>((Freq(s) + adder) >> 1);
    uint32_t sumFreq = Freq(s);

    unsigned i = NumStats(mc);
    do {
        s += 6;
        escFreq -= Freq(s);
        Freq(s) = static_cast<uint8_t>((Freq(s) + adder) >> 1);
        sumFreq += Freq(s);
        if (Freq(s) > Freq(s - 6)) {
            // Keeps the states sorted by falling frequency.
            uint32_t s1 = s;
            uint8_t tmp[6];
            std::memcpy(tmp, mem_ + s1, 6);
            do CopyState(s1, s1 - 6);
            while ((s1 -= 6) != stats && tmp[1] > Freq(s1 - 6));
            std::memcpy(mem_ + s1, tmp, 6);
        }
    } while (--i);

    if (Freq(s) == 0) {
        const unsigned numStats = NumStats(mc);
        i = 0;
        do {
            ++i;
            s -= 6;
        } while (Freq(s) == 0);
        escFreq += i;
        NumStats(mc) = static_cast<uint8_t>(NumStats(mc) - i);
        if (NumStats(mc) == 0) {
            uint8_t tmp[6];
            std::memcpy(tmp, mem_ + stats, 6);
            uint32_t f = escFreq ? (2u * tmp[1] + escFreq - 1) / escFreq : 1;
            if (f > kMaxFreq / 3) f = kMaxFreq / 3;
            tmp[1] = static_cast<uint8_t>(f);
            InsertNode(stats, U2I((numStats + 2) >> 1));
            Flags(mc) = static_cast<uint8_t>((Flags(mc) & 0x10) + 0x08 * (tmp[0] >= 0x40));
            foundState_ = OneState(mc);
            std::memcpy(mem_ + foundState_, tmp, 6);
            return;
        }
        const uint32_t n0 = (numStats + 2) >> 1, n1 = (NumStats(mc) + 2u) >> 1;
        if (n0 != n1) SetStats(mc, ShrinkUnits(stats, n0, n1));
        Flags(mc) &= static_cast<uint8_t>(~0x08);
        s = Stats(mc);
        Flags(mc) |= static_cast<uint8_t>(0x08 * (Sym(s) >= 0x40));
        i = NumStats(mc);
        do {
            s += 6;
            Flags(mc) |= static_cast<uint8_t>(0x08 * (Sym(s) >= 0x40));
        } while (--i);
    }
    SetSumm(mc, sumFreq + escFreq - (escFreq >> 1));
    Flags(mc) |= 0x04;
    foundState_ = Stats(mc);
}

} // namespace dav
