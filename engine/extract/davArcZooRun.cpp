#include "davArcZooRun.h"

namespace dav::arczoo {

int ResultMessage(TResult r) {
    switch (r) {
    case TResult::BadTree:
        return 25152; // "File contains invalid decode tree"
    case TResult::BadBits:
        return 25134; // "Incorrect number of bits"
    default:
        return 0;
    }
}

TDecodeResult RunDecoder(TDecodeJob& job, const std::function<TResult(TInput&, TOutput&)>& decode) {
    TInput in([&](uint8_t* b, int64_t n) { return job.Data.Read(b, n); }, job.PackedSize);
    TOutput out([&](const uint8_t* d, size_t n) { return job.Out.Write(d, int64_t(n)); }, job.UnpackedSize);
    const TResult r = decode(in, out);
    job.Out.Abandon(job.UnpackedSize - job.Out.Written());
    switch (r) {
    case TResult::Ok:
        return drOk;
    case TResult::Stopped:
        return job.Out.Failed() ? drWriteFailed : drCancelled;
    case TResult::Truncated:
        return drTruncated;
    case TResult::StackOverflow:
        return drStackOverflow;
    case TResult::BadTree:
    case TResult::BadBits:
        job.Owner.ReportError(job.Owner.Entry().OutputPath, "", ResultMessage(r), job.Owner.VolumeName());
        return drReported;
    case TResult::BadData:
        break;
    }
    return drBadData;
}

} // namespace dav::arczoo
