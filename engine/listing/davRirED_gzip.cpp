// The GZip family's reader: one entry for a gzip, compress (.Z), pack or SCO LZH file, or, when
// the decoded data is a TAR archive, its members as tar -tzvf lists them.
//
//   gzip member: 0 1F 8B, 2 method, 3 flags (1 text, 2 header CRC, 4 extra, 8 name, 16 comment),
//   4 mtime, 8 extra flags, 9 OS; then the extra field (16-bit length), name and comment (each
//   zero-terminated), header CRC; the data; the trailer: CRC-32 and the size modulo 2^32.
#include "davRirED_readers.h"
#include "davRirED_tar.h"

#include <zlib.h>

#include <cstring>

#include <sys/stat.h>

namespace dav {

namespace {

constexpr size_t kInput = 65536;

// gzip -l names an entry after its archive the same way.
std::string NameFromArchive(const std::string& archive) {
    std::string name = ExtractFileName(archive);
    const std::string ext = LowerCase(ExtractFileExt(name));
    const std::string stem = name.substr(0, name.size() - ext.size());
    if (ext == ".gz" || ext == ".gzip" || ext == ".z")
        name = stem;
    else if (ext == ".tgz" || ext == ".taz")
        name = stem + ".tar";
    if (name.find('.') == std::string::npos && name.size() > 4 &&
        LowerCase(name.substr(name.size() - 4)) == "_tar")
        name[name.size() - 4] = '.';
    return name.empty() ? ExtractFileName(archive) : name;
}

// A stored name is a hint from whoever made the file: its last part only, and nothing that could
// not be a file name here.
std::string SafeStoredName(const std::string& stored, const std::string& archive) {
    const size_t slash = stored.find_last_of("/\\");
    const std::string base = slash == std::string::npos ? stored : stored.substr(slash + 1);
    bool bad = base.empty() || base == "." || base == "..";
    for (unsigned char c : base)
        if (c < 0x20 || c == 0x7F) bad = true;
    return bad ? NameFromArchive(archive) : base;
}

TDateTime FileDateOf(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? UnixTimeToDateTime(st.st_mtime) : kDateTime1980;
}

// The decoded bytes of every gzip member in the file, one after the other, as gzip -dc gives them.
class TInflateSource : public TListingTarSource {
  public:
    explicit TInflateSource(TStream32& s) : s_(s), in_(kInput) {
        ok_ = inflateInit2(&zs_, 15 + 16) == Z_OK;
        if (!ok_) error_ = E_OUT_OF_MEMORY;
    }
    ~TInflateSource() override {
        if (ok_) inflateEnd(&zs_);
    }
    int ErrorCode() const override { return error_; }

    int64_t Read(void* buffer, int64_t count) override {
        if (!ok_ || error_) return error_ ? -1 : 0;
        zs_.next_out = static_cast<Bytef*>(buffer);
        zs_.avail_out = static_cast<uInt>(count);
        while (zs_.avail_out > 0 && !done_) {
            if (zs_.avail_in == 0 && !Refill()) {
                error_ = E_READ_FILE; // the member stops before its end
                break;
            }
            const int rc = inflate(&zs_, Z_NO_FLUSH);
            if (rc == Z_STREAM_END) {
                // Another member may follow; anything else after the last one is not data.
                if (zs_.avail_in == 0) Refill();
                if (zs_.avail_in >= 2 && zs_.next_in[0] == 0x1F && zs_.next_in[1] == 0x8B)
                    inflateReset(&zs_);
                else
                    done_ = true;
            } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
                error_ = E_DECOMPRESS;
                break;
            } else if (rc == Z_BUF_ERROR && zs_.avail_in > 0) {
                error_ = E_DECOMPRESS;
                break;
            }
        }
        const int64_t got = count - static_cast<int64_t>(zs_.avail_out);
        return got > 0 ? got : (error_ ? -1 : 0);
    }

  private:
    bool Refill() {
        if (s_.Seek(pos_, soBeginning) != pos_) return false;
        const int64_t got = s_.Read(in_.data(), static_cast<int64_t>(in_.size()));
        if (got <= 0) return false;
        pos_ += got;
        zs_.next_in = in_.data();
        zs_.avail_in = static_cast<uInt>(got);
        return true;
    }
    TStream32& s_;
    std::vector<uint8_t> in_;
    z_stream zs_{};
    int64_t pos_ = 0;
    bool ok_ = false;
    bool done_ = false;
    int error_ = 0;
};

class TGZipListingReader : public TListingReader {
  public:
    void Run(TRirED& r) override;

  private:
    void ReportOne(TRirED& r, TEntryFields& f, uint16_t magic, uint8_t method, uint8_t flags);
};

void TGZipListingReader::ReportOne(TRirED& r, TEntryFields& f, uint16_t magic, uint8_t method,
                                   uint8_t flags) {
    TMethodQuery q;
    q.Method = method;
    q.Flags = flags;
    q.FileMagic = magic;
    f.MethodCode = method;
    f.MethodName = MethodNameOf(atGZip, q);
    f.Ratio = f.UnpackedSize >= 0 ? CalcRatio(f.UnpackedSize, f.PackedSize) : 0;
    f.VolumeName = r.ArchiveFile();
    r.RaiseReadFile(f.EntryName);
    r.ReportEntry(f, r.ArchiveOffset() > 0 ? r.ArchiveOffset() : 0, false, false);
}

void TGZipListingReader::Run(TRirED& r) {
    TStream32& s = r.Stream();
    const int64_t size = s.Size();
    std::vector<uint8_t> head(static_cast<size_t>(std::min<int64_t>(size, kInput + 1024)));
    if (ReadAt(s, 0, head.data(), static_cast<int64_t>(head.size())) != static_cast<int64_t>(head.size()) ||
        head.size() < 3 || head[0] != 0x1F) {
        r.ReportError(r.ArchiveFile(), "", E_BAD_HEADER, "0");
        return;
    }
    const uint16_t magic = static_cast<uint16_t>(head[0] | (head[1] << 8));
    TEntryFields f;
    f.EntryName = NameFromArchive(r.ArchiveFile());
    f.FileDate = FileDateOf(r.ArchiveFile());
    switch (head[1]) {
    case 0x9D: // compress: three header bytes, no size anywhere
        f.PackedSize = size - 3;
        f.UnpackedSize = -1;
        ReportOne(r, f, magic, 144, head[2]);
        return;
    case 0x1E: // pack: the original size, big-endian, after the magic
        if (size < 7) break;
        f.PackedSize = size - 6;
        f.UnpackedSize = (int64_t(head[2]) << 24) | (head[3] << 16) | (head[4] << 8) | head[5];
        ReportOne(r, f, magic, head[1], 0); // named by the magic
        return;
    case 0xA0: // SCO's LZH variant: no size either
        f.PackedSize = size - 2;
        f.UnpackedSize = -1;
        ReportOne(r, f, magic, head[1], 0); // named by the magic
        return;
    case 0x8B:
    case 0x9E: {
        if (size < 18) break;
        const uint8_t method = head[2], flags = head[3];
        size_t at = 10;
        bool ok = true;
        if (flags & 4) {
            ok = at + 2 <= head.size();
            if (ok) at += 2 + GetLE16(&head[at]);
        }
        std::string stored;
        bool hasName = false;
        auto text = [&](std::string* out) {
            if (!ok || at >= head.size()) return (ok = false);
            const auto* p = static_cast<const uint8_t*>(std::memchr(&head[at], 0, head.size() - at));
            if (!p) return (ok = false);
            if (out) out->assign(reinterpret_cast<const char*>(&head[at]), size_t(p - &head[at]));
            at = size_t(p - head.data()) + 1;
            return true;
        };
        if (flags & 8) hasName = text(&stored);
        if (flags & 16) text(nullptr);
        if (flags & 2) at += 2;
        if (!ok || static_cast<int64_t>(at) + 8 > size) break;
        if (hasName) f.EntryName = SafeStoredName(stored, r.ArchiveFile());
        const uint32_t mtime = GetLE32(&head[4]);
        if (mtime != 0) f.FileDate = UnixTimeToDateTime(mtime);
        uint8_t trailer[8];
        if (ReadAt(s, size - 8, trailer, 8) != 8) break;
        f.FileCRC = GetLE32(trailer);
        f.UnpackedSize = GetLE32(trailer + 4);
        f.PackedSize = size - static_cast<int64_t>(at) - 8;
        f.Encrypted = (flags & 0x20) != 0;

        if (head[1] == 0x8B) {
            uint8_t block[512];
            int64_t got = 0;
            {
                TInflateSource peek(s);
                got = peek.Read(block, sizeof block);
            }
            if (LooksLikeTar(block, got)) {
                TInflateSource source(s);
                ListTarMembers(r, source);
                return;
            }
        }
        ReportOne(r, f, magic, method, flags);
        return;
    }
    default:
        break;
    }
    r.ReportError(r.ArchiveFile(), "", E_BAD_HEADER, "0");
}

} // namespace

std::unique_ptr<TListingReader> MakeGZipListingReader() {
    return std::make_unique<TGZipListingReader>();
}

} // namespace dav
