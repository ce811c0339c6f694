// ZOO directory reader; the chain walk is shared with the extractor (davArcZooHeaders).
#include "davArcZooHeaders.h"
#include "davRirED_readers.h"
#include "davRirED_walk.h"

namespace dav {

namespace {

class TZooListingReader : public TListingReader {
  public:
    void Run(TRirED& r) override;
};

void TZooListingReader::Run(TRirED& r) {
    // The walk calls the lambda once for each header and checks for cancellation between headers.
    // It returns the offset of a bad header, or a negative value when the chain ended cleanly.
    const int64_t bad = WalkZooHeaders(
        r.Stream(), std::max<int64_t>(r.ArchiveOffset(), 0),
        [&](const TZooHeader& h) {
            // A deleted entry is skipped before Offer, so it raises no OnReadFile event.
            if (h.Deleted) return;
            TEntryFields e;
            // Absolute folders are kept as stored; the extractor's output rules deal with them.
            const std::string stored = h.Folder.empty() ? h.Name : h.Folder + "/" + h.Name;
            e.RawEntryName = stored;
            // Passing false decodes the name as UTF-8 when it is valid, not as OEM text.
            e.EntryName = walk::ShownName(stored, false);
            e.FileDate = DosDateToDateTime(h.DosDate);
            e.VersionMadeBy = h.VersionMadeBy;
            e.VersionNeeded = h.VersionNeeded;
            e.FileCRC = h.Crc;
            e.UnpackedSize = h.UnpackedSize;
            e.PackedSize = h.PackedSize;
            e.MethodCode = h.Method;
            e.MethodName = r.MethodNameOf(e.MethodCode, 0, 0, e.EntryName);
            // Every entry gets attribute 0x20. Because isDir is false, Offer never adds the folder
            // bit.
            e.ExternalAttr = e.InternalAttr = 0x20;
            e.Ratio = CalcRatio(e.UnpackedSize, e.PackedSize);
            // Offer strips trailing slashes from the name and uses the archive file as the volume
            // name.
            walk::Offer(r, e, h.HeaderPos, false);
        },
        [&] { return r.IsCancelled(); });
    if (bad >= 0) walk::BadHeader(r, bad);
}

} // namespace

std::unique_ptr<TListingReader> MakeZooListingReader() {
    return std::make_unique<TZooListingReader>();
}

} // namespace dav
