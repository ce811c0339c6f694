// Cabinet directories, read by the engine: the header (its reserve and the set's names behind it),
// the folder entries for each file's method, then the file entries (davCabHeader.h). A set goes on
// in the cabinet the header names next, asked for through the volume event; a file continued from
// an earlier cabinet was listed there and is not listed again.
#include "davCabHeader.h"
#include "davRirED_readers.h"

#include <cstring>
#include <set>

namespace dav {

namespace {

constexpr uint16_t kContinuedFromPrev = 0xFFFD, kContinuedToNext = 0xFFFE, kContinuedBoth = 0xFFFF;

class TCabListingReader : public TListingReader {
  public:
    void Run(TRirED& r) override;

  private:
    // Lists one cabinet's files; false when a damaged entry ended it (reported).
    bool ListFiles(TRirED& r, TStream32& s, const cab::THeader& h, const std::string& volume, bool later);
};

bool TCabListingReader::ListFiles(TRirED& r, TStream32& s, const cab::THeader& h, const std::string& volume,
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
        if (folder < h.Folders.size())
            type = h.Folders[folder].Type;
        else if (folder == kContinuedToNext && !h.Folders.empty())
            type = h.Folders.back().Type;
        else if (!h.Folders.empty())
            type = h.Folders.front().Type;
        e.MethodCode = type;
        e.ExternalAttr = e.InternalAttr = attr & 0x7F;
        e.MethodName = r.MethodNameOf(type, 0, e.ExternalAttr, shown);
        r.ReportEntry(e, at, (attr & 0x10) != 0, true);
    }
    return true;
}

void TCabListingReader::Run(TRirED& r) {
    cab::THeader h;
    const int64_t start = std::max<int64_t>(r.ArchiveOffset(), 0);
    if (!cab::ReadHeader(r.Stream(), start, h)) {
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
        if (!(h.Flags & cab::kFlagNext) || h.NextCabinet.empty()) return;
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
        h = cab::THeader{};
        if (!cab::ReadHeader(*stream, 0, h)) {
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
