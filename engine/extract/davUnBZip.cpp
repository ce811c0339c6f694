#include "davUnBZip.h"

#include <algorithm>

namespace dav {

TBzDecompressStream::TBzDecompressStream(TStream32& source, TStreamCipher* cipher)
    : source_(source), cipher_(cipher), in_(65536) {
    if (BZ2_bzDecompressInit(&bz_, 0, 0) != BZ_OK) throw EDavError(E_OUT_OF_MEMORY);
}

TBzDecompressStream::~TBzDecompressStream() {
    BZ2_bzDecompressEnd(&bz_);
}

int64_t TBzDecompressStream::Read(void* buffer, int64_t count) {
    if (count <= 0 || ended_) return 0;
    int64_t produced = 0;
    auto* out = static_cast<char*>(buffer);
    while (produced < count) {
        if (bz_.avail_in == 0) {
            if (sourceEmpty_) break;
            const int64_t got = source_.Read(in_.data(), static_cast<int64_t>(in_.size()));
            if (got <= 0) {
                sourceEmpty_ = true;
                break;
            }
            if (cipher_) cipher_->Decipher(reinterpret_cast<uint8_t*>(in_.data()), static_cast<size_t>(got));
            bz_.next_in = in_.data();
            bz_.avail_in = static_cast<unsigned>(got);
        }
        const unsigned want = static_cast<unsigned>(std::min<int64_t>(count - produced, 1 << 30));
        bz_.next_out = out + produced;
        bz_.avail_out = want;
        const int r = BZ2_bzDecompress(&bz_);
        produced += want - bz_.avail_out;
        if (r == BZ_STREAM_END) {
            ended_ = true;
            break;
        }
        if (r != BZ_OK) return r < 0 ? r : BZ_DATA_ERROR;
    }
    totalOut_ += produced;
    return produced;
}

int64_t TBzDecompressStream::Seek(int64_t offset, TSeekOrigin origin) {
    return offset == 0 && origin == soCurrent ? totalOut_ : -1;
}

} // namespace dav
