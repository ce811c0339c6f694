// The BZip2 reader: one entry whose unpacked size is unknown (a bzip2 file does not store it), or,
// when the decoded data is a TAR archive, its members as tar -tjvf lists them.
#include "davRirED_readers.h"
#include "davRirED_tar.h"

#include <bzlib.h>

#include <cstring>

#include <sys/stat.h>

namespace dav {

namespace {

constexpr size_t kInput = 65536;

std::string NameFromArchive(const std::string& archive) {
    std::string name = ExtractFileName(archive);
    const std::string ext = LowerCase(ExtractFileExt(name));
    const std::string stem = name.substr(0, name.size() - ext.size());
    if (ext == ".bz" || ext == ".bz2" || ext == ".bzip" || ext == ".bzip2")
        name = stem;
    else if (ext == ".tbz" || ext == ".tbz2" || ext == ".tb2")
        name = stem + ".tar";
    return name.empty() ? ExtractFileName(archive) : name;
}

// The decoded bytes of every stream in the file, one after the other, as bzip2 -dc gives them.
class TBunzipSource : public TListingTarSource {
  public:
    explicit TBunzipSource(TStream32& s) : s_(s), in_(kInput) { Init(); }
    ~TBunzipSource() override {
        if (ok_) BZ2_bzDecompressEnd(&bz_);
    }
    int ErrorCode() const override { return error_; }

    int64_t Read(void* buffer, int64_t count) override {
        if (!ok_ || error_) return error_ ? -1 : 0;
        bz_.next_out = static_cast<char*>(buffer);
        bz_.avail_out = static_cast<unsigned>(count);
        while (bz_.avail_out > 0 && !done_) {
            if (bz_.avail_in == 0 && !Refill()) {
                error_ = E_READ_FILE;
                break;
            }
            const int rc = BZ2_bzDecompress(&bz_);
            if (rc == BZ_STREAM_END) {
                if (bz_.avail_in == 0) Refill();
                if (bz_.avail_in >= 3 && std::memcmp(bz_.next_in, "BZh", 3) == 0) {
                    // The next stream: start again on the bytes already read.
                    char* next = bz_.next_in;
                    const unsigned left = bz_.avail_in;
                    char* out = bz_.next_out;
                    const unsigned room = bz_.avail_out;
                    BZ2_bzDecompressEnd(&bz_);
                    ok_ = false;
                    if (!Init()) break;
                    bz_.next_in = next;
                    bz_.avail_in = left;
                    bz_.next_out = out;
                    bz_.avail_out = room;
                } else {
                    done_ = true;
                }
            } else if (rc != BZ_OK) {
                error_ = E_DECOMPRESS;
                break;
            }
        }
        const int64_t got = count - static_cast<int64_t>(bz_.avail_out);
        return got > 0 ? got : (error_ ? -1 : 0);
    }

  private:
    bool Init() {
        bz_ = bz_stream{};
        ok_ = BZ2_bzDecompressInit(&bz_, 0, 0) == BZ_OK;
        if (!ok_) error_ = E_OUT_OF_MEMORY;
        return ok_;
    }
    bool Refill() {
        if (s_.Seek(pos_, soBeginning) != pos_) return false;
        const int64_t got = s_.Read(in_.data(), static_cast<int64_t>(in_.size()));
        if (got <= 0) return false;
        pos_ += got;
        bz_.next_in = reinterpret_cast<char*>(in_.data());
        bz_.avail_in = static_cast<unsigned>(got);
        return true;
    }
    TStream32& s_;
    std::vector<uint8_t> in_;
    bz_stream bz_{};
    int64_t pos_ = 0;
    bool ok_ = false;
    bool done_ = false;
    int error_ = 0;
};

class TBZip2ListingReader : public TListingReader {
  public:
    void Run(TRirED& r) override {
        TStream32& s = r.Stream();
        uint8_t head[4];
        if (ReadAt(s, 0, head, 4) != 4 || std::memcmp(head, "BZh", 3) != 0 || head[3] < '1' ||
            head[3] > '9') {
            r.ReportError(r.ArchiveFile(), "", E_BAD_HEADER, "0");
            return;
        }
        uint8_t block[512];
        int64_t got = 0;
        {
            TBunzipSource peek(s);
            got = peek.Read(block, sizeof block);
        }
        if (LooksLikeTar(block, got)) {
            TBunzipSource source(s);
            ListTarMembers(r, source);
            return;
        }
        TEntryFields f;
        f.EntryName = NameFromArchive(r.ArchiveFile());
        struct stat st;
        if (::stat(r.ArchiveFile().c_str(), &st) == 0) f.FileDate = UnixTimeToDateTime(st.st_mtime);
        f.PackedSize = s.Size();
        f.UnpackedSize = -1; // not stored anywhere in the file
        f.MethodCode = static_cast<uint16_t>(head[3] - '0');
        TMethodQuery q;
        q.Method = 1;
        f.MethodName = MethodNameOf(atBz2, q);
        f.VolumeName = r.ArchiveFile();
        r.RaiseReadFile(f.EntryName);
        r.ReportEntry(f, 0, false, false);
    }
};

} // namespace

std::unique_ptr<TListingReader> MakeBZip2ListingReader() {
    return std::make_unique<TBZip2ListingReader>();
}

} // namespace dav
