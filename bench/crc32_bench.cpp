// CRC-32 throughput of dav::Crc32Update next to zlib's crc32 on the same buffer.
// Usage: crc32_bench [MiB] [repetitions]
#include "davStreams.h"

#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

namespace {

// Best wall time over the repetitions, in seconds; *crc receives the last result.
template <typename F> double BestTime(int reps, F&& f, uint32_t* crc) {
    double best = 1e300;
    for (int i = 0; i < reps; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        *crc = f();
        std::chrono::duration<double> dt = std::chrono::steady_clock::now() - t0;
        if (dt.count() < best) best = dt.count();
    }
    return best;
}

} // namespace

int main(int argc, char** argv) {
    const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 64;
    const int reps = argc > 2 ? std::atoi(argv[2]) : 7;
    if (mib == 0 || reps <= 0) {
        std::fprintf(stderr, "usage: %s [MiB] [repetitions]\n", argv[0]);
        return 2;
    }
    const size_t len = mib << 20;
    std::vector<uint8_t> buf(len);
    std::mt19937_64 gen(12345);
    for (size_t i = 0; i + 8 <= len; i += 8) {
        uint64_t v = gen();
        for (int k = 0; k < 8; ++k) buf[i + k] = static_cast<uint8_t>(v >> (8 * k));
    }

    uint32_t ours = 0, theirs = 0;
    // zlib's length argument is 32-bit, so feed it in slices as a caller of larger buffers would.
    auto zlibRun = [&] {
        uLong c = crc32(0, Z_NULL, 0);
        for (size_t off = 0; off < len; off += 1u << 30) {
            const size_t n = len - off < (1u << 30) ? len - off : (1u << 30);
            c = crc32(c, buf.data() + off, static_cast<uInt>(n));
        }
        return static_cast<uint32_t>(c);
    };
    auto oursRun = [&] { return ~dav::Crc32Update(0xFFFFFFFFu, buf.data(), len); };

    zlibRun(); // touch the pages before timing
    const double tz = BestTime(reps, zlibRun, &theirs);
    const double to = BestTime(reps, oursRun, &ours);

    const double mbOurs = static_cast<double>(len) / to / 1e6;
    const double mbZlib = static_cast<double>(len) / tz / 1e6;
    std::printf("buffer %zu MiB, best of %d\n", mib, reps);
    std::printf("dav::Crc32Update %10.1f MB/s  crc %08x\n", mbOurs, ours);
    std::printf("zlib crc32       %10.1f MB/s  crc %08x\n", mbZlib, theirs);
    std::printf("ratio ours/zlib  %10.2f\n", mbOurs / mbZlib);
    if (ours != theirs) {
        std::fprintf(stderr, "CRC MISMATCH\n");
        return 1;
    }
    return 0;
}
