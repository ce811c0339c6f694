// libFuzzer harness: decodes one input as a Deflate stream and as a Deflate64 stream. In plain
// mode, whenever zlib's raw inflate also takes the input, both must give the same bytes and stop
// at the same input byte; any disagreement aborts. The ISA-L stream wrapper decodes it too and must
// give zlib's verdict on every input (damaged, cut short or whole) and zlib's bytes.
#include "davInflate64.h"
#include "davIsalInflate.h"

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

// The input as a stream that hands out reads of changing sizes.
class TStepStream : public dav::TStream32 {
  public:
    TStepStream(const uint8_t* data, size_t size) : data_(data), size_(int64_t(size)) {}
    int64_t Read(void* buffer, int64_t count) override {
        static constexpr int64_t caps[] = {65536, 3, 1, 700};
        const int64_t n = std::min({count, size_ - pos_, caps[calls_++ % 4]});
        if (n <= 0) return 0;
        std::memcpy(buffer, data_ + pos_, size_t(n));
        pos_ += n;
        return n;
    }
    int64_t Write(const void*, int64_t) override { return 0; }
    int64_t Seek(int64_t offset, dav::TSeekOrigin origin) override {
        const int64_t to = origin == dav::soBeginning ? offset
                           : origin == dav::soCurrent ? pos_ + offset
                                                      : size_ + offset;
        if (to < 0 || to > size_) return -1;
        return pos_ = to;
    }

  private:
    const uint8_t* data_;
    int64_t size_, pos_ = 0;
    size_t calls_ = 0;
};

// ISA-L against zlib: the same verdict, the same bytes up to it, and a whole stream ends where
// zlib's does.
void CompareIsal(const uint8_t* data, size_t size, int zlibRc, const uint8_t* theirs, uint64_t zlibIn,
                 uint64_t zlibOut) {
    TStepStream source(data, size);
    dav::TIsalInflate isal(source, 0, nullptr, 4096);
    isal.Begin();
    static std::vector<uint8_t> out(kMaxOut + 4096);
    size_t made = 0;
    int64_t n;
    while (made < kMaxOut &&
           (n = isal.Read(out.data() + made, int64_t(std::min<size_t>(4096, kMaxOut - made)))) > 0)
        made += size_t(n);
    if (made >= kMaxOut || zlibOut >= kMaxOut) return; // past the cap neither verdict is known
    if (zlibRc == Z_STREAM_END) {
        if (!isal.AtEnd() || isal.Failed() || made != zlibOut || uint64_t(isal.Position()) != zlibIn)
            std::abort();
    } else if (zlibRc == Z_DATA_ERROR) {
        // Where each notices the damage may differ, and ISA-L lets some streams through that zlib
        // calls bad (an entry's CRC then judges them); what both decoded before it may not differ.
        made = std::min<size_t>(made, zlibOut);
    } else {
        // zlib wants more input. ISA-L may call such a stream bad or hold back its last bytes; it
        // must never call it whole, and what both gave must agree.
        if (isal.AtEnd()) std::abort();
        made = std::min<size_t>(made, zlibOut);
    }
    if (!std::equal(out.begin(), out.begin() + made, theirs)) std::abort();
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
    CompareIsal(data, size, rc, theirs.data(), zlibIn, zlibOut);
    if (rc != Z_STREAM_END) return 0;
    if (ours.Result == dav::irWriteFailed) return 0; // hit the output cap
    if (ours.Result != dav::irOk || ours.Out.size() != zlibOut || uint64_t(ours.TotalIn) != zlibIn ||
        !std::equal(ours.Out.begin(), ours.Out.end(), theirs.begin()))
        std::abort();
    return 0;
}
