#include "davBase.h"
#include "davFormats.h"

#include "platform/MessagePump.h"
#include "platform/TempNames.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

namespace dav {

// ---------------------------------------------------------------- TDiskManager

TDiskManager::TDiskManager(std::shared_ptr<platform::TDriveProvider> provider)
    : provider_(std::move(provider)) {}

std::string TDiskManager::SerialHex() const {
    char buf[9];
    std::snprintf(buf, sizeof buf, "%08X", info_.Serial);
    return buf;
}

bool TDiskManager::IsFloppySize(int64_t totalBytes) {
    return totalBytes == 1213952 || totalBytes == 1457664 || totalBytes == 2915328;
}

int TDiskManager::ParseDiskNumber(const std::string& label) {
    static const std::string kPrefix = "PKBACK# ";
    const size_t p = label.find(kPrefix);
    if (p == std::string::npos) return 0;
    const std::string digits = label.substr(p + kPrefix.size());
    if (digits.empty() || digits.size() > 9 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return 0;
    return std::stoi(digits);
}

void TDiskManager::Report(const std::string& file, int code, const std::string& extra) {
    if (ReportError) ReportError(file, extra, code, "0");
}

bool TDiskManager::CheckDrive(const std::string& path) {
    info_ = {};
    floppy_ = false;
    diskNumber_ = 0;
    if (!provider_) return false;
    while (!provider_->HasMedium(path)) {
        bool abort = true;
        if (!OnDiskInDrvErr || !OnDiskInDrvErr(abort)) {
            Report(path, E_NOT_ACCESSIBLE, path);
            return false;
        }
        if (abort) {
            Report(path, E_CANCELED, path);
            return false;
        }
    }
    std::string error;
    while (!provider_->Query(path, info_, error)) {
        bool retry = false;
        if (OnVolumeInfoError)
            OnVolumeInfoError(path, std::string(MessageText(E_NOT_ACCESSIBLE)) + "\n\n" + error, retry);
        if (!retry) {
            Report(path, E_NOT_ACCESSIBLE, error);
            return false;
        }
    }
    if (info_.DriveType == platform::dtNoRootDir) {
        Report(path, E_NOT_ACCESSIBLE, path);
        return false;
    }
    diskNumber_ = ParseDiskNumber(info_.Label);
    floppy_ = info_.DriveType == platform::dtRemovable && IsFloppySize(info_.TotalBytes);
    return true;
}

// ---------------------------------------------------------------- TZipTimer

void TZipTimer::Start() {
    start_ = Clock::now();
    paused_ = {};
    pauseDepth_ = 0;
    running_ = true;
}

void TZipTimer::Pause() {
    if (running_ && pauseDepth_++ == 0) pausedAt_ = Clock::now();
}

void TZipTimer::Resume() {
    if (running_ && pauseDepth_ > 0 && --pauseDepth_ == 0) paused_ += Clock::now() - pausedAt_;
}

double TZipTimer::Stop() {
    if (!running_) return 0;
    if (pauseDepth_ > 0) {
        pauseDepth_ = 1;
        Resume();
    }
    running_ = false;
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_ - paused_).count();
    return static_cast<double>(ms) / 1000.0;
}

// ---------------------------------------------------------------- TZipCommon

TZipCommon::TZipCommon() : FTempDir(platform::SystemTempDir()) {
    FDiskManager.ReportError = [this](const std::string& f, const std::string& x, int c,
                                      const std::string& v) { ReportError(f, x, c, v); };
    FDiskManager.RaiseError = [this](const std::string& f, int c, const std::string& v,
                                     const std::string& x) { RaiseError(f, c, v, x); };
    FDiskManager.OnDiskInDrvErr = [this](bool& abort) {
        if (!OnDiskInDrvErr) return false;
        OnDiskInDrvErr(this, abort);
        return true;
    };
    FDiskManager.OnDiskWriteProtectErr = [this](bool& abort) {
        if (!OnDiskWriteProtectErr) return false;
        OnDiskWriteProtectErr(this, abort);
        return true;
    };
}

TZipCommon::~TZipCommon() = default;

namespace {
// Lists of 100 masks or more keep the first 100: a longer selection is cut, not refused.
TStrings CapMasks(const TStrings& masks) {
    constexpr size_t kMaxMasks = 100;
    if (masks.size() < kMaxMasks) return masks;
    return TStrings(masks.begin(), masks.begin() + kMaxMasks);
}
} // namespace

void TZipCommon::SetFileSpec(const TStrings& masks) {
    FFileSpec = CapMasks(masks);
}
void TZipCommon::SetExcludeSpec(const TStrings& masks) {
    FExcludeSpec = CapMasks(masks);
}

void TZipCommon::SetPassword(const std::string& password) {
    FPassword = password;
    if (password.empty())
        SetEncryptionMethod(emNone);
    else if (FEncryptionMethod == emNone)
        SetEncryptionMethod(emZip_V2);
}

void TZipCommon::SetEncryptionMethod(TEncryptionMethod method) {
    FEncryptionMethod = method;
}

void TZipCommon::SetTempDir(const std::string& dir) {
    FTempDir = (!dir.empty() && DirExists(dir)) ? ExcludeTrailingSlash(dir) : platform::SystemTempDir();
}

bool TZipCommon::SupportsMethod(TCompressMethod) const {
    return false;
}

bool TZipCommon::SetCompressMethod(TCompressMethod method) {
    if (!SupportsMethod(method)) return false;
    FCompressMethod = method;
    return true;
}

const char* TZipCommon::HostSystemName(uint16_t versionMadeBy) {
    static const char* const kHosts[] = {"FAT",      "Amiga",         "OpenVMS",   "Unix",     "VM/CMS",
                                         "Atari ST", "OS/2 H.P.F.S.", "Macintosh", "Z-System", "CP/M",
                                         "Win-NTFS", "MVS",           "VSE"};
    const unsigned host = versionMadeBy >> 8;
    return host < std::size(kHosts) ? kHosts[host] : "Unknown";
}

// ---- errors, cancel, progress

void TZipCommon::CancelProcess(bool value) {
    FCancel.store(value, std::memory_order_relaxed);
    if (value) ReportError(FArchiveFile, "", E_CANCELED, FVolumeName.empty() ? "0" : FVolumeName);
}

void TZipCommon::ReportError(const std::string& fileName, const std::string& extendedMsg, int code,
                             const std::string& volumeID) {
    if (IsCancelled() && code != E_ACCESS_PERMISSIONS && code != E_REGISTRY_PERMISSIONS) code = E_CANCELED;
    if (!OnError) return;
    FTimer.Pause();
    OnError(this, fileName, extendedMsg, volumeID, code);
    FTimer.Resume();
}

void TZipCommon::RaiseError(const std::string& fileName, int code, const std::string& volumeID,
                            const std::string& extendedMsg) {
    ReportError(fileName, extendedMsg, code, volumeID);
    if (!IsCancelled()) throw EDavError(code, extendedMsg);
}

void TZipCommon::ReportEscaped(std::exception_ptr error) {
    // Engine errors were reported where they were raised; anything else would end the run unseen.
    try {
        std::rethrow_exception(error);
    } catch (const EDavError&) {
    } catch (const std::bad_alloc&) {
        ReportError(FArchiveFile, "", E_OUT_OF_MEMORY, FVolumeName);
    } catch (const std::exception& e) {
        ReportError(FArchiveFile, e.what(), E_UNKNOWN, FVolumeName);
    } catch (...) {
        ReportError(FArchiveFile, "", E_UNKNOWN, FVolumeName);
    }
}

void TZipCommon::DoProgress(int64_t entryTotal, int64_t entryDone, int64_t archiveTotal,
                            int64_t archiveDone) {
    platform::PumpMessages();
    if (OnProgress)
        OnProgress(this, CalcPercent(entryTotal, entryDone), CalcPercent(archiveTotal, archiveDone));
}

void TZipCommon::BeginOperation() {
    FCancel.store(false);
    LoadTimeZone();
    if (OnElapsedTime) FTimer.Start();
}

void TZipCommon::EndOperation() {
    if (FTimer.Running()) {
        const double secs = FTimer.Stop();
        if (OnElapsedTime) OnElapsedTime(this, static_cast<float>(secs));
    }
}

void TZipCommon::ResetTotals() {
    FFileCount = 0;
    FTotalPackedSize = 0;
    FTotalUnpackedSize = 0;
}

// ---- read-block / write-block

void TZipCommon::DecipherBlock(uint8_t* buffer, int64_t count) {
    if (count <= 0) return;
    const auto n = static_cast<size_t>(count);
    switch (FormatOf(FArcType).Cipher) {
    case ckGarble:
        if (FPassword.empty()) return;
        for (size_t i = 0; i < n; ++i) {
            buffer[i] ^= static_cast<uint8_t>(FPassword[FArjPasswordPos]);
            FArjPasswordPos = (FArjPasswordPos + 1) % FPassword.size();
        }
        break;
    case ckTraditional:
        if (FEncrypted) FDataCrypto.Decipher(buffer, n);
        break;
    case ckZip:
        if (!FEncrypted || FEncryptionExtra.IsStrong()) return;
        if (FEncryptionExtra.IsAes()) {
            if (FEncryptionExtra.IsAesAE() && FEntryCipher) FEntryCipher->Decipher(buffer, n);
            return;
        }
        FDataCrypto.Decipher(buffer, n);
        break;
    case ckNone:
        break;
    }
}

int64_t TZipCommon::ReadBlock(TStream32& stream, uint8_t* buffer, int64_t count, int crcWidth) {
    int64_t got = stream.Read(buffer, count);
    if (got < 0) got = 0;
    DecipherBlock(buffer, got);
    if (crcWidth != 0) {
        FCrc.Width = crcWidth;
        FCrc.Update(buffer, static_cast<size_t>(got));
    }
    return got;
}

bool IsDiskFull(int error) {
    return error == ENOSPC || error == EDQUOT;
}

void TZipCommon::WriteFailed(int error) {
    if (IsDiskFull(error))
        RaiseError(FArchiveFile, E_DISK_FULL, "0", FArchiveFile);
    else
        ReportError(FArchiveFile, FArchiveFile, E_WRITE_FILE, "0");
}

void TZipCommon::SetOutput(TOutputTarget target, TStream32* stream) {
    FOutputTarget = target;
    FOutStream = stream;
    FBytesWritten = 0;
    FLastByteWasCR = false;
}

void TZipCommon::SetAuxStream(int index, TStream32* stream) {
    if (index >= 1 && index <= 3) FAuxStreams[index - 1] = stream;
}

bool TZipCommon::EmitBytes(const uint8_t* data, int64_t count) {
    if (count <= 0) return true;
    TStream32* out = nullptr;
    switch (FOutputTarget) {
    case otNowhere:
        FBytesWritten += count;
        return true;
    case otMemory:
        FMemoryOutput.insert(FMemoryOutput.end(), data, data + count);
        FBytesWritten += count;
        return true;
    case otFile:
        out = FOutStream;
        break;
    case otAux1:
        out = FAuxStreams[0];
        break;
    case otAux2:
        out = FAuxStreams[1];
        break;
    case otAux3:
        out = FAuxStreams[2];
        break;
    }
    if (!out) {
        RaiseError(FArchiveFile, E_WRITE_FILE, "0", "no output");
        return false;
    }
    const int64_t put = out->Write(data, count);
    if (put > 0) FBytesWritten += put;
    if (put == count) return true;
    auto* handle = dynamic_cast<THandleStream32*>(out);
    WriteFailed(handle ? handle->LastError() : 0);
    return false;
}

bool TZipCommon::WriteBlock(const uint8_t* buffer, int64_t count, int crcWidth) {
    if (count <= 0) return true;
    FCrc.Width = crcWidth;
    // The CRC is of the entry's data, which is what the archive recorded.
    FCrc.Update(buffer, static_cast<size_t>(count));
    return WriteTranslated(buffer, count);
}

bool TZipCommon::WriteTranslated(const uint8_t* buffer, int64_t count) {
    if (!FAsciiTranslation) return EmitBytes(buffer, count);
    std::vector<uint8_t> out;
    out.reserve(static_cast<size_t>(count) + static_cast<size_t>(count) / 16 + 1);
    for (int64_t i = 0; i < count; ++i) {
        const uint8_t b = buffer[i];
        if (b == '\n' && !FLastByteWasCR) out.push_back('\r');
        out.push_back(b);
        FLastByteWasCR = b == '\r';
    }
    return EmitBytes(out.data(), static_cast<int64_t>(out.size()));
}

bool TZipCommon::WriteBlockEncrypted(uint8_t* buffer, int64_t count, int crcWidth) {
    if (count <= 0) return true;
    if (IsZipFamily(FArcType) || IsBhFamily(FArcType)) {
        // The header records the CRC of the plain data.
        FCrc.Width = crcWidth;
        FCrc.Update(buffer, static_cast<size_t>(count));
        if (IsAesMethod(FEncryptionMethod) && FEncryptionMethod >= emAes2_128 && FEntryCipher)
            FEntryCipher->Encipher(buffer, static_cast<size_t>(count));
        else if (FEncryptionMethod == emZip_V2)
            FDataCrypto.Encipher(buffer, static_cast<size_t>(count));
        return EmitBytes(buffer, count);
    }
    return WriteBlock(buffer, count, crcWidth);
}

bool TZipCommon::WriteBlockDecrypted(uint8_t* buffer, int64_t count, int crcWidth) {
    DecipherBlock(buffer, count);
    return WriteBlock(buffer, count, crcWidth);
}

bool TZipCommon::CopyStoredData(TStream32& source, int64_t count, int crcWidth) {
    FCrc.Width = crcWidth;
    std::vector<uint8_t> buf(32768);
    int64_t left = count;
    while (left > 0) {
        if (IsCancelled()) return false;
        const int64_t want = std::min<int64_t>(left, static_cast<int64_t>(buf.size()));
        const int64_t got = ReadBlock(source, buf.data(), want);
        if (got <= 0) return false;
        // ReadBlock already ran the CRC over these bytes.
        if (!WriteTranslated(buf.data(), got)) return false;
        left -= got;
        platform::PumpMessages();
    }
    return !IsCancelled();
}

uint32_t TZipCommon::StreamCrc32(TStream32& stream) {
    stream.Seek(0, soBeginning);
    TProgressHook hook;
    hook.Cancel = &FCancel;
    TCalcStreamCRC calc(stream, 32, stream.Size(), hook);
    return calc.Final();
}

// ---- write-permission probe

bool TZipCommon::CheckWritable(std::string& folder) {
    std::string reason; // why the last probe failed, for the report
    auto probe = [&reason](const std::string& dir) {
        if (DirExists(dir)) {
            std::string path;
            const int fd = platform::CreateTempFile(dir, "dav", path);
            if (fd < 0) {
                reason = std::strerror(errno);
                return false;
            }
            ::close(fd);
            ::unlink(path.c_str());
            return true;
        }
        // A missing folder is created with its parents to prove it can be, then removed again.
        std::string existing = ExcludeTrailingSlash(dir);
        while (!existing.empty() && existing != "/" && !DirExists(existing))
            existing = ExtractFileDir(existing);
        errno = 0;
        if (!ForceDirectories(dir)) {
            // A file where the folder should be says more than whatever errno was left.
            reason = std::strerror(FileExists(ExcludeTrailingSlash(dir)) || errno == 0 ? ENOTDIR : errno);
            return false;
        }
        std::string cur = ExcludeTrailingSlash(dir);
        while (cur.size() > existing.size() && ::rmdir(cur.c_str()) == 0) cur = ExtractFileDir(cur);
        return true;
    };
    while (!probe(folder)) {
        if (!OnLimitedUser) {
            ReportError(folder, "OnLimitedUser/Permissions", E_EVENT_NOT_ASSIGNED, "0");
            return false;
        }
        std::string userDir;
        bool cancel = IsCancelled();
        OnLimitedUser(this, folder, userDir, cancel);
        if (cancel) {
            FCancel.store(true);
            ReportError(folder, reason, E_ACCESS_PERMISSIONS, "0");
            return false;
        }
        if (!userDir.empty()) {
            userDir = IncludeTrailingSlash(userDir);
            if (DirExists(userDir))
                folder = userDir;
            else
                ReportError(userDir, "", E_INVALID_DIR, "0");
        }
    }
    return true;
}

// ---- names, dates, methods

std::string TZipCommon::MakeVolumeName(const std::string& name, int index) const {
    if (index < 0) return {};
    const std::string ext = ExtractFileExt(name);
    const TVolumeNaming& naming = FormatOf(FArcType).Volumes;
    if (naming.ZipSplit) {
        char buf[16];
        std::snprintf(buf, sizeof buf, ".z%02d", index);
        return ChangeFileExt(name, buf);
    }
    if (index == 0) return name;

    // The digits that end the extension give the number of the volume named.
    size_t digitsAt = ext.size();
    while (digitsAt > 1 && ext[digitsAt - 1] >= '0' && ext[digitsAt - 1] <= '9') --digitsAt;
    const bool hasDigits = digitsAt < ext.size();
    std::string letter = naming.Letter;
    if (letter.empty() && ext.size() > 1) letter = ext.substr(1, 1);
    int start = hasDigits ? std::stoi(ext.substr(digitsAt, 9)) + 1 : naming.FirstNumber;
    const int number = start + index - 1;
    char buf[32];
    if (number < 100)
        std::snprintf(buf, sizeof buf, ".%s%02d", letter.c_str(), number);
    else
        std::snprintf(buf, sizeof buf, ".%d", number);
    return ChangeFileExt(name, buf);
}

TDateTime TZipCommon::DosDateToDateTimeChecked(uint32_t value) const {
    if (static_cast<int32_t>(value) < static_cast<int32_t>(kDosDate1980)) value = kDosDate1980;
    return DosDateToDateTime(value);
}

std::string TZipCommon::GetMethodName(uint16_t method, uint16_t flags) const {
    return MethodNameOf(method, flags, FExternalAttr, FEntryName);
}

std::string TZipCommon::MethodNameOf(uint16_t method, uint16_t flags, uint16_t externalAttr,
                                     const std::string& entryName) const {
    TMethodQuery q;
    q.Method = method;
    q.Flags = flags;
    q.ExternalAttr = externalAttr;
    q.EntryName = entryName;
    q.FileMagic = FFileMagic;
    if (FEncryptionExtra.IsAes()) q.AesMethod = FEncryptionExtra.ActualMethod;
    return dav::MethodNameOf(FArcType, q);
}

// ---- entries and volumes

void TZipCommon::SetEntryName(const std::string& name) {
    FEntryName = name;
}

void TZipCommon::AssignEntry(const TEntryFields& e) {
    FEntryName = e.EntryName;
    FRawEntryName = e.RawEntryName;
    FPackedSize = e.PackedSize;
    FUnpackedSize = e.UnpackedSize;
    FRatio = e.Ratio;
    FFileDate = e.FileDate;
    FFileCRC = e.FileCRC;
    FEncrypted = e.Encrypted;
    FMethodCode = e.MethodCode;
    FMethodName = e.MethodName;
    FExternalAttr = e.ExternalAttr;
    FInternalAttr = e.InternalAttr;
    FVersionMadeBy = e.VersionMadeBy;
    FVersionNeeded = e.VersionNeeded;
    FVolumeName = e.VolumeName;
}

bool TZipCommon::BeginEntry(const std::string& name, int count) {
    SetEntryName(name);
    bool extract = true;
    if (OnBegin) OnBegin(this, FEntryName, count, extract);
    if (!extract) return false;
    if (OnRenameFile) {
        // A host that keeps naming taken names would loop for ever; give up after a while.
        for (int attempt = 0; attempt < 1000; ++attempt) {
            std::string newName = FEntryName;
            OnRenameFile(this, FEntryName, newName);
            if (ExtractFileName(newName).empty() || LowerCase(newName) == LowerCase(FEntryName)) break;
            if (FNameList.count(LowerCase(newName))) continue;
            FEntryName = newName;
            break;
        }
    }
    FNameList.insert(LowerCase(FEntryName));
    return true;
}

bool TZipCommon::RequestVolume(std::string& volumeName, int index, bool mustExist) {
    if (index >= 1000) {
        ReportError(volumeName, "", E_MAX_VOLUMES, std::to_string(index));
        return false;
    }
    if (!OnNextVolume) {
        ReportError(volumeName, "OnNextVolume", E_EVENT_NOT_ASSIGNED, std::to_string(index));
        CancelProcess(true);
        return false;
    }
    for (;;) {
        bool cancel = false;
        OnNextVolume(this, volumeName, index, FileExists(volumeName), cancel);
        if (cancel) {
            ReportError(volumeName, "", E_CANCELED, std::to_string(index));
            return false;
        }
        if (volumeName.empty()) {
            ReportError(volumeName, "", E_INVALID_NAME, std::to_string(index));
            return false;
        }
        if (!mustExist || FileExists(volumeName)) return true;
    }
}

// ---- temporary files

void TZipCommon::TmpFileMoveBegin(const std::string& archive, const std::string& tempName, bool& cancel) {
    if (OnTmpFileMoveBegin) OnTmpFileMoveBegin(this, archive, tempName, cancel);
}

void TZipCommon::TmpFileMoveEnd(const std::string& archive) {
    if (OnTmpFileMoveEnd) OnTmpFileMoveEnd(this, archive);
}

void TZipCommon::ReplaceArchiveByTemp(const std::string& tempName, const std::string& archive) {
    struct stat st;
    if (::lstat(archive.c_str(), &st) == 0 && !(st.st_mode & S_IWUSR))
        ::chmod(archive.c_str(), st.st_mode | S_IWUSR);
    if (::rename(tempName.c_str(), archive.c_str()) == 0) return;
    if (errno != EXDEV) throw EDavError(errno == ENOSPC ? E_DISK_FULL : E_WRITE_FILE, archive);

    // Another file system: copy beside the archive first, then rename, so the archive is replaced
    // whole or not at all.
    TFileStream32 src(tempName, fmOpenRead | fmShareDenyWrite);
    std::string besidePath;
    const int fd = platform::CreateTempFile(ExtractFileDir(archive), "dav", besidePath);
    if (!src.IsOpen() || fd < 0) {
        if (fd >= 0) ::close(fd);
        throw EDavError(E_CREATE_FILE, archive);
    }
    THandleStream32 dst(fd);
    const int64_t total = src.Size();
    std::vector<uint8_t> buf(131072);
    int64_t done = 0;
    bool ok = true;
    while (done < total) {
        const int64_t got = src.Read(buf.data(), static_cast<int64_t>(buf.size()));
        if (got <= 0 || dst.Write(buf.data(), got) != got) {
            ok = false;
            break;
        }
        done += got;
        if (OnTmpFileProgress) OnTmpFileProgress(this, CalcPercent(total, done));
        platform::PumpMessages();
    }
    const int err = dst.LastError();
    ok = ok && dst.Flush();
    ::close(fd);
    if (!ok || ::rename(besidePath.c_str(), archive.c_str()) != 0) {
        ::unlink(besidePath.c_str());
        throw EDavError(err == ENOSPC ? E_DISK_FULL : E_WRITE_FILE, archive);
    }
}

} // namespace dav
