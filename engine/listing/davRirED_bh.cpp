// BH directory reader (the headers: davBhHeader.h).
#include "davBhHeader.h"
#include "davRirED_readers.h"
#include "davRirED_walk.h"

namespace dav {

namespace {

class TBhListingReader : public TListingReader {
  public:
    void Run(TRirED& r) override;
};

void TBhListingReader::Run(TRirED& r) {
    TStream32& s = r.Stream();
    const int64_t end = s.Size();
    int64_t pos = std::max<int64_t>(r.ArchiveOffset(), 0);
    while (!r.IsCancelled()) {
        const bh::THeader h = bh::ReadHeader(s, pos, end);
        if (h.State == bh::THeader::End) return;
        if (h.State == bh::THeader::Bad) {
            walk::BadHeader(r, pos);
            return;
        }
        const int64_t packed = h.Packed();
        TEntryFields e;
        e.RawEntryName = h.Name;
        e.EntryName = walk::ShownName(h.Name, true);
        e.FileDate = DosDateToDateTime(h.DosDate());
        e.VersionMadeBy = h.Version();
        e.VersionNeeded = h.Fixed[8];
        e.Encrypted = h.Encrypted();
        e.PackedSize = e.Encrypted && packed >= 12 ? packed - 12 : packed;
        e.UnpackedSize = h.Original();
        e.FileCRC = h.Crc();
        e.MethodCode = h.Method();
        e.ExternalAttr = e.InternalAttr = h.Attributes();
        e.MethodName = r.MethodNameOf(e.MethodCode, h.Flags(), e.ExternalAttr, e.EntryName);
        e.Ratio = CalcRatio(e.UnpackedSize, packed);
        const bool isDir = (e.ExternalAttr & 0x10) || (!e.EntryName.empty() && e.EntryName.back() == '/');
        walk::Offer(r, e, pos, isDir);
        if (h.Next > end) {
            walk::BadHeader(r, pos);
            return;
        }
        pos = h.Next;
    }
}

} // namespace

std::unique_ptr<TListingReader> MakeBhListingReader() {
    return std::make_unique<TBhListingReader>();
}

} // namespace dav
