// ARC and PAK directory reader. Each entry is a 29-byte header and its data:
//
//   0  0x1A                  15 packed size         23 CRC-16
//   1  method (0: the end)   19 DOS date, time      25 original size (method 1 has none:
//   2  name, 13 bytes                                  its header is 25 bytes)
//
// ARC 6 folders: a method-30 header opens a folder whose entries follow inside its packed size
// and end with a two-byte mark (0x1A, 31); the walk goes on after it with the outer entries.
// PAK writes method 30 for something else and has no folders.
#include "davRirED_readers.h"
#include "davRirED_walk.h"

#include <vector>

namespace dav {

namespace {

constexpr uint8_t kMethodFolder = 30, kMethodFolderEnd = 31;
constexpr size_t kMaxDepth = 64;

class TArcListingReader : public TListingReader {
  public:
    void Run(TRirED& r) override;
};

void TArcListingReader::Run(TRirED& r) {
    TStream32& s = r.Stream();
    const int64_t end = s.Size();
    const bool pak = r.ArcType() == atPak || r.ArcType() == atPakExe;
    struct TFolder {
        std::string Prefix;
        int64_t End; // where its entries must stop
    };
    std::vector<TFolder> folders;
    int64_t pos = std::max<int64_t>(r.ArchiveOffset(), 0);
    while (!r.IsCancelled()) {
        // A folder whose end mark is missing ends where its packed size says.
        while (!folders.empty() && pos >= folders.back().End) folders.pop_back();
        if (pos == end) return; // no end mark, but nothing cut either
        uint8_t h[29] = {};
        const int64_t got = std::min<int64_t>(end - pos, 29);
        if (got < 2 || !walk::ReadAt(s, pos, h, got) || h[0] != 0x1A) {
            walk::BadHeader(r, pos);
            return;
        }
        const uint8_t method = h[1];
        if (method == 0) return;
        if (method == kMethodFolderEnd && !pak) {
            if (!folders.empty()) folders.pop_back();
            pos += 2;
            continue;
        }
        const int64_t headerSize = method == 1 ? 25 : 29;
        if (got < headerSize) {
            walk::BadHeader(r, pos);
            return;
        }
        const int64_t packed = GetLE32(h + 15);
        const bool folder = method == kMethodFolder && !pak;
        const int64_t dataEnd = pos + headerSize + packed;
        TEntryFields e;
        const std::string_view stored = walk::ZeroEnded(h + 2, 13);
        e.RawEntryName = std::string(stored);
        const std::string prefix = folders.empty() ? std::string() : folders.back().Prefix;
        e.EntryName = prefix + walk::ShownName(stored, true);
        e.FileDate = DosDateToDateTime((uint32_t(GetLE16(h + 19)) << 16) | GetLE16(h + 21));
        e.FileCRC = GetLE16(h + 23);
        e.MethodCode = method;
        e.MethodName = r.MethodNameOf(method, 0, 0, e.EntryName);
        if (!folder) {
            e.PackedSize = packed;
            e.UnpackedSize = method == 1 ? packed : int64_t(GetLE32(h + 25));
            e.Ratio = CalcRatio(e.UnpackedSize, e.PackedSize);
        }
        e.ExternalAttr = e.InternalAttr = folder ? 0x10 : 0x20;
        walk::Offer(r, e, pos, folder || (pak && method == kMethodFolder));
        // Data that runs past the end of the file, or of the folder holding it: cut or damaged.
        const int64_t limit = folders.empty() ? end : folders.back().End;
        if (dataEnd > limit) {
            walk::BadHeader(r, pos);
            return;
        }
        if (folder) {
            if (folders.size() >= kMaxDepth) {
                walk::BadHeader(r, pos);
                return;
            }
            folders.push_back({e.EntryName + "/", dataEnd});
            pos += headerSize;
        } else {
            pos = dataEnd;
        }
    }
}

} // namespace

std::unique_ptr<TListingReader> MakeArcListingReader() {
    return std::make_unique<TArcListingReader>();
}

} // namespace dav
