// ARJ directory reader (the headers: davArjHeader.h). A set of volumes (.arj, .a01, ...) is
// walked through: an entry cut at a volume's end (flag 0x04) goes on in the next volume's first
// entry (flag 0x08), whose sizes are added to it.
#include "davArjHeader.h"
#include "davRirED_readers.h"
#include "davRirED_walk.h"

namespace dav {

namespace {

using namespace arj;
using TArjHeader = arj::THeader;

class TArjListingReader : public TListingReader {
  public:
    void Run(TRirED& r) override;

  private:
    // Opens volume index of the set; false when none comes.
    bool OpenVolume(TRirED& r, int index);
    // Reads the main header at pos; the position after it, or -1.
    int64_t ReadMain(TRirED& r, int64_t pos);
    TStream32& Cur(TRirED& r) { return volume_ ? *volume_ : r.Stream(); }

    std::unique_ptr<TStream32> volumeFile_, volume_;
    std::string volumeName_;
    int volumeIndex_ = 0;
    bool mainVolumeFlag_ = false;
};

bool TArjListingReader::OpenVolume(TRirED& r, int index) {
    std::string name = r.MakeVolumeName(r.ArchiveFile(), index);
    // Without a handler the set's own next name is taken when it is there.
    if (r.OnNextVolume && !r.RequestVolume(name, index, false)) return false;
    // Opened at one of its later volumes, the set would come round to that volume again.
    if (name == volumeName_ || name == r.ArchiveFile()) return false;
    auto file = std::make_unique<TFileStream32>(name, fmOpenRead | fmShareDenyWrite);
    if (!file->IsOpen()) {
        r.ReportError(name, name, E_OPEN_FILE, std::to_string(index));
        return false;
    }
    volume_.reset();
    volumeFile_ = std::move(file);
    volume_ = std::make_unique<TBufferedReadStream32>(*volumeFile_);
    volumeName_ = name;
    volumeIndex_ = index;
    return true;
}

int64_t TArjListingReader::ReadMain(TRirED& r, int64_t pos) {
    TStream32& s = Cur(r);
    const TArjHeader main = arj::ReadHeader(s, pos, s.Size());
    if (main.State != TArjHeader::Ok) {
        walk::BadHeader(r, pos);
        return -1;
    }
    mainVolumeFlag_ = main.Flags() & kFlagVolume;
    return main.DataPos;
}

void TArjListingReader::Run(TRirED& r) {
    volumeName_ = r.ArchiveFile();
    int64_t pos = ReadMain(r, std::max<int64_t>(r.ArchiveOffset(), 0));
    if (pos < 0) return;
    const bool setOfVolumes = mainVolumeFlag_;
    while (!r.IsCancelled()) {
        const int64_t end = Cur(r).Size();
        const TArjHeader h = arj::ReadHeader(Cur(r), pos, end);
        if (h.State == TArjHeader::Bad) {
            walk::BadHeader(r, pos);
            return;
        }
        if (h.State == TArjHeader::End) {
            // A volume that says more follow: go on in the next one.
            if (!mainVolumeFlag_ || !OpenVolume(r, volumeIndex_ + 1)) return;
            pos = ReadMain(r, 0);
            if (pos < 0) return;
            continue;
        }
        const int64_t headerPos = pos;
        const uint8_t* b = h.Basic.data();
        pos = h.DataPos + h.Packed();
        const uint8_t type = b[6];
        if ((h.Flags() & kFlagContinued) && setOfVolumes) continue;
        if (type == kTypeLabel) continue;

        TEntryFields e;
        const uint8_t host = b[3];
        const std::string_view stored = walk::ZeroEnded(b + b[0], h.Basic.size() - b[0]);
        e.RawEntryName = std::string(stored);
        e.EntryName = walk::ShownName(stored, host == 0);
        // ARJ for Unix stores the file's Unix time rather than a DOS one.
        e.FileDate =
            host == kHostUnix ? UnixTimeToDateTime(GetLE32(b + 8)) : DosDateToDateTime(GetLE32(b + 8));
        e.VersionMadeBy = b[1];
        e.VersionNeeded = b[2];
        e.FileCRC = GetLE32(b + 20);
        e.Encrypted = h.Flags() & kFlagGarbled;
        e.MethodCode = b[5];
        const bool isDir = type == kTypeDirectory;
        const uint16_t mode = GetLE16(b + 26);
        // Unix hosts keep a Unix mode there, whose bits mean nothing as DOS attributes.
        e.ExternalAttr = host == kHostUnix ? uint16_t((isDir ? 0x10 : 0x20) | ((mode & 0200) ? 0 : 1)) : mode;
        e.InternalAttr = e.ExternalAttr;
        e.VolumeName = volumeName_;
        int64_t packed = h.Packed(), original = h.Original();
        bool cut = h.Flags() & kFlagVolume;
        while (cut && !r.IsCancelled()) {
            if (!OpenVolume(r, volumeIndex_ + 1)) {
                cut = false;
                pos = -1;
                break;
            }
            const int64_t first = ReadMain(r, 0);
            if (first < 0) {
                pos = -1;
                break;
            }
            const TArjHeader c = arj::ReadHeader(Cur(r), first, Cur(r).Size());
            if (c.State != TArjHeader::Ok || !(c.Flags() & kFlagContinued)) {
                walk::BadHeader(r, first);
                pos = -1;
                break;
            }
            packed += c.Packed();
            original += c.Original();
            pos = c.DataPos + c.Packed();
            cut = c.Flags() & kFlagVolume;
        }
        e.PackedSize = packed;
        e.UnpackedSize = original;
        e.MethodName = r.MethodNameOf(e.MethodCode, 0, e.ExternalAttr, e.EntryName);
        e.Ratio = CalcRatio(original, packed);
        walk::Offer(r, e, headerPos, isDir);
        if (pos < 0) return;
        // An entry whose data runs past the end: the archive was cut there.
        if (pos > Cur(r).Size()) {
            walk::BadHeader(r, headerPos);
            return;
        }
    }
}

} // namespace

std::unique_ptr<TListingReader> MakeArjListingReader() {
    return std::make_unique<TArjListingReader>();
}

} // namespace dav
