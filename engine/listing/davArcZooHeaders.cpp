#include "davArcZooHeaders.h"

#include <algorithm>

namespace dav {

namespace {

constexpr uint8_t kMethodFolder = 30, kMethodFolderEnd = 31;
constexpr size_t kMaxDepth = 64;
constexpr uint32_t kZooTag = 0xFDC4A7DC;
constexpr int64_t kZooEntrySize = 58;

bool ReadFully(TStream32& s, int64_t pos, void* buf, int64_t count) {
    return pos >= 0 && s.Seek(pos, soBeginning) == pos && s.Read(buf, count) == count;
}

std::string ZeroEnded(const uint8_t* p, size_t n) {
    size_t len = 0;
    while (len < n && p[len] != 0) ++len;
    return {reinterpret_cast<const char*>(p), len};
}

} // namespace

int64_t WalkArcHeaders(TStream32& s, int64_t start, bool pak,
                       const std::function<void(const TArcHeader&)>& onEntry,
                       const std::function<bool()>& cancelled) {
    const int64_t end = s.Size();
    struct TOpenFolder {
        std::string Name;
        int64_t End; // where its entries must stop
    };
    std::vector<TOpenFolder> folders;
    int64_t pos = std::max<int64_t>(start, 0);
    while (!cancelled()) {
        // A folder whose end mark is missing ends where its packed size says.
        while (!folders.empty() && pos >= folders.back().End) folders.pop_back();
        if (pos == end) return -1; // no end mark, but nothing cut either
        uint8_t h[29] = {};
        const int64_t got = std::min<int64_t>(end - pos, 29);
        if (got < 2 || !ReadFully(s, pos, h, got) || h[0] != 0x1A) return pos;
        const uint8_t method = h[1];
        if (method == 0) return -1;
        if (method == kMethodFolderEnd && !pak) {
            if (!folders.empty()) folders.pop_back();
            pos += 2;
            continue;
        }
        const int64_t headerSize = method == 1 ? 25 : 29;
        if (got < headerSize) return pos;
        TArcHeader e;
        e.HeaderPos = pos;
        e.DataPos = pos + headerSize;
        e.Method = method;
        e.PackedSize = GetLE32(h + 15);
        e.UnpackedSize = method == 1 ? e.PackedSize : int64_t(GetLE32(h + 25));
        e.DosDate = (uint32_t(GetLE16(h + 19)) << 16) | GetLE16(h + 21);
        e.Crc = GetLE16(h + 23);
        e.Name = ZeroEnded(h + 2, 13);
        for (const TOpenFolder& f : folders) e.Folders.push_back(f.Name);
        e.Folder = method == kMethodFolder && !pak;
        e.PakSpecial = method == kMethodFolder && pak;
        onEntry(e);
        const int64_t dataEnd = e.DataPos + e.PackedSize;
        // Data that runs past the end of the file, or of the folder holding it: cut or damaged.
        const int64_t limit = folders.empty() ? end : folders.back().End;
        if (dataEnd > limit) return pos;
        if (e.Folder) {
            if (folders.size() >= kMaxDepth) return pos;
            folders.push_back({e.Name, dataEnd});
            pos = e.DataPos;
        } else {
            pos = dataEnd;
        }
    }
    return -1;
}

int64_t WalkZooHeaders(TStream32& s, int64_t base, const std::function<void(const TZooHeader&)>& onEntry,
                       const std::function<bool()>& cancelled) {
    const int64_t end = s.Size();
    uint8_t a[34];
    if (!ReadFully(s, base, a, sizeof a) || GetLE32(a + 20) != kZooTag ||
        GetLE32(a + 24) != uint32_t(0u - GetLE32(a + 28)))
        return base;
    // Positions count from the archive's start, which is not the file's behind a stub.
    int64_t pos = base + GetLE32(a + 24);
    int64_t last = 0;
    while (!cancelled()) {
        uint8_t h[kZooEntrySize + 2 + 512];
        // The chain ends with an empty entry whose next position is 0; its writer may cut it short.
        // Each entry must lie past the one before, so a chain that loops back ends here.
        const int64_t got = pos > last && pos < end ? std::min<int64_t>(end - pos, kZooEntrySize) : 0;
        if (got < 10 || !ReadFully(s, pos, h, got) || GetLE32(h) != kZooTag) return pos;
        last = pos;
        const int64_t next = GetLE32(h + 6);
        if (next == 0) return -1;
        if (got < kZooEntrySize) return pos;
        TZooHeader e;
        e.HeaderPos = pos;
        e.Type = h[4];
        e.Method = h[5];
        e.DataPos = base + GetLE32(h + 10);
        e.DosDate = (uint32_t(GetLE16(h + 14)) << 16) | GetLE16(h + 16);
        e.Crc = GetLE16(h + 18);
        e.UnpackedSize = GetLE32(h + 20);
        e.PackedSize = GetLE32(h + 24);
        e.VersionMadeBy = h[28];
        e.VersionNeeded = h[29];
        e.Deleted = h[30] & 1;
        e.Name = ZeroEnded(h + 38, 13);
        if (e.Type == 2) {
            const uint16_t varLen = GetLE16(h + 51);
            const uint8_t nameLen = h[56], dirLen = h[57];
            const int64_t want = 2 + int64_t(nameLen) + dirLen;
            if (varLen >= want && pos + kZooEntrySize + want - 2 <= end &&
                ReadFully(s, pos + kZooEntrySize, h + kZooEntrySize, want - 2)) {
                if (nameLen > 0) {
                    std::string longName = ZeroEnded(h + kZooEntrySize, nameLen);
                    if (!longName.empty()) e.Name = longName;
                }
                if (dirLen > 0) e.Folder = ZeroEnded(h + kZooEntrySize + nameLen, dirLen);
            }
        }
        onEntry(e);
        pos = base + next;
    }
    return -1;
}

} // namespace dav
