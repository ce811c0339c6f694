// The listing component: Activate walks an archive's directory and describes each selected entry
// through the current-entry fields, raising OnRead for it, then reports the totals. The loop is
// shared by every format; a format plugs in with a TListingReader found through the reader table.
#pragma once

#include "davBase.h"
#include "davFormats.h"

#include <memory>

namespace dav {

class TRirED;

using TOnReadFile = std::function<void(TZipCommon* Sender, const std::string& FileName)>;

// One format's directory reader. Start places the read position and the fixed header size;
// ReadHeader consumes one header whose fixed part is already in the buffer, reports the entry
// if selected, and moves the read position to the next header (or to the end to stop).
class TListingReader {
  public:
    virtual ~TListingReader() = default;
    virtual bool Start(TRirED& rired) = 0;
    virtual void ReadHeader(TRirED& rired, const uint8_t* header) = 0;
};

// Requests the disks of a set spanned over removable media.
class TDiskSpannObj {
  public:
    enum TRequest { rqLastDisk = 0, rqFirstDisk = 1, rqNextDisk = 2 };
    explicit TDiskSpannObj(TZipCommon& owner) : owner_(owner) {}
    // False (and the owner's cancel flag set) when the host cancelled or no event is assigned.
    bool RequestLastDisk();
    bool RequestDisk(int diskNumber, int64_t expectedOffset);
    TRequest State() const { return state_; }
    int DiskCounter() const { return diskCounter_; }

  private:
    bool Accepts(int diskNumber, int64_t expectedOffset);
    TZipCommon& owner_;
    TRequest state_ = rqLastDisk;
    int diskCounter_ = 0;
};

class TCustomRirED : public TZipCommon {
  public:
    TOnTotals OnTotals;
    TOnReadFile OnReadFile;
};

class TRirED : public TCustomRirED {
  public:
    TRirED();

    // Lists ArchiveFile. False when already running, when OnRead is not assigned, or when an error
    // ended the run; True otherwise, also when nothing was listed.
    bool Activate();

    const TStrings& ArchiveExts() const { return FArchiveExts; }
    void SetArchiveExts(const TStrings&) {} // fixed list
    void SetZipCmntBufSize(int size);
    TMainCommentStream& MainComment() { return FMainComment; }
    // The comment of the entry being reported.
    const std::string& EntryComment() const { return FEntryComment; }
    void SetEntryName(const std::string& name) override { FEntryName = name; }
    bool Busy() const { return FBusy; }

    // ---- services for the format readers
    TStream32& Stream() { return *FStream; }
    int64_t ReadPos = 0;
    int64_t EndPos = 0;
    size_t HeaderSize = 0;
    int64_t HeaderOffset = 0; // where the current header began
    TDiskSpannObj& DiskSpan() { return FDiskSpan; }
    std::string& EntryCommentBuffer() { return FEntryComment; }
    void SetLayoutFlags(uint8_t flags) { FZipLayoutFlags = flags; }

    // The simple rule of every reader but the ZIP central directory.
    bool SimpleSelected(const std::string& name);
    // The ZIP central directory's rule (masks, sub-folders, exclusions).
    bool EntrySelected(const std::string& name);
    // Counts and totals an entry (unless it is a folder) and raises OnReadBegin, OnRead, OnReadEnd.
    void ReportEntry(const TEntryFields& entry, int64_t offset, bool isDir, bool dirCountsAsFile);
    void RaiseReadFile(const std::string& name) {
        if (OnReadFile) OnReadFile(this, name);
    }
    bool AnyReported() const { return FFileCount > 0 || FReportedDirs > 0; }
    void StopListing() { ReadPos = EndPos; }

  private:
    void FinishRun();
    TStrings FArchiveExts;
    TMainCommentStream FMainComment;
    TDiskSpannObj FDiskSpan{*this};
    std::string FEntryComment;
    std::unique_ptr<TStream32> FFile;
    std::unique_ptr<TStream32> FStream;
    int FReportedDirs = 0;
    bool FBusy = false;
};

} // namespace dav
