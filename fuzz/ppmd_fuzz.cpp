// libFuzzer harness: decodes one input as the data of a ZIP PPMd entry (parameter word first).
// The word's memory is capped at 16 MB for the run; the model, not the memory size, is what the
// input steers. Whatever decodes to its end mark is encoded again with the same parameters and
// must decode back to the same bytes, so the encoder meets every odd symbol sequence found.
// The coders live across inputs and keep their model blocks, as a decoder reused for the entries
// of one archive would: a fresh block per input would make the sanitizers' bookkeeping of large
// allocations the whole cost of a run.
#include "davPpmd.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Enough for a 1 MB model to fill and restart many times; a megabyte of hostile input took over
// three seconds under the sanitizers, too near the run's five-second timeout.
constexpr size_t kMaxOut = size_t(256) << 10;
constexpr size_t kMaxReencode = size_t(64) << 10;

struct TSource {
    const uint8_t* Data = nullptr;
    size_t Size = 0, Pos = 0;
    int64_t Read(uint8_t* buffer, int64_t count) {
        // Short reads of changing sizes, so the decoder's refill meets the input's end anywhere.
        static constexpr int64_t caps[] = {32768, 1, 7, 4096};
        const int64_t n = std::min({count, int64_t(Size - Pos), caps[Pos % 4]});
        if (n > 0) std::memcpy(buffer, Data + Pos, size_t(n));
        Pos += size_t(n);
        return n;
    }
};

// Decodes src with dec; psEnd with the bytes in out, or how it failed.
dav::TPpmdStatus Decode(dav::TPpmdDecoder& dec, std::vector<uint8_t>& out) {
    out.clear();
    if (dec.Start(size_t(16) << 20) != dav::psOk) return dec.Status();
    uint8_t buf[4096];
    for (;;) {
        const int64_t n = dec.Read(buf, sizeof buf);
        if (n < 0 || n > int64_t(sizeof buf)) std::abort();
        if (out.size() + size_t(n) > kMaxOut) return dav::psCorrupt;
        out.insert(out.end(), buf, buf + n);
        if (dec.Status() != dav::psOk) return dec.Status();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static TSource src;
    static dav::TPpmdDecoder decoder([](uint8_t* b, int64_t n) { return src.Read(b, n); });
    static std::vector<uint8_t> packed;
    static dav::TPpmdEncoder encoder([](const uint8_t* p, int64_t n) {
        packed.insert(packed.end(), p, p + n);
        return true;
    });

    std::vector<uint8_t> in(data, data + size);
    if (in.size() >= 2) in[1] &= 0xF0; // the memory's top four bits: 1 to 16 MB remain
    src = {in.data(), in.size(), 0};
    std::vector<uint8_t> out;
    if (Decode(decoder, out) != dav::psEnd || out.size() > kMaxReencode) return 0;

    const dav::TPpmdParams params = decoder.Params();
    packed.clear();
    if (encoder.Start(params) != dav::psOk || encoder.Write(out.data(), int64_t(out.size())) != dav::psOk ||
        encoder.Finish() != dav::psOk)
        std::abort();
    src = {packed.data(), packed.size(), 0};
    std::vector<uint8_t> back;
    if (Decode(decoder, back) != dav::psEnd || back != out) std::abort();
    return 0;
}
