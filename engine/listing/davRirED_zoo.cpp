// ZOO directory reader. The archive header gives the first directory entry; each entry gives the
// next, so the walk follows a chain that must move forward inside the file.
//
//   archive header               directory entry (58 bytes, then the variable part)
//   0  text                      0  tag 0xFDC4A7DC        28 versions, 30 deleted flag
//   20 tag 0xFDC4A7DC            4  type, 5 method        32 comment position, 36 its size
//   24 first entry               6  next entry (0: end)   38 short name, 13 bytes
//   28 minus the first entry     10 data position         51 size of the variable part
//                                14 DOS date, time         56 long-name length, 57 folder length
//                                18 CRC-16                 58 long name, then the folder
//                                20 original, 24 packed size
#include "davRirED_readers.h"
#include "davRirED_walk.h"

namespace dav {

namespace {

constexpr uint32_t kZooTag = 0xFDC4A7DC;
constexpr int64_t kEntrySize = 58;

class TZooListingReader : public TListingReader {
  public:
    void Run(TRirED& r) override;
};

void TZooListingReader::Run(TRirED& r) {
    TStream32& s = r.Stream();
    const int64_t end = s.Size();
    // Positions count from the archive's start, which is not the file's behind a stub.
    const int64_t base = std::max<int64_t>(r.ArchiveOffset(), 0);
    uint8_t a[34];
    if (!walk::ReadAt(s, base, a, sizeof a) || GetLE32(a + 20) != kZooTag ||
        GetLE32(a + 24) != uint32_t(0u - GetLE32(a + 28))) {
        walk::BadHeader(r, base);
        return;
    }
    int64_t pos = base + GetLE32(a + 24);
    int64_t last = 0;
    while (!r.IsCancelled()) {
        uint8_t h[kEntrySize + 2 + 512];
        // The chain ends with an empty entry whose next position is 0; its writer may cut it short.
        const int64_t got = pos > last && pos < end ? std::min<int64_t>(end - pos, kEntrySize) : 0;
        if (got < 10 || !walk::ReadAt(s, pos, h, got) || GetLE32(h) != kZooTag) {
            walk::BadHeader(r, pos);
            return;
        }
        last = pos;
        const int64_t next = GetLE32(h + 6);
        const int64_t nextPos = base + next;
        if (next == 0) return;
        if (got < kEntrySize) {
            walk::BadHeader(r, pos);
            return;
        }
        const uint8_t type = h[4];
        std::string name(walk::ZeroEnded(h + 38, 13)), folder;
        if (type == 2) {
            const uint16_t varLen = GetLE16(h + 51);
            const uint8_t nameLen = h[56], dirLen = h[57];
            const int64_t want = 2 + int64_t(nameLen) + dirLen;
            if (varLen >= want && pos + kEntrySize + want - 2 <= end &&
                walk::ReadAt(s, pos + kEntrySize, h + kEntrySize, want - 2)) {
                if (nameLen > 0) name = std::string(walk::ZeroEnded(h + kEntrySize, nameLen));
                if (dirLen > 0) folder = std::string(walk::ZeroEnded(h + kEntrySize + nameLen, dirLen));
            }
        }
        const bool deleted = h[30] & 1;
        if (!deleted) {
            TEntryFields e;
            std::string stored = folder.empty() ? name : folder + "/" + name;
            // Absolute folders are kept as stored; the extractor's output rules deal with them.
            e.RawEntryName = stored;
            e.EntryName = walk::ShownName(stored, false);
            e.FileDate = DosDateToDateTime((uint32_t(GetLE16(h + 14)) << 16) | GetLE16(h + 16));
            e.VersionMadeBy = h[28];
            e.VersionNeeded = h[29];
            e.FileCRC = GetLE16(h + 18);
            e.UnpackedSize = GetLE32(h + 20);
            e.PackedSize = GetLE32(h + 24);
            e.MethodCode = h[5];
            e.MethodName = r.MethodNameOf(e.MethodCode, 0, 0, e.EntryName);
            e.ExternalAttr = e.InternalAttr = 0x20;
            e.Ratio = CalcRatio(e.UnpackedSize, e.PackedSize);
            walk::Offer(r, e, pos, false);
        }
        pos = nextPos;
    }
}

} // namespace

std::unique_ptr<TListingReader> MakeZooListingReader() {
    return std::make_unique<TZooListingReader>();
}

} // namespace dav
