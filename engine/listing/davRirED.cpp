#include "davRirED.h"
#include "davRirED_readers.h"

#include "davFileScan.h"
#include "platform/MessagePump.h"

#include <algorithm>

namespace dav {

// ---------------------------------------------------------------- TListingReader

void TListingReader::Run(TRirED& r) {
    TStream32& stream = r.Stream();
    EndPos = stream.Size();
    ReadPos = 0;
    HeaderSize = 0;
    if (Start(r)) Loop(r);
}

void TListingReader::Loop(TRirED& r) {
    TStream32& stream = r.Stream();
    std::vector<uint8_t> header;
    while (!r.IsCancelled() && HeaderSize > 0 && ReadPos + static_cast<int64_t>(HeaderSize) < EndPos) {
        HeaderOffset = ReadPos;
        header.resize(HeaderSize);
        if (stream.Seek(ReadPos, soBeginning) != ReadPos) break;
        const int64_t got = stream.Read(header.data(), static_cast<int64_t>(HeaderSize));
        if (got <= 0) break;
        ReadPos += got;
        if (got < static_cast<int64_t>(HeaderSize)) std::fill(header.begin() + got, header.end(), 0);
        ReadHeader(r, header.data());
    }
}

// ---------------------------------------------------------------- TRirED

namespace {

TStrings ExtensionsFromFilter(const std::string& filter) {
    TStrings exts;
    const size_t bar = filter.find('|');
    if (bar == std::string::npos) return exts;
    const std::string list = filter.substr(bar + 1);
    size_t i = 0;
    while (i <= list.size() && exts.size() < 101) {
        size_t j = list.find(';', i);
        if (j == std::string::npos) j = list.size();
        const std::string piece = list.substr(i, j - i);
        const size_t dot = piece.find('.');
        if (dot != std::string::npos) exts.push_back(LowerCase(piece.substr(dot)));
        i = j + 1;
    }
    return exts;
}

} // namespace

TRirED::TRirED() : FArchiveExts(ExtensionsFromFilter(MessageText(26001))) {
    FTranslateOemChar = true;
    AttachCommentStream(&FMainComment);
}

bool TRirED::SimpleSelected(const std::string& name) {
    if (name.empty()) return SelectsNameless(FFileSpec);
    auto tested = [&](const std::string& mask) {
        const bool maskDot = mask.find('.') != std::string::npos;
        const bool nameDot = ExtractFileName(name).find('.') != std::string::npos;
        return maskDot && !nameDot ? name + "." : name;
    };
    for (const std::string& mask : FFileSpec) {
        const std::string n = tested(mask);
        if (!NameMatchesMask(n, mask)) continue;
        for (const std::string& ex : FExcludeSpec) {
            const std::string en = tested(ex);
            if (NameMatchesMask(en, ex)) {
                if (OnExcludeFile) OnExcludeFile(this, en);
                return false;
            }
        }
        return true;
    }
    return false;
}

bool TRirED::EntrySelected(const std::string& name) {
    return IsEntrySelected(*this, name);
}

void TRirED::ReportEntry(const TEntryFields& entry, int64_t offset, bool isDir, bool dirCountsAsFile) {
    if (isDir) {
        if (!FShowEmptyDirs) return;
        if (dirCountsAsFile)
            ++FFileCount;
        else
            ++FReportedDirs;
    } else {
        ++FFileCount;
        // A negative size is one the format does not store (a bzip2 file's unpacked size).
        if (entry.PackedSize > 0) FTotalPackedSize = SaturatingAdd(FTotalPackedSize, entry.PackedSize);
        if (entry.UnpackedSize > 0)
            FTotalUnpackedSize = SaturatingAdd(FTotalUnpackedSize, entry.UnpackedSize);
    }
    platform::PumpMessages();
    if (IsCancelled()) return;
    AssignEntry(entry);
    if ((FExternalAttr & 0x10) && (FEntryName.empty() || FEntryName.back() != '/')) FEntryName += '/';
    if (OnReadBegin) OnReadBegin(this);
    OnRead(this, offset, FFileCount);
    if (OnReadEnd) OnReadEnd(this);
}

bool TRirED::Activate() {
    if (FBusy) return false;
    FBusy = true;
    FCancel.store(false);
    FVolumeName = FArchiveFile;
    bool result = true;
    try {
        if (FArchiveFile.empty() || !FileExists(FArchiveFile))
            RaiseError(FArchiveFile, 25192, "0", FArchiveFile);
        if (!OnRead) {
            ReportError(FArchiveFile, "OnRead", E_EVENT_NOT_ASSIGNED, "0");
            FBusy = false;
            return false;
        }
        if (FArcType == atZip && FArchiveOffset == 0) {
            if (!FDiskManager.CheckDrive(FArchiveFile)) {
                FBusy = false;
                return true;
            }
            if (FDiskManager.DriveType() == platform::dtRemovable) FArcType = atZipDS;
        }
        FEntryComment.clear();
        FFile = std::make_unique<TFileStream32>(FArchiveFile, fmOpenRead | fmShareDenyWrite);
        if (!static_cast<TFileStream32&>(*FFile).IsOpen()) {
            ReportError(FArchiveFile, FArchiveFile, E_OPEN_FILE, "0");
            FFile.reset();
            FBusy = false;
            return true;
        }
        FStream = std::make_unique<TBufferedReadStream32>(*FFile);
        if (OnActivate) OnActivate(this);
        BeginOperation();

        AssignEntry(TEntryFields{});
        ResetTotals();
        FReportedDirs = 0;
        std::unique_ptr<TListingReader> reader = MakeListingReader(FArcType);
        if (reader)
            reader->Run(*this);
        else
            ReportError(FArchiveFile, ArcTypeDisplayName(FArcType), 25244, "0");
    } catch (...) {
        ReportEscaped(std::current_exception());
        result = false;
    }
    FinishRun();
    return result;
}

void TRirED::FinishRun() {
    const bool opened = FStream != nullptr;
    FStream.reset();
    FFile.reset();
    if (opened) {
        if (OnTotals)
            OnTotals(this, FTotalUnpackedSize, FTotalPackedSize,
                     CalcRatio(FTotalUnpackedSize, FTotalPackedSize), FFileCount);
        if (OnDeactivate) OnDeactivate(this);
        EndOperation();
    }
    FBusy = false;
}

} // namespace dav
