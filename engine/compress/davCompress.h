// TCompressClass: the run shared by every archive writer. It reads the old archive's directory
// into an entry list, scans the disk for the files named by FileSpec, decides per entry whether it
// is kept, replaced, added or dropped, writes the new archive into an exclusive temporary file
// beside the old one and, only when every byte of it was written and synced, renames it over the
// archive. Until that rename the old archive is never touched, so a failed, cancelled or killed
// run leaves it as it was. The format's own records are written by the descendants' hooks.
#pragma once

#include "davBase.h"
#include "davFileScan.h"

#include <sys/stat.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace dav {

// Message numbers of the writers' own.
constexpr int kMsgInvalidAttribute = 25113; // a file of a kind that is not archived
constexpr int kMsgDeleteFailed = 25180;
constexpr int kMsgNothingToDo = 25272;
constexpr int kMsgWrongArchiveType = 25244;
constexpr int kMsgPasswordNotAssigned = 25268;
constexpr int kMsgUnsupportedEncryption = 25327;
constexpr int kMsgInvalidComment = 25122;
constexpr int kMsgNoSpace = 25156;

// A stored name a caller or a host may give: '/' separated, no root, no "." or ".." and no NUL.
bool SafeStoredName(const std::string& name);
// The process's file-creation mask, read without changing it.
mode_t CurrentUmask();

// True when s is well-formed UTF-8 (no overlong forms, no surrogates beyond the lead-byte check).
bool ValidUtf8(std::string_view s);

enum TEntryAction : uint8_t { eaCompress, eaCopy, eaDrop, eaCopyRenamed };

// One entry of the run. An entry read from the old archive keeps its directory record as found;
// a file found on disk carries its source. A replaced entry has both: the old one is copied back
// when the new one cannot be written.
struct TCompressFileInfo {
    TEntryAction EntryAction = eaCopy;
    std::string StoredName; // '/' separated, as written (a folder ends with '/')
    bool NameIsUtf8 = true; // false: raw bytes of a name that is no valid UTF-8
    // Old entry.
    bool HasOld = false;
    int64_t OldOffset = 0;          // local header in the old archive
    int64_t OldEnd = 0;             // after its data (and descriptor)
    std::vector<uint8_t> OldRecord; // the whole central record: fixed part, name, extra, comment
    bool CommentEdited = false;     // Comment replaces the one in OldRecord
    std::vector<uint8_t> Comment;
    uint32_t OldDosDate = 0;
    int64_t OldUnpacked = 0;
    // New entry.
    std::string SourcePath;
    struct stat Source {};
    bool IsDir = false;
    // Written.
    uint32_t WrittenCrc = 0;
    bool Written = false;
    int64_t NewOffset = 0;
    std::vector<uint8_t> NewRecord; // the central record for the new archive
};

// The entry list of one run.
class TCompressHeaderObj {
  public:
    std::vector<TCompressFileInfo> Items;
    std::map<std::string, size_t> ByName; // first entry of each stored name
    bool CommentsChanged = false;
    int64_t PrefixSize = 0; // bytes before the first entry (a self-extractor stub)
    std::vector<uint8_t> ArchiveComment;
    void Add(TCompressFileInfo item);
};

class TCompressClass : public TZipCommon {
  public:
    TCompressClass();

    DAV_PROPERTY(TSwitch, Switch, swAdd)
    DAV_PROPERTY(bool, StoreEmptySubDirs, false)
    DAV_PROPERTY(bool, VerifyBeforeDelete, false)
    DAV_PROPERTY(TRelativeDir, RelativeDir, byItem)
    DAV_PROPERTY(std::string, DefaultDir, {})
    // Archive a symbolic link's target file instead of skipping the link.
    DAV_PROPERTY(bool, FollowLinks, false)
  public:
    const std::string& DefaultExt() const { return FDefaultExt; }
    void SetDefaultExt(const std::string& ext);
    void SetArchiveFile(const std::string& name) override;

    // Runs one write job: the number of files compressed (entries deleted with swDelete); 0 when
    // nothing was done, the run was cancelled or it failed.
    int Compress();

    // How many trailing characters of a (lower-case) file name say it is this writer's kind:
    // the longest claim wins, so "x.tar.gz" goes to the writer of ".tar.gz" before that of ".gz".
    virtual size_t ClaimsName(const std::string& lowerName) const;

    // Renames entries in one run: each pair is an old stored name and its new one; an old name
    // ending in '/' renames the folder with everything below it. The number of entries renamed;
    // a name that is taken, empty or leaves the extraction folder is reported and skipped.
    int RenameEntries(const std::vector<std::pair<std::string, std::string>>& renames);

    // What the last run left: a fatal error (the archive was not replaced), and how many files or
    // entries were skipped or failed with a report.
    bool RunFailed() const { return FRunFailed; }
    int ProblemCount() const { return FProblems; }

    TOnReplaceFile OnReplaceFile;
    // Asked when a file the run writes besides the archive (a compressed copy) exists already.
    TOnFileExists OnFileExists;
    TOnRenameDupeFile OnRenameDupeFile;
    TOnDeleteFile OnDeleteFile;
    TOnScanFileEvent OnFileScanStatus;
    TOnRecurseDir OnRecurseDir;

  protected:
    // The whole job inside Compress's error handling: the driver's update run unless a writer of
    // single-stream files has its own.
    virtual void Run() { RunUpdate(); }
    void RunUpdate();
    // The archive is in place: with swMove its sources are deleted now.
    virtual void Committed(const TCompressHeaderObj& list) {
        if (FSwitch == swMove) DeleteMoved(list);
    }
    // Deletes the sources written into the archive that still hold what was written.
    void DeleteMoved(const TCompressHeaderObj& list);
    // Finds the files FileSpec names and adds them to the list (changed: something was added).
    void ScanDisk(TCompressHeaderObj& list, bool& changed);

    // ---- the format's part
    virtual std::string OwnExt() const = 0;
    // Refuses settings the format cannot honour, before anything is read or written.
    virtual void CheckSettings() {}
    // Fills the list from the old archive; throws EDavError on a damaged directory.
    virtual void ReadDirectory(TStream32& old, int64_t size, TCompressHeaderObj& list) = 0;
    // Writes one new entry at the output's position; throws EDavError for a failed output and
    // TEntryFailed when only this entry failed.
    virtual void CompressEntry(TStream32& out, TCompressFileInfo& entry) = 0;
    virtual void CopyEntry(TStream32& old, TStream32& out, TCompressFileInfo& entry) = 0;
    // True when a kept entry's old bytes, OldOffset to OldEnd, go into the new archive unchanged:
    // the driver then copies each run of such neighbours as one range and calls Placed for each
    // entry of it, with its NewOffset set.
    virtual bool CopiesAsIs(const TCompressFileInfo&) const { return false; }
    virtual void Placed(TCompressFileInfo&) {}
    virtual void WriteDirectory(TStream32& out, TCompressHeaderObj& list) = 0;
    // Puts the entries in the order they are written (kept entries move with their bytes).
    virtual void ArrangeEntries(TCompressHeaderObj&) {}
    // Around the writing of the entries, once their order is settled: a format may prepare their
    // data ahead (on other threads). EndEntries is called however the run ends.
    virtual void BeginEntries(TCompressHeaderObj&) {}
    virtual void EndEntries() {}

    // True when the archive goes onto removable disks in turn rather than into one file; the run
    // then builds it in the temporary folder and hands it to WriteSpanned instead of renaming it.
    virtual bool SpansDisks(const std::string&) { return false; }
    // Writes the finished archive across disks; throws EDavError when it fails or is cancelled.
    virtual void WriteSpanned(TStream32&, TCompressHeaderObj&, const std::string&, bool) {}

    // The free bytes of the archive's file system, as the run sees them (tests shrink it).
    virtual uint64_t AvailableSpace(uint64_t reported) const { return reported; }
    // Reads a source file; a negative result is a read error (errno set).
    virtual int64_t ReadSource(int fd, void* buffer, size_t count);
    // Copies the old archive's bytes [from, to) to the output's position: inside the kernel where
    // it can, through a buffer where it refuses; in bounded slices, with progress and cancel
    // between them. Throws EDavError on a short or failed read or write.
    void CopyOldBytes(TStream32& old, TStream32& out, int64_t from, int64_t to);
    // The kernel's file-to-file copy (copy_file_range, the output at its own position); tests
    // make it refuse, as some file systems and kernels do.
    virtual int64_t KernelCopy(int in, int64_t& inPos, int out, size_t count);
    // Throws EDavError(25136 or 25160) unless all bytes went out.
    void WriteOut(TStream32& out, const void* data, int64_t count);
    // One problem with one file or entry: reported, counted, and the run goes on.
    void ReportProblem(const std::string& name, int code, const std::string& extra);

    int64_t FTotalBytes = 0, FDoneBytes = 0;
    int64_t FNewestMTime = 0; // of all files found in this run, for daMaxFileDate
    std::string FDefaultExt;
    // When set, the run edits the old archive's entry list (comments, names) instead of scanning
    // the disk or deleting; it answers whether anything changed. The result still goes through
    // a new archive and a rename.
    std::function<bool(TCompressHeaderObj&)> FListEdit;
    int FCompressed = 0;
    // Files that never go into the archive although the masks name them (dev, inode): the
    // archive a temporary one stands for.
    std::vector<std::pair<dev_t, ino_t>> FNotArchived;
    // Every folder found gets an entry of its own (its mode and time go with it), not only the
    // empty ones.
    bool FEveryFolder = false;

  private:
    void AddFound(TCompressHeaderObj& list, const std::string& path, const struct stat& st, bool isDir,
                  const std::string& root, bool& changed);
    std::string StoredNameOf(const std::string& path, const std::string& root) const;
    // Lets a host name an entry anew through ask (false: it declined). Asked again while the answer
    // is taken or unsafe; an answer without a file part, or the old name, keeps the old name.
    bool AskNewName(const std::string& old, const TCompressHeaderObj& list,
                    const std::function<bool(std::string&)>& ask, std::string& result);
    void RenameFirst(TCompressHeaderObj& list, size_t index, const std::string& name);

    bool FKernelCopyRefused = false; // once refused, the rest of the run copies through a buffer
    std::vector<uint8_t> FCopyBuffer;
    bool FRunFailed = false;
    int FProblems = 0;
    int FDeleted = 0;
    dev_t FArchiveDev = 0;
    ino_t FArchiveIno = 0;
    dev_t FTempDev = 0;
    ino_t FTempIno = 0;
};

// Publishes the driver for the writers; nothing of its own.
class TCompBase : public TCompressClass {};

// Thrown by a format's CompressEntry when this entry alone failed (the message already reported).
struct TEntryFailed {
    int Code;
};

} // namespace dav
