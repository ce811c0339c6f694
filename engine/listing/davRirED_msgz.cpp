// MsGZ directories: the entry headers sit behind the data, found through a chain of 6-byte
// records whose start the 32-bit value at offset 41 gives (each record's 16-bit value at offset 2
// is the step to the next, 0 ending it); the first header is 5 bytes before where the chain ends.
//   header (29 bytes): 2 original size, 6 compressed size, 10 data offset, 14 DOS date, 16 DOS time,
//                      18 attributes, 22 distance to the next header, 28 name length; the name
// Every step must move forward inside the file: a chain or a distance that loops or points back
// is a damaged header, never an endless walk.
#include "davRirED_readers.h"

namespace dav {

namespace {

constexpr size_t kHeader = 29;

class TMsGzListingReader : public TListingReader {
  protected:
    bool Start(TRirED& r) override;
    void ReadHeader(TRirED& r, const uint8_t* h) override;
};

bool TMsGzListingReader::Start(TRirED& r) {
    TStream32& s = r.Stream();
    uint8_t lead[54];
    if (s.Seek(0, soBeginning) != 0 || s.Read(lead, 54) != 54) {
        r.ReportError(r.ArchiveFile(), "the file is shorter than its header", E_BAD_HEADER, "0");
        return false;
    }
    int64_t pos = GetLE32(lead + 41);
    if (pos > 0 && pos < EndPos) {
        for (;;) {
            uint8_t rec[6];
            if (pos + 6 > EndPos || s.Seek(pos, soBeginning) != pos || s.Read(rec, 6) != 6) break;
            const uint16_t step = GetLE16(rec + 2);
            if (step == 0) break;
            pos += step; // a 16-bit step is never backwards, so the chain ends
            if (pos >= EndPos) break;
        }
    } else {
        pos = EndPos;
    }
    ReadPos = pos - 5;
    if (ReadPos < 0 || ReadPos + int64_t(kHeader) > EndPos) {
        r.ReportError(r.ArchiveFile(), "no entry header where the chain ends", E_BAD_HEADER, "0");
        return false;
    }
    HeaderSize = kHeader;
    // The loop stops once less than a header remains; let it read the last one too.
    EndPos += 1;
    return true;
}

void TMsGzListingReader::ReadHeader(TRirED& r, const uint8_t* h) {
    TStream32& s = r.Stream();
    const int64_t size = s.Size();
    if (HeaderOffset + int64_t(kHeader) > size) {
        StopListing();
        return;
    }
    const uint8_t nameLen = h[28];
    std::string name(nameLen, '\0');
    if (nameLen && (ReadPos + nameLen > size || s.Seek(ReadPos, soBeginning) != ReadPos ||
                    s.Read(name.data(), nameLen) != nameLen)) {
        r.ReportError(r.ArchiveFile(), "a name past the end", E_BAD_HEADER, "0");
        StopListing();
        return;
    }
    TEntryFields e;
    e.RawEntryName = name;
    e.EntryName = DecodeStoredName(name.substr(0, name.find('\0')), 0, 0);
    r.RaiseReadFile(e.EntryName);
    const uint16_t attr = GetLE16(h + 18);
    if (!e.EntryName.empty() && r.SimpleSelected(e.EntryName)) {
        e.UnpackedSize = GetLE32(h + 2);
        e.PackedSize = GetLE32(h + 6);
        e.FileDate = DosDateToDateTime((uint32_t(GetLE16(h + 14)) << 16) | GetLE16(h + 16));
        e.ExternalAttr = e.InternalAttr = attr;
        e.Ratio = CalcRatio(e.UnpackedSize, e.PackedSize);
        e.VolumeName = r.ArchiveFile();
        r.ReportEntry(e, GetLE32(h + 10), (attr & 0x10) != 0, true);
    }
    const uint16_t distance = GetLE16(h + 22);
    const int64_t next = HeaderOffset + distance;
    if (distance == 0 || next >= size) {
        StopListing(); // the end mark, or the exact end of the file
    } else if (next + int64_t(kHeader) > size) {
        r.ReportError(r.ArchiveFile(), "a header cut short by the end of the file", E_BAD_HEADER, "0");
        StopListing();
    } else {
        ReadPos = next;
    }
}

} // namespace

std::unique_ptr<TListingReader> MakeMsGzListingReader() {
    return std::make_unique<TMsGzListingReader>();
}

} // namespace dav
