// HA directory reader. After "HA" and a 16-bit entry count, each entry is its header and data:
//
//   0  version (high 4 bits), method (low 4 bits; 14 a folder)
//   1  packed size, 5 original size, 9 CRC-32, 13 Unix time
//   17 path, zero-ended (0xFF between folders), then the name, zero-ended
//      then the length of the system data (a byte) and that data
//
// The archive has no end mark: the walk ends at the end of the file.
#include "davRirED_readers.h"
#include "davRirED_walk.h"

#include <cstring>
#include <vector>

namespace dav {

namespace {

constexpr int64_t kFixed = 17;
constexpr int64_t kMaxTexts = 2 * 1024 + 2; // room for the path, the name and their zeros
constexpr uint8_t kMethodFolder = 14;

class THaListingReader : public TListingReader {
  public:
    void Run(TRirED& r) override;
};

void THaListingReader::Run(TRirED& r) {
    TStream32& s = r.Stream();
    const int64_t end = s.Size();
    int64_t pos = std::max<int64_t>(r.ArchiveOffset(), 0) + 4;
    std::vector<uint8_t> h;
    while (!r.IsCancelled()) {
        if (pos == end) return;
        const int64_t want = std::min<int64_t>(end - pos, kFixed + kMaxTexts + 1);
        h.resize(static_cast<size_t>(std::max<int64_t>(want, 0)));
        if (want < kFixed + 3 || !walk::ReadAt(s, pos, h.data(), want)) {
            walk::BadHeader(r, pos);
            return;
        }
        const uint8_t* p = h.data();
        const size_t size = h.size();
        const void* pathEnd = std::memchr(p + kFixed, 0, size - kFixed);
        if (!pathEnd) {
            walk::BadHeader(r, pos);
            return;
        }
        const size_t nameAt = static_cast<const uint8_t*>(pathEnd) - p + 1;
        const void* nameEnd = nameAt < size ? std::memchr(p + nameAt, 0, size - nameAt) : nullptr;
        if (!nameEnd) {
            walk::BadHeader(r, pos);
            return;
        }
        const size_t infoAt = static_cast<const uint8_t*>(nameEnd) - p + 1;
        if (infoAt >= size) {
            walk::BadHeader(r, pos);
            return;
        }
        const int64_t packed = GetLE32(p + 1);
        const int64_t next = pos + int64_t(infoAt) + 1 + p[infoAt] + packed;
        std::string stored(reinterpret_cast<const char*>(p + kFixed), nameAt - 1 - kFixed);
        for (char& c : stored)
            if (static_cast<uint8_t>(c) == 0xFF) c = '/';
        if (!stored.empty() && stored.back() != '/') stored += '/';
        stored.append(reinterpret_cast<const char*>(p + nameAt), infoAt - 1 - nameAt);
        const uint8_t method = p[0] & 0x0F;
        TEntryFields e;
        e.RawEntryName = stored;
        e.EntryName = walk::ShownName(stored, false);
        e.FileDate = UnixTimeToDateTime(GetLE32(p + 13));
        e.VersionMadeBy = e.VersionNeeded = p[0] >> 4;
        e.PackedSize = packed;
        e.UnpackedSize = GetLE32(p + 5);
        e.FileCRC = GetLE32(p + 9);
        e.MethodCode = method;
        e.MethodName = r.MethodNameOf(method, 0, 0, e.EntryName);
        e.ExternalAttr = e.InternalAttr = 0x20;
        e.Ratio = CalcRatio(e.UnpackedSize, e.PackedSize);
        walk::Offer(r, e, pos, method == kMethodFolder);
        if (next > end) {
            walk::BadHeader(r, pos);
            return;
        }
        pos = next;
    }
}

} // namespace

std::unique_ptr<TListingReader> MakeHaListingReader() {
    return std::make_unique<THaListingReader>();
}

} // namespace dav
