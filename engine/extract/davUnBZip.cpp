#include "davUnBZip.h"

#include <algorithm>
#include <cstring>

#include <sys/stat.h>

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

namespace dav {

// ---------------------------------------------------------------- whole .bz2 files

TBZip2Source::TBZip2Source(TStream32& s) : s_(s), in_(65536) {}

TBZip2Source::~TBZip2Source() {
    if (open_) BZ2_bzDecompressEnd(&bz_);
}

bool TBZip2Source::Refill() {
    if (eof_) return false;
    if (bz_.avail_in > 0 && bz_.next_in != in_.data()) std::memmove(in_.data(), bz_.next_in, bz_.avail_in);
    if (s_.Seek(pos_, soBeginning) != pos_) return !(eof_ = true);
    const int64_t got = s_.Read(in_.data() + bz_.avail_in, static_cast<int64_t>(in_.size() - bz_.avail_in));
    if (got <= 0) return !(eof_ = true);
    pos_ += got;
    bz_.next_in = in_.data();
    bz_.avail_in += static_cast<unsigned>(got);
    return true;
}

// A new stream starts at next_in: "BZh" and a block size digit.
bool TBZip2Source::Begin() {
    while (bz_.avail_in < 4 && Refill()) {
    }
    if (bz_.avail_in < 4 || std::memcmp(bz_.next_in, "BZh", 3) != 0 || bz_.next_in[3] < '1' ||
        bz_.next_in[3] > '9')
        return false;
    char* next = bz_.next_in;
    const unsigned left = bz_.avail_in;
    if (open_) BZ2_bzDecompressEnd(&bz_);
    bz_ = bz_stream{};
    open_ = BZ2_bzDecompressInit(&bz_, 0, 0) == BZ_OK;
    if (!open_) {
        error_ = E_OUT_OF_MEMORY;
        return false;
    }
    bz_.next_in = next;
    bz_.avail_in = left;
    ++streams_;
    return true;
}

int64_t TBZip2Source::Read(void* buffer, int64_t count) {
    if (error_) return -1;
    if (streams_ == 0 && !done_ && !Begin()) {
        if (!error_) error_ = E_BAD_HEADER;
        return -1;
    }
    auto* out = static_cast<char*>(buffer);
    int64_t produced = 0;
    while (produced < count && !done_ && !error_) {
        if (bz_.avail_in == 0 && !Refill()) {
            error_ = E_READ_FILE; // the stream stops before its end mark
            break;
        }
        bz_.next_out = out + produced;
        bz_.avail_out = static_cast<unsigned>(std::min<int64_t>(count - produced, 1 << 30));
        const unsigned room = bz_.avail_out;
        const int rc = BZ2_bzDecompress(&bz_);
        produced += room - bz_.avail_out;
        if (rc == BZ_STREAM_END) {
            if (Begin()) continue;
            if (error_) break;
            // Whatever is left is no stream: counted and passed over, as bzip2 does.
            trailing_ += bz_.avail_in;
            bz_.avail_in = 0;
            while (Refill()) {
                trailing_ += bz_.avail_in;
                bz_.avail_in = 0;
            }
            done_ = true;
        } else if (rc == BZ_MEM_ERROR) {
            error_ = E_OUT_OF_MEMORY;
        } else if (rc != BZ_OK) {
            error_ = E_DECOMPRESS;
        }
    }
    return produced > 0 ? produced : (error_ ? -1 : 0);
}

std::string BZip2OutputName(const std::string& archive) {
    std::string name = ExtractFileName(archive);
    const std::string ext = LowerCase(ExtractFileExt(name));
    const std::string stem = name.substr(0, name.size() - ext.size());
    if (ext == ".bz" || ext == ".bz2" || ext == ".bzip" || ext == ".bzip2")
        name = stem;
    else if (ext == ".tbz" || ext == ".tbz2" || ext == ".tb2")
        name = stem + ".tar";
    return name.empty() ? ExtractFileName(archive) : name;
}

namespace {
TDecodeResult DecodeWhole(TDecodeJob&) {
    return drUnsupported; // the pass decodes through its source
}
constexpr TDecoderRow kBZip2Decoders[] = {{12, DecodeWhole}};
} // namespace

std::span<const TDecoderRow> TUnBZip::Decoders() const {
    return kBZip2Decoders;
}

void TUnBZip::ExtractEntries(TStream32* archive) {
    if (!archive) return;
    uint8_t head[4] = {};
    if (ReadAt(*archive, 0, head, 4) != 4 || std::memcmp(head, "BZh", 3) != 0) {
        ReportError(FArchiveFile, "", 25244, FVolumeName);
        return;
    }
    struct stat st;
    const uint32_t date =
        ::stat(FArchiveFile.c_str(), &st) == 0 ? UnixTimeToDosDate(st.st_mtime) : 0x00210000u;
    std::string name = BZip2OutputName(FArchiveFile);
    if (OnGetOutFilename) {
        std::string chosen = name;
        OnGetOutFilename(this, chosen);
        if (!chosen.empty()) name = chosen;
    }
    ExtractSingle(*archive, name, 12, date, -1, [archive] {
        return std::unique_ptr<TListingTarSource>(std::make_unique<TBZip2Source>(*archive));
    });
}

} // namespace dav
