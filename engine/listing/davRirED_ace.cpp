// ACE directories (1.0 and 2.0); the blocks are read by davAceHeader, shared with the extractor.
#include "davRirED_readers.h"

#include "davAceHeader.h"

namespace dav {

namespace {

using namespace ace;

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
    bool sawMain = false;
    while (pos < size && !r.IsCancelled()) {
        const TBlock b = ReadAceBlock(s, pos, size);
        if (b.State != TBlock::Ok) {
            r.ReportError(volume, b.Why, E_BAD_HEADER, "0");
            return false;
        }
        const uint16_t flags = b.Flags();
        if (!sawMain) {
            if (!IsMainHeader(b)) {
                r.ReportError(volume, "no main header", E_BAD_HEADER, "0");
                return false;
            }
            sawMain = true;
            isVolume = flags & kMainVolume;
        } else if (b.Type() == kTypeFile32 || b.Type() == kTypeFile64) {
            TFileHeader f;
            std::string why;
            if (!ParseFileHeader(b, f, why)) {
                r.ReportError(volume, why, E_BAD_HEADER, "0");
                return false;
            }
            TEntryFields e;
            e.PackedSize = f.Packed;
            e.UnpackedSize = f.Original;
            e.FileCRC = f.Crc;
            splitAfter = flags & kSplitAfter;
            // A part continued from the previous volume was listed there.
            if (!(later && (flags & kSplitBefore))) {
                e.RawEntryName = f.RawName;
                e.EntryName = DecodeStoredName(f.RawName, 0, 0);
                r.RaiseReadFile(e.EntryName);
                if (r.EntrySelected(e.EntryName)) {
                    e.FileDate = DosDateToDateTime(f.DosTime);
                    e.Encrypted = flags & kPassword;
                    e.ExternalAttr = e.InternalAttr = static_cast<uint16_t>(f.Attributes);
                    e.MethodCode =
                        f.Method == 0 ? 0 : static_cast<uint16_t>(f.Quality > 0 ? f.Quality - 1 : 0);
                    e.MethodName = f.Method == 0
                                       ? "Stored"
                                       : r.MethodNameOf(e.MethodCode, 0, e.ExternalAttr, e.EntryName);
                    if (f.Attributes & 0x10) e.MethodName = "<Dir>";
                    e.Ratio = CalcRatio(e.UnpackedSize, e.PackedSize);
                    e.VolumeName = volume;
                    r.ReportEntry(e, pos, (f.Attributes & 0x10) != 0, true);
                }
            }
        }
        const int64_t next = b.Next;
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
