/*
 * Bzip2-compresses written bytes into a destination stream, enciphering each output block first
 * when a cipher is given. Write feeds BZ_RUN input and drains the 64 KiB buffer through FlushOut
 * when it fills; Finish drives BZ_FINISH to the end and must come last.
 */
#include "davBZCompress.h"

#include "davConsts.h"

#include <algorithm>

namespace dav {

TBZCompressStream::TBZCompressStream(TStream32& destination, int blockSize100k, TStreamCipher* cipher)
    : dest_(destination), cipher_(cipher), out_(65536) {
    // The block size is clamped to 1..9, in units of 100k, and the work factor is set to 30.
    if (BZ2_bzCompressInit(&bz_, std::clamp(blockSize100k, 1, 9), 0, 30) != BZ_OK)
        throw EDavError(E_OUT_OF_MEMORY);
    bz_.next_out = out_.data();
    bz_.avail_out = static_cast<unsigned>(out_.size());
}

TBZCompressStream::~TBZCompressStream() {
    BZ2_bzCompressEnd(&bz_);
}

bool TBZCompressStream::FlushOut() {
    // Once failed_ is set, no more bytes are written, but the buffer is still reset.
    const size_t n = out_.size() - bz_.avail_out;
    if (n > 0 && !failed_) {
        auto* p = reinterpret_cast<uint8_t*>(out_.data());
        if (cipher_) cipher_->Encipher(p, n);
        if (!dest_.WriteExact(p, static_cast<int64_t>(n))) failed_ = true;
        totalOut_ += static_cast<int64_t>(n);
    }
    bz_.next_out = out_.data();
    bz_.avail_out = static_cast<unsigned>(out_.size());
    return !failed_;
}

int64_t TBZCompressStream::Write(const void* buffer, int64_t count) {
    if (finished_ || failed_ || count <= 0) return 0;
    const char* p = static_cast<const char*>(buffer);
    int64_t left = count;
    while (left > 0) {
        // avail_in is unsigned, so input goes in slices of at most 1 GiB.
        const unsigned chunk = static_cast<unsigned>(std::min<int64_t>(left, 1 << 30));
        bz_.next_in = const_cast<char*>(p);
        bz_.avail_in = chunk;
        while (bz_.avail_in > 0) {
            // On failure the result counts only the slices fully consumed before it.
            if (BZ2_bzCompress(&bz_, BZ_RUN) != BZ_RUN_OK) return count - left;
            if (bz_.avail_out == 0 && !FlushOut()) return count - left;
        }
        p += chunk;
        left -= chunk;
    }
    return count;
}

bool TBZCompressStream::Finish() {
    // A second call just reports the earlier outcome.
    if (finished_) return !failed_;
    finished_ = true;
    if (failed_) return false;
    bz_.avail_in = 0;
    for (;;) {
        const int r = BZ2_bzCompress(&bz_, BZ_FINISH);
        if (r == BZ_STREAM_END) return FlushOut();
        if (r != BZ_FINISH_OK) return false;
        if (!FlushOut()) return false;
    }
}

int64_t TBZCompressStream::Seek(int64_t offset, TSeekOrigin origin) {
    // Only reports the count of compressed bytes produced; any other seek is refused with -1.
    return offset == 0 && origin == soCurrent ? totalOut_ : -1;
}

} // namespace dav
