// TZipCommon: the base of every archive component. It holds the archive name and type, the
// selection masks, the password state, the current-entry fields through which an entry is shown
// to the host, error reporting by message number, cancel, progress, elapsed time and the
// read-block / write-block services that every format's loop goes through.
#pragma once

#include "davConsts.h"
#include "davCrypt.h"
#include "davGbls.h"
#include "davStreams.h"
#include "davZipHeaders.h"
#include "platform/DriveInfo.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace dav {

using TStrings = std::vector<std::string>;

// A property: a getter named as the property and a setter Set<Name>.
#define DAV_PROPERTY(Type, Name, ...)                                                                        \
  public:                                                                                                    \
    const Type& Name() const {                                                                               \
        return F##Name;                                                                                      \
    }                                                                                                        \
    void Set##Name(const Type& value) {                                                                      \
        F##Name = value;                                                                                     \
    }                                                                                                        \
                                                                                                             \
  protected:                                                                                                 \
    Type F##Name = __VA_ARGS__;

// A read-only property that descendants fill.
#define DAV_READONLY(Type, Name, ...)                                                                        \
  public:                                                                                                    \
    const Type& Name() const {                                                                               \
        return F##Name;                                                                                      \
    }                                                                                                        \
                                                                                                             \
  protected:                                                                                                 \
    Type F##Name = __VA_ARGS__;

// ---------------------------------------------------------------- disk checks

using TRaiseErrorFn = std::function<void(const std::string& fileName, int code, const std::string& volumeID,
                                         const std::string& extendedMsg)>;
using TReportErrorFn = std::function<void(const std::string& fileName, const std::string& extendedMsg,
                                          int code, const std::string& volumeID)>;
// Returns false when the component has no handler for the event.
using TDiskErrorFn = std::function<bool(bool& abort)>;

// What the disk helpers call back into their owning component for.
class TDiskErrorEvents {
  public:
    virtual ~TDiskErrorEvents() = default;
    TRaiseErrorFn RaiseError;
    TReportErrorFn ReportError;
    TDiskErrorFn OnDiskInDrvErr;
    TDiskErrorFn OnDiskWriteProtectErr;
};

// The drive that holds a path: label, serial, space, type, and the "PKBACK# nnn" disk number.
class TDiskManager : public TDiskErrorEvents {
  public:
    explicit TDiskManager(
        std::shared_ptr<platform::TDriveProvider> provider = platform::LinuxDriveProvider());
    void SetProvider(std::shared_ptr<platform::TDriveProvider> provider) { provider_ = std::move(provider); }

    // Reads the drive of path; false (with the error reported) when it cannot.
    bool CheckDrive(const std::string& path);
    // Raised when the volume information cannot be read: Retry repeats the attempt.
    std::function<void(const std::string& root, const std::string& text, bool& retry)> OnVolumeInfoError;

    const std::string& Root() const { return info_.Root; }
    const std::string& VolumeLabel() const { return info_.Label; }
    const std::string& FileSystemName() const { return info_.FileSystem; }
    uint32_t SerialNumber() const { return info_.Serial; }
    std::string SerialHex() const;
    uint32_t MaxComponentLength() const { return info_.MaxComponentLength; }
    int DriveType() const { return info_.DriveType; }
    std::string DriveTypeText() const { return platform::DriveTypeName(info_.DriveType); }
    int64_t FreeSpace() const { return info_.FreeBytes; }
    int64_t TotalSpace() const { return info_.TotalBytes; }
    bool IsFloppy() const { return floppy_; }
    bool IsReadOnly() const { return info_.ReadOnly; }
    // Names the volume of path (the drive last checked); false with the system's reason.
    bool SetVolumeLabel(const std::string& path, const std::string& label, std::string& error) {
        return provider_ && provider_->SetLabel(path, label, error);
    }
    int DiskNumber() const { return diskNumber_; }

    static bool IsFloppySize(int64_t totalBytes);
    // The number of a "PKBACK# nnn" label; 0 when the label has no such part or it is not all digits.
    static int ParseDiskNumber(const std::string& label);

  private:
    void Report(const std::string& file, int code, const std::string& extra);
    std::shared_ptr<platform::TDriveProvider> provider_;
    platform::TDriveInfo info_;
    bool floppy_ = false;
    int diskNumber_ = 0;
};

// Elapsed time of one operation, with the time spent in the host's error handler left out.
class TZipTimer {
  public:
    void Start();
    void Pause();
    void Resume();
    double Stop(); // seconds
    bool Running() const { return running_; }

  private:
    using Clock = std::chrono::steady_clock;
    Clock::time_point start_;
    Clock::time_point pausedAt_;
    Clock::duration paused_{};
    int pauseDepth_ = 0;
    bool running_ = false;
};

// One entry as a format reader describes it; assigned to the current-entry fields at once.
struct TEntryFields {
    std::string EntryName, RawEntryName;
    int64_t PackedSize = 0, UnpackedSize = 0;
    uint8_t Ratio = 0;
    TDateTime FileDate = kDateTime1980;
    uint32_t FileCRC = 0;
    bool Encrypted = false;
    uint16_t MethodCode = 0;
    std::string MethodName;
    uint16_t ExternalAttr = 0, InternalAttr = 0, VersionMadeBy = 0, VersionNeeded = 0;
    std::string VolumeName;
};

// Where write-block puts its bytes.
enum TOutputTarget : uint8_t { otFile, otAux1, otAux2, otAux3, otMemory, otNowhere };

// ---------------------------------------------------------------- TZipCommon

// Whether a write failed for want of space (the disk or the user's quota).
bool IsDiskFull(int error);

class TZipCommon : public TStreamOwner, public TZipHeaderState {
  public:
    TZipCommon();
    ~TZipCommon() override;
    TZipCommon(const TZipCommon&) = delete;
    TZipCommon& operator=(const TZipCommon&) = delete;

    // ---- properties with effects
    const std::string& ArchiveFile() const { return FArchiveFile; }
    virtual void SetArchiveFile(const std::string& name);
    TArcType ArcType() const { return FArcType; }
    virtual void SetArcType(TArcType type);
    const TStrings& FileSpec() const { return FFileSpec; }
    void SetFileSpec(const TStrings& masks);
    const TStrings& ExcludeSpec() const { return FExcludeSpec; }
    void SetExcludeSpec(const TStrings& masks);
    const std::string& Password() const { return FPassword; }
    void SetPassword(const std::string& password);
    TEncryptionMethod EncryptionMethod() const { return FEncryptionMethod; }
    virtual void SetEncryptionMethod(TEncryptionMethod method);
    const std::string& TempDir() const { return FTempDir; }
    void SetTempDir(const std::string& dir);
    TCompressMethod CompressMethod() const { return FCompressMethod; }
    // Accepted only when the component lists the method as supported.
    bool SetCompressMethod(TCompressMethod method);
    virtual bool SupportsMethod(TCompressMethod method) const;
    TSeedKeys& SeedDataKeys() { return FSeedDataKeys; }
    TSeedKeys& SeedHeaderKeys() { return FSeedHeaderKeys; }
    TDiskManager& DiskManager() { return FDiskManager; }

    DAV_PROPERTY(bool, RecurseDirs, true)
    DAV_PROPERTY(bool, ShowEmptyDirs, false)
    DAV_PROPERTY(bool, IncludeHiddenDirs, false)
    DAV_PROPERTY(TdavFileAttributes, Attributes,
                 {fsZeroAttr, fsReadOnly, fsArchive, fsCompressed, fsEncrypted})
    DAV_PROPERTY(TdavFileAttributes, AttributesEx, {fsReparsePoints})
    DAV_PROPERTY(bool, AsciiTranslation, false)
    DAV_PROPERTY(bool, ConfirmOverwrites, false)
    DAV_PROPERTY(TOverwriteMode, OverwriteMode, omOverwrite)
    DAV_PROPERTY(TDateAttribute, DateAttribute, daFileDate)
    DAV_PROPERTY(TDeflateType, DeflateType, dtDeflateN)
    DAV_PROPERTY(TDeleteOptions, DeleteOptions, doAllowUndo)
    DAV_PROPERTY(std::string, ExtractDir, {})
    DAV_PROPERTY(TStrings, Passwords, {})
    DAV_PROPERTY(int, PasswordAttempts, 3)
    DAV_PROPERTY(bool, EncryptHeaders, false)
    DAV_PROPERTY(TStoredDirNames, StoredDirNames, sdRelative)
    DAV_PROPERTY(bool, UseStoredDirs, true)
    DAV_PROPERTY(TStreamType, StreamType, stFile)
    DAV_PROPERTY(TStrings, StoreFilesOfType, {})
    DAV_PROPERTY(bool, TranslateOemChar, false)
  public:
    int ZipCmntBufSize() const { return FZipCmntBufSize; }
    // The scratch size for comments, kept within 2000..32767.
    void SetZipCmntBufSize(int size) { FZipCmntBufSize = std::clamp(size, 2000, 32767); }

    // ---- archive state
    DAV_READONLY(int64_t, ArchiveSize, 0)
    DAV_READONLY(uint32_t, ArchiveDate, kDosDate1980)
    DAV_READONLY(int64_t, ArchiveOffset, -1)
    DAV_READONLY(int32_t, OffsetAdjustment, 0)
    DAV_READONLY(uint8_t, ZipLayoutFlags, 0)

    // ---- current entry, valid inside the per-entry events
    DAV_READONLY(std::string, EntryName, {})
    DAV_READONLY(std::string, RawEntryName, {})
    DAV_READONLY(int64_t, PackedSize, 0)
    DAV_READONLY(int64_t, UnpackedSize, 0)
    DAV_READONLY(uint8_t, Ratio, 0)
    DAV_READONLY(TDateTime, FileDate, 0)
    DAV_READONLY(uint32_t, FileCRC, 0)
    DAV_READONLY(bool, Encrypted, false)
    DAV_READONLY(uint16_t, MethodCode, 0)
    DAV_READONLY(std::string, MethodName, {})
    DAV_READONLY(uint16_t, ExternalAttr, 0)
    DAV_READONLY(uint16_t, InternalAttr, 0)
    DAV_READONLY(uint16_t, VersionMadeBy, 0)
    DAV_READONLY(uint16_t, VersionNeeded, 0)
    DAV_READONLY(std::string, VolumeName, {})
    // ---- running totals
    DAV_READONLY(int, FileCount, 0)
    DAV_READONLY(int64_t, TotalPackedSize, 0)
    DAV_READONLY(int64_t, TotalUnpackedSize, 0)

  public:
    uint8_t TotalRatio() const { return CalcRatio(FTotalUnpackedSize, FTotalPackedSize); }
    static const char* HostSystemName(uint16_t versionMadeBy);

    // ---- events
    TNotifyEvent OnActivate, OnDeactivate, OnReadBegin, OnReadEnd;
    TOnBegin OnBegin;
    TOnEnd OnEnd;
    TOnError OnError;
    TOnElapsedTime OnElapsedTime;
    TOnProgress OnProgress;
    TOnRead OnRead;
    TOnCorruptZipHeader OnCorruptZipHeader;
    TOnExcludeFile OnExcludeFile;
    TOnGetPassword OnGetPassword;
    TOnGetZipFirstDisk OnGetZipFirstDisk;
    TOnGetZipNextDisk OnGetZipNextDisk;
    TOnGetZipLastDisk OnGetZipLastDisk;
    TOnInsertDisk OnInsertDisk;
    TOnNextVolume OnNextVolume;
    TOnLimitedUser OnLimitedUser;
    TOnNestedTarFile OnNestedTarFile;
    TOnRenameFile OnRenameFile;
    TOnDeleteFile OnDeleteFile;
    TOnRemoveTempfile OnRemoveTempfile;
    TTmpFileProgress OnTmpFileProgress;
    TTmpFileMoveBegin OnTmpFileMoveBegin;
    TTmpFileMoveEnd OnTmpFileMoveEnd;
    TOnDiskError OnDiskInDrvErr;
    TOnDiskError OnDiskWriteProtectErr;

    // ---- errors, cancel, progress
    bool IsCancelled() override { return FCancel.load(std::memory_order_relaxed); }
    // Sets the cancel flag; may be called from any thread. Setting it reports 25443.
    virtual void CancelProcess(bool value);
    void ReportError(const std::string& fileName, const std::string& extendedMsg, int code,
                     const std::string& volumeID) override;
    // Reports, then throws EDavError(code) unless the operation was cancelled.
    void RaiseError(const std::string& fileName, int code, const std::string& volumeID = "0",
                    const std::string& extendedMsg = {});
    // OnProgress with the entry's and the archive's percentages; lets the message queue run first.
    void DoProgress(int64_t entryTotal, int64_t entryDone, int64_t archiveTotal, int64_t archiveDone);

    // ---- services of the format loops
    // Reads up to count bytes (a read error counts as 0), deciphers them as the archive type asks
    // and updates the running CRC.
    int64_t ReadBlock(TStream32& stream, uint8_t* buffer, int64_t count, int crcWidth = 32);
    // Writes to the current output target; with AsciiTranslation a bare LF becomes CR LF. The
    // running CRC of the given width (16 or 32) covers the data as given.
    bool WriteBlock(const uint8_t* buffer, int64_t count, int crcWidth = 32);
    // Writers: enciphers a block with the entry's cipher, then writes it.
    virtual bool WriteBlockEncrypted(uint8_t* buffer, int64_t count, int crcWidth = 32);
    // Extractors: deciphers a block in place, then writes it.
    virtual bool WriteBlockDecrypted(uint8_t* buffer, int64_t count, int crcWidth = 32);
    // Copies a stored entry in blocks of at most 32768 bytes; false when cut short or cancelled.
    bool CopyStoredData(TStream32& source, int64_t count, int crcWidth = 32);
    // The CRC-32 of a whole stream from its start.
    uint32_t StreamCrc32(TStream32& stream);

    void SetOutput(TOutputTarget target, TStream32* stream = nullptr);
    void SetAuxStream(int index, TStream32* stream); // index 1..3
    std::vector<uint8_t>& MemoryOutput() { return FMemoryOutput; }
    int64_t BytesWritten() const { return FBytesWritten; }
    TRunningCrc& RunningCrc() { return FCrc; }

    // The traditional cipher of the current entry's data; a run sets it up through the password check.
    TZipCrypto& DataCrypto() { return FDataCrypto; }
    // The AES cipher of the current entry, when it has one.
    void SetEntryCipher(std::unique_ptr<TStreamCipher> cipher) { FEntryCipher = std::move(cipher); }
    TStreamCipher* EntryCipher() { return FEntryCipher.get(); }
    void ResetArjPasswordPosition() { FArjPasswordPos = 0; }

    // Probes a folder for writing; asks OnLimitedUser for another while it fails. The folder that
    // passed is returned in folder.
    bool CheckWritable(std::string& folder);

    // ---- names, dates, methods
    virtual std::string MakeVolumeName(const std::string& name, int index) const;
    // DosDateToDateTime with every value before 1 January 1980 00:01 (taken as signed) raised to it.
    virtual TDateTime DosDateToDateTimeChecked(uint32_t value) const;
    std::string GetMethodName(uint16_t method, uint16_t flags) const;
    // The same for an entry that is not (yet) the current one.
    std::string MethodNameOf(uint16_t method, uint16_t flags, uint16_t externalAttr,
                             const std::string& entryName) const;

    // Sets the entry's name (the output path under ExtractDir for extractors), raises OnBegin and
    // lets OnRenameFile rename it; false when the host declined the entry.
    bool BeginEntry(const std::string& name, int count);
    virtual void SetEntryName(const std::string& name);
    // Format readers: the stored name before ParseExtraField may replace it by a Unicode path.
    void SetRawEntryName(const std::string& raw) { FRawEntryName = raw; }
    void AssignEntry(const TEntryFields& entry);

    // Asks for volume `index`: repeats OnNextVolume until the file exists (when mustExist) or the
    // host cancels. False, with the error reported, when no volume was given.
    bool RequestVolume(std::string& volumeName, int index, bool mustExist);

    // ---- temporary files
    std::string TempDirectory() override { return FTempDir; }
    void TmpFileMoveBegin(const std::string& archive, const std::string& tempName, bool& cancel) override;
    void ReplaceArchiveByTemp(const std::string& tempName, const std::string& archive) override;
    void TmpFileMoveEnd(const std::string& archive) override;

    // ---- detection
    // What the stream holds; fills ArchiveOffset and, for ZIP, the layout flags and end records.
    virtual TArcType DetectArcType(TStream32& stream);
    // The central directory's position, or -1; sets the ZIP layout state as it goes.
    int64_t FindEndOfCentralDir(TStream32& stream, int64_t endPos, int64_t startPos);
    // Receives the archive comment when detection finds the end record.
    void AttachCommentStream(TMainCommentStream* stream) { FCommentStream = stream; }

  protected:
    // A short write of the output, with the system's error number: the base raises 25160 for a full
    // disk and reports 25136 otherwise.
    virtual void WriteFailed(int error);
    // Starts an operation: clears the cancel flag, starts the timer and the time zone.
    void BeginOperation();
    // Ends it: stops the timer and reports the elapsed time.
    void EndOperation();
    void ResetTotals();
    std::string& StoredNameBuffer() override { return FRawEntryName; }
    // Reports what escaped a run: engine errors were reported where they were raised, anything
    // else (out of memory, a library's exception) would otherwise end the run unseen.
    void ReportEscaped(std::exception_ptr error);
    void ClearNameList() { FNameList.clear(); }

    std::string FArchiveFile;
    int FZipCmntBufSize = 32000;
    TArcType FArcType = atNA;
    TStrings FFileSpec, FExcludeSpec;
    std::string FPassword;
    TEncryptionMethod FEncryptionMethod = emNone;
    std::string FTempDir;
    TCompressMethod FCompressMethod = cmDeflate;
    TSeedKeys FSeedDataKeys{skData};
    TSeedKeys FSeedHeaderKeys{skHeader};
    TDiskManager FDiskManager;
    TZipTimer FTimer;
    std::atomic<bool> FCancel{false};
    uint16_t FFileMagic = 0; // first two bytes of a GZip-family file, for method names
    std::set<std::string> FNameList;

    TRunningCrc FCrc;
    TZipCrypto FDataCrypto{DefaultSeeds(skData)};
    std::unique_ptr<TStreamCipher> FEntryCipher;
    size_t FArjPasswordPos = 0;

    TOutputTarget FOutputTarget = otNowhere;
    TStream32* FOutStream = nullptr;
    TStream32* FAuxStreams[3] = {nullptr, nullptr, nullptr};
    std::vector<uint8_t> FMemoryOutput;
    int64_t FBytesWritten = 0;
    bool FLastByteWasCR = false;
    int64_t FEntryWritten = 0; // bytes of the current entry written so far

    TMainCommentStream* FCommentStream = nullptr;

  private:
    TArcType DetectInBuffer(TStream32& stream, int64_t size);
    TArcType SpanOrSplitDecision();
    TArcType CheckSfxStubOffsets(TStream32& stream, int64_t size, int64_t& offset);
    TArcType ScanForEmbeddedArchive(TStream32& stream, int64_t size, int64_t from, int64_t& found);
    bool FoundZipStructure() const;
    void DecipherBlock(uint8_t* buffer, int64_t count);
    bool EmitBytes(const uint8_t* data, int64_t count);
    bool WriteTranslated(const uint8_t* buffer, int64_t count);
};

} // namespace dav
