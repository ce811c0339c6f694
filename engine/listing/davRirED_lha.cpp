// LHA/LZH directory reader: a chain of headers of levels 0 to 3 (davLhaHeader), each followed by
// its data. A self-extractor's archive may sit behind a 128-byte block that starts with a zero.
#include "davLhaHeader.h"
#include "davRirED_readers.h"
#include "davRirED_walk.h"

namespace dav {

namespace {

class TLhaListingReader : public TListingReader {
  public:
    void Run(TRirED& r) override;
};

void TLhaListingReader::Run(TRirED& r) {
    TStream32& s = r.Stream();
    const int64_t end = s.Size();
    int64_t pos = std::max<int64_t>(r.ArchiveOffset(), 0);
    pos = LhaFirstHeader(s, pos, end);
    TLhaHeader h;
    while (!r.IsCancelled()) {
        const TLhaRead got = ReadLhaHeader(s, pos, end, h);
        if (got == TLhaRead::End) return;
        if (got == TLhaRead::Bad) {
            walk::BadHeader(r, pos);
            return;
        }
        TEntryFields e;
        e.RawEntryName = h.Name;
        // Level 0 has no OS id; MS-DOS writers say 'M'.
        e.EntryName = walk::ShownName(h.Name, h.OsId == 'M' || h.OsId == 0);
        e.FileDate = h.UnixTime ? UnixTimeToDateTime(h.TimeStamp) : DosDateToDateTime(h.TimeStamp);
        e.PackedSize = h.PackedSize;
        e.UnpackedSize = h.OriginalSize;
        e.FileCRC = h.Crc;
        e.MethodCode = static_cast<uint8_t>(h.MethodChar());
        e.InternalAttr = 32;
        e.ExternalAttr = h.Attribute;
        e.MethodName = r.MethodNameOf(e.MethodCode, 0, e.ExternalAttr, e.EntryName);
        e.Ratio = CalcRatio(e.UnpackedSize, e.PackedSize);
        walk::Offer(r, e, pos, h.IsDirectory());
        if (h.NextPosition <= pos || h.NextPosition > end) {
            walk::BadHeader(r, pos);
            return;
        }
        pos = h.NextPosition;
    }
}

} // namespace

std::unique_ptr<TListingReader> MakeLhaListingReader() {
    return std::make_unique<TLhaListingReader>();
}

} // namespace dav
