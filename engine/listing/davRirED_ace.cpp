// ACE directories (1.0 and 2.0). Every block: 0 header CRC (low half of the CRC-32 register,
// not inverted, over the header after its size), 2 header size (from byte 4), 4 type, 5 flags;
// with flag 1 the packed data follow the header.
//   main (type 0): 7 "**ACE**", 14 version to extract, 15 version made by, 16 host, 17 volume,
//                  18 time, 22 reserved; flag 0x0800 makes it a volume of a set
//   file (type 1, 32-bit sizes; type 3, 64-bit): 7 packed, then unpacked size, DOS time,
//                  attributes, CRC-32, method, quality, parameter, reserved, name size, name
//                  file flags: 0x1000 continued from the previous volume, 0x2000 goes on in
//                  the next, 0x4000 encrypted
#include "davRirED_readers.h"

#include <cstring>

namespace dav {

namespace {

constexpr uint16_t kFlagAddSize = 0x0001, kMainVolume = 0x0800;
constexpr uint16_t kSplitBefore = 0x1000, kSplitAfter = 0x2000, kPassword = 0x4000;

// The start of the main header: "**ACE**" sits 7 bytes in; self-extractors put code before it.
int64_t FindAceStart(TStream32& s, int64_t from) {
    std::vector<uint8_t> buf(1 << 20);
    if (s.Seek(from, soBeginning) != from) return -1;
    const int64_t got = s.Read(buf.data(), static_cast<int64_t>(buf.size()));
    for (int64_t i = 7; i + 7 <= got; ++i)
        if (std::memcmp(&buf[static_cast<size_t>(i)], "**ACE**", 7) == 0) return from + i - 7;
    return -1;
}

class TAceListingReader : public TListingReader {
  public:
    void Run(TRirED& r) override;

  private:
    // Walks one volume; false when it ended on an error (reported). splitAfter tells whether its
    // last entry goes on in the next volume.
    bool Walk(TRirED& r, TStream32& s, int64_t pos, const std::string& volume, bool later, bool& isVolume,
              bool& splitAfter);
};

bool TAceListingReader::Walk(TRirED& r, TStream32& s, int64_t pos, const std::string& volume, bool later,
                             bool& isVolume, bool& splitAfter) {
    const int64_t size = s.Size();
    std::vector<uint8_t> h;
    bool sawMain = false;
    while (pos < size && !r.IsCancelled()) {
        uint8_t lead[4];
        if (size - pos < 4 || s.Seek(pos, soBeginning) != pos || s.Read(lead, 4) != 4) {
            r.ReportError(volume, "a block header is cut short", E_BAD_HEADER, "0");
            return false;
        }
        const uint16_t headSize = GetLE16(lead + 2);
        if (headSize < 3 || pos + 4 + headSize > size) {
            r.ReportError(volume, "a block header of " + std::to_string(headSize) + " bytes", E_BAD_HEADER,
                          "0");
            return false;
        }
        h.resize(size_t(4) + headSize);
        std::memcpy(h.data(), lead, 4);
        if (s.Read(h.data() + 4, headSize) != headSize ||
            (Crc32Update(0xFFFFFFFFu, h.data() + 4, headSize) & 0xFFFF) != GetLE16(lead)) {
            r.ReportError(volume, "a block header fails its CRC", E_BAD_HEADER, "0");
            return false;
        }
        const uint8_t type = h[4];
        const uint16_t flags = GetLE16(&h[5]);
        int64_t data = 0;
        if (!sawMain) {
            if (type != 0 || headSize < 3 + 7 + 15 || std::memcmp(&h[7], "**ACE**", 7) != 0) {
                r.ReportError(volume, "no main header", E_BAD_HEADER, "0");
                return false;
            }
            sawMain = true;
            isVolume = flags & kMainVolume;
        } else if (type == 1 || type == 3) {
            const bool wide = type == 3;
            const size_t fixed = wide ? 43 : 35; // up to and including the name size
            if (h.size() < fixed) {
                r.ReportError(volume, "a file header too short for its fields", E_BAD_HEADER, "0");
                return false;
            }
            const uint8_t* p = &h[7];
            TEntryFields e;
            e.PackedSize = wide ? static_cast<int64_t>(GetLE64(p)) : int64_t(GetLE32(p));
            p += wide ? 8 : 4;
            e.UnpackedSize = wide ? static_cast<int64_t>(GetLE64(p)) : int64_t(GetLE32(p));
            p += wide ? 8 : 4;
            if (e.PackedSize < 0 || e.UnpackedSize < 0) {
                r.ReportError(volume, "a size out of range", E_BAD_HEADER, "0");
                return false;
            }
            const uint32_t dosTime = GetLE32(p);
            const uint32_t attr = GetLE32(p + 4);
            e.FileCRC = GetLE32(p + 8);
            const uint8_t method = p[12], quality = p[13];
            const uint16_t nameSize = GetLE16(p + 18);
            const size_t nameAt = static_cast<size_t>(p + 20 - h.data());
            if (nameAt + nameSize > h.size()) {
                r.ReportError(volume, "a name longer than its header", E_BAD_HEADER, "0");
                return false;
            }
            data = (flags & kFlagAddSize) ? e.PackedSize : 0;
            splitAfter = flags & kSplitAfter;
            // A part continued from the previous volume was listed there.
            if (!(later && (flags & kSplitBefore))) {
                e.RawEntryName.assign(reinterpret_cast<const char*>(&h[nameAt]), nameSize);
                e.EntryName = DecodeStoredName(e.RawEntryName.substr(0, e.RawEntryName.find('\0')), 0, 0);
                r.RaiseReadFile(e.EntryName);
                if (r.EntrySelected(e.EntryName)) {
                    e.FileDate = DosDateToDateTime(dosTime);
                    e.Encrypted = flags & kPassword;
                    e.ExternalAttr = e.InternalAttr = static_cast<uint16_t>(attr);
                    e.MethodCode = method == 0 ? 0 : static_cast<uint16_t>(quality > 0 ? quality - 1 : 0);
                    e.MethodName =
                        method == 0 ? "Stored" : r.MethodNameOf(e.MethodCode, 0, e.ExternalAttr, e.EntryName);
                    if (attr & 0x10) e.MethodName = "<Dir>";
                    e.Ratio = CalcRatio(e.UnpackedSize, e.PackedSize);
                    e.VolumeName = volume;
                    r.ReportEntry(e, pos, (attr & 0x10) != 0, true);
                }
            }
        } else {
            data = (flags & kFlagAddSize) && headSize >= 7 ? int64_t(GetLE32(&h[7])) : 0;
        }
        const int64_t next = pos + 4 + headSize + data;
        if (next > size) {
            r.ReportError(volume, "the archive ends inside an entry's data", E_UNEXPECTED_EOF, "0");
            return false;
        }
        pos = next;
    }
    return true;
}

void TAceListingReader::Run(TRirED& r) {
    const int64_t start = FindAceStart(r.Stream(), std::max<int64_t>(r.ArchiveOffset(), 0));
    if (start < 0) {
        r.ReportError(r.ArchiveFile(), "no ACE main header", E_BAD_HEADER, "0");
        return;
    }
    std::string volume = r.ArchiveFile();
    std::unique_ptr<TFileStream32> file;
    std::unique_ptr<TStream32> buffered;
    TStream32* stream = &r.Stream();
    int64_t from = start;
    for (int number = 1; number < 1000; ++number) {
        bool isVolume = false, splitAfter = false;
        if (!Walk(r, *stream, from, volume, number > 1, isVolume, splitAfter) || r.IsCancelled()) return;
        if (!isVolume || !splitAfter) return;
        std::string next = r.MakeVolumeName(r.ArchiveFile(), number);
        if (next.empty() || next == volume) return;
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
        from = FindAceStart(*stream, 0);
        if (from < 0) {
            r.ReportError(next, "no ACE main header", E_BAD_HEADER, std::to_string(number));
            return;
        }
    }
}

} // namespace

std::unique_ptr<TListingReader> MakeAceListingReader() {
    return std::make_unique<TAceListingReader>();
}

} // namespace dav
