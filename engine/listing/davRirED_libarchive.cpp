// The directories of 7z, ISO 9660, cpio and XAR archives, walked by libarchive over the engine's
// stream. Neither 7z nor XAR gives a packed size per entry: it is listed as unknown.
#include "davLibArchive.h"
#include "davRirED_readers.h"

namespace dav {

namespace {

std::string KindName(const TLibArchiveEntry& e) {
    switch (e.Kind) {
    case TLibEntryKind::Directory:
        return "<Dir>";
    case TLibEntryKind::SymLink:
        return "Symlink";
    case TLibEntryKind::HardLink:
        return "Hardlink";
    case TLibEntryKind::Other:
        return "Other";
    case TLibEntryKind::File:
        break;
    }
    return {};
}

class TLibArchiveListingReader : public TListingReader {
  public:
    void Run(TRirED& r) override {
        const TLibArchiveKind kind = LibArchiveKindOf(r.ArcType());
        const bool packedKnown = kind == TLibArchiveKind::Iso || kind == TLibArchiveKind::Cpio;
        TLibArchiveReader reader(r.Stream(), r.ArchiveOffset(), kind);
        TLibArchiveEntry e;
        for (;;) {
            if (r.IsCancelled()) return;
            const TLibStatus status = reader.Next(e);
            if (status == TLibStatus::End) return;
            if (status == TLibStatus::Encrypted) {
                r.ReportError(r.ArchiveFile(),
                              "its headers are encrypted, which only the external archiver reads", 25327,
                              "0");
                return;
            }
            if (status == TLibStatus::Damaged) {
                r.ReportError(r.ArchiveFile(), reader.Error(), E_BAD_HEADER, "0");
                return;
            }
            const bool isDir = e.Kind == TLibEntryKind::Directory;
            r.RaiseReadFile(e.Name);
            if (!r.SimpleSelected(e.Name)) continue;
            TEntryFields f;
            f.EntryName = isDir ? e.Name + "/" : e.Name;
            f.RawEntryName = f.EntryName;
            // An image's folder records have a size of their own, which is not content.
            f.UnpackedSize = isDir         ? 0
                             : e.SizeKnown ? static_cast<int64_t>(std::min<uint64_t>(e.Size, INT64_MAX))
                                           : -1;
            f.PackedSize = packedKnown ? f.UnpackedSize : -1;
            f.FileDate = UnixTimeToDateTime(e.MTime);
            f.Encrypted = e.Encrypted;
            const std::string kindName = KindName(e);
            f.MethodName = kindName.empty() ? r.MethodNameOf(0, 0, 0, e.Name) : kindName;
            f.ExternalAttr = f.InternalAttr = isDir ? 0x10 : 0;
            f.VolumeName = r.ArchiveFile();
            const bool isLink = e.Kind == TLibEntryKind::SymLink || e.Kind == TLibEntryKind::HardLink;
            r.EntryCommentBuffer() = isLink ? e.LinkTarget : std::string();
            r.ReportEntry(f, e.Index, isDir, true);
        }
    }
};

} // namespace

std::unique_ptr<TListingReader> MakeLibArchiveListingReader() {
    return std::make_unique<TLibArchiveListingReader>();
}

} // namespace dav
