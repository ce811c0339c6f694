// libFuzzer harness of the LZH decoders: the first byte picks the decoder (LZHUF, or the block
// decoder with one of its parameter sets), the next three give the declared size (up to 1 MiB),
// the rest is the compressed stream, read in chunks whose size the first byte also varies so that
// refills fall anywhere. Each input is decoded twice: the output keeps within the declared size, a
// clean end gives every declared byte, and both runs agree (no state outlives a call).
#include "davLzhDecoder.h"

#include "davStreams.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>

namespace {

const dav::TLzhParams* const kSets[] = {nullptr,       &dav::kLzhLh4, &dav::kLzhLh5,   &dav::kLzhLh6,
                                        &dav::kLzhLh7, &dav::kLzhArj, &dav::kLzhBhLzh6};

struct TRun {
    dav::TLzhOutcome Outcome;
    uint32_t Crc = 0;
};

TRun Run(const dav::TLzhParams* params, const uint8_t* data, size_t size, int64_t declared, size_t chunk) {
    TRun r;
    size_t at = 0;
    dav::TLzhIo io;
    io.Read = [&](uint8_t* buffer, int64_t max) -> int64_t {
        const size_t n = std::min({size_t(max), size - at, chunk});
        std::copy_n(data + at, n, buffer);
        at += n;
        return int64_t(n);
    };
    io.Write = [&](const uint8_t* p, int64_t n) {
        r.Crc = dav::Crc16Update(uint16_t(r.Crc), p, size_t(n));
        return true;
    };
    r.Outcome = params ? dav::DecodeLzhBlocks(*params, io, declared) : dav::DecodeLzhuf(io, declared);
    return r;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    const dav::TLzhParams* params = kSets[data[0] % std::size(kSets)];
    const size_t chunk = size_t(1) << (data[0] >> 4 & 7); // 1 to 128 bytes
    const int64_t declared = int64_t(data[1] | (data[2] << 8) | ((data[3] & 0x0F) << 16));
    const TRun a = Run(params, data + 4, size - 4, declared, chunk);
    const TRun b = Run(params, data + 4, size - 4, declared, 65536);
    if (a.Outcome.Written > declared) std::abort();
    if (a.Outcome.Status == dav::TLzhStatus::Ok && a.Outcome.Written != declared) std::abort();
    if (a.Outcome.Status != b.Outcome.Status || a.Outcome.Written != b.Outcome.Written || a.Crc != b.Crc)
        std::abort();
    return 0;
}
