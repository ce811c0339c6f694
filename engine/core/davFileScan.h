// File-name masks, the ExcludeSpec test, the entry-selection rule of listing and extraction, and
// the folder scanner that the writers feed from.
//
// The scanner decides from readdir's d_type and the name whenever it can. A file's size, date and
// read-only bit cost one lstat each (a system call per file is what makes a scan slow), so they
// are read only when a filter, the handler or the host needs them. Symbolic links are never
// followed, so a tree with link loops is walked once.
#pragma once

#include "davBase.h"

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>

namespace dav {

// Windows attribute bits: what the filters test and what TFileObject keeps.
constexpr uint32_t faReadOnly = 0x1;
constexpr uint32_t faHidden = 0x2;
constexpr uint32_t faSysFile = 0x4;
constexpr uint32_t faDirectory = 0x10;
constexpr uint32_t faArchive = 0x20;
constexpr uint32_t faNormal = 0x80;
constexpr uint32_t faReparsePoint = 0x400;
constexpr uint32_t faCompressed = 0x800;
constexpr uint32_t faNotContentIndexed = 0x2000;
constexpr uint32_t faEncrypted = 0x4000;

// The bits of a file on disk: directory; read-only when the owner may not write; hidden when the
// name begins with "."; archive for a regular file; reparse point for a symbolic link.
uint32_t AttrFromMode(mode_t mode, std::string_view name);
// True when a member of the set stands for a bit of attr; fsZeroAttr stands for no bits or
// faNormal alone, fsVolumeID for nothing.
bool AttributesMatch(TdavFileAttributes set, uint32_t attr);

// ---------------------------------------------------------------- masks

// "'<mask>' is an invalid mask at (<position>)"; a run reports it as 25245 like any EDavError.
class EMaskError : public EDavError {
  public:
    EMaskError(const std::string& mask, int position);
    const char* what() const noexcept override { return FText.c_str(); }
    const std::string& Mask() const { return FMask; }
    int Position() const { return FPosition; } // 1-based

  private:
    std::string FMask, FText;
    int FPosition;
};

// One compiled mask: "*", "?", "[...]" sets ("!" negates, "a-z" ranges), other characters literal.
// Case is ignored for ASCII letters; a UTF-8 sequence is one character, compared exactly.
class TInternalMask {
  public:
    explicit TInternalMask(std::string_view mask); // throws EMaskError
    // A name whose last component has no "." also matches as if it ended in ".".
    bool Matches(std::string_view name) const;
    bool EndsWithDot() const { return FEndsWithDot; }

  private:
    enum TKind : uint8_t { mkLiteral, mkAny, mkSet, mkEnd };
    struct TState {
        TKind Kind;
        bool SkipTo; // a "*" stands before this state
        uint8_t Len; // bytes of a literal
        bool Negated;
        char Bytes[4];
        uint32_t Set; // index into FSets
    };
    bool Run(std::string_view name, bool virtualDot) const;
    bool StateMatches(const TState& s, const char* p, size_t len) const;

    std::vector<TState> FStates;
    std::vector<std::array<uint64_t, 4>> FSets;
    bool FMatchAll = false;
    bool FEndsWithDot = false;
};

struct TMultiMask {
    TInternalMask fMultiMask;
};
using TMultiMasks = std::vector<TMultiMask>;
bool MatchesAny(const TMultiMasks& masks, std::string_view name);

// An empty mask matches every name. Throws EMaskError for an invalid mask.
bool NameMatchesMask(std::string_view name, std::string_view mask);

// True when an ExcludeSpec entry excludes the item. An entry without "/" is a mask for the name;
// "dir/mask" needs "/dir/" inside Folder (RecurseDirs) or at its end (not RecurseDirs), ignoring
// case, and then the mask for the name unless Attr has faDirectory. "\" counts as "/"; blank
// entries are passed over.
bool IsExcluded(const TStrings& ExcludeSpec, bool RecurseDirs, std::string_view Folder, uint32_t Attr,
                std::string_view Name);

// Whether listing or extraction takes the archive entry EntryName ('/' separated; a trailing '/'
// marks a folder). OnExclude is called with the name of an entry that ExcludeSpec removes.
bool IsEntrySelected(const TStrings& FileSpec, bool RecurseDirs, const TStrings& ExcludeSpec,
                     const std::string& EntryName,
                     const std::function<void(const std::string&)>& OnExclude = {});
// Whether the masks take an entry that has no name at all: those that take every name do, so a
// nameless entry is listed and reported rather than silently missing from the count.
bool SelectsNameless(const TStrings& FileSpec);
// The same with a component's masks; fires its OnExcludeFile.
bool IsEntrySelected(TZipCommon& Component, const std::string& EntryName);

// ---------------------------------------------------------------- found files

// What a FileHandler learns of one entry. The lstat record is read on the first call that needs
// it and kept; the object lives only for the handler's call.
class TdavFindData {
  public:
    std::string_view Name() const { return FName; }
    bool IsDirectory() const { return (FBaseAttr & faDirectory) != 0; }
    uint32_t Attr() const;
    int64_t Size() const;  // 0 for a folder
    int64_t MTime() const; // seconds since 1970
    uint32_t DosDateTime() const;
    // Null when the entry cannot be read (it vanished since the folder was read).
    const struct stat* Stat() const;
    bool HasStat() const { return FStatState != 0; }

  private:
    friend class TdavFileScan;
    std::string_view FName;               // NUL-terminated in the scanner's buffer
    int FDirFd = -1;                      // the folder's descriptor, or -1: use FFolder + name
    const std::string* FFolder = nullptr; // with trailing '/'
    uint32_t FBaseAttr = 0;               // every bit but faReadOnly
    bool FReadOnlyKnown = false;
    mutable uint8_t FStatState = 0; // 0 not read, 1 read, 2 failed
    mutable struct stat FStat {};
};

// A found file or folder. Size, attributes and date are read from the disk on first use unless
// the scan already had them; that lazy read is not thread-safe.
class TFileObject {
  public:
    // Known values.
    TFileObject(std::string FileName, std::shared_ptr<const std::string> FilePath, int64_t Size,
                uint32_t Attr, uint32_t DosDateTime);
    // Values read from FilePath + FileName when first asked; BaseAttr holds what is known already.
    TFileObject(std::string FileName, std::shared_ptr<const std::string> FilePath, uint32_t BaseAttr);

    const std::string& FileName() const { return FFileName; }  // empty for a folder
    const std::string& FilePath() const { return *FFilePath; } // with '/'; a folder's own path
    std::string FullName() const { return *FFilePath + FFileName; }
    bool IsDirectory() const { return (FAttr & faDirectory) != 0; }
    int64_t Size() const;
    uint32_t Attr() const;
    uint32_t DosDateTime() const; // local time: DOS date in the high word, time in the low word

  private:
    void Load() const;
    std::string FFileName;
    std::shared_ptr<const std::string> FFilePath;
    mutable int64_t FSize = 0;
    mutable uint32_t FAttr = 0;
    mutable uint32_t FDosDateTime = 0;
    mutable bool FLoaded = true;
};

class TBaseFilesList {
  public:
    virtual ~TBaseFilesList() = default;
    int Count() const { return static_cast<int>(FItems.size()); }
    const TFileObject& Items(int index) const { return FItems.at(static_cast<size_t>(index)); }
    const TFileObject& operator[](int index) const { return Items(index); }
    std::vector<TFileObject>::const_iterator begin() const { return FItems.begin(); }
    std::vector<TFileObject>::const_iterator end() const { return FItems.end(); }

  protected:
    std::vector<TFileObject> FItems;
};

// The found-files list. A sorted list keeps its order: Add inserts after the items that compare
// equal, and ties keep the order in which items came.
class TFilesList : public TBaseFilesList {
  public:
    virtual int Add(TFileObject item); // returns the index
    virtual void Delete(int index);
    virtual void Clear();
    virtual void Sort();
    virtual int Compare(const TFileObject& a, const TFileObject& b) const;
    // Sorted: binary search for the first equal item. Unsorted: the item with the same full name.
    // When not found, index is where the item would go.
    virtual bool Find(const TFileObject& item, int& index) const;

    TdavSortOptions SortType() const { return FSortType; }
    void SetSortType(TdavSortOptions value); // re-sorts at once
    bool CaseSensitive() const { return FCaseSensitive; }
    void SetCaseSensitive(bool value);
    // Between the two, Add appends; EndUpdate sorts once instead of an insertion per item.
    void BeginUpdate() { ++FUpdating; }
    void EndUpdate();

  private:
    TdavSortOptions FSortType = soUnsort;
    bool FCaseSensitive = false;
    int FUpdating = 0;
};

// ---------------------------------------------------------------- scanner

enum TfsScanOptions : uint8_t { soScanDir, soScanDrvs };

class TdavFileScan;
using TOnFinishedEvent = std::function<void(TZipCommon* Sender, int FilesCount, int64_t FilesSize)>;
using TOnRootDirChange = std::function<void(TZipCommon* Sender, const std::string& Dir)>;
// Folder ends with '/'; for a folder entry it is the folder's own path. Returns "accepted".
using THandlerContext = void*;
using TFileHandler = std::function<bool(TdavFileScan* Scanner, const std::string& Folder,
                                        void* HandlerContext, const TdavFindData& Data)>;

// Walks the folders named by FileSpec and hands every entry that passes the attribute filters and
// a mask to FileHandler (by default AddFoundFile, which fills FilesList). Event senders are the
// owning component (the writer that runs the scan), which may be null.
class TdavFileScan {
  public:
    explicit TdavFileScan(TZipCommon* Owner = nullptr);
    virtual ~TdavFileScan() = default;
    TdavFileScan(const TdavFileScan&) = delete;
    TdavFileScan& operator=(const TdavFileScan&) = delete;
    TZipCommon* Owner() const { return FOwner; }

    // Entries "folder/mask" or "mask" (relative to RootDir); setting it clears MaskList.
    const TStrings& FileSpec() const { return FFileSpec; }
    void SetFileSpec(const TStrings& value);
    const std::string& RootDir() const { return FRootDir; }
    virtual void SetRootDir(const std::string& value); // kept with a trailing '/'
    TdavSortOptions Sorted() const { return FFilesList.SortType(); }
    // Re-sorts the list and, when it is not empty, fires OnFinished again.
    void SetSorted(TdavSortOptions value);
    const TFileHandler& FileHandler() const { return FFileHandler; }
    void SetFileHandler(TFileHandler value);
    std::atomic<bool>* CancelFlag() const { return FCancelFlag; }
    void SetCancelFlag(std::atomic<bool>* flag); // null: the scanner's own flag

    DAV_PROPERTY(TdavFileAttributes, Attributes,
                 {fsZeroAttr, fsReadOnly, fsArchive, fsCompressed, fsEncrypted})
    DAV_PROPERTY(TdavFileAttributes, AttributesEx, {fsReparsePoints})
    DAV_PROPERTY(bool, RecurseDirs, true)
    DAV_PROPERTY(bool, IncludeHiddenDirs, false)
    DAV_PROPERTY(TfsScanOptions, ScanOptions, soScanDir)
    DAV_PROPERTY(bool, UpdateList, true)
    DAV_PROPERTY(bool, ReportDirectories, false)
    DAV_PROPERTY(THandlerContext, HandlerContext, nullptr)
    // Comma-separated masks for RootDir, used while FileSpec was never set.
    DAV_PROPERTY(std::string, MaskList, "*")

  public:
    TFilesList& FilesList() { return FFilesList; }
    const TFilesList& FilesList() const { return FFilesList; }
    int FilesCount() const { return FFilesCount; }
    // With the default handler and neither OnScanFile nor OnFinished assigned, sizes are read only
    // here: the total of the files in FilesList.
    int64_t FilesSize() const;

    TOnScanFileEvent OnScanFile;
    TOnFinishedEvent OnFinished;
    TOnRootDirChange OnRootDirChange;
    TOnRecurseDir OnRecurseDir;
    // A pipe, socket or device whose name matches: never handed on, only told of.
    std::function<void(const std::string& Folder, std::string_view Name)> OnSpecialFile;

    virtual void Scan();
    virtual void Cancel();
    virtual void ScanTarget(const std::string& Folder, const TMultiMasks& Masks);
    virtual bool AddFoundFile(const std::string& Folder, void* HandlerContext, const TdavFindData& Data);

    // The mount points that soScanDrvs walks: fixed, remote, CD-ROM and RAM-disk file systems.
    static std::vector<std::string> DriveRoots();

  protected:
    bool IsCancelled() const { return FCancelFlag->load(std::memory_order_relaxed); }
    // Walks one folder (and below it when RecurseDirs); oneDevice keeps to the folder's mount.
    void ScanFolder(const std::string& folder, const TMultiMasks& masks, bool oneDevice);

  private:
    struct TFrame;
    bool OpenFrame(TFrame& frame, int parentFd, const std::string& name, bool nofollow, size_t depth,
                   dev_t device, bool oneDevice);
    bool PassesFilters(const TdavFindData& data) const;
    void HandleFile(const TdavFindData& data, const TMultiMasks& masks);

    TZipCommon* FOwner;
    TStrings FFileSpec;
    bool FFileSpecSet = false;
    std::string FRootDir;
    TFilesList FFilesList;
    TFileHandler FFileHandler;
    bool FDefaultHandler = true;
    std::atomic<bool> FOwnCancel{false};
    std::atomic<bool>* FCancelFlag = &FOwnCancel;
    int FFilesCount = 0;
    int64_t FFilesSize = 0;
    bool FSizesFromList = false;
    std::shared_ptr<const std::string> FCurrentPath; // the folder the handler is called for
    uint32_t FPumpCounter = 0;
};

} // namespace dav
