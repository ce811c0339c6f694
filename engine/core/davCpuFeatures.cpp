#include "davCpuFeatures.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <cpuid.h>
#define DAV_CPU_X86 1
#endif

namespace dav {

namespace {

#ifdef DAV_CPU_X86
struct TCpuFeatures {
    bool clmul = false;
    bool avx512vbmi = false;
};

TCpuFeatures Probe() {
    TCpuFeatures f;
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return f;
    const bool pclmul = c & (1u << 1), sse41 = c & (1u << 19), osxsave = c & (1u << 27);
    f.clmul = pclmul && sse41;
    if (!osxsave || __get_cpuid_max(0, nullptr) < 7) return f;
    unsigned lo = 0, hi = 0;
    __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    // SSE, AVX, the mask registers and both halves of the 512-bit state.
    constexpr unsigned kZmmState = 0x2 | 0x4 | 0x20 | 0x40 | 0x80;
    if ((lo & kZmmState) != kZmmState) return f;
    __cpuid_count(7, 0, a, b, c, d);
    const bool avx512f = b & (1u << 16), avx512bw = b & (1u << 30), vbmi = c & (1u << 1);
    f.avx512vbmi = avx512f && avx512bw && vbmi;
    return f;
}

const TCpuFeatures& Features() {
    static const TCpuFeatures features = Probe();
    return features;
}
#endif

} // namespace

bool CpuHasClmul() {
#ifdef DAV_CPU_X86
    return Features().clmul;
#else
    return false;
#endif
}

bool CpuHasAvx512Vbmi() {
#ifdef DAV_CPU_X86
    return Features().avx512vbmi;
#else
    return false;
#endif
}

} // namespace dav
