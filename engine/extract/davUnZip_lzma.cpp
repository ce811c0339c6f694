// LZMA (method 14), XZ (method 95) and Zstandard (method 93) through liblzma and libzstd.
// The entry's declared size bounds the output: a stream that would go past it is damaged (or a
// bomb) and stops there, one that ends before it is damaged too. Dictionaries are bounded as well:
// an LZMA dictionary never needs to be larger than the entry, and XZ and Zstandard frames asking
// for more than the limits below are refused instead of allocated.
#include "davUnZip_methods.h"

#include <lzma.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <memory>

namespace dav {

namespace {

constexpr int64_t kChunk = 32768;
constexpr uint64_t kXzMemoryLimit = uint64_t(1) << 30;
constexpr uint32_t kLzmaDictionaryLimit = uint32_t(1) << 30;
constexpr int kZstdWindowLogMax = 27; // 128 MiB, as far as the zstd tool goes without being told

// What one step of a codec did.
enum TStep { tsMore, tsEnd, tsData, tsMemory };

// Feeds a streaming codec the entry's bytes and takes what it gives. Step(in, inSize, inUsed,
// out, outSize, outMade, finish) returns how the codec stands; finish says no input follows.
template <typename StepFn> TDecodeResult PumpCodec(TDecodeJob& job, StepFn step) {
    std::vector<uint8_t> in(kChunk), out(kChunk);
    int64_t inLeft = job.PackedSize, left = job.UnpackedSize;
    size_t inPos = 0, inEnd = 0;
    int stalls = 0;
    TDecodeResult result = drOk;
    for (;;) {
        if (inPos == inEnd && inLeft > 0) {
            const int64_t n = job.Owner.ReadBlock(job.Data, in.data(), std::min(inLeft, kChunk), 0);
            inLeft = n > 0 ? inLeft - n : 0;
            inPos = 0;
            inEnd = size_t(std::max<int64_t>(n, 0));
        }
        const bool finish = inLeft == 0;
        // One byte of room past the declared size shows a stream that goes on.
        const size_t room = size_t(std::min<int64_t>(left + 1, kChunk));
        size_t used = 0, made = 0;
        const TStep s = step(in.data() + inPos, inEnd - inPos, used, out.data(), room, made, finish);
        inPos += used;
        if (int64_t(made) > left) {
            result = drBadData;
            break;
        }
        if (made > 0 && !job.Out.Write(out.data(), int64_t(made))) {
            left -= int64_t(made);
            result = job.Out.Failed() ? drWriteFailed : drCancelled;
            break;
        }
        left -= int64_t(made);
        if (s == tsEnd) {
            result = left == 0 ? drOk : drBadData;
            break;
        }
        if (s == tsData || s == tsMemory) {
            result = s == tsData ? drBadData : drNoMemory;
            break;
        }
        if (used == 0 && made == 0 && inPos == inEnd && finish) {
            result = drTruncated; // the input is used up and the codec waits for more
            break;
        }
        // A codec that neither takes input it has nor gives output it has room for is stuck.
        if (used == 0 && made == 0 && inPos < inEnd && ++stalls > 2) {
            result = drBadData;
            break;
        }
        if (used != 0 || made != 0) stalls = 0;
    }
    job.Out.Abandon(left);
    return result;
}

struct TLzmaEnd {
    void operator()(lzma_stream* s) const {
        lzma_end(s);
        delete s;
    }
};
using TLzmaStream = std::unique_ptr<lzma_stream, TLzmaEnd>;

TStep LzmaStep(lzma_stream& z, const uint8_t* in, size_t inSize, size_t& used, uint8_t* out, size_t outSize,
               size_t& made, bool finish) {
    z.next_in = in;
    z.avail_in = inSize;
    z.next_out = out;
    z.avail_out = outSize;
    const lzma_ret r = lzma_code(&z, finish ? LZMA_FINISH : LZMA_RUN);
    used = inSize - z.avail_in;
    made = outSize - z.avail_out;
    switch (r) {
    case LZMA_OK:
        return tsMore;
    case LZMA_STREAM_END:
        return tsEnd;
    case LZMA_BUF_ERROR: // no progress: the pump tells a short stream from a stall
        return tsMore;
    case LZMA_MEM_ERROR:
    case LZMA_MEMLIMIT_ERROR:
        return tsMemory;
    default:
        return tsData;
    }
}

TDecodeResult RunLzma(TDecodeJob& job, lzma_stream& z) {
    return PumpCodec(
        job, [&](const uint8_t* in, size_t inSize, size_t& used, uint8_t* out, size_t outSize, size_t& made,
                 bool finish) { return LzmaStep(z, in, inSize, used, out, outSize, made, finish); });
}

} // namespace

// The ZIP form of LZMA: a 4-byte header (the writer's LZMA version, two bytes; the size of the
// properties, two bytes, little-endian) and the 5 properties (lc/lp/pb, dictionary size), then
// the raw stream. Flags bit 1 says that an end mark follows the data; without it the size ends
// the stream. Both are taken either way, as other readers do.
TDecodeResult DecodeZipLzma(TDecodeJob& job) {
    uint8_t header[9];
    if (job.PackedSize < 9 || job.Owner.ReadBlock(job.Data, header, 9, 0) != 9) {
        job.Out.Abandon(job.UnpackedSize);
        return drTruncated;
    }
    const uint32_t propsSize = GetLE16(&header[2]);
    const uint32_t pb = header[4];
    lzma_options_lzma opt{};
    if (propsSize != 5 || pb >= 9 * 5 * 5 || lzma_lzma_preset(&opt, 0)) {
        job.Out.Abandon(job.UnpackedSize);
        return drBadData;
    }
    opt.lc = pb % 9;
    opt.lp = (pb / 9) % 5;
    opt.pb = pb / 45;
    // No match reaches further back than the entry's start, so a larger dictionary is never used.
    const uint64_t wanted = GetLE32(&header[5]);
    const uint64_t needed =
        std::max<uint64_t>(uint64_t(std::max<int64_t>(job.UnpackedSize, 0)), LZMA_DICT_SIZE_MIN);
    opt.dict_size = uint32_t(std::max<uint64_t>(std::min(wanted, needed), LZMA_DICT_SIZE_MIN));
    if (opt.dict_size > kLzmaDictionaryLimit) {
        job.Out.Abandon(job.UnpackedSize);
        return drNoMemory;
    }
    opt.ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
    lzma_set_ext_size(opt, uint64_t(std::max<int64_t>(job.UnpackedSize, 0)));
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA1EXT, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};

    TLzmaStream z(new lzma_stream(LZMA_STREAM_INIT));
    const lzma_ret r = lzma_raw_decoder(z.get(), filters);
    if (r != LZMA_OK) {
        job.Out.Abandon(job.UnpackedSize);
        return r == LZMA_MEM_ERROR ? drNoMemory : drBadData;
    }
    job.PackedSize -= 9;
    return RunLzma(job, *z);
}

TDecodeResult DecodeXz(TDecodeJob& job) {
    TLzmaStream z(new lzma_stream(LZMA_STREAM_INIT));
    if (lzma_stream_decoder(z.get(), kXzMemoryLimit, LZMA_CONCATENATED) != LZMA_OK) {
        job.Out.Abandon(job.UnpackedSize);
        return drNoMemory;
    }
    return RunLzma(job, *z);
}

TDecodeResult DecodeZstd(TDecodeJob& job) {
    std::unique_ptr<ZSTD_DCtx, size_t (*)(ZSTD_DCtx*)> z(ZSTD_createDCtx(), ZSTD_freeDCtx);
    if (!z || ZSTD_isError(ZSTD_DCtx_setParameter(z.get(), ZSTD_d_windowLogMax, kZstdWindowLogMax))) {
        job.Out.Abandon(job.UnpackedSize);
        return drNoMemory;
    }
    return PumpCodec(job, [&](const uint8_t* in, size_t inSize, size_t& used, uint8_t* out, size_t outSize,
                              size_t& made, bool finish) {
        ZSTD_inBuffer i{in, inSize, 0};
        ZSTD_outBuffer o{out, outSize, 0};
        const size_t r = ZSTD_decompressStream(z.get(), &o, &i);
        used = i.pos;
        made = o.pos;
        if (ZSTD_isError(r))
            return ZSTD_getErrorCode(r) == ZSTD_error_memory_allocation ||
                           ZSTD_getErrorCode(r) == ZSTD_error_frameParameter_windowTooLarge
                       ? tsMemory
                       : tsData;
        if (r == 0) {
            // A frame ended; more frames may follow while input is left.
            return finish && i.pos == i.size ? tsEnd : tsMore;
        }
        return tsMore;
    });
}

} // namespace dav
