// Cabinet directories, read by the engine: the 36-byte header (its reserve and the set's names
// behind it), the folder entries for each file's method, then the file entries. A set goes on in
// the cabinet the header names next, asked for through the volume event; a file continued from
// an earlier cabinet was listed there and is not listed again.
//
//   header: 0 "MSCF", 8 cabinet size, 16 first file entry, 24 minor, 25 major version,
//           26 folders, 28 files, 30 flags (1 previous, 2 next, 4 reserve), 32 set id, 34 index
//   folder: 0 data start, 4 data blocks, 6 compression type (then the folder reserve)
//   file:   0 size, 4 offset in folder, 8 folder index, 10 date, 12 time, 14 attributes, 16 name
#include "davRirED_readers.h"

#include <cstring>
#include <set>

namespace dav {

namespace {

constexpr uint16_t kContinuedFromPrev = 0xFFFD, kContinuedToNext = 0xFFFE, kContinuedBoth = 0xFFFF;

struct TCabHeader {
    uint8_t VersionMinor = 0, VersionMajor = 0;
    uint16_t Files = 0, Flags = 0;
    int64_t FirstFile = 0;
    std::vector<uint16_t> FolderTypes;
    std::string NextCabinet;
};

// A zero-terminated text of at most 255 bytes at pos; false when it does not end in time.
bool ReadText(TStream32& s, int64_t& pos, std::string& text) {
    uint8_t buf[256];
    if (s.Seek(pos, soBeginning) != pos) return false;
    const int64_t got = s.Read(buf, sizeof buf);
    for (int64_t i = 0; i < got; ++i)
        if (buf[i] == 0) {
            text.assign(reinterpret_cast<const char*>(buf), static_cast<size_t>(i));
            pos += i + 1;
            return true;
        }
    return false;
}

bool ReadCabHeader(TStream32& s, int64_t start, TCabHeader& h) {
    const int64_t size = s.Size();
    uint8_t b[36];
    if (s.Seek(start, soBeginning) != start || s.Read(b, 36) != 36 || std::memcmp(b, "MSCF", 4) != 0)
        return false;
    h.VersionMinor = b[24];
    h.VersionMajor = b[25];
    const uint16_t folders = GetLE16(b + 26);
    h.Files = GetLE16(b + 28);
    h.Flags = GetLE16(b + 30);
    h.FirstFile = start + GetLE32(b + 16);
    int64_t pos = start + 36;
    uint8_t folderReserve = 0;
    if (h.Flags & 4) {
        uint8_t r[4];
        if (s.Read(r, 4) != 4) return false;
        folderReserve = r[2];
        pos += 4 + GetLE16(r);
    }
    std::string skipped;
    if (h.Flags & 1)
        if (!ReadText(s, pos, skipped) || !ReadText(s, pos, skipped)) return false;
    if (h.Flags & 2)
        if (!ReadText(s, pos, h.NextCabinet) || !ReadText(s, pos, skipped)) return false;
    // Every folder entry is at least 8 bytes: a count the file cannot hold is a damaged header.
    if (pos + int64_t(folders) * (8 + folderReserve) > size || h.FirstFile < pos || h.FirstFile > size)
        return false;
    for (uint16_t i = 0; i < folders; ++i) {
        uint8_t f[8];
        if (s.Seek(pos, soBeginning) != pos || s.Read(f, 8) != 8) return false;
        h.FolderTypes.push_back(GetLE16(f + 6));
        pos += 8 + folderReserve;
    }
    return true;
}

class TCabListingReader : public TListingReader {
  public:
    void Run(TRirED& r) override;

  private:
    // Lists one cabinet's files; false when a damaged entry ended it (reported).
    bool ListFiles(TRirED& r, TStream32& s, const TCabHeader& h, const std::string& volume, bool later);
};

bool TCabListingReader::ListFiles(TRirED& r, TStream32& s, const TCabHeader& h, const std::string& volume,
                                  bool later) {
    const int64_t size = s.Size();
    int64_t pos = h.FirstFile;
    // Kept across entries so that their strings keep their buffers.
    TEntryFields e;
    e.VersionMadeBy = e.VersionNeeded = uint16_t(h.VersionMajor << 8 | h.VersionMinor);
    e.VolumeName = volume;
    std::string& name = e.RawEntryName;
    const std::string& shown = e.EntryName;
    for (uint16_t i = 0; i < h.Files && !r.IsCancelled(); ++i) {
        // The fixed part and the name, at most 255 bytes and its zero, in one read.
        uint8_t f[16 + 256];
        const int64_t at = pos;
        const int64_t got = pos + 16 > size || s.Seek(pos, soBeginning) != pos ? 0 : s.Read(f, sizeof f);
        if (got < 16) {
            r.ReportError(volume, "file entry " + std::to_string(i + 1) + " is cut short", E_BAD_HEADER, "0");
            return false;
        }
        const auto* end = static_cast<const uint8_t*>(std::memchr(f + 16, 0, size_t(got - 16)));
        if (!end || end == f + 16) {
            r.ReportError(volume, "file entry " + std::to_string(i + 1) + " has no name", E_BAD_HEADER, "0");
            return false;
        }
        name.assign(reinterpret_cast<const char*>(f + 16), size_t(end - (f + 16)));
        pos += 16 + int64_t(name.size()) + 1;
        const uint16_t folder = GetLE16(f + 8);
        const uint16_t attr = GetLE16(f + 14);
        if (later && (folder == kContinuedFromPrev || folder == kContinuedBoth)) continue;
        // Attribute 0x80 flags a UTF-8 name; others are read as the Windows code page when not UTF-8.
        DecodeStoredName(name, attr & 0x80 ? uint16_t(3 << 8) : uint16_t(11 << 8), 0, e.EntryName);
        r.RaiseReadFile(shown);
        if (!r.EntrySelected(shown)) continue;
        e.PackedSize = e.UnpackedSize = GetLE32(f);
        e.FileDate = DosDateToDateTime((uint32_t(GetLE16(f + 10)) << 16) | GetLE16(f + 12));
        uint16_t type = 0;
        if (folder < h.FolderTypes.size())
            type = h.FolderTypes[folder];
        else if (folder == kContinuedToNext && !h.FolderTypes.empty())
            type = h.FolderTypes.back();
        else if (!h.FolderTypes.empty())
            type = h.FolderTypes.front();
        e.MethodCode = type;
        e.ExternalAttr = e.InternalAttr = attr & 0x7F;
        e.MethodName = r.MethodNameOf(type, 0, e.ExternalAttr, shown);
        r.ReportEntry(e, at, (attr & 0x10) != 0, true);
    }
    return true;
}

void TCabListingReader::Run(TRirED& r) {
    TCabHeader h;
    const int64_t start = std::max<int64_t>(r.ArchiveOffset(), 0);
    if (!ReadCabHeader(r.Stream(), start, h)) {
        r.ReportError(r.ArchiveFile(), "", E_BAD_HEADER, "0");
        return;
    }
    std::string volume = r.ArchiveFile();
    std::set<std::string> seen{LowerCase(ExtractFileName(volume))};
    std::unique_ptr<TFileStream32> file;
    std::unique_ptr<TStream32> buffered;
    TStream32* stream = &r.Stream();
    for (int number = 1;; ++number) {
        if (!ListFiles(r, *stream, h, volume, number > 1) || r.IsCancelled()) return;
        if (!(h.Flags & 2) || h.NextCabinet.empty()) return;
        const std::string nextName = ExtractFileName(BackslashToSlash(h.NextCabinet));
        // A set that names itself, or one already read, would go round for ever.
        if (!seen.insert(LowerCase(nextName)).second) return;
        std::string next = ExtractFilePath(volume) + nextName;
        if (!r.OnNextVolume) {
            if (!FileExists(next)) {
                r.ReportError(next, "OnNextVolume", E_EVENT_NOT_ASSIGNED, std::to_string(number));
                return;
            }
        } else if (!r.RequestVolume(next, number, true)) {
            return;
        }
        buffered.reset();
        file = std::make_unique<TFileStream32>(next, fmOpenRead | fmShareDenyWrite);
        if (!file->IsOpen()) {
            r.ReportError(next, "", E_OPEN_FILE, std::to_string(number));
            return;
        }
        buffered = std::make_unique<TBufferedReadStream32>(*file);
        stream = buffered.get();
        volume = next;
        h = TCabHeader{};
        if (!ReadCabHeader(*stream, 0, h)) {
            r.ReportError(next, "", E_BAD_HEADER, std::to_string(number));
            return;
        }
    }
}

} // namespace

std::unique_ptr<TListingReader> MakeCabListingReader() {
    return std::make_unique<TCabListingReader>();
}

} // namespace dav
