// libFuzzer harness: one input is one entry's compressed data for one of the ZIP methods the
// legacy and library decoders handle. The first byte picks the method (and, for Implode, the
// flags bits 1 and 2), the next three give the declared size (up to 1 MiB), the rest is the
// data. Each input is decoded twice: the decoder must keep within the declared size, end with one
// of its results, and give the same bytes and result both times (no state outlives a call).
#include "davUnZIP.h"
#include "davUnZip_methods.h"

#include <cstdint>
#include <cstdlib>

namespace {

struct TMethod {
    uint16_t Method;
    dav::TDecoderFn Decode;
};
constexpr TMethod kMethods[] = {
    {1, dav::DecodeShrink},   {2, dav::DecodeReduce1}, {3, dav::DecodeReduce2}, {4, dav::DecodeReduce3},
    {5, dav::DecodeReduce4},  {6, dav::DecodeImplode}, {6, dav::DecodeImplode}, {6, dav::DecodeImplode},
    {14, dav::DecodeZipLzma}, {93, dav::DecodeZstd},   {95, dav::DecodeXz},
};

// An extractor with nowhere to write: the running CRC stands for the bytes.
class THarness : public dav::TUnZip {
  public:
    struct TResult {
        dav::TDecodeResult Result;
        int64_t Written;
        uint32_t Crc;
    };
    TResult Decode(const TMethod& m, uint16_t flags, const uint8_t* data, size_t size, int64_t declared) {
        Entry() = dav::TCurrentEntry{};
        Entry().Method = m.Method;
        Entry().Flags = flags;
        Entry().UnpackedSize = declared;
        FCrc.Reset(32);
        dav::TMemoryStream32 stream;
        stream.Write(data, int64_t(size));
        stream.Seek(0, dav::soBeginning);
        dav::TEntrySink sink(*this);
        dav::TDecodeJob job{*this, stream, nullptr, int64_t(size), declared, sink};
        const dav::TDecodeResult r = m.Decode(job);
        return {r, sink.Written(), FCrc.Value};
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    const TMethod& m = kMethods[data[0] % std::size(kMethods)];
    const uint16_t flags = uint16_t((data[0] >> 4) & 6);
    const int64_t declared = int64_t(data[1] | (data[2] << 8) | ((data[3] & 0x0F) << 16));
    THarness h;
    const THarness::TResult a = h.Decode(m, flags, data + 4, size - 4, declared);
    const THarness::TResult b = h.Decode(m, flags, data + 4, size - 4, declared);
    if (a.Written > declared || a.Result > dav::drNoMemory) std::abort();
    if (a.Result != b.Result || a.Written != b.Written || a.Crc != b.Crc) std::abort();
    // A clean end means every declared byte came out.
    if (a.Result == dav::drOk && a.Written != declared) std::abort();
    return 0;
}
