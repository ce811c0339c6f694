// RAR's directory: the engine reads the block headers itself (davRarHeaders), volume after volume,
// each later volume asked for through the volume event. A split entry is listed once, with the
// packed bytes of all its parts.
#include "davRarHeaders.h"
#include "davRirED_readers.h"

namespace dav {

namespace {

class TRarListingReader : public TListingReader {
  public:
    void Run(TRirED& r) override;
};

bool AskListingVolume(TRirED& r, std::string& name, int number) {
    // Without a handler the volume that is there is taken, as the extractors do.
    if (!r.OnNextVolume) {
        if (FileExists(name)) return true;
        r.ReportError(name, "OnNextVolume", E_EVENT_NOT_ASSIGNED, std::to_string(number));
        return false;
    }
    return r.RequestVolume(name, number, true);
}

void TRarListingReader::Run(TRirED& r) {
    const int64_t start = FindRarSignature(r.Stream(), std::max<int64_t>(r.ArchiveOffset(), 0));
    if (start < 0) {
        r.ReportError(r.ArchiveFile(), "no RAR signature", E_BAD_HEADER, "0");
        return;
    }
    auto report = [&](const TRarEntry& x) {
        r.RaiseReadFile(x.Name);
        if (!r.EntrySelected(x.Name)) return;
        TEntryFields e;
        e.EntryName = x.Name;
        e.RawEntryName = x.RawName;
        e.PackedSize = x.PackedSize;
        e.UnpackedSize = x.UnpackedSize;
        e.FileDate = x.Date;
        e.FileCRC = x.Crc;
        e.Encrypted = x.Encrypted;
        e.MethodCode = x.Method;
        e.ExternalAttr = static_cast<uint16_t>(x.Attributes);
        e.InternalAttr = static_cast<uint16_t>(x.Attributes);
        e.MethodName = r.MethodNameOf(x.Method, 0, e.ExternalAttr, x.Name);
        e.VersionMadeBy = e.VersionNeeded = x.Version;
        e.Ratio = CalcRatio(x.UnpackedSize, x.PackedSize);
        e.VolumeName = r.ArchiveFile();
        r.ReportEntry(e, x.HeaderOffset, x.Dir, true);
    };
    const TRarSet set = WalkRarSet(
        r.ArchiveFile(), r.Stream(), start,
        [&](std::string& name, int number) { return AskListingVolume(r, name, number); }, report,
        [&] { return r.IsCancelled(); });
    if (set.HeadersEncrypted)
        r.ReportError(r.ArchiveFile(), "its headers are encrypted, and RAR encryption is not decoded here",
                      25327, "0");
    if (set.ErrorCode) r.ReportError(set.ErrorVolume, set.ErrorDetail, set.ErrorCode, "0");
}

} // namespace

std::unique_ptr<TListingReader> MakeRarListingReader() {
    return std::make_unique<TRarListingReader>();
}

} // namespace dav
