// ZIP method 98: the entry's data go through the PPMd decoder, which owns its model memory for
// this entry alone. Decoding stops at the entry's stated size, where the end mark must follow:
// more output than the header promised is damage (or a bomb), never bytes to write.
#include "davPpmd.h"
#include "davUnZIP.h"

#include <algorithm>
#include <vector>

namespace dav {

TDecodeResult DecodePpmd(TDecodeJob& job) {
    TDecompressClass& owner = job.Owner;
    int64_t left = job.UnpackedSize;
    auto report = [&](int code, const std::string& cause) {
        const std::string& name =
            owner.Target() == etFiles ? owner.Entry().OutputPath : owner.Entry().StoredName;
        owner.ReportError(name, cause, code, owner.VolumeName());
        job.Out.Abandon(left);
        return drReported;
    };
    auto stopped = [&](TDecodeResult otherwise) {
        job.Out.Abandon(left);
        if (job.Out.Failed()) return drWriteFailed;
        if (owner.IsCancelled()) return drCancelled;
        return otherwise;
    };

    TPpmdDecoder decoder([&](uint8_t* buffer, int64_t count) -> int64_t {
        if (owner.IsCancelled()) return 0; // a cancel ends the input
        return owner.ReadBlock(job.Data, buffer, count, 0);
    });
    switch (decoder.Start(size_t(TPpmdParams::kMaxMemoryMB) << 20, job.UnpackedSize)) {
    case psOk:
        break;
    case psBadParams: {
        const TPpmdParams& p = decoder.Params();
        return report(E_UNSUPPORTED_METHOD, "PPMd order " + std::to_string(p.Order) +
                                                ", restoration method " + std::to_string(p.Restore));
    }
    case psNoMemory:
        return report(E_OUT_OF_MEMORY,
                      "the PPMd model needs " + std::to_string(decoder.Params().MemoryMB) + " MB");
    case psTruncated:
        return stopped(drTruncated);
    default:
        return report(E_DECOMPRESS, "Corrupt data");
    }

    std::vector<uint8_t> buf(65536);
    while (left > 0) {
        const int64_t n = decoder.Read(buf.data(), std::min<int64_t>(left, static_cast<int64_t>(buf.size())));
        if (n > 0) {
            left -= n;
            if (!job.Out.Write(buf.data(), n)) return stopped(drOk);
        }
        if (decoder.Status() != psOk) break;
    }
    // The end mark must come right at the stated size.
    if (left == 0 && decoder.Status() == psOk && decoder.Read(buf.data(), 1) != 0)
        return report(E_DECOMPRESS, "Corrupt data: more data than the entry's size");
    if (owner.IsCancelled()) return stopped(drCancelled);
    switch (decoder.Status()) {
    case psEnd:
        if (left == 0) return drOk;
        return report(E_DECOMPRESS, "Corrupt data: the data end before the entry's size");
    case psTruncated:
        return stopped(drTruncated);
    default:
        return report(E_DECOMPRESS, "Corrupt data");
    }
}

} // namespace dav
