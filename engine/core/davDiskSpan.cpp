#include "davDiskSpan.h"

namespace dav {

bool TDiskSpannObj::RequestLastDisk() {
    state_ = rqLastDisk;
    if (!owner_.OnGetZipLastDisk) {
        owner_.ReportError(owner_.ArchiveFile(), "OnGetZipLastDisk", E_EVENT_NOT_ASSIGNED, "0");
        owner_.CancelProcess(true);
        return false;
    }
    const std::string name = owner_.ArchiveFile();
    for (;;) {
        owner_.SetArchiveFile(name);
        if (owner_.ZipLayoutFlags() & TZipCommon::kFlagEnd) break;
        bool cancel = true;
        owner_.OnGetZipLastDisk(&owner_, cancel);
        if (cancel) {
            owner_.CancelProcess(true);
            return false;
        }
    }
    if (!IsArchiveType(owner_.ArcType())) return false;
    state_ = rqFirstDisk;
    return true;
}

bool TDiskSpannObj::Accepts(int diskNumber, int64_t expectedOffset) {
    const std::string& name = owner_.ArchiveFile();
    if (!owner_.DiskManager().CheckDrive(name)) return false;
    TFileStream32 f(name, fmOpenRead | fmShareDenyWrite);
    if (!f.IsOpen()) return false;
    // A disk labelled with its number says which it is; its first bytes may well be the middle of
    // an entry's data, which no signature check would take.
    const int labelled = owner_.DiskManager().DiskNumber();
    if (owner_.ArcType() == atZipDS && labelled > 0) return labelled == diskNumber;
    uint8_t sig[4];
    if (f.Size() < expectedOffset + 4 || f.Seek(expectedOffset, soBeginning) != expectedOffset ||
        f.Read(sig, 4) != 4) {
        return owner_.ArcType() == atZipMV || owner_.DiskManager().DiskNumber() == diskNumber;
    }
    const uint32_t s = GetLE32(sig);
    return s == kSigDescriptor || s == kSigLocal || s == kSigCentral;
}

bool TDiskSpannObj::RequestDisk(int diskNumber, int64_t expectedOffset) {
    const bool first = state_ == rqFirstDisk && diskNumber <= 1;
    auto& firstEvent = owner_.OnGetZipFirstDisk;
    auto& nextEvent = owner_.OnGetZipNextDisk;
    if ((first && !firstEvent) || (!first && !nextEvent)) {
        owner_.ReportError(owner_.ArchiveFile(), first ? "OnGetZipFirstDisk" : "OnGetZipNextDisk",
                           E_EVENT_NOT_ASSIGNED, "0");
        owner_.CancelProcess(true);
        return false;
    }
    while (!Accepts(diskNumber, expectedOffset)) {
        bool cancel = true;
        if (first)
            firstEvent(&owner_, cancel);
        else
            nextEvent(&owner_, std::to_string(diskNumber), cancel);
        if (cancel) {
            owner_.CancelProcess(true);
            return false;
        }
    }
    ++diskCounter_;
    state_ = rqNextDisk;
    return true;
}

} // namespace dav
