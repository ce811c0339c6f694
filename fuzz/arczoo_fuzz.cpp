// libFuzzer harness of the ARC/PAK and ZOO decoders alone. The first byte picks the decoder (ARC
// methods 1 to 9, then ZOO's LZW), the next three give the original size (up to 1 MiB), the rest
// is the entry's data. Each input is decoded twice: the output must keep within the size, a clean
// end must give every byte of it, and both runs must agree.
#include "davArcDecoders.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

struct TRun {
    dav::arczoo::TResult Result;
    std::string Out;
};

TRun Decode(int pick, const uint8_t* data, size_t size, int64_t declared) {
    size_t at = 0;
    dav::arczoo::TInput in(
        [&](uint8_t* b, int64_t n) {
            const size_t k = std::min<size_t>(size_t(n), size - at);
            if (k) std::memcpy(b, data + at, k);
            at += k;
            return int64_t(k);
        },
        int64_t(size));
    TRun run;
    dav::arczoo::TOutput out(
        [&](const uint8_t* d, size_t n) {
            run.Out.append(reinterpret_cast<const char*>(d), n);
            return true;
        },
        declared);
    run.Result = pick < 9 ? dav::arczoo::DecodeArc(pick + 1, in, out) : dav::arczoo::DecodeZooLzw(in, out);
    return run;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    const int pick = data[0] % 10;
    const int64_t declared = int64_t(data[1] | (data[2] << 8) | ((data[3] & 0x0F) << 16));
    const TRun a = Decode(pick, data + 4, size - 4, declared);
    if (int64_t(a.Out.size()) > declared) std::abort();
    if (a.Result == dav::arczoo::TResult::Ok && int64_t(a.Out.size()) != declared) std::abort();
    const TRun b = Decode(pick, data + 4, size - 4, declared);
    if (a.Result != b.Result || a.Out != b.Out) std::abort();
    return 0;
}
