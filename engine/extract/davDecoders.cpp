#include "davDecoders.h"

#include "davInflate64.h"
#include "davUnBZip.h"

namespace dav {

namespace {

constexpr int64_t kChunk = 32768;

// Where a decoder that stopped early stands: the sink knows about failed writes and cancel.
TDecodeResult Stopped(TDecodeJob& job, TDecodeResult otherwise) {
    if (job.Out.Failed()) return drWriteFailed;
    if (job.Owner.IsCancelled()) return drCancelled;
    return otherwise;
}

// Pulls decoded bytes from a stream decoder until the entry's size is reached.
template <typename Decoder> TDecodeResult Pump(TDecodeJob& job, Decoder& decoder) {
    std::vector<uint8_t> buf(kChunk);
    int64_t left = job.UnpackedSize;
    TDecodeResult result = drOk;
    while (left > 0) {
        const int64_t n = decoder.Read(buf.data(), std::min<int64_t>(left, kChunk));
        if (n < 0) {
            result = drBadData;
            break;
        }
        if (n == 0) {
            result = drTruncated;
            break;
        }
        left -= n;
        if (!job.Out.Write(buf.data(), n)) {
            result = Stopped(job, drOk);
            break;
        }
    }
    job.Out.Abandon(left);
    return result;
}

} // namespace

TDecodeResult DecodeStored(TDecodeJob& job) {
    const int64_t left = job.Owner.StoredCopy(job.Data, job.Out);
    job.Out.Abandon(left);
    return left > 0 ? Stopped(job, drTruncated) : drOk;
}

TDecodeResult DecodeInflate(TDecodeJob& job) {
    TDecompressStream inflater(job.Data, job.Cipher);
    return Pump(job, inflater);
}

TDecodeResult DecodeBZip2(TDecodeJob& job) {
    TBzDecompressStream bz(job.Data, job.Cipher);
    return Pump(job, bz);
}

TDecodeResult DecodeDeflate64(TDecodeJob& job) {
    TBufferedInflater inflater(true);
    TInflateIO io;
    io.Read = [&](uint8_t* buf, int64_t n) { return job.Owner.ReadBlock(job.Data, buf, n, 0); };
    io.Write = [&](const uint8_t* buf, int64_t n) { return job.Out.Write(buf, n); };
    const TInflateResult r = inflater.Decode(io, job.PackedSize);
    job.Out.Abandon(job.UnpackedSize - inflater.TotalOut());
    switch (r) {
    case irOk:
        return drOk;
    case irDataError:
        return drBadData;
    case irTruncated:
        return drTruncated;
    case irWriteFailed:
        return Stopped(job, drWriteFailed);
    }
    return drBadData;
}

} // namespace dav
