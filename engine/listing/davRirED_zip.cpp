// The ZIP family's directory reader: the central directory when there is one, else a walk over
// the local headers. Every size, count and offset in a header is untrusted: names are bounded by
// their 16-bit length, comments by the scratch size, and a header that does not fit ends the walk.
//
//   central header (46 bytes)            local header (30 bytes)
//   0  signature "PK\1\2" / "PL\1\2"      0  signature "PK\3\4" / "PL\3\4"
//   4  version made by                    4  version needed
//   6  version needed                     6  flags
//   8  flags                              8  method
//   10 method                             10 time, 12 date
//   12 time, 14 date                      14 crc
//   16 crc                                18 compressed size
//   20 compressed size                    22 uncompressed size
//   24 uncompressed size                  26 name length, 28 extra length
//   28 name length, 30 extra, 32 comment
//   34 disk start, 36 internal attributes, 38 external attributes, 42 local-header offset
#include "davRirED_readers.h"

#include <cstdio>

namespace dav {

namespace {

constexpr size_t kMaxComment = 32768;

// A nameless entry is a file without a name, not a folder.
bool HasFilePart(const std::string& name) {
    return name.empty() || name.back() != '/';
}

class TZipListingReader : public TListingReader {
  public:
    void Run(TRirED& r) override;

  protected:
    bool Start(TRirED& r) override;
    void ReadHeader(TRirED& r, const uint8_t* header) override;

  private:
    void ReadCentral(TRirED& r, uint8_t* h);
    void ReadLocal(TRirED& r, uint8_t* h);
    std::string VolumeOf(TRirED& r, uint16_t diskStart) const;
    bool localWalk_ = false;
    bool centralWalk_ = false;
    uint64_t centralRead_ = 0;
    bool recovering_ = false;
    int64_t lastLocal_ = -1; // the furthest local header the directory gave
    std::vector<uint8_t> fixed_;
};

bool TZipListingReader::Start(TRirED& r) {
    const TArcType type = r.ArcType();
    if (type == atZipDS) {
        if (!r.DiskSpan().RequestLastDisk()) return false;
        ReadPos = r.EndHeader.CentralDirOffset;
    } else if (type != atZipMV) {
        const uint8_t flags = r.ZipLayoutFlags();
        if (!(flags & TZipCommon::kFlagCentral) || !(flags & TZipCommon::kFlagEnd)) {
            if (r.OnCorruptZipHeader) {
                bool cancel = true;
                r.OnCorruptZipHeader(&r, THeaderTypeState::FromBits(flags), cancel);
                if (cancel) return false;
            } else {
                r.ReportError(r.ArchiveFile(), "OnCorruptZipHeader", E_EVENT_NOT_ASSIGNED, "0");
            }
        }
        ReadPos = r.ArchiveOffset();
    } else {
        ReadPos = r.ArchiveOffset();
    }
    if (ReadPos < 0) ReadPos = 0;

    if (!(r.ZipLayoutFlags() & TZipCommon::kFlagCentral)) {
        r.SetLayoutFlags(TZipCommon::kFlagLocal);
        localWalk_ = true;
        uint8_t sig[4];
        if (r.Stream().Seek(ReadPos, soBeginning) != ReadPos || r.Stream().Read(sig, 4) != 4) {
            StopListing();
            return true;
        }
        // A spanned volume starts with the descriptor signature as a marker.
        if (GetLE32(sig) == kSigDescriptor)
            ReadPos += 4;
        else if (!IsLocalSignature(sig))
            return false;
        HeaderSize = TLocalFileHeader::kSize;
        return true;
    }
    HeaderSize = TCentralFileHeader::kSize;
    centralWalk_ = true;
    return true;
}

void TZipListingReader::Run(TRirED& r) {
    TListingReader::Run(r);
    const TArcType type = r.ArcType();
    if (!centralWalk_ || localWalk_ || r.IsCancelled() || type == atZipDS || type == atZipMV) return;
    const uint64_t counted = (r.ZipLayoutFlags() & TZipCommon::kFlagZip64End)
                                 ? r.Zip64EndHeader.TotalEntries
                                 : uint64_t(r.EndHeader.TotalEntries);
    if (centralRead_ >= counted) return;
    // The rest of the directory is damaged: say so, and list what the local headers still give.
    r.ReportError(r.ArchiveFile(),
                  "the central directory ends after " + std::to_string(centralRead_) + " of " +
                      std::to_string(counted) + " entries",
                  E_BAD_HEADER, "0");
    if (lastLocal_ < 0) return;
    uint8_t h[TLocalFileHeader::kSize];
    if (r.Stream().Seek(lastLocal_, soBeginning) != lastLocal_ || r.Stream().Read(h, 30) != 30 ||
        !IsLocalSignature(h))
        return;
    r.ReadZipHeaderRest(r.Stream(), h, false);
    const int64_t packed = (int64_t(r.HighPackedSize) << 32) | r.LocalHeader.CompressedSize;
    if (packed == 0 && (r.LocalHeader.GeneralFlags & kZipFlagDataDescriptor)) return;
    localWalk_ = true;
    recovering_ = true;
    HeaderSize = TLocalFileHeader::kSize;
    ReadPos = lastLocal_ + 30 + r.LocalHeader.FileNameLength + r.LocalHeader.ExtraFieldLength + packed;
    Loop(r);
}

void TZipListingReader::ReadHeader(TRirED& r, const uint8_t* header) {
    fixed_.assign(header, header + HeaderSize);
    if (localWalk_)
        ReadLocal(r, fixed_.data());
    else
        ReadCentral(r, fixed_.data());
}

std::string TZipListingReader::VolumeOf(TRirED& r, uint16_t diskStart) const {
    if (r.ArcType() == atZipDS) {
        char buf[24];
        std::snprintf(buf, sizeof buf, "PKBACK# %.3d", diskStart + 1);
        return buf;
    }
    if (r.ArcType() == atZipMV) {
        const int number = diskStart + 1;
        if (number >= r.EndHeader.NumberOfThisDisk + 1) return r.ArchiveFile();
        return r.MakeVolumeName(r.ArchiveFile(), number);
    }
    return r.ArchiveFile();
}

void TZipListingReader::ReadCentral(TRirED& r, uint8_t* h) {
    if (!IsCentralSignature(h)) {
        // A set's directory may go on in a volume not read here; a single archive's count is
        // checked when the walk ends.
        const bool set = r.ArcType() == atZipDS || r.ArcType() == atZipMV;
        if (set && !r.AnyReported()) r.ReportError(r.ArchiveFile(), "", E_BAD_HEADER, "0");
        StopListing();
        return;
    }
    r.Stream().Seek(ReadPos, soBeginning);
    r.ReadZipHeaderRest(r.Stream(), h, true);
    TCentralFileHeader& c = r.CentralHeader;
    const uint16_t commentLen = c.FileCommentLength;
    ReadPos += c.FileNameLength;
    const int64_t offset =
        ((int64_t(r.HighHeaderOffset) << 32) | c.RelativeOffsetOfLocalHeader) + r.OffsetAdjustment();
    ++centralRead_;
    lastLocal_ = std::max(lastLocal_, offset);
    TEntryFields e;
    e.RawEntryName = r.RawEntryName();
    e.EntryName = r.ZipEntryName(c.VersionMadeBy, c.GeneralFlags);
    r.RaiseReadFile(e.EntryName);

    const TArcType type = r.ArcType();
    if (!(r.ZipLayoutFlags() & TZipCommon::kFlagLocal) && type != atZipDS && type != atZipMV &&
        type != atZipExe)
        r.ReportError(e.EntryName, "", E_BAD_HEADER, "0");

    std::string& comment = r.EntryCommentBuffer();
    comment.clear();
    if (commentLen > 0) {
        const int64_t commentPos = ReadPos + c.ExtraFieldLength;
        const int64_t room = std::max<int64_t>(0, EndPos - 1 - commentPos);
        comment.resize(static_cast<size_t>(std::min<int64_t>({commentLen, room, int64_t(kMaxComment)})));
        r.Stream().Seek(commentPos, soBeginning);
        const int64_t got = r.Stream().Read(comment.data(), static_cast<int64_t>(comment.size()));
        comment.resize(static_cast<size_t>(std::max<int64_t>(got, 0)));
    }

    if (r.EntrySelected(e.EntryName)) {
        e.FileDate = DosDateToDateTime((uint32_t(c.LastModDate) << 16) | c.LastModTime);
        e.VersionMadeBy = c.VersionMadeBy;
        e.VersionNeeded = c.VersionNeeded;
        e.FileCRC = c.Crc32;
        e.Encrypted = c.GeneralFlags & kZipFlagEncrypted;
        int64_t packed = (int64_t(r.HighPackedSize) << 32) | c.CompressedSize;
        if (e.Encrypted && c.CompressionMethod != 99 && c.CompressedSize >= kEncryptionHeaderSize)
            packed -= kEncryptionHeaderSize;
        e.PackedSize = packed;
        e.UnpackedSize = (int64_t(r.HighUnpackedSize) << 32) | c.UncompressedSize;
        e.ExternalAttr = static_cast<uint16_t>(c.ExternalAttributes);
        e.InternalAttr = c.InternalAttributes;
        e.MethodCode = c.CompressionMethod;
        e.MethodName = (e.ExternalAttr & 0x18)
                           ? std::string()
                           : r.MethodNameOf(c.CompressionMethod, c.GeneralFlags, e.ExternalAttr, e.EntryName);
        e.Ratio = CalcRatio(c.UncompressedSize, c.CompressedSize);
        e.VolumeName = VolumeOf(r, c.DiskNumberStart);
        const bool isDir = (e.ExternalAttr & 0x10) || !HasFilePart(e.EntryName);
        r.ReportEntry(e, offset, isDir, true);
    }
    ReadPos += c.ExtraFieldLength + commentLen;
}

void TZipListingReader::ReadLocal(TRirED& r, uint8_t* h) {
    if (!IsLocalSignature(h)) {
        if (!r.AnyReported() && !recovering_) r.ReportError(r.ArchiveFile(), "", E_BAD_HEADER, "0");
        StopListing();
        return;
    }
    r.Stream().Seek(ReadPos, soBeginning);
    r.ReadZipHeaderRest(r.Stream(), h, false);
    TLocalFileHeader& l = r.LocalHeader;
    ReadPos += l.FileNameLength;
    TEntryFields e;
    e.RawEntryName = r.RawEntryName();
    e.EntryName = r.ZipEntryName(0, l.GeneralFlags);
    r.RaiseReadFile(e.EntryName);

    const int64_t packed = (int64_t(r.HighPackedSize) << 32) | l.CompressedSize;
    if (r.SimpleSelected(e.EntryName)) {
        e.FileDate = DosDateToDateTime((uint32_t(l.LastModDate) << 16) | l.LastModTime);
        e.VersionMadeBy = e.VersionNeeded = l.VersionNeeded;
        e.FileCRC = l.Crc32;
        e.Encrypted = l.GeneralFlags & kZipFlagEncrypted;
        // The ZIP64 size where the header defers to it; the 32-bit field says 0xFFFFFFFF then.
        e.PackedSize = packed;
        // AES entries (method 99) count their salt and code as packed bytes, as the directory does.
        if (e.Encrypted && l.CompressionMethod != 99 && packed >= int64_t(kEncryptionHeaderSize))
            e.PackedSize -= kEncryptionHeaderSize;
        e.UnpackedSize = (int64_t(r.HighUnpackedSize) << 32) | l.UncompressedSize;
        e.MethodCode = l.CompressionMethod;
        e.MethodName = r.MethodNameOf(l.CompressionMethod, l.GeneralFlags, 0, e.EntryName);
        e.Ratio = CalcRatio(l.UncompressedSize, l.CompressedSize);
        e.VolumeName = r.ArchiveFile();
        r.ReportEntry(e, HeaderOffset, !HasFilePart(e.EntryName), true);
    }
    // A walk that would not move forward ends here instead of going round for ever.
    const int64_t next = ReadPos + l.ExtraFieldLength + packed;
    if (next <= HeaderOffset)
        StopListing();
    else
        ReadPos = next;
}

} // namespace

std::unique_ptr<TListingReader> MakeZipListingReader() {
    return std::make_unique<TZipListingReader>();
}

} // namespace dav
