// Checksums: CRC-32 (ZIP), CRC-16 (ARC, LHA), Adler-32 and the TAR header sum.
#include "davStreams.h"

#include "davCpuFeatures.h"

#include <array>
#include <bit>
#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define DAV_CRC_CLMUL 1
#include <immintrin.h>
#endif

namespace dav {

namespace {

constexpr uint32_t kCrc32Poly = 0xEDB88320u;
constexpr uint16_t kCrc16Poly = 0xA001u;

constexpr uint32_t Crc32Entry(uint32_t i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ kCrc32Poly : c >> 1;
    return c;
}

constexpr uint16_t Crc16Entry(uint32_t i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ kCrc16Poly : c >> 1;
    return static_cast<uint16_t>(c);
}

} // namespace

// Spelled out as a braced list so the arrays are constant-initialised, usable from any static initialiser.
#define DAV_T4(f, n) f(n), f(n + 1), f(n + 2), f(n + 3)
#define DAV_T16(f, n) DAV_T4(f, n), DAV_T4(f, n + 4), DAV_T4(f, n + 8), DAV_T4(f, n + 12)
#define DAV_T64(f, n) DAV_T16(f, n), DAV_T16(f, n + 16), DAV_T16(f, n + 32), DAV_T16(f, n + 48)
#define DAV_T256(f) DAV_T64(f, 0), DAV_T64(f, 64), DAV_T64(f, 128), DAV_T64(f, 192)

constinit const uint32_t Crc32Table[256] = {DAV_T256(Crc32Entry)};
constinit const uint16_t Crc16Table[256] = {DAV_T256(Crc16Entry)};

#undef DAV_T256
#undef DAV_T64
#undef DAV_T16
#undef DAV_T4

namespace {

// Slice-by-8: Slices[k][b] is the register contribution of byte b followed by k zero bytes.
using SliceTables = std::array<std::array<uint32_t, 256>, 8>;

constexpr SliceTables MakeSlices() {
    SliceTables t{};
    for (uint32_t i = 0; i < 256; ++i) t[0][i] = Crc32Entry(i);
    for (int k = 1; k < 8; ++k)
        for (uint32_t i = 0; i < 256; ++i) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
    return t;
}

constexpr SliceTables kSlices = MakeSlices();

uint32_t Crc32Bytes(uint32_t crc, const uint8_t* p, size_t len) {
    while (len--) crc = Crc32Step(crc, *p++);
    return crc;
}

uint32_t Crc32Portable(uint32_t crc, const uint8_t* p, size_t len) {
    if constexpr (std::endian::native == std::endian::little) {
        for (; len >= 8; p += 8, len -= 8) {
            uint32_t lo, hi;
            std::memcpy(&lo, p, 4);
            std::memcpy(&hi, p + 4, 4);
            lo ^= crc;
            crc = kSlices[7][lo & 0xFF] ^ kSlices[6][(lo >> 8) & 0xFF] ^ kSlices[5][(lo >> 16) & 0xFF] ^
                  kSlices[4][lo >> 24] ^ kSlices[3][hi & 0xFF] ^ kSlices[2][(hi >> 8) & 0xFF] ^
                  kSlices[1][(hi >> 16) & 0xFF] ^ kSlices[0][hi >> 24];
        }
    }
    return Crc32Bytes(crc, p, len);
}

#ifdef DAV_CRC_CLMUL

// Carry-less folding. A 128-bit register holds a polynomial with bit m as the coefficient of x^(127-m),
// which is how reflected data loads little-endian. Multiplying a 64-bit half (bit i for x^(63-i)) by a
// constant whose bit j stands for x^(64-j) lands the product in that same layout. A constant of degree
// up to 32 fits there when it carries a factor x, so each one is x * (x^(e-1) mod P) for x^e mod P.

// x^n mod P in the reflected 32-bit layout (bit i for x^(31-i)).
constexpr uint32_t XPowModP(unsigned n) {
    uint32_t v = 0x80000000u;
    for (unsigned k = 0; k < n; ++k) v = (v & 1) ? (v >> 1) ^ kCrc32Poly : v >> 1;
    return v;
}

// A folding constant congruent to x^e mod P.
constexpr uint64_t FoldConst(unsigned e) {
    return static_cast<uint64_t>(XPowModP(e - 1)) << 32;
}

// floor(x^64 / P) with P = x^32 + ..., as a 33-bit normal-order value (bit k for x^k).
constexpr uint64_t BarrettMu() {
    constexpr unsigned __int128 p = 0x104C11DB7u;
    unsigned __int128 rem = static_cast<unsigned __int128>(1) << 64;
    uint64_t q = 0;
    for (int k = 64; k >= 32; --k) {
        if ((rem >> k) & 1) {
            rem ^= p << (k - 32);
            q |= uint64_t{1} << (k - 32);
        }
    }
    return q;
}

// A 33-bit normal-order polynomial with bit j standing for x^(32-j).
constexpr uint64_t Reverse33(uint64_t v) {
    uint64_t r = 0;
    for (int k = 0; k <= 32; ++k)
        if ((v >> k) & 1) r |= uint64_t{1} << (32 - k);
    return r;
}

constexpr uint64_t kFold512Hi = FoldConst(512 + 64), kFold512Lo = FoldConst(512);
constexpr uint64_t kFold128Hi = FoldConst(128 + 64), kFold128Lo = FoldConst(128);
constexpr uint64_t kReduce96 = FoldConst(96), kReduce64 = FoldConst(64);
constexpr uint64_t kMu = Reverse33(BarrettMu());
constexpr uint64_t kPoly = Reverse33(0x104C11DB7u);

constexpr unsigned __int128 ClMulNormal(uint64_t a, uint64_t b) {
    unsigned __int128 r = 0;
    for (int k = 0; k < 64; ++k)
        if ((b >> k) & 1) r ^= static_cast<unsigned __int128>(a) << k;
    return r;
}

constexpr bool MuIsQuotient() {
    constexpr auto x64 = static_cast<unsigned __int128>(1) << 64;
    return ((ClMulNormal(BarrettMu(), 0x104C11DB7u) ^ x64) >> 32) == 0;
}

// The two orders of P must agree, and mu * P must differ from x^64 only below x^32.
static_assert(kPoly == ((uint64_t{kCrc32Poly} << 1) | 1));
static_assert(MuIsQuotient());

__attribute__((target("pclmul,sse4.1"))) inline __m128i Load(const uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

__attribute__((target("pclmul,sse4.1"))) inline __m128i Fold(__m128i x, __m128i k, __m128i next) {
    __m128i hi = _mm_clmulepi64_si128(x, k, 0x00); // first 8 bytes times x^(d+64)
    __m128i lo = _mm_clmulepi64_si128(x, k, 0x11); // last 8 bytes times x^d
    return _mm_xor_si128(_mm_xor_si128(hi, lo), next);
}

// Needs len >= 64. Consumes the whole 16-byte blocks, advancing p and len past them.
__attribute__((target("pclmul,sse4.1"))) uint32_t Crc32Clmul(uint32_t crc, const uint8_t*& p, size_t& len) {
    // Starting the register at crc is the same as a zero start with crc xored into the first 4 bytes.
    __m128i x0 = _mm_xor_si128(Load(p), _mm_cvtsi32_si128(static_cast<int>(crc)));
    __m128i x1 = Load(p + 16), x2 = Load(p + 32), x3 = Load(p + 48);
    p += 64;
    len -= 64;

    const __m128i k512 =
        _mm_set_epi64x(static_cast<long long>(kFold512Lo), static_cast<long long>(kFold512Hi));
    for (; len >= 64; p += 64, len -= 64) {
        x0 = Fold(x0, k512, Load(p));
        x1 = Fold(x1, k512, Load(p + 16));
        x2 = Fold(x2, k512, Load(p + 32));
        x3 = Fold(x3, k512, Load(p + 48));
    }

    const __m128i k128 =
        _mm_set_epi64x(static_cast<long long>(kFold128Lo), static_cast<long long>(kFold128Hi));
    __m128i x = Fold(Fold(Fold(x0, k128, x1), k128, x2), k128, x3);
    for (; len >= 16; p += 16, len -= 16) x = Fold(x, k128, Load(p));

    // The register value is x * x^32 mod P. Fold 128 bits to 96 (x^96 on the first half, x^32 on the
    // second), then 96 to 64.
    const __m128i kr = _mm_set_epi64x(static_cast<long long>(kReduce64), static_cast<long long>(kReduce96));
    __m128i s = _mm_xor_si128(_mm_clmulepi64_si128(x, kr, 0x00), _mm_slli_si128(_mm_srli_si128(x, 8), 4));
    __m128i n = _mm_xor_si128(_mm_clmulepi64_si128(s, kr, 0x10), s);

    // Barrett on the 64-bit remainder n (upper half): q = floor(n_hi * mu / x^32), result = n_lo + q * P.
    const __m128i mask32 = _mm_set_epi32(0, 0, 0, -1);
    const __m128i kb = _mm_set_epi64x(static_cast<long long>(kPoly), static_cast<long long>(kMu));
    __m128i n1 = _mm_and_si128(_mm_srli_si128(n, 8), mask32);
    __m128i q = _mm_and_si128(_mm_clmulepi64_si128(n1, kb, 0x00), mask32);
    __m128i r = _mm_xor_si128(_mm_clmulepi64_si128(q, kb, 0x10), _mm_srli_si128(n, 8));
    return static_cast<uint32_t>(_mm_extract_epi32(r, 1));
}

#endif

} // namespace

uint32_t Crc32Update(uint32_t crc, const void* data, size_t len) {
    if (!data) return crc;
    auto p = static_cast<const uint8_t*>(data);
#ifdef DAV_CRC_CLMUL
    if (len >= 64 && CpuHasClmul()) crc = Crc32Clmul(crc, p, len);
#endif
    return Crc32Portable(crc, p, len);
}

namespace {

// Tables for eight bytes at a time: row k gives a byte's effect followed by k zero bytes. LHA and
// ARC data is checked with CRC-16, which a byte at a time made a fifth of their decoding time.
constexpr std::array<std::array<uint16_t, 256>, 8> Crc16Slices() {
    std::array<std::array<uint16_t, 256>, 8> t{};
    for (uint32_t i = 0; i < 256; ++i) t[0][i] = Crc16Entry(i);
    for (size_t k = 1; k < 8; ++k)
        for (uint32_t i = 0; i < 256; ++i)
            t[k][i] = static_cast<uint16_t>((t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF]);
    return t;
}
constinit const std::array<std::array<uint16_t, 256>, 8> kCrc16Slices = Crc16Slices();

} // namespace

uint16_t Crc16Update(uint16_t crc, const void* data, size_t len) {
    if (!data) return crc;
    auto p = static_cast<const uint8_t*>(data);
    const auto& t = kCrc16Slices;
    for (; len >= 8; len -= 8, p += 8) {
        const uint8_t b0 = p[0] ^ static_cast<uint8_t>(crc), b1 = p[1] ^ static_cast<uint8_t>(crc >> 8);
        crc = static_cast<uint16_t>(t[7][b0] ^ t[6][b1] ^ t[5][p[2]] ^ t[4][p[3]] ^ t[3][p[4]] ^ t[2][p[5]] ^
                                    t[1][p[6]] ^ t[0][p[7]]);
    }
    while (len--) crc = static_cast<uint16_t>(Crc16Table[(crc ^ *p++) & 0xFF] ^ (crc >> 8));
    return crc;
}

uint32_t Adler32(uint32_t adler, const void* data, size_t len) {
    constexpr uint32_t kBase = 65521;
    // Keeps b below 2^31 before each reduction, even from the largest start value.
    constexpr size_t kRun = 3854;
    if (!data) return 1;
    auto p = static_cast<const uint8_t*>(data);
    uint32_t a = adler & 0xFFFF, b = adler >> 16;
    while (len) {
        size_t n = len < kRun ? len : kRun;
        len -= n;
        while (n--) {
            a += *p++;
            b += a;
        }
        a %= kBase;
        b %= kBase;
    }
    return (b << 16) | a;
}

namespace {

constexpr size_t kTarSumOffset = 148;
constexpr size_t kTarSumLength = 8;

// Octal digits in order; anything else in the field is padding.
uint32_t TarSumField(const uint8_t* field) {
    uint32_t v = 0;
    for (size_t i = 0; i < kTarSumLength; ++i)
        if (field[i] >= '0' && field[i] <= '7') v = (v << 3) | static_cast<uint32_t>(field[i] - '0');
    return v;
}

} // namespace

uint32_t TarHeaderSum(const uint8_t* header512) {
    if (!header512) return 0;
    uint32_t sum = 0;
    for (size_t i = 0; i < 512; ++i)
        sum += (i >= kTarSumOffset && i < kTarSumOffset + kTarSumLength) ? uint32_t{' '} : header512[i];
    return sum;
}

bool TarHeaderValid(const uint8_t* header512) {
    return header512 && TarHeaderSum(header512) == TarSumField(header512 + kTarSumOffset);
}

} // namespace dav
