// The TAR directory reader: every member through the one TAR header reader, each listed as what
// it is (links with their targets in the entry comment, devices, FIFOs), the way tar -tvf shows
// them.
#include "davRirED_tar.h"
#include "davRirED_readers.h"

namespace dav {

namespace {

// Gives the method-column text for a member's kind; folders show as "<Dir>", and Other or any
// value outside the switch ends as "Other".
std::string KindName(const TTarEntry& e) {
    switch (e.Kind) {
    case TTarKind::File:
        return "Tarred";
    case TTarKind::HardLink:
        return "Hardlink";
    case TTarKind::SymLink:
        return "Symlink";
    case TTarKind::CharDevice:
        return "CharDevice";
    case TTarKind::BlockDevice:
        return "BlockDevice";
    case TTarKind::Directory:
        return "<Dir>";
    case TTarKind::Fifo:
        return "FIFO";
    case TTarKind::Other:
        break;
    }
    return "Other";
}

class TTarListingReader : public TListingReader {
  public:
    void Run(TRirED& r) override {
        // A negative archive offset is clamped to 0, so reading starts at the file's beginning.
        TTarFileSource source(r.Stream(), std::max<int64_t>(r.ArchiveOffset(), 0));
        ListTarMembers(r, source);
    }
};

} // namespace

// A whole 512-byte block is required before TarHeaderValid looks at it, so a shorter buffer is
// rejected without being read.
bool LooksLikeTar(const uint8_t* block, int64_t length) {
    return length >= 512 && TarHeaderValid(block);
}

void ListTarMembers(TRirED& r, TListingTarSource& source) {
    TTarReader reader(source);
    TTarEntry e;
    for (;;) {
        if (r.IsCancelled()) return;
        const TTarStatus status = reader.Next(e);
        if (status == TTarStatus::End) {
            // Zero blocks may come before a compressed stream's damage is seen.
            if (source.ErrorCode() != 0) r.ReportError(r.ArchiveFile(), "", source.ErrorCode(), "0");
            return;
        }
        if (status != TTarStatus::Entry) {
            int code = source.ErrorCode();
            // When the source gives no code of its own, a damaged header maps to E_BAD_HEADER and
            // any other non-entry status to E_READ_FILE; members reported before this stay listed.
            if (code == 0) code = status == TTarStatus::Damaged ? E_BAD_HEADER : E_READ_FILE;
            r.ReportError(r.ArchiveFile(), "", code, "0");
            return;
        }
        const bool isDir = e.Kind == TTarKind::Directory;
        // Selection tests the name without trailing slashes but keeps a lone "/": "a/b//" is
        // tested as "a/b". The report keeps the stored name.
        std::string tested = e.Name;
        while (tested.size() > 1 && tested.back() == '/') tested.pop_back();
        // OnReadFile is raised for every member, selected or not.
        r.RaiseReadFile(e.Name);
        if (!r.SimpleSelected(tested)) continue;
        TEntryFields f;
        f.EntryName = e.Name;
        f.RawEntryName = e.Name;
        // Sizes are clamped to INT64_MAX before the signed cast, so a huge stored size cannot turn
        // negative.
        f.PackedSize = static_cast<int64_t>(std::min<uint64_t>(e.Size, INT64_MAX));
        f.UnpackedSize = static_cast<int64_t>(std::min<uint64_t>(e.RealSize, INT64_MAX));
        f.FileDate = UnixTimeToDateTime(e.MTime);
        f.FileCRC = e.HeaderSum;
        f.MethodCode = static_cast<uint8_t>(e.TypeFlag);
        f.MethodName = KindName(e);
        f.ExternalAttr = f.InternalAttr = isDir ? 0x10 : 0;
        f.VolumeName = r.ArchiveFile();
        const bool isLink = e.Kind == TTarKind::HardLink || e.Kind == TTarKind::SymLink;
        // The shared comment buffer is written for every reported member, so a link's target never
        // carries over to the next entry.
        r.EntryCommentBuffer() = isLink ? e.LinkName : std::string();
        r.ReportEntry(f, static_cast<int64_t>(std::min<uint64_t>(e.HeaderOffset, INT64_MAX)), isDir, true);
    }
}

std::unique_ptr<TListingReader> MakeTarListingReader() {
    return std::make_unique<TTarListingReader>();
}

} // namespace dav
