// The GZip family's reader: one entry for a gzip, compress (.Z), pack or SCO LZH file, or, when
// the decoded data of a gzip or compress file is a TAR archive, its members as tar -tzvf lists them.
//
//   gzip member: 0 1F 8B, 2 method, 3 flags (1 text, 2 header CRC, 4 extra, 8 name, 16 comment),
//   4 mtime, 8 extra flags, 9 OS; then the extra field (16-bit length), name and comment (each
//   zero-terminated), header CRC; the data; the trailer: CRC-32 and the size modulo 2^32.
#include "davRirED_readers.h"
#include "davRirED_tar.h"
#include "davUnGZip.h"

#include <sys/stat.h>

namespace dav {

namespace {

constexpr size_t kInput = 65536;

TDateTime FileDateOf(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? UnixTimeToDateTime(st.st_mtime) : kDateTime1980;
}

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
    f.EntryName = GZipOutputName(r.ArchiveFile());
    f.FileDate = FileDateOf(r.ArchiveFile());
    switch (head[1]) {
    case 0x9D: { // compress: three header bytes, no size anywhere
        uint8_t block[512];
        int64_t got = 0;
        {
            TLzwSource peek(s);
            if (peek.Start()) got = peek.Read(block, sizeof block);
        }
        // A .tar.Z lists its members, as a .tar.gz does.
        if (LooksLikeTar(block, got)) {
            TLzwSource source(s);
            if (source.Start()) {
                ListTarMembers(r, source);
                return;
            }
        }
        f.PackedSize = size - 3;
        f.UnpackedSize = -1;
        ReportOne(r, f, magic, 144, head[2]);
        return;
    }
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
        TGZipSource probe(s);
        if (!probe.Start()) {
            r.ReportError(r.ArchiveFile(), probe.ErrorDetail(), probe.ErrorCode(), "0");
            return;
        }
        const TGZipHeader& h = probe.First();
        const uint8_t method = h.Method, flags = h.Flags;
        if (h.HasName) f.EntryName = GZipStoredName(h.Name, r.ArchiveFile());
        if (h.MTime != 0) f.FileDate = UnixTimeToDateTime(h.MTime);
        uint8_t trailer[8];
        if (probe.DataStart() + 8 > size || ReadAt(s, size - 8, trailer, 8) != 8) break;
        f.FileCRC = GetLE32(trailer);
        f.UnpackedSize = GetLE32(trailer + 4); // as stored: modulo 2^32, for display
        f.PackedSize = size - probe.DataStart() - 8;

        if (head[1] == 0x8B) {
            uint8_t block[512];
            int64_t got = 0;
            {
                TGZipSource peek(s);
                got = peek.Read(block, sizeof block);
            }
            if (LooksLikeTar(block, got)) {
                TGZipSource source(s);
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
