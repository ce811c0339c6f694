// BH directory reader. Each entry is a 37-byte header, its name and extra field, then its data:
//
//   0  "BH" 5 7               10 method            27 attributes (16 bits)
//   4  header size (0: end)   11 DOS time stamp    33 name length N
//   7  version, 8 needed      15 packed size       35 extra-field length X
//   9  flags (bit 0: encrypted; the packed size then holds a 12-byte cipher header)
//                             19 original, 23 CRC-32; the name at 37, then the extra field
#include "davRirED_readers.h"
#include "davRirED_walk.h"

namespace dav {

namespace {

constexpr int64_t kFixed = 37;
constexpr size_t kMaxName = 32767;

class TBhListingReader : public TListingReader {
  public:
    void Run(TRirED& r) override;
};

void TBhListingReader::Run(TRirED& r) {
    TStream32& s = r.Stream();
    const int64_t end = s.Size();
    int64_t pos = std::max<int64_t>(r.ArchiveOffset(), 0);
    std::string stored;
    while (!r.IsCancelled()) {
        if (pos == end) return;
        uint8_t h[kFixed];
        if (pos > end - 6 || !walk::ReadAt(s, pos, h, 6) ||
            !(h[0] == 'B' && h[1] == 'H' && h[2] == 5 && h[3] == 7)) {
            walk::BadHeader(r, pos);
            return;
        }
        if (GetLE16(h + 4) == 0) return;
        if (pos > end - kFixed || !walk::ReadAt(s, pos, h, kFixed)) {
            walk::BadHeader(r, pos);
            return;
        }
        const uint16_t nameLen = GetLE16(h + 33), extraLen = GetLE16(h + 35);
        const int64_t packed = GetLE32(h + 15);
        const int64_t next = pos + kFixed + nameLen + extraLen + packed;
        stored.resize(std::min<size_t>(nameLen, kMaxName));
        if (pos + kFixed + int64_t(stored.size()) > end ||
            !walk::ReadAt(s, pos + kFixed, stored.data(), int64_t(stored.size()))) {
            walk::BadHeader(r, pos);
            return;
        }
        TEntryFields e;
        e.RawEntryName = stored;
        e.EntryName = walk::ShownName(stored, true);
        e.FileDate = DosDateToDateTime(GetLE32(h + 11));
        e.VersionMadeBy = h[7];
        e.VersionNeeded = h[8];
        e.Encrypted = h[9] & 1;
        e.PackedSize = e.Encrypted && packed >= 12 ? packed - 12 : packed;
        e.UnpackedSize = GetLE32(h + 19);
        e.FileCRC = GetLE32(h + 23);
        e.MethodCode = h[10];
        e.ExternalAttr = e.InternalAttr = GetLE16(h + 27);
        e.MethodName = r.MethodNameOf(e.MethodCode, h[9], e.ExternalAttr, e.EntryName);
        e.Ratio = CalcRatio(e.UnpackedSize, packed);
        const bool isDir = (e.ExternalAttr & 0x10) || (!e.EntryName.empty() && e.EntryName.back() == '/');
        walk::Offer(r, e, pos, isDir);
        if (next > end) {
            walk::BadHeader(r, pos);
            return;
        }
        pos = next;
    }
}

} // namespace

std::unique_ptr<TListingReader> MakeBhListingReader() {
    return std::make_unique<TBhListingReader>();
}

} // namespace dav
