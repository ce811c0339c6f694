// ARC and PAK directory reader; the header walk is shared with the extractor (davArcZooHeaders).
#include "davArcZooHeaders.h"
#include "davRirED_readers.h"
#include "davRirED_walk.h"

namespace dav {

namespace {

class TArcListingReader : public TListingReader {
  public:
    void Run(TRirED& r) override;
};

void TArcListingReader::Run(TRirED& r) {
    const bool pak = r.ArcType() == atPak || r.ArcType() == atPakExe;
    const int64_t bad = WalkArcHeaders(
        r.Stream(), r.ArchiveOffset(), pak,
        [&](const TArcHeader& h) {
            TEntryFields e;
            e.RawEntryName = h.Name;
            std::string prefix;
            for (const std::string& f : h.Folders) prefix += walk::ShownName(f, true) + "/";
            e.EntryName = prefix + walk::ShownName(h.Name, true);
            e.FileDate = DosDateToDateTime(h.DosDate);
            e.FileCRC = h.Crc;
            e.MethodCode = h.Method;
            e.MethodName = r.MethodNameOf(h.Method, 0, 0, e.EntryName);
            if (!h.Folder) {
                e.PackedSize = h.PackedSize;
                e.UnpackedSize = h.UnpackedSize;
                e.Ratio = CalcRatio(e.UnpackedSize, e.PackedSize);
            }
            e.ExternalAttr = e.InternalAttr = h.Folder ? 0x10 : 0x20;
            walk::Offer(r, e, h.HeaderPos, h.Folder || h.PakSpecial);
        },
        [&] { return r.IsCancelled(); });
    if (bad >= 0) walk::BadHeader(r, bad);
}

} // namespace

std::unique_ptr<TListingReader> MakeArcListingReader() {
    return std::make_unique<TArcListingReader>();
}

} // namespace dav
