#include "davBZip.h"

#include <bzlib.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace dav {

namespace {

constexpr size_t kChunk = 256 * 1024;

bool WriteAll(int fd, const char* p, size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

ssize_t ReadSome(int fd, void* data, size_t n) {
    for (;;) {
        const ssize_t r = ::read(fd, data, n);
        if (r < 0 && errno == EINTR) continue;
        return r;
    }
}

} // namespace

bool BZip2Fd(int inFd, int outFd, int blockSize100k, uint32_t& crc, int64_t& size,
             const std::atomic<bool>* cancel) {
    crc = 0;
    size = 0;
    bz_stream bz{};
    if (BZ2_bzCompressInit(&bz, std::clamp(blockSize100k, 1, 9), 0, 30) != BZ_OK) {
        errno = ENOMEM;
        return false;
    }
    std::vector<char> in(kChunk), out(kChunk);
    uLong running = crc32(0, Z_NULL, 0);
    bool ok = true;
    for (bool last = false; ok && !last;) {
        if (cancel && cancel->load(std::memory_order_relaxed)) {
            errno = ECANCELED;
            ok = false;
            break;
        }
        const ssize_t n = ReadSome(inFd, in.data(), in.size());
        if (n < 0) {
            ok = false;
            break;
        }
        last = n == 0;
        running = crc32(running, reinterpret_cast<const Bytef*>(in.data()), static_cast<uInt>(n));
        size += n;
        bz.next_in = in.data();
        bz.avail_in = static_cast<unsigned>(n);
        int rc;
        do {
            bz.next_out = out.data();
            bz.avail_out = static_cast<unsigned>(out.size());
            rc = BZ2_bzCompress(&bz, last ? BZ_FINISH : BZ_RUN);
            if (rc != BZ_RUN_OK && rc != BZ_FINISH_OK && rc != BZ_STREAM_END) {
                errno = EIO;
                ok = false;
                break;
            }
            if (!WriteAll(outFd, out.data(), out.size() - bz.avail_out)) {
                ok = false;
                break;
            }
        } while (last ? rc != BZ_STREAM_END : bz.avail_in > 0);
    }
    BZ2_bzCompressEnd(&bz);
    crc = static_cast<uint32_t>(running);
    return ok;
}

bool BUnzip2Fd(int inFd, int outFd) {
    bz_stream bz{};
    if (BZ2_bzDecompressInit(&bz, 0, 0) != BZ_OK) return false;
    std::vector<char> in(kChunk), out(kChunk);
    bool ok = true, inStream = true, any = false;
    for (;;) {
        if (bz.avail_in == 0) {
            const ssize_t n = ReadSome(inFd, in.data(), in.size());
            if (n < 0) {
                ok = false;
                break;
            }
            if (n == 0) {
                ok = any && !inStream;
                break;
            }
            bz.next_in = in.data();
            bz.avail_in = static_cast<unsigned>(n);
        }
        if (!inStream) {
            // Concatenated streams, as bzip2 writes for appended files; anything else ends the data.
            if (bz.next_in[0] != 'B') break;
            BZ2_bzDecompressEnd(&bz);
            char* next = bz.next_in;
            const unsigned avail = bz.avail_in;
            bz = bz_stream{};
            if (BZ2_bzDecompressInit(&bz, 0, 0) != BZ_OK) return false;
            bz.next_in = next;
            bz.avail_in = avail;
            inStream = true;
        }
        bz.next_out = out.data();
        bz.avail_out = static_cast<unsigned>(out.size());
        const int rc = BZ2_bzDecompress(&bz);
        if (rc != BZ_OK && rc != BZ_STREAM_END) {
            ok = false;
            break;
        }
        if (!WriteAll(outFd, out.data(), out.size() - bz.avail_out)) {
            ok = false;
            break;
        }
        if (rc == BZ_STREAM_END) {
            inStream = false;
            any = true;
        }
    }
    BZ2_bzDecompressEnd(&bz);
    return ok;
}

TBZip::TBZip() {
    FArcType = atBz2;
    FCompressMethod = cmBz2;
    FDefaultExt = ".bz2";
    FConfirmOverwrites = true;
}

bool TBZip::SupportsMethod(TCompressMethod method) const {
    return method == cmBz2;
}

bool TBZip::PackFile(int inFd, int outFd, const std::string&, int64_t, uint32_t& crc, int64_t& size) {
    return BZip2Fd(inFd, outFd, FCompressLevel, crc, size, &FCancel);
}

} // namespace dav
