// libFuzzer harness: decodes one input as a Deflate stream and as a Deflate64 stream. In plain
// mode, whenever zlib's raw inflate also takes the input, both must give the same bytes and stop
// at the same input byte; any disagreement aborts.
#include "davInflate64.h"

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Decoded output beyond this is refused (Write returns false), so a small input that expands a
// thousandfold cannot slow the run down; zlib gets the same cap. It is above the point where the
// inflater first moves its history (128 KiB, or 256 KiB in Deflate64 mode).
constexpr size_t kMaxOut = size_t(1) << 20;

struct TRun {
    dav::TInflateResult Result;
    std::vector<uint8_t> Out;
    int64_t TotalIn;
};

TRun Decode(bool deflate64, const uint8_t* data, size_t size) {
    TRun run{};
    size_t pos = 0, calls = 0;
    dav::TInflateIO io;
    // Read sizes change from call to call (whole requests and short ones), so the input buffer's
    // refill and the end of input are met at many offsets.
    io.Read = [&](uint8_t* buffer, int64_t count) -> int64_t {
        if (count <= 0 || count > 32768) std::abort();
        static constexpr int64_t caps[] = {32768, 1, 13, 4096, 2};
        const int64_t n = std::min({count, int64_t(size - pos), caps[calls++ % 5]});
        std::memcpy(buffer, data + pos, size_t(n));
        pos += size_t(n);
        return n;
    };
    io.Write = [&](const uint8_t* out, int64_t count) {
        if (count <= 0 || run.Out.size() + size_t(count) > kMaxOut) return false;
        run.Out.insert(run.Out.end(), out, out + count);
        return true;
    };
    // One inflater per mode for the whole run: every Decode must start from a clean state, whatever
    // the previous input left behind.
    static dav::TBufferedInflater plain(false), enhanced(true);
    dav::TBufferedInflater& inflater = deflate64 ? enhanced : plain;
    run.Result = inflater.Decode(io, int64_t(size));
    run.TotalIn = inflater.TotalIn();
    if (run.Result == dav::irOk) {
        const std::vector<uint8_t> unused = inflater.UnusedInput();
        if (inflater.TotalOut() != int64_t(run.Out.size()) ||
            run.TotalIn + int64_t(unused.size()) != int64_t(pos) ||
            !std::equal(unused.begin(), unused.end(), data + run.TotalIn))
            std::abort();
    }
    return run;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Decode(true, data, size);
    const TRun ours = Decode(false, data, size);

    static std::vector<uint8_t> theirs(kMaxOut);
    z_stream z{};
    if (inflateInit2(&z, -15) != Z_OK) std::abort();
    z.next_in = const_cast<uint8_t*>(data);
    z.avail_in = uInt(size);
    z.next_out = theirs.data();
    z.avail_out = uInt(theirs.size());
    const int rc = inflate(&z, Z_FINISH);
    const uint64_t zlibIn = z.total_in, zlibOut = z.total_out;
    inflateEnd(&z);
    if (rc != Z_STREAM_END) return 0;
    if (ours.Result == dav::irWriteFailed) return 0; // hit the output cap
    if (ours.Result != dav::irOk || ours.Out.size() != zlibOut || uint64_t(ours.TotalIn) != zlibIn ||
        !std::equal(ours.Out.begin(), ours.Out.end(), theirs.begin()))
        std::abort();
    return 0;
}
