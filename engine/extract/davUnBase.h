// The extraction driver shared by every extractor: one run from Extract (or TestEntries) to the
// count of extracted files. It opens the archive, resolves the target folder, and offers the
// format's pass the services every format needs: selection, safe output paths, the overwrite
// rules, the password search, output files with their dates and modes, read-block/write-block,
// the stored copy, progress, skip accounting and the CRC verdict.
#pragma once

#include "davBase.h"

#include <atomic>
#include <memory>
#include <optional>
#include <span>
#include <unordered_set>
#include <vector>

#include <sys/stat.h>
#include <sys/types.h>

namespace dav {

class TdavAES;

// Where a run's decoded bytes go.
enum TExtractTarget : uint8_t { etFiles, etNothing, etAppend };

// How decoding one entry's data ended.
enum TDecodeResult : uint8_t {
    drOk,
    drCancelled,
    drWriteFailed, // the sink already reported it
    drBadData,     // the compressed data do not decode
    drTruncated,   // the compressed data end before the entry does
    drUnsupported, // the method's variant is not decoded here
    drBadBlock,    // a code the method does not allow (the legacy ZIP methods)
    drStackOverflow,
    drNoMemory, // the memory the data ask for cannot be had
    drReported  // the decoder reported its own message, naming the cause
};
// The message a result is reported with; 0 for drOk and for results already reported.
int DecodeResultMessage(TDecodeResult result);

class TDecompressClass;
struct TBehindOutput;

// Where a decoder puts an entry's bytes: it owns the running CRC, progress, cancel and the one
// policy for a failed write (reported once; the decoder is told to stop).
class TEntrySink {
  public:
    explicit TEntrySink(TDecompressClass& owner, int crcWidth = 32) : owner_(owner), crcWidth_(crcWidth) {}
    // A sink on the decoding thread: the bytes go straight to the entry's file, and nothing of
    // the run but its cancel flag and a progress count is touched.
    TEntrySink(TDecompressClass& owner, TBehindOutput& behind) : owner_(owner), behind_(&behind) {}
    // False when the decoder must stop: the run was cancelled or the write failed.
    bool Write(const uint8_t* data, int64_t count);
    // Bytes of the entry that will never be written (a decoder that stopped early).
    void Abandon(int64_t count);
    bool Failed() const { return failed_; }
    int64_t Written() const { return written_; }

  private:
    bool WriteBehind(const uint8_t* data, int64_t count);
    TDecompressClass& owner_;
    TBehindOutput* behind_ = nullptr;
    int crcWidth_ = 32;
    bool failed_ = false;
    int64_t written_ = 0;
};

// What a decoder is given: the entry's compressed data (deciphered by the cipher when there is
// one), their length, the expected size, and the sink.
struct TDecodeJob {
    TDecompressClass& Owner;
    TStream32& Data;
    TStreamCipher* Cipher; // null for a plain entry
    int64_t PackedSize;
    int64_t UnpackedSize;
    TEntrySink& Out;
};
using TDecoderFn = TDecodeResult (*)(TDecodeJob& job);

// One row of an extractor's decoder table.
struct TDecoderRow {
    uint16_t Method;
    TDecoderFn Decode;
};

// What a format supplies for one entry; the driver runs the steps every format shares.
struct TEntryParts {
    bool Encrypted = false;
    // Tries the current Password on the entry's cipher; set when Encrypted.
    std::function<bool()> TryPassword;
    bool TraditionalCipher = false; // a failed attempt resets the running CRC
    // The entry's cipher cannot be opened at all (an unsupported encryption).
    bool CipherUnsupported = false;
    uint16_t Method = 0; // looked up in the extractor's decoder table
    // Decodes the entry's data through the decoder found for Method into the sink; a cipher
    // that authenticates (AES) gives its verdict here through SetCrcResult.
    std::function<TDecodeResult(TDecoderFn decoder, TEntrySink& sink)> Decode;
    int CrcWidth = 32;
    // A second reader of the entry's undeciphered data, through a descriptor of its own, so a
    // large entry can be decoded on a thread of its own while the entries after it go on here.
    // Unset when the format has none to give, or its method gains nothing from it.
    std::function<std::unique_ptr<TStream32>()> OpenDataCopy;
};

// One selected entry, found in the entry scan and visited in the entry pass.
struct TSelectedEntry {
    uint32_t Attributes = 0;
    uint32_t Volume = 0;
    int64_t HeaderOffset = 0;
    int64_t PackedSize = 0, UnpackedSize = 0;
    uint32_t DosDate = 0;
    std::string Name;                // as the directory gives it
    std::vector<uint8_t> FormatData; // ZIP keeps the entry's central record here
};

// The entry being decoded.
struct TCurrentEntry {
    uint16_t Flags = 0;
    uint16_t Method = 0;
    int64_t PackedSize = 0;
    int64_t UnpackedSize = 0;
    uint32_t Crc = 0;
    uint32_t DosDate = 0;
    uint32_t Attributes = 0;
    uint32_t UnixMode = 0; // permission bits the archive carries, 0 when none
    // The modification time in seconds since 1970, for formats that store it so: taken as it is,
    // without the two-second steps and the 1980..2107 range of a DOS date.
    std::optional<int64_t> UnixTime;
    std::string StoredName;
    std::string OutputPath;
};

class TDecompressClass : public TZipCommon {
  public:
    TDecompressClass();
    ~TDecompressClass() override;

    // Extracts the selected entries; returns the count of files extracted.
    int Extract();
    // Decodes and checks the selected entries without writing anything.
    int TestEntries();

    // A non-empty folder is created when missing; empty means the archive's own folder.
    void SetExtractDir(const std::string& dir);

    DAV_PROPERTY(bool, CreateStoredDirs, false)
    DAV_PROPERTY(bool, RestoreFileAttr, true)
    DAV_PROPERTY(TCpuType, CpuType, cptAuto)

  public:
    // The overwrite question: the host may rename the target.
    TUnBase_OnFileExists OnFileExists;

    // ---- services for the format passes
    TExtractTarget Target() const { return FTarget; }
    TCurrentEntry& Entry() { return FEntry; }
    int ExtractedCount() const { return FExtractedCount; }
    // Uncompressed bytes of the run written or skipped so far.
    int64_t RunBytesDone() const { return FTotalUnpacked - FRunRemaining; }
    // The output path of a translated stored name, always inside ExtractDir; empty when the name
    // leaves nothing to write.
    std::string OutputPath(const std::string& storedName);
    bool Selected(const std::string& storedName);
    // Exact stored names to extract in place of the masks of FileSpec and ExcludeSpec: however
    // many, and "[" or "*" in them is part of the name. Cleared by ClearSelectedNames.
    void SetSelectedNames(const std::vector<std::string>& names);
    void ClearSelectedNames() { FSelectedNames.reset(); }
    const std::optional<std::unordered_set<std::string>>& SelectedNames() const { return FSelectedNames; }
    bool ShouldExtract(bool isFolder);
    // Tries Password, Passwords and OnGetPassword on the entry; attempt tells whether the
    // current Password opens it.
    bool PasswordSearch(const std::function<bool()>& attempt, bool traditional);
    // The steps of one entry whose FEntry (stored name, output path, sizes, CRC, date, attributes)
    // the format has filled: selection and overwrite rules, the decoder lookup, the password
    // search, output, decoding, close, the verdict and the count. True when the entry passed.
    bool ExtractEntry(TEntryParts& parts);
    // ExtractEntry for the common layout: the entry's data lie packedSize bytes from dataPos in the
    // archive, undeciphered, for its method's decoder. An error that ended the entry leaves the run
    // going. True when the entry passed.
    bool ExtractDataAt(TStream32& archive, int64_t dataPos, int64_t packedSize, uint16_t method,
                       int crcWidth);
    // The decoder of a method, or null.
    TDecoderFn FindDecoder(uint16_t method) const;
    // Hidden while the verdict of a file decoded before a cancel is given: it was whole by then.
    bool IsCancelled() override {
        return !FSettling.load(std::memory_order_relaxed) && TZipCommon::IsCancelled();
    }
    bool OpenOutput();
    void CloseOutput();
    // Copies the entry's remaining stored bytes; returns the count not copied.
    int64_t StoredCopy(TStream32& archive, TEntrySink& sink);
    void ReportProgress();
    void SkipAccounting();
    bool CrcVerdict(int width, uint32_t storedCrc);
    // OnEnd for an entry that failed before its CRC could tell.
    void EndEntryFailed();
    // Opens the next volume of a set, asking OnNextVolume; false when none was given.
    bool NextVolume(std::string& volumeName, int volumeNumber);
    // length bytes of the archive from pos, read through a descriptor of its own; null when the
    // file at the archive's name is no longer the one being read.
    std::unique_ptr<TStream32> OpenArchiveWindow(int64_t pos, int64_t length);

    // Entries of the last run decoded on a thread of their own while later ones went on here.
    int DecodedBehind() const { return FDecodedBehind; }
    bool PasswordGivenUp() const { return FPasswordGivenUp; }
    void GiveUpPassword() { FPasswordGivenUp = true; }
    void SetCrcResult(uint32_t value) { FCrc.Value = value; }

  protected:
    // The format's whole pass over the archive.
    virtual void ExtractEntries(TStream32* archive) = 0;
    // The format's decoders by method.
    virtual std::span<const TDecoderRow> Decoders() const = 0;
    // Archive types whose library opens the file itself need no stream.
    virtual bool NeedsArchiveStream() const { return true; }
    // Small entries decoded whole may be handed to a second thread that creates, writes and
    // stamps their files while this one decodes the next entries.
    virtual bool WritesBehind() const { return false; }

    void WriteFailed(int error) override;
    // A format whose entries go on across volumes appends their later pieces to the output.
    void SetTarget(TExtractTarget target) { FTarget = target; }
    // A pass that handed its entries to another extractor takes over that one's count.
    void SetExtractedCount(int count) { FExtractedCount = count; }

    // Run state the format passes keep up to date.
    TCurrentEntry FEntry;
    int64_t FBytesToRead = 0;  // compressed bytes of the entry still to read
    int64_t FRunRemaining = 0; // uncompressed bytes of the run still to write or skip
    int64_t FTotalPacked = 0, FTotalUnpacked = 0;
    uint32_t FNewestDate = 0; // newest stored DOS date of the selected entries
    // Formats whose folder entries carry a time (and a mode) have them set once the run ends.
    bool FRestoreFolders = false;

  private:
    friend class TEntrySink;
    class TBehindReader;
    int Run(TExtractTarget target);
    struct timespec EntryTime() const;
    // The last DOS date EntryTime converted, for this run, and its time.
    mutable std::optional<uint32_t> FLastDos;
    mutable time_t FLastDosTime = 0;
    // Folders made from entries, set after their files: writing a file changes its folder's time,
    // and a folder without write rights would refuse the files still to come.
    struct TMadeFolder {
        std::string Path;
        struct timespec Time;
        uint32_t Mode;
    };
    std::vector<TMadeFolder> FMadeFolders;
    void RestoreFolders();
    void StampOutput(int fd, const TCurrentEntry& e, const struct timespec& time, bool fresh);
    bool WriteOut(const uint8_t* data, int64_t count, int crcWidth);

    TExtractTarget FTarget = etFiles;
    std::optional<std::unordered_set<std::string>> FSelectedNames;
    int FExtractedCount = 0;
    bool FPasswordGivenUp = false;
    bool FWriteFailed = false; // the entry being written lost bytes
    // The folders beneath the target that opening the entry's output is about to make: a folder
    // made only for an entry that then failed goes again with it.
    std::vector<std::string> FFoldersMade;
    void RemoveFoldersMade();
    int FVolumeNumber = -1;
    std::unique_ptr<TFileStream32> FOutFile;
    int FTargetFd = -1; // the target folder, resolved once when the run starts
    // The archive being read, which no output may replace (a stored name equal to its own).
    uint64_t FArchiveDev = 0, FArchiveIno = 0;
    std::string FOpenDetail; // why the last output could not be opened, when a link was the reason
    int OpenOutputPath(const std::string& path, bool folder);
    void NoteMissingFolders(const std::string& outputPath);
    // The folder of the last file opened, relative to the target, kept open for the next one.
    int FLastDirFd = -1;
    std::string FLastDirRel;
    void ForgetLastDir();
    // Opens name in dirFd for output; a file made just now, exclusively, sets FLastOpenFresh.
    int OpenLeaf(int dirFd, const std::string& name, int flags, bool replace);
    bool FLastOpenFresh = false;
    mode_t FFreshMode = 0; // the mode a file gets when made (0666 less the umask), 0 when unknown
    bool FOutFileFresh = false;
    // Removes the file written at outputPath, when it is still the one written.
    void RemoveOutput(const struct stat& written, const std::string& outputPath);

    // ---- files written behind: decoded here, created and written by a second thread, and
    // settled (verdicts, reports) here in entry order.
    struct TQueuedFile;
    class TWriteBehind;
    std::unique_ptr<TWriteBehind> FBehind;
    std::unordered_set<std::string> FPendingPaths;
    std::vector<std::vector<uint8_t>> FSpareBuffers;
    int FPendingFiles = 0;
    int FPendingCounted = 0; // of them, those whose decoding went well
    int FReportsThisEntry = 0;
    bool FSettlingNow = false;
    bool FBehindAllowed = false; // the entry was neither renamed nor asked about
    std::atomic<bool> FSettling{false};
    bool CanWriteBehind(const std::string& outputPath) const;
    bool QueueEntry(TEntryParts& parts, TDecoderFn decoder);
    bool QueueDecode(TEntryParts& parts, TDecoderFn decoder, std::unique_ptr<TStream32> source);
    bool QueueFolder();
    bool PushQueued(std::unique_ptr<TQueuedFile> q);
    // The entry's data through the decoder into the current output, with its CRC.
    TDecodeResult DecodeToOutput(TEntryParts& parts, TDecoderFn decoder);
    // On the writing thread.
    void WriteQueued(TQueuedFile& q);
    int OpenQueued(TQueuedFile& q);
    void CloseQueued(TQueuedFile& q, int fd, bool fresh);
    bool OpenForDecode(TQueuedFile& q);
    void CloseDecoded(TQueuedFile& q);
    // On the decoding thread: into the file the writing thread opened.
    void DecodeQueued(TQueuedFile& q);
    // Bytes that entries decoding behind have written so far, for progress.
    std::atomic<int64_t> FBehindDone{0};
    int FDecodedBehind = 0;
    void SettleQueued(TQueuedFile& q);
    // Settles the files written so far; with wait, every file queued.
    void SettleWritten(bool wait);
    // While this thread waits for the writing one: progress, and the host's messages.
    void WaitingForWrites();
    void DrainWrites();
};

// The public face of an extractor: publishes RecurseDirs and OnExcludeFile, adds nothing else.
class TUnBase : public TDecompressClass {};

} // namespace dav
