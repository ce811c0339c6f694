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

// Pulls decoded bytes from a stream decoder until the entry's size is reached. The stream must
// end there: output past the declared size, or an end mark that is missing, means damage that the
// CRC of the declared bytes alone would not show.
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
            result = decoder.AtEnd() ? drBadData : drTruncated;
            break;
        }
        left -= n;
        if (!job.Out.Write(buf.data(), n)) {
            result = Stopped(job, drOk);
            break;
        }
    }
    if (left == 0 && result == drOk) {
        // One byte more: the decoder has to cross the end mark to say it is there.
        const int64_t n = decoder.Read(buf.data(), 1);
        if (n != 0)
            result = drBadData;
        else if (!decoder.AtEnd())
            result = drTruncated;
    }
    job.Out.Abandon(left);
    return result;
}

} // namespace

TDecodeResult DecodeStored(TDecodeJob& job) {
    // Stored data are their own size: two sizes that differ mean a damaged header.
    if (job.PackedSize != job.UnpackedSize) {
        job.Out.Abandon(job.UnpackedSize);
        return drBadData;
    }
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
    int64_t room = job.UnpackedSize;
    bool overrun = false;
    io.Read = [&](uint8_t* buf, int64_t n) { return job.Owner.ReadBlock(job.Data, buf, n, 0); };
    io.Write = [&](const uint8_t* buf, int64_t n) {
        // Nothing past the declared size is written: a stream that goes on is damaged, or a bomb.
        const int64_t take = std::min(n, room);
        room -= take;
        overrun = take < n;
        return job.Out.Write(buf, take) && !overrun;
    };
    const TInflateResult r = inflater.Decode(io, job.PackedSize);
    job.Out.Abandon(room);
    if (overrun) return drBadData;
    if (r == irOk && room != 0) return drBadData;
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
