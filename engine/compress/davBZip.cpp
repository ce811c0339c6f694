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
