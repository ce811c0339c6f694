// Times dav::TBufferedInflater against zlib's raw inflate on the same Deflate data (mixed text and
// binary, deflated by zlib at level 6), best of several runs, and prints MB/s of decoded output
// and the ratio ours/zlib. zlib runs twice: streaming through 32 KiB input and output blocks (as
// the engine's stream inflater is driven) and in one call into a buffer for the whole output; the
// ratio is taken against the faster of the two. Exit status 1 if a decoder's output differs from
// the original, 2 if the ratio is above the target of 1.5.
#include "davInflate64.h"

#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Alternating stretches of word text with numbers and of binary records (counters, small deltas,
// a few random bytes), the kind of mix an archive of documents and program files holds.
Bytes MakeData(size_t size) {
    static const char* const words[] = {
        "archive", "the",    "of",   "window", "entry", "and",    "file", "data",   "compressed", "to",
        "stream",  "header", "a",    "block",  "is",    "folder", "name", "offset", "extract",    "with",
        "size",    "in",     "code", "date",   "table", "for",    "by",   "method", "volume",     "user"};
    std::mt19937_64 rng(20240611);
    Bytes out;
    out.reserve(size + 4096);
    while (out.size() < size) {
        const size_t stretch = 4096 + rng() % 65536;
        if (rng() % 2 == 0) {
            for (size_t end = out.size() + stretch; out.size() < end;) {
                std::string w = words[rng() % std::size(words)];
                const unsigned r = unsigned(rng() % 20);
                if (r == 0) w = std::to_string(rng() % 100000);
                w += r == 1 ? ".\n" : r == 2 ? ", " : " ";
                out.insert(out.end(), w.begin(), w.end());
            }
        } else {
            uint32_t counter = uint32_t(rng());
            for (size_t end = out.size() + stretch; out.size() < end;) {
                uint8_t rec[16];
                counter += 1 + uint32_t(rng() % 8);
                const uint32_t small = uint32_t(rng() % 300);
                const uint64_t noise = rng();
                std::memcpy(rec, &counter, 4);
                std::memcpy(rec + 4, &small, 4);
                std::memcpy(rec + 8, &noise, rng() % 4 == 0 ? 8 : 2);
                std::memset(rec + 10, 0, 6);
                out.insert(out.end(), rec, rec + 16);
            }
        }
    }
    out.resize(size);
    return out;
}

Bytes Deflate(const Bytes& data) {
    z_stream z{};
    if (deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) std::exit(3);
    Bytes out(deflateBound(&z, data.size()));
    z.next_in = const_cast<uint8_t*>(data.data());
    z.avail_in = uInt(data.size());
    z.next_out = out.data();
    z.avail_out = uInt(out.size());
    if (deflate(&z, Z_FINISH) != Z_STREAM_END) std::exit(3);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// Decodes with the buffered inflater; onOutput sees each block written.
bool Ours(const Bytes& in, const std::function<void(const uint8_t*, int64_t)>& onOutput) {
    size_t pos = 0;
    dav::TInflateIO io;
    io.Read = [&](uint8_t* buf, int64_t count) -> int64_t {
        const size_t n = std::min(size_t(count), in.size() - pos);
        std::memcpy(buf, in.data() + pos, n);
        pos += n;
        return int64_t(n);
    };
    io.Write = [&](const uint8_t* data, int64_t count) {
        onOutput(data, count);
        return true;
    };
    dav::TBufferedInflater inflater(false);
    return inflater.Decode(io, int64_t(in.size())) == dav::irOk;
}

bool ZlibStreaming(const Bytes& in, const std::function<void(const uint8_t*, int64_t)>& onOutput) {
    z_stream z{};
    if (inflateInit2(&z, -15) != Z_OK) return false;
    uint8_t chunk[32768];
    size_t pos = 0;
    int rc = Z_OK;
    while (rc == Z_OK) {
        if (z.avail_in == 0 && pos < in.size()) {
            const size_t n = std::min<size_t>(32768, in.size() - pos);
            z.next_in = const_cast<uint8_t*>(in.data() + pos);
            z.avail_in = uInt(n);
            pos += n;
        }
        z.next_out = chunk;
        z.avail_out = sizeof chunk;
        rc = inflate(&z, Z_NO_FLUSH);
        onOutput(chunk, int64_t(sizeof chunk - z.avail_out));
    }
    inflateEnd(&z);
    return rc == Z_STREAM_END;
}

bool ZlibOneCall(const Bytes& in, Bytes& out) {
    z_stream z{};
    if (inflateInit2(&z, -15) != Z_OK) return false;
    z.next_in = const_cast<uint8_t*>(in.data());
    z.avail_in = uInt(in.size());
    z.next_out = out.data();
    z.avail_out = uInt(out.size());
    const int rc = inflate(&z, Z_FINISH);
    inflateEnd(&z);
    return rc == Z_STREAM_END;
}

template <class F> double BestSeconds(int reps, F&& run) {
    double best = 1e30;
    for (int i = 0; i < reps; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        run();
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    return best;
}

} // namespace

int main(int argc, char** argv) {
    const size_t mib = argc > 1 ? size_t(std::max(1, std::atoi(argv[1]))) : 64;
    const int reps = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;
    const Bytes data = MakeData(mib << 20);
    const Bytes packed = Deflate(data);
    const uint32_t want = uint32_t(crc32(0, data.data(), uInt(data.size())));
    std::printf("%zu MiB of mixed text and binary, deflated at level 6 to %.1f%%\n", mib,
                100.0 * double(packed.size()) / double(data.size()));

    // Output checks first, outside the timed runs.
    uLong crcOurs = crc32(0, nullptr, 0), crcZlib = crc32(0, nullptr, 0);
    size_t outOurs = 0, outZlib = 0;
    const bool okOurs = Ours(packed, [&](const uint8_t* p, int64_t n) {
        crcOurs = crc32(crcOurs, p, uInt(n));
        outOurs += size_t(n);
    });
    const bool okZlib = ZlibStreaming(packed, [&](const uint8_t* p, int64_t n) {
        crcZlib = crc32(crcZlib, p, uInt(n));
        outZlib += size_t(n);
    });
    Bytes whole(data.size());
    const bool okOneCall = ZlibOneCall(packed, whole) && whole == data;
    if (!okOurs || crcOurs != want || outOurs != data.size()) {
        std::printf("TBufferedInflater: output differs from the original\n");
        return 1;
    }
    if (!okZlib || crcZlib != want || outZlib != data.size() || !okOneCall) {
        std::printf("zlib: output differs from the original\n");
        return 1;
    }

    volatile int64_t sink = 0;
    auto count = [&](const uint8_t*, int64_t n) { sink = sink + n; };
    const double tOurs = BestSeconds(reps, [&] { Ours(packed, count); });
    const double tStream = BestSeconds(reps, [&] { ZlibStreaming(packed, count); });
    const double tOneCall = BestSeconds(reps, [&] { ZlibOneCall(packed, whole); });
    const double mb = double(data.size()) / 1e6, tZlib = std::min(tStream, tOneCall);
    std::printf("TBufferedInflater       %8.1f MB/s\n", mb / tOurs);
    std::printf("zlib inflate, streaming %8.1f MB/s\n", mb / tStream);
    std::printf("zlib inflate, one call  %8.1f MB/s\n", mb / tOneCall);
    const double ratio = tOurs / tZlib;
    std::printf("ratio ours/zlib (time, faster zlib): %.2f (target <= 1.5) best of %d\n", ratio, reps);
    return ratio <= 1.5 ? 0 : 2;
}
