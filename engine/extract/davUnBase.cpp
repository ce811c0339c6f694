#include "davUnBase.h"

#include "davFileScan.h"
#include "platform/MessagePump.h"
#include "platform/OpenBeneath.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace dav {

namespace {

// Entries up to this size are decoded whole in memory and may be written behind.
constexpr int64_t kBehindEntry = int64_t(256) << 10;
// What may wait to be written at once, so memory stays flat whatever the archive.
constexpr size_t kBehindFiles = 64;
constexpr int64_t kBehindBytes = int64_t(4) << 20;
// Larger entries of a method slow enough to gain are decoded on a thread of their own. Each one
// holds a descriptor of the archive until it is decoded.
constexpr int kQueuedDecodes = 4;
// While one is, the entries after it may run further ahead: still a bound, but one that lets
// them fill the time the large entry takes.
constexpr size_t kBehindFilesWhileDecoding = 4096;
constexpr int64_t kBehindBytesWhileDecoding = int64_t(64) << 20;
// How often a wait for the writing thread stops to report progress.
constexpr auto kBehindWaitStep = std::chrono::milliseconds(100);

// The mode a new file gets from open(..., 0666): read once a run, from the process's own record,
// because asking umask() means setting it for a moment under every other thread.
mode_t FreshFileMode() {
    std::FILE* f = std::fopen("/proc/self/status", "re");
    if (!f) return 0;
    char line[256];
    unsigned mask = 0;
    bool found = false;
    while (!found && std::fgets(line, sizeof line, f)) found = std::sscanf(line, "Umask: %o", &mask) == 1;
    std::fclose(f);
    return found ? static_cast<mode_t>(0666 & ~mask) : 0;
}

} // namespace

// One small entry, decoded, waiting for its file; the writer fills in how that went.
struct TDecompressClass::TQueuedFile {
    TCurrentEntry Entry;
    bool Folder = false; // a stored folder to make: no data
    struct timespec Time {};
    std::vector<uint8_t> Data;
    TRunningCrc Crc;
    int CrcWidth = 32;
    int64_t Written = 0;
    bool Encrypted = false;
    bool Cancelled = false; // the cancel came while it was decoded
    bool Counted = false;   // in FPendingCounted: a decode behind may still fail after
    TDecodeResult Result = drOk;
    // By the writer.
    bool Opened = false;
    int OpenErrno = 0;
    std::string OpenDetail;
    int WriteErrno = 0;
    bool CloseFailed = false;
    bool Finished = false; // written, or failed; under the writer's lock
    // An entry decoded on the decoding thread rather than here: its data and decoder, and what
    // the decoder reported on its way, given out when the entry is settled.
    std::unique_ptr<TStream32> Source;
    int64_t SourceSize = 0;
    TDecoderFn Decoder = nullptr;
    int Fd = -1; // its file, open while the decoding thread has it
    bool Fresh = false;
    std::vector<std::string> FoldersMade; // for it alone, to go again if it cannot be written
    struct TReport {
        std::string FileName, Detail;
        int Code;
    };
    std::vector<TReport> Reports;
};

// Where an entry decoded behind goes.
struct TBehindOutput {
    int Fd;
    TRunningCrc Crc;
    int WriteErrno = 0;
};

// The owner a decoder on the decoding thread sees: the entry's own fields, no cipher, none of
// the run's state, the run's cancel flag, and its reports kept for the calling thread.
class TDecompressClass::TBehindReader final : public TDecompressClass {
  public:
    TBehindReader(TDecompressClass& run, TQueuedFile& q) : run_(run), q_(q) {
        FEntry = q.Entry;
        SetTarget(run.Target());
    }
    bool IsCancelled() override { return run_.TZipCommon::IsCancelled(); }
    void ReportError(const std::string& fileName, const std::string& detail, int code,
                     const std::string&) override {
        q_.Reports.push_back({fileName, detail, code});
    }

  protected:
    void ExtractEntries(TStream32*) override {}
    std::span<const TDecoderRow> Decoders() const override { return {}; }

  private:
    TDecompressClass& run_;
    TQueuedFile& q_;
};

// The second thread: creates the queued files in order, one at a time, so the disk sees the same
// sequence of creations as on one thread. A large entry is decoded into its file on a third
// thread, so the small files after it are written meanwhile; it is closed (or removed) back here,
// where every other change to the target is made.
class TDecompressClass::TWriteBehind {
  public:
    explicit TWriteBehind(TDecompressClass& owner) : owner_(owner), worker_([this] { Loop(); }) {}
    ~TWriteBehind() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        worker_.join();
        {
            std::lock_guard lock(mutex_);
            decoderStop_ = true;
        }
        decodeWake_.notify_all();
        if (decoder_.joinable()) decoder_.join();
    }
    void Push(std::unique_ptr<TQueuedFile> f) {
        bool wake = false;
        {
            std::lock_guard lock(mutex_);
            bytes_ += static_cast<int64_t>(f->Data.size());
            // The writer is woken for a batch, not for every file: a wake-up costs about as much
            // as creating a tiny file. Whoever waits for a file wakes it first. A decode starts
            // at once, since the entries after it wait for nothing.
            wake = f->Decoder != nullptr;
            if (f->Decoder) ++decoding_;
            queue_.push_back(std::move(f));
            wake = wake || queue_.size() - next_ >= kWakeBatch;
        }
        if (wake) wake_.notify_all();
    }
    bool Full() {
        std::lock_guard lock(mutex_);
        if (decoding_ > 0)
            return decoding_ >= kQueuedDecodes || queue_.size() >= kBehindFilesWhileDecoding ||
                   bytes_ >= kBehindBytesWhileDecoding;
        return queue_.size() >= kBehindFiles || bytes_ >= kBehindBytes;
    }
    // The oldest file once finished; null when none is queued, or when it is not finished yet
    // and wait is false. A long wait lets the owner report progress now and then, outside the lock.
    std::unique_ptr<TQueuedFile> PopWritten(bool wait) {
        std::unique_lock lock(mutex_);
        if (wait && !queue_.empty() && !queue_.front()->Finished) {
            wake_.notify_all();
            while (!done_.wait_for(lock, kBehindWaitStep,
                                   [&] { return queue_.empty() || queue_.front()->Finished; })) {
                lock.unlock();
                owner_.WaitingForWrites();
                lock.lock();
            }
        }
        if (queue_.empty() || !queue_.front()->Finished) return nullptr;
        std::unique_ptr<TQueuedFile> f = std::move(queue_.front());
        queue_.pop_front();
        --next_;
        return f;
    }

  private:
    void Loop() {
        for (;;) {
            TQueuedFile* f = nullptr;
            bool decoded = false, behindDecode = false;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [&] {
                    return !decoded_.empty() || next_ < queue_.size() || (stop_ && inDecoder_ == 0);
                });
                if (!decoded_.empty()) {
                    f = decoded_.front();
                    decoded_.pop_front();
                    decoded = true;
                } else if (next_ < queue_.size()) {
                    f = queue_[next_++].get();
                    behindDecode = inDecoder_ > 0;
                } else {
                    return;
                }
            }
            if (decoded) {
                owner_.CloseDecoded(*f);
                Finish(*f);
            } else if (f->Decoder) {
                if (owner_.OpenForDecode(*f))
                    HandToDecoder(f);
                else
                    Finish(*f);
            } else {
                owner_.WriteQueued(*f);
                const int64_t size = static_cast<int64_t>(f->Data.size());
                // Kept until the entry being decoded before it is settled: the memory is not.
                if (behindDecode) std::vector<uint8_t>().swap(f->Data);
                Finish(*f, size);
            }
        }
    }
    void Finish(TQueuedFile& f, int64_t written = 0) {
        {
            std::lock_guard lock(mutex_);
            f.Finished = true;
            bytes_ -= written;
            if (f.Decoder) --decoding_;
        }
        done_.notify_all();
    }
    void HandToDecoder(TQueuedFile* f) {
        if (!decoder_.joinable()) {
            try {
                decoder_ = std::thread([this] { DecodeLoop(); });
            } catch (const std::system_error&) {
                // No thread to be had: decoded here, as the files after it wait.
                owner_.DecodeQueued(*f);
                owner_.CloseDecoded(*f);
                Finish(*f);
                return;
            }
        }
        {
            std::lock_guard lock(mutex_);
            toDecode_.push_back(f);
            ++inDecoder_;
        }
        decodeWake_.notify_all();
    }
    void DecodeLoop() {
        for (;;) {
            TQueuedFile* f = nullptr;
            {
                std::unique_lock lock(mutex_);
                decodeWake_.wait(lock, [&] { return decoderStop_ || !toDecode_.empty(); });
                if (toDecode_.empty()) return;
                f = toDecode_.front();
                toDecode_.pop_front();
            }
            owner_.DecodeQueued(*f);
            {
                std::lock_guard lock(mutex_);
                decoded_.push_back(f);
                --inDecoder_;
            }
            wake_.notify_all();
        }
    }

    static constexpr size_t kWakeBatch = 16;
    TDecompressClass& owner_;
    std::mutex mutex_;
    std::condition_variable wake_, done_, decodeWake_;
    std::deque<std::unique_ptr<TQueuedFile>> queue_;
    size_t next_ = 0;   // of the queue, the first file the writer has not taken up
    int64_t bytes_ = 0; // of the files not written yet
    int decoding_ = 0;  // queued entries decoded behind, not finished
    bool stop_ = false;
    // The large entries the decoding thread has, and those it has decoded for the writer to close.
    std::deque<TQueuedFile*> toDecode_, decoded_;
    int inDecoder_ = 0;
    bool decoderStop_ = false;
    std::thread decoder_; // started by the writer for the first large entry
    std::thread worker_;  // last: it starts once the rest is ready
};

TDecompressClass::TDecompressClass() = default;
TDecompressClass::~TDecompressClass() = default;

// ---------------------------------------------------------------- the run

int TDecompressClass::Extract() {
    return Run(etFiles);
}
int TDecompressClass::TestEntries() {
    return Run(etNothing);
}

int TDecompressClass::Run(TExtractTarget target) {
    FTarget = target;
    if (FArchiveFile.empty()) {
        ReportError(FArchiveFile, "", 25192, "0");
        return 0;
    }
    std::unique_ptr<TFileStream32> file;
    std::unique_ptr<TStream32> archive;
    if (NeedsArchiveStream()) {
        file = std::make_unique<TFileStream32>(FArchiveFile, fmOpenRead | fmShareDenyWrite);
        if (!file->IsOpen()) {
            ReportError(FArchiveFile, "", E_OPEN_FILE, FArchiveFile);
            return 0;
        }
        FArchiveSize = file->Size();
        archive = std::make_unique<TBufferedReadStream32>(*file);
    }

    struct stat self {};
    const bool known = ::stat(FArchiveFile.c_str(), &self) == 0;
    FArchiveDev = known ? static_cast<uint64_t>(self.st_dev) : 0;
    FArchiveIno = known ? static_cast<uint64_t>(self.st_ino) : 0;
    FCancel.store(false);
    FExtractedCount = 0;
    FEncrypted = false;
    FPasswordGivenUp = false;
    FBytesToRead = FRunRemaining = FTotalPacked = FTotalUnpacked = 0;
    FBehindDone.store(0);
    FDecodedBehind = 0;
    FNewestDate = 0;
    FLastDos.reset();
    FVolumeNumber = -1;
    FVolumeName = FArchiveFile;
    if (FCpuType == cpt80486) FCpuType = cptAuto;
    const std::string archiveName = FArchiveFile;
    if (OnActivate) OnActivate(this);
    BeginOperation();
    if (FArcType != atGZip && FArcType != atMsGZ) FAsciiTranslation = false;
    if (FExtractDir.empty()) SetExtractDir("");
    if (FExtractDir.empty()) {
        char cwd[PATH_MAX];
        FExtractDir = IncludeTrailingSlash(getcwd(cwd, sizeof cwd) ? cwd : ".");
    }

    bool writable = true;
    if (FTarget == etFiles) {
        std::string dir = ExcludeTrailingSlash(FExtractDir);
        writable = CheckWritable(dir);
        if (writable) FExtractDir = IncludeTrailingSlash(dir);
        // The chosen folder may itself be a link: it is followed here, once, and never again below.
        if (writable) FTargetFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    const TOnError userOnError = OnError;
    if (writable && FTarget == etFiles && WritesBehind()) {
        FFreshMode = FreshFileMode();
        // A report is raised once every earlier entry is settled, so the reports keep entry order.
        OnError = [this, userOnError](TZipCommon* sender, const std::string& file, const std::string& extra,
                                      const std::string& volume, int code) {
            if (!FSettlingNow) {
                DrainWrites();
                ++FReportsThisEntry;
            }
            if (userOnError) userOnError(sender, file, extra, volume, code);
        };
    }
    if (writable) {
        try {
            FMadeFolders.clear();
            ExtractEntries(archive.get());
            DrainWrites();
            FBehind.reset();
            RestoreFolders();
        } catch (...) {
            ReportEscaped(std::current_exception());
        }
    }
    try {
        DrainWrites();
    } catch (...) {
        ReportEscaped(std::current_exception());
    }
    FBehind.reset();
    FPendingPaths.clear();
    FSpareBuffers.clear();
    FPendingFiles = FPendingCounted = 0;
    OnError = userOnError;
    FOutFile.reset();
    ForgetLastDir();
    if (FTargetFd >= 0) ::close(FTargetFd);
    FTargetFd = -1;
    SetOutput(otNowhere);
    EndOperation();
    const int result = FExtractedCount;
    if (OnDeactivate) OnDeactivate(this);
    FArchiveFile = archiveName;
    return result;
}

void TDecompressClass::SetExtractDir(const std::string& dir) {
    if (dir.empty()) {
        FExtractDir = FArchiveFile.empty() ? std::string()
                                           : IncludeTrailingSlash(ExtractFileDir(FullPathName(FArchiveFile)));
        return;
    }
    FExtractDir = IncludeTrailingSlash(BackslashToSlash(dir));
    // A folder that cannot be made stays the target, and the run's write check refuses it with the
    // reason: extracting somewhere the user did not choose would scatter files where nobody looks.
    if (!DirExists(FExtractDir)) ForceDirectories(FExtractDir);
}

// ---------------------------------------------------------------- names and selection

std::string TDecompressClass::OutputPath(const std::string& storedName) {
    // The file system sees a name only up to its first NUL byte: cut it there before checking it.
    std::string s = BackslashToSlash(storedName.substr(0, storedName.find('\0')));
    if (s.empty()) return {};
    // Drive letters and "//server/share" prefixes do not exist on disk here.
    if (s.size() >= 2 && s[1] == ':' && ((s[0] >= 'A' && s[0] <= 'Z') || (s[0] >= 'a' && s[0] <= 'z')))
        s.erase(0, 2);
    else if (s.rfind("//", 0) == 0) {
        const size_t server = s.find('/', 2);
        const size_t share = server == std::string::npos ? std::string::npos : s.find('/', server + 1);
        s = share == std::string::npos ? std::string() : s.substr(share);
    }
    const size_t slash = s.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : s.substr(0, slash);
    std::string name = slash == std::string::npos ? s : s.substr(slash + 1);
    // A name of dots alone (".", "..") would point at a folder, never at a file of its own.
    if (name.find_first_not_of(". ") == std::string::npos && !name.empty()) return {};

    std::string cleaned;
    if (!folder.empty() && FUseStoredDirs) {
        // Every ".." (and "." or "...") vanishes here, as does a leading "/", so the path stays
        // inside the target folder whatever the archive says.
        const size_t from = folder.find_first_not_of('/');
        if (from != std::string::npos) cleaned = StripComponentTrail(ReplaceColons(folder.substr(from)));
        if (!cleaned.empty()) cleaned += '/';
    }
    if (FExtractDir.empty()) SetExtractDir("");
    return IncludeTrailingSlash(FExtractDir) + (FUseStoredDirs ? cleaned : std::string()) + name;
}

bool TDecompressClass::Selected(const std::string& storedName) {
    if (FSelectedNames) return FSelectedNames->contains(storedName);
    return IsEntrySelected(*this, storedName);
}

void TDecompressClass::SetSelectedNames(const std::vector<std::string>& names) {
    FSelectedNames.emplace(names.begin(), names.end());
}

// ---------------------------------------------------------------- should-extract check

namespace {
// The name itself, not what a link there points at: a link is replaced, never written through.
bool OutputExists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}
} // namespace

bool TDecompressClass::ShouldExtract(bool isFolder) {
    FTimer.Pause();
    struct Resume {
        TZipTimer& t;
        ~Resume() { t.Resume(); }
    } resume{FTimer};

    // What the events and the checks below see of the disk must not wait on a queued file.
    if (FPendingFiles > 0 && FTarget == etFiles && FPendingPaths.contains(FEntry.OutputPath)) DrainWrites();
    // Files still being written count as they will once written, unless their open or write fails.
    const int index = FExtractedCount + FPendingCounted + 1;
    FBehindAllowed = true;
    if (isFolder) {
        bool extract = true;
        if (OnBegin && FTarget != etFiles) {
            OnBegin(this, FEntry.StoredName, index, extract);
        } else if (OnBegin && FTarget == etFiles && FUseStoredDirs) {
            const bool folderBit = FEntry.Attributes & 0x10;
            if (OnRenameFile && (!folderBit || FCreateStoredDirs)) {
                std::string newName = FEntry.OutputPath;
                OnRenameFile(this, FEntry.OutputPath, newName);
                if (!newName.empty()) FEntry.OutputPath = folderBit ? IncludeTrailingSlash(newName) : newName;
            }
            OnBegin(this, FEntry.OutputPath, index, extract);
        }
        return true;
    }

    bool extract = true;
    if (OnBegin) {
        if (FTarget == etFiles) {
            if (OnRenameFile) {
                std::string newName = FEntry.OutputPath;
                OnRenameFile(this, FEntry.OutputPath, newName);
                if (!newName.empty() && newName != FEntry.OutputPath) {
                    DrainWrites(); // a renamed entry is written here, as before
                    FBehindAllowed = false;
                    FEntry.OutputPath = newName;
                }
            }
            OnBegin(this, FEntry.OutputPath, index, extract);
        } else {
            OnBegin(this, FEntry.StoredName, index, extract);
        }
    }
    if (IsCancelled() || !extract) return false;
    if (FTarget != etFiles) return true;
    // Replacing without a question needs no look first: the exclusive create finds what stands there.
    if (!FConfirmOverwrites && FOverwriteMode == omOverwrite) return true;
    if (!OutputExists(FEntry.OutputPath)) return true;
    if (!FConfirmOverwrites) return FOverwriteMode == omOverwrite;
    if (!OnFileExists) {
        ReportError(FEntry.OutputPath, "OnFileExists", E_EVENT_NOT_ASSIGNED, FVolumeName);
        FOverwriteMode = omSkip;
        return false;
    }
    DrainWrites(); // a question is asked with every earlier file settled
    FBehindAllowed = false;
    do {
        std::string newName;
        OnFileExists(this, FEntry.OutputPath, newName, FOverwriteMode);
        if (IsCancelled()) break;
        if (newName.empty()) newName = FEntry.OutputPath;
        if (newName.find('/') == std::string::npos) newName = ExtractFilePath(FEntry.OutputPath) + newName;
        if (FOverwriteMode == omSkip && newName != FEntry.OutputPath) FOverwriteMode = omOverwrite;
        if (LowerCase(newName) == LowerCase(FEntry.OutputPath)) break;
        FEntry.OutputPath = newName;
    } while (!IsCancelled() && FOverwriteMode != omSkip && OutputExists(FEntry.OutputPath));
    return !IsCancelled() && FOverwriteMode == omOverwrite && !FEntry.OutputPath.empty();
}

// ---------------------------------------------------------------- passwords

bool TDecompressClass::PasswordSearch(const std::function<bool()>& attempt, bool traditional) {
    FTimer.Pause();
    struct Resume {
        TZipTimer& t;
        ~Resume() { t.Resume(); }
    } resume{FTimer};

    bool open = attempt();
    for (size_t i = 0; !open && i < FPasswords.size(); ++i) {
        FPassword = FPasswords[i];
        open = attempt();
    }
    if (!open && !OnGetPassword) {
        ReportError(FEntry.OutputPath, "OnGetPassword", E_EVENT_NOT_ASSIGNED, FVolumeName);
    } else if (!open) {
        DrainWrites(); // a question is asked with every earlier file settled
        FBehindAllowed = false;
        bool tryAgain = true;
        for (int i = 0; i < FPasswordAttempts && !IsCancelled(); ++i) {
            TSeedKeyRecord headerKeys = GetSeeds(skHeader), dataKeys = GetSeeds(skData);
            OnGetPassword(this, FEntry.OutputPath, FPassword, headerKeys, dataKeys, tryAgain);
            SetSeeds(skHeader, headerKeys);
            SetSeeds(skData, dataKeys);
            if (!tryAgain) {
                ReportError(FEntry.OutputPath, "User canceled", E_INVALID_PASSWORD, FVolumeName);
                break;
            }
            if (attempt()) {
                FPasswords.insert(FPasswords.begin(), FPassword);
                open = true;
                break;
            }
            if (traditional) FCrc.Value = 0xFFFFFFFFu;
            ReportError(FEntry.OutputPath, "", E_INVALID_PASSWORD, FVolumeName);
            FPassword.clear();
        }
    }
    return open;
}

// ---------------------------------------------------------------- output

bool TDecompressClass::OpenOutput() {
    FEntryWritten = 0;
    if (FEncrypted && FPasswordGivenUp) return true;
    if (FTarget == etNothing) {
        SetOutput(otNowhere);
        return true;
    }
    DrainWrites();
    NoteMissingFolders(FEntry.OutputPath);
    FOutFile = std::make_unique<TFileStream32>(OpenOutputPath(FEntry.OutputPath, false), FEntry.OutputPath);
    FOutFileFresh = FLastOpenFresh;
    if (!FOutFile->IsOpen()) {
        if (FOutFile->LastError() == EISDIR) ReportError(FEntry.OutputPath, "", 25110, FVolumeName);
        FOutFile.reset();
        RemoveFoldersMade();
        return false;
    }
    if (FTarget == etAppend) FOutFile->Seek(0, soEnd);
    SetOutput(otFile, FOutFile.get());
    return true;
}

void TDecompressClass::NoteMissingFolders(const std::string& outputPath) {
    FFoldersMade.clear();
    const std::string top = IncludeTrailingSlash(FExtractDir);
    if (FTargetFd < 0 || outputPath.compare(0, top.size(), top) != 0) return;
    const std::string rel = outputPath.substr(top.size());
    // The folder of the last file is open and there: nothing on its way is made.
    if (FLastDirFd >= 0 && ExtractFileDir(rel) == FLastDirRel) return;
    struct stat st;
    for (size_t slash = rel.find('/'); slash != std::string::npos; slash = rel.find('/', slash + 1))
        if (fstatat(FTargetFd, rel.substr(0, slash).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            FFoldersMade.push_back(rel.substr(0, slash));
}

void TDecompressClass::ForgetLastDir() {
    if (FLastDirFd >= 0) ::close(FLastDirFd);
    FLastDirFd = -1;
    FLastDirRel.clear();
}

void TDecompressClass::RemoveFoldersMade() {
    if (!FFoldersMade.empty()) ForgetLastDir();
    // Deepest first; a folder that something else went into since is not empty and stays.
    for (auto it = FFoldersMade.rbegin(); it != FFoldersMade.rend(); ++it) {
        const int parent = platform::OpenDirBeneath(FTargetFd, ExtractFileDir(*it), false);
        if (parent < 0) break;
        const bool removed = ::unlinkat(parent, ExtractFileName(*it).c_str(), AT_REMOVEDIR) == 0;
        ::close(parent);
        if (!removed) break;
    }
    FFoldersMade.clear();
}

int TDecompressClass::OpenOutputPath(const std::string& path, bool folder) {
    FOpenDetail.clear();
    const std::string top = IncludeTrailingSlash(FExtractDir);
    int base = FTargetFd, own = -1;
    std::string rel;
    if (base >= 0 && path.compare(0, top.size(), top) == 0) {
        rel = path.substr(top.size());
    } else {
        // A name a rename callback chose outside the target: its folder is the user's own choice.
        const std::string dir = folder ? ExcludeTrailingSlash(path) : ExtractFileDir(path);
        if (!dir.empty()) ForceDirectories(dir);
        own = ::open(dir.empty() ? "/" : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (own < 0) return -1;
        base = own;
        if (!folder) rel = ExtractFileName(path);
    }
    const int flags = FTarget == etAppend ? O_RDWR : O_RDWR | O_CREAT | O_TRUNC;
    const bool replace = FTarget != etAppend;
    int fd = -1;
    if (folder) {
        fd = platform::OpenDirBeneath(base, rel, true);
    } else if (own >= 0) {
        fd = OpenLeaf(base, rel, flags, replace);
    } else {
        // Files of one folder follow each other in most archives: the folder, walked once beneath
        // the target, stays open for the next file, which then costs no walk of its own.
        const std::string dir = ExtractFileDir(rel);
        if (FLastDirFd >= 0 && dir == FLastDirRel) {
            fd = OpenLeaf(FLastDirFd, ExtractFileName(rel), flags, replace);
            if (fd < 0 && errno == ENOENT) ForgetLastDir(); // the folder went meanwhile
        }
        if (fd < 0 && (FLastDirFd < 0 || dir != FLastDirRel)) {
            ForgetLastDir();
            FLastDirFd = platform::OpenDirBeneath(base, dir, true);
            if (FLastDirFd >= 0) {
                FLastDirRel = dir;
                fd = OpenLeaf(FLastDirFd, ExtractFileName(rel), flags, replace);
            }
        }
    }
    const int saved = errno;
    if (own >= 0) ::close(own);
    if (fd < 0 && saved == ELOOP) FOpenDetail = "a symbolic link stands in the path";
    if (fd < 0 && saved == EXDEV) FOpenDetail = "the path leaves the target folder";
    if (fd < 0 && FOpenDetail.empty()) FOpenDetail = std::strerror(saved);
    errno = saved;
    return fd;
}

int TDecompressClass::OpenLeaf(int dirFd, const std::string& name, int flags, bool replace) {
    FLastOpenFresh = false;
    // Most names are new: made exclusively, nothing stood there, so it cannot be the archive and
    // there is nothing to replace.
    if (replace && (flags & O_CREAT) && !name.empty()) {
        const int fd = ::openat(dirFd, name.c_str(), flags | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        FLastOpenFresh = fd >= 0;
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    struct stat there;
    if (FArchiveIno && ::fstatat(dirFd, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
        static_cast<uint64_t>(there.st_dev) == FArchiveDev &&
        static_cast<uint64_t>(there.st_ino) == FArchiveIno) {
        FOpenDetail = "it is the archive being read";
        errno = EEXIST;
        return -1;
    }
    return platform::OpenBeneath(dirFd, name, flags, 0666, replace ? platform::blReplace : platform::blKeep);
}

bool TDecompressClass::WriteOut(const uint8_t* data, int64_t count, int crcWidth) {
    const bool ok = WriteBlock(data, count, crcWidth);
    if (ok) FEntryWritten += count;
    return ok;
}

void TDecompressClass::WriteFailed(int error) {
    FWriteFailed = true;
    const bool diskFull = IsDiskFull(error);
    if (diskFull) FExtractedCount = 0;
    // A file cut short (a full disk, a size limit) is no extracted file: it goes, so nobody takes
    // it for one.
    if (FOutFile) {
        struct stat written {};
        const bool regular = fstat(FOutFile->Handle(), &written) == 0 && S_ISREG(written.st_mode);
        FOutFile->Close();
        if (regular) RemoveOutput(written, FEntry.OutputPath);
        RemoveFoldersMade();
    }
    if (diskFull)
        ReportError(FArchiveFile, FEntry.OutputPath, E_DISK_FULL, FEntry.OutputPath);
    else
        ReportError(FEntry.OutputPath, error ? std::strerror(error) : "", E_WRITE_FILE, FVolumeName);
}

void TDecompressClass::RemoveOutput(const struct stat& written, const std::string& outputPath) {
    // Through folder descriptors, as it was made (a path walk could meet a link), and only the
    // file written: a device a rename named is no file of ours to remove.
    const int dir = OpenOutputPath(IncludeTrailingSlash(ExtractFileDir(outputPath)), true);
    const std::string name = ExtractFileName(outputPath);
    struct stat now;
    if (dir >= 0 && fstatat(dir, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
        now.st_ino == written.st_ino && now.st_dev == written.st_dev)
        ::unlinkat(dir, name.c_str(), 0);
    if (dir >= 0) ::close(dir);
}

// ---------------------------------------------------------------- the sink

bool TEntrySink::Write(const uint8_t* data, int64_t count) {
    if (failed_) return false;
    if (behind_) return WriteBehind(data, count);
    if (count > 0) {
        if (!owner_.WriteOut(data, count, crcWidth_)) {
            failed_ = true;
            return false;
        }
        written_ += count;
        owner_.FRunRemaining -= count;
    }
    platform::PumpMessages();
    owner_.ReportProgress();
    return !owner_.IsCancelled();
}

void TEntrySink::Abandon(int64_t count) {
    // An entry decoded behind is accounted in full when it is settled.
    if (count > 0 && !behind_) owner_.FRunRemaining -= count;
}

bool TEntrySink::WriteBehind(const uint8_t* data, int64_t count) {
    for (int64_t done = 0; done < count;) {
        const ssize_t n = ::write(behind_->Fd, data + done, static_cast<size_t>(count - done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            behind_->WriteErrno = n < 0 ? errno : ENOSPC;
            failed_ = true;
            return false;
        }
        done += n;
    }
    if (count > 0) {
        behind_->Crc.Update(data, static_cast<size_t>(count));
        written_ += count;
        owner_.FBehindDone.fetch_add(count, std::memory_order_relaxed);
    }
    return !owner_.TZipCommon::IsCancelled();
}

int DecodeResultMessage(TDecodeResult result) {
    switch (result) {
    case drOk:
        return 0;
    case drCancelled:
        return E_CANCELED;
    case drWriteFailed:
    case drReported:
        return 0;
    case drBadData:
        return E_DECOMPRESS;
    case drTruncated:
        return E_UNEXPECTED_EOF;
    case drUnsupported:
        return E_UNSUPPORTED_METHOD;
    case drBadBlock:
        return 25116;
    case drStackOverflow:
        return 25305;
    case drNoMemory:
        return E_OUT_OF_MEMORY;
    }
    return E_UNKNOWN;
}

struct timespec TDecompressClass::EntryTime() const {
    uint32_t dos = FEntry.DosDate;
    if (FDateAttribute == daMaxFileDate) dos = FNewestDate;
    struct timespec t {};
    if (FDateAttribute == daSysDate) {
        t.tv_nsec = UTIME_NOW;
    } else if (FEntry.UnixTime && FDateAttribute == daFileDate) {
        t.tv_sec = static_cast<time_t>(*FEntry.UnixTime);
    } else {
        // mktime looks at the zone file on every call: neighbouring entries mostly share a date.
        if (!FLastDos || *FLastDos != dos) {
            FLastDosTime = static_cast<time_t>(DateTimeToUnixTime(DosDateToDateTime(dos)));
            FLastDos = dos;
        }
        t.tv_sec = FLastDosTime;
    }
    return t;
}

void TDecompressClass::StampOutput(int fd, const TCurrentEntry& e, const struct timespec& time, bool fresh) {
    const struct timespec times[2] = {{0, UTIME_OMIT}, time};
    futimens(fd, times);
    if (FRestoreFileAttr && e.Attributes != 0x20) {
        // Permission bits the archive carries, never set-user-id, set-group-id or sticky.
        mode_t mode = e.UnixMode ? (e.UnixMode & 0777) : 0;
        if (!e.UnixMode && (e.Attributes & 0x01)) {
            struct stat st;
            if (fstat(fd, &st) == 0) mode = st.st_mode & 0555;
        }
        // A file made just now already has the mode that the umask leaves of 0666.
        if (mode && !(fresh && mode == FFreshMode)) fchmod(fd, mode);
    }
}

void TDecompressClass::RestoreFolders() {
    auto depth = [](const std::string& p) { return std::count(p.begin(), p.end(), '/'); };
    // Innermost first: setting a folder's time after its subfolders' keeps it.
    std::stable_sort(
        FMadeFolders.begin(), FMadeFolders.end(),
        [&](const TMadeFolder& a, const TMadeFolder& b) { return depth(a.Path) > depth(b.Path); });
    for (const TMadeFolder& f : FMadeFolders) {
        // Never through a link that may have come to stand at the folder's name.
        const int fd = ::open(f.Path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;
        const struct timespec times[2] = {{0, UTIME_OMIT}, f.Time};
        futimens(fd, times);
        if (FRestoreFileAttr && f.Mode) fchmod(fd, f.Mode & 0777);
        ::close(fd);
    }
    FMadeFolders.clear();
}

void TDecompressClass::CloseOutput() {
    if (FTarget != etFiles && FTarget != etAppend) {
        FEntry.OutputPath = FEntry.StoredName;
        return;
    }
    if (!FOutFile) return;
    if (FOutFile->Handle() >= 0) StampOutput(FOutFile->Handle(), FEntry, EntryTime(), FOutFileFresh);
    if (!FOutFile->Close()) ReportError(FEntry.OutputPath, "", 25142, FVolumeName);
    FOutFile.reset();
    SetOutput(otNowhere);
}

// ---------------------------------------------------------------- copying, progress, verdict

int64_t TDecompressClass::StoredCopy(TStream32& archive, TEntrySink& sink) {
    // One block per thread for every entry, never cleared: each byte written was read first.
    constexpr int64_t kBlock = 32768;
    thread_local const std::unique_ptr<uint8_t[]> buf(new uint8_t[kBlock]);
    while (FBytesToRead > 0) {
        const int64_t want = std::min<int64_t>(FBytesToRead, kBlock);
        const int64_t got = ReadBlock(archive, buf.get(), want, 0);
        if (got <= 0) break;
        FBytesToRead -= got;
        if (!sink.Write(buf.get(), got)) break;
    }
    return FBytesToRead;
}

void TDecompressClass::ReportProgress() {
    DoProgress(FEntry.UnpackedSize, FEntryWritten, FTotalUnpacked,
               FTotalUnpacked - FRunRemaining + FBehindDone.load(std::memory_order_relaxed));
}

void TDecompressClass::SkipAccounting() {
    FRunRemaining -= FEntry.UnpackedSize;
    DoProgress(1, 1, FTotalUnpacked, FTotalUnpacked - FRunRemaining);
}

bool TDecompressClass::CrcVerdict(int width, uint32_t storedCrc) {
    bool pass = false;
    if (!IsCancelled()) {
        const uint32_t mask = width == 16 ? 0xFFFFu : 0xFFFFFFFFu;
        const uint32_t v = FCrc.Value & mask;
        pass = v == (storedCrc & mask) || ((v ^ mask) == (storedCrc & mask));
    }
    const std::string& name = FTarget == etFiles ? FEntry.OutputPath : FEntry.StoredName;
    if (OnEnd) OnEnd(this, name, pass);
    // The traditional cipher's check byte lets a wrong password through one time in 256.
    if (!pass) ReportError(name, FEncrypted ? "wrong password or damaged data" : "", E_CRC, FVolumeName);
    return pass;
}

void TDecompressClass::EndEntryFailed() {
    const std::string& name = FTarget == etFiles ? FEntry.OutputPath : FEntry.StoredName;
    if (OnEnd) OnEnd(this, name, false);
}

TDecoderFn TDecompressClass::FindDecoder(uint16_t method) const {
    for (const TDecoderRow& row : Decoders())
        if (row.Method == method) return row.Decode;
    return nullptr;
}

// ---------------------------------------------------------------- one entry

TDecodeResult TDecompressClass::DecodeToOutput(TEntryParts& parts, TDecoderFn decoder) {
    FWriteFailed = false;
    FCrc.Reset(parts.CrcWidth);
    TEntrySink sink(*this, parts.CrcWidth);
    TDecodeResult result = drOk;
    try {
        result = parts.Decode(decoder, sink);
    } catch (const EDavError&) {
        result = drWriteFailed; // reported where it was raised
    }
    if (sink.Failed() || FWriteFailed) result = drWriteFailed;
    if (result == drOk && IsCancelled()) result = drCancelled;
    return result;
}

bool TDecompressClass::ExtractEntry(TEntryParts& parts) {
    TCurrentEntry& e = FEntry;
    FReportsThisEntry = 0;
    const bool folder = e.Attributes & 0x10;
    if (e.OutputPath.empty() && FTarget == etFiles) {
        // Nothing of the name is left to write (it was empty, or only dots or separators): the entry
        // fails, and counts as failed.
        ReportError(e.StoredName, e.StoredName.empty() ? "the entry has no name" : "", E_INVALID_NAME,
                    FVolumeName);
        SkipAccounting();
        EndEntryFailed();
        return false;
    }
    const TDecoderFn decoder = folder ? nullptr : FindDecoder(parts.Method);
    if (!folder && !decoder) {
        // Nothing is written for an entry that cannot be decoded: an empty file would pass for it.
        std::string method = MethodNameOf(parts.Method, e.Flags, 0, e.StoredName);
        if (method == "Unsupported") method = "method " + std::to_string(parts.Method);
        ReportError(FTarget == etFiles ? e.OutputPath : e.StoredName, method, E_UNSUPPORTED_METHOD,
                    FVolumeName);
        SkipAccounting();
        EndEntryFailed();
        return false;
    }
    if (!ShouldExtract(folder)) {
        SkipAccounting();
        return false;
    }

    FEncrypted = !folder && parts.Encrypted;
    bool searched = false; // the search of this entry reported its own failure
    if (FEncrypted) {
        if (parts.CipherUnsupported) GiveUpPassword();
        if (!PasswordGivenUp() && !PasswordSearch(parts.TryPassword, parts.TraditionalCipher)) {
            GiveUpPassword();
            searched = true;
        }
    }

    if (folder) {
        // Queued behind the files before it, a folder no longer stops the writing thread.
        if (FTarget == etFiles && FCreateStoredDirs && CanWriteBehind(e.OutputPath)) return QueueFolder();
        if (FTarget == etFiles && FCreateStoredDirs) {
            DrainWrites();
            const int fd = OpenOutputPath(e.OutputPath, true);
            if (fd < 0) {
                ReportError(e.OutputPath, FOpenDetail, E_OPEN_FILE, FVolumeName);
                SkipAccounting();
                EndEntryFailed();
                return false;
            }
            ::close(fd);
            if (FRestoreFolders) FMadeFolders.push_back({e.OutputPath, EntryTime(), e.UnixMode});
        }
        SetCrcResult(e.Crc);
        return FCreateStoredDirs ? CrcVerdict(32, e.Crc) : true;
    }
    if (FEncrypted && PasswordGivenUp()) {
        // Nothing is written, and the entry fails for its password alone: a CRC failure on top
        // would send the user looking for damage that is not there.
        if (parts.CipherUnsupported)
            ReportError(e.StoredName, "", 25327, FVolumeName); // "Unsupported password encryption"
        else if (!searched)
            ReportError(e.StoredName, "no password opened it", E_INVALID_PASSWORD, FVolumeName);
        SkipAccounting();
        e.OutputPath = e.StoredName;
        EndEntryFailed();
        return false;
    }
    if (FTarget == etFiles && e.UnpackedSize >= 0 && e.UnpackedSize <= kBehindEntry &&
        CanWriteBehind(e.OutputPath))
        return QueueEntry(parts, decoder);
    if (FTarget == etFiles && e.UnpackedSize > kBehindEntry && parts.OpenDataCopy && !FEncrypted &&
        !FAsciiTranslation && CanWriteBehind(e.OutputPath))
        if (std::unique_ptr<TStream32> source = parts.OpenDataCopy())
            return QueueDecode(parts, decoder, std::move(source));
    if (!OpenOutput()) {
        if (FTarget == etFiles || FTarget == etAppend) {
            ReportError(e.OutputPath, FOpenDetail, E_OPEN_FILE, FVolumeName);
            SkipAccounting();
        }
        return false;
    }

    const TDecodeResult result = DecodeToOutput(parts, decoder);
    CloseOutput();

    if (result != drOk && result != drCancelled) {
        const int code = DecodeResultMessage(result);
        if (code) ReportError(FTarget == etFiles ? e.OutputPath : e.StoredName, "", code, FVolumeName);
        EndEntryFailed();
        return false;
    }
    // A file that was written counts, whatever its verdict: the user finds it on disk.
    ++FExtractedCount;
    return CrcVerdict(parts.CrcWidth, e.Crc);
}

bool TDecompressClass::ExtractDataAt(TStream32& archive, int64_t dataPos, int64_t packedSize, uint16_t method,
                                     int crcWidth) {
    TEntryParts parts;
    parts.Method = method;
    parts.CrcWidth = crcWidth;
    parts.Decode = [&](TDecoderFn decoder, TEntrySink& sink) {
        if (archive.Seek(dataPos, soBeginning) != dataPos) return drTruncated;
        FBytesToRead = packedSize;
        TDecodeJob job{*this, archive, nullptr, packedSize, FEntry.UnpackedSize, sink};
        return decoder(job);
    };
    try {
        return ExtractEntry(parts);
    } catch (const EDavError&) {
        return false; // reported where it was raised
    }
}

namespace {

// A window of the archive through a descriptor of its own.
class TArchiveWindow : public TStream32 {
  public:
    TArchiveWindow(std::unique_ptr<TFileStream32> file, int64_t length)
        : file_(std::move(file)), window_(*file_, length) {}
    int64_t Read(void* buffer, int64_t count) override { return window_.Read(buffer, count); }
    int64_t Write(const void*, int64_t) override { return 0; }
    int64_t Seek(int64_t offset, TSeekOrigin origin) override { return window_.Seek(offset, origin); }
    int64_t Size() override { return window_.Size(); }

  private:
    std::unique_ptr<TFileStream32> file_;
    TLimitStream32 window_;
};

} // namespace

std::unique_ptr<TStream32> TDecompressClass::OpenArchiveWindow(int64_t pos, int64_t length) {
    if (FArchiveIno == 0 || pos < 0 || length < 0) return nullptr;
    auto file = std::make_unique<TFileStream32>(FArchiveFile, fmOpenRead | fmShareDenyNone);
    struct stat st {};
    if (!file->IsOpen() || fstat(file->Handle(), &st) != 0 ||
        static_cast<uint64_t>(st.st_dev) != FArchiveDev || static_cast<uint64_t>(st.st_ino) != FArchiveIno ||
        file->Seek(pos, soBeginning) != pos)
        return nullptr;
    return std::make_unique<TArchiveWindow>(std::move(file), length);
}

bool TDecompressClass::NextVolume(std::string& volumeName, int volumeNumber) {
    if (volumeNumber >= 1000) {
        ReportError(volumeName, "", E_MAX_VOLUMES, FVolumeName);
        return false;
    }
    if (volumeName.empty()) {
        ReportError(volumeName, "", E_INVALID_NAME, FVolumeName);
        return false;
    }
    if (volumeName.find('/') == std::string::npos) {
        char cwd[PATH_MAX];
        volumeName = IncludeTrailingSlash(getcwd(cwd, sizeof cwd) ? cwd : ".") + volumeName;
    }
    for (;;) {
        if (!OnNextVolume) {
            if (FileExists(volumeName)) break;
            ReportError(volumeName, "OnNextVolume", E_EVENT_NOT_ASSIGNED, FVolumeName);
            return false;
        }
        bool cancel = false;
        OnNextVolume(this, volumeName, volumeNumber, FileExists(volumeName), cancel);
        if (cancel) {
            CancelProcess(true);
            return false;
        }
        if (FileExists(volumeName)) break;
    }
    FVolumeNumber = volumeNumber + 1;
    return true;
}

} // namespace dav

namespace dav {

// ---------------------------------------------------------------- files written behind

bool TDecompressClass::QueueEntry(TEntryParts& parts, TDecoderFn decoder) {
    TCurrentEntry& e = FEntry;
    auto q = std::make_unique<TQueuedFile>();
    if (!FSpareBuffers.empty()) {
        q->Data.swap(FSpareBuffers.back());
        FSpareBuffers.pop_back();
    }
    // The decoded bytes go to memory, through the same sink, CRC and progress as a file's.
    FMemoryOutput.swap(q->Data);
    FMemoryOutput.clear();
    SetOutput(otMemory);
    FEntryWritten = 0;
    const TDecodeResult result = DecodeToOutput(parts, decoder);
    SetOutput(otNowhere);
    FMemoryOutput.swap(q->Data);
    q->Entry = e;
    q->Time = EntryTime();
    q->Crc = FCrc;
    q->CrcWidth = parts.CrcWidth;
    q->Written = FEntryWritten;
    q->Encrypted = FEncrypted;
    q->Cancelled = IsCancelled();
    q->Result = result;
    return PushQueued(std::move(q));
}

bool TDecompressClass::QueueDecode(TEntryParts& parts, TDecoderFn decoder,
                                   std::unique_ptr<TStream32> source) {
    auto q = std::make_unique<TQueuedFile>();
    q->Entry = FEntry;
    q->Time = EntryTime();
    q->CrcWidth = parts.CrcWidth;
    q->SourceSize = source->Size();
    q->Source = std::move(source);
    q->Decoder = decoder;
    ++FDecodedBehind;
    return PushQueued(std::move(q));
}

bool TDecompressClass::CanWriteBehind(const std::string& outputPath) const {
    const std::string top = IncludeTrailingSlash(FExtractDir);
    return FBehindAllowed && WritesBehind() && FTargetFd >= 0 && outputPath.compare(0, top.size(), top) == 0;
}

bool TDecompressClass::QueueFolder() {
    auto q = std::make_unique<TQueuedFile>();
    q->Folder = true;
    q->Entry = FEntry;
    q->Time = EntryTime();
    q->Crc.Value = FEntry.Crc;
    return PushQueued(std::move(q));
}

bool TDecompressClass::PushQueued(std::unique_ptr<TQueuedFile> q) {
    if (!FBehind) FBehind = std::make_unique<TWriteBehind>(*this);
    FPendingPaths.insert(q->Entry.OutputPath);
    ++FPendingFiles;
    q->Counted = !q->Folder && (q->Result == drOk || q->Result == drCancelled);
    if (q->Counted) ++FPendingCounted;
    FBehind->Push(std::move(q));
    SettleWritten(false);
    while (FBehind->Full()) {
        std::unique_ptr<TQueuedFile> done = FBehind->PopWritten(true);
        if (!done) break;
        SettleQueued(*done);
    }
    // An entry that reported something on its way (a password tried, a header put right) ends
    // before the next begins, as the reports about it expect.
    if (FReportsThisEntry > 0 || IsCancelled()) DrainWrites();
    return true;
}

void TDecompressClass::WriteQueued(TQueuedFile& q) {
    try {
        const std::string& path = q.Entry.OutputPath;
        if (q.Folder) {
            const int fd = OpenOutputPath(path, true);
            q.Opened = fd >= 0;
            if (fd < 0) {
                q.OpenErrno = errno;
                q.OpenDetail = FOpenDetail;
            } else {
                ::close(fd);
            }
            return;
        }
        const int fd = OpenQueued(q);
        if (fd < 0) return;
        size_t done = 0;
        while (done < q.Data.size()) {
            const ssize_t n = ::write(fd, q.Data.data() + done, q.Data.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                q.WriteErrno = n < 0 ? errno : ENOSPC;
                break;
            }
            done += static_cast<size_t>(n);
        }
        CloseQueued(q, fd, FLastOpenFresh);
    } catch (const std::exception& x) {
        q.Opened = false;
        q.OpenErrno = ENOMEM;
        q.OpenDetail = x.what();
    }
}

int TDecompressClass::OpenQueued(TQueuedFile& q) {
    NoteMissingFolders(q.Entry.OutputPath);
    const int fd = OpenOutputPath(q.Entry.OutputPath, false);
    if (fd < 0) {
        q.OpenErrno = errno;
        q.OpenDetail = FOpenDetail;
        RemoveFoldersMade();
        return -1;
    }
    q.Opened = true;
    return fd;
}

void TDecompressClass::CloseQueued(TQueuedFile& q, int fd, bool fresh) {
    if (q.WriteErrno) {
        // A file cut short is no extracted file: it goes, as on the calling thread.
        struct stat written {};
        const bool regular = fstat(fd, &written) == 0 && S_ISREG(written.st_mode);
        ::close(fd);
        if (regular) RemoveOutput(written, q.Entry.OutputPath);
        RemoveFoldersMade();
        return;
    }
    StampOutput(fd, q.Entry, q.Time, fresh);
    q.CloseFailed = ::close(fd) != 0;
}

bool TDecompressClass::OpenForDecode(TQueuedFile& q) {
    try {
        q.Fd = OpenQueued(q);
    } catch (const std::exception& x) {
        q.Opened = false;
        q.OpenErrno = ENOMEM;
        q.OpenDetail = x.what();
    }
    if (q.Fd < 0) {
        q.Source.reset();
        return false;
    }
    q.Fresh = FLastOpenFresh;
    q.FoldersMade = std::move(FFoldersMade);
    FFoldersMade.clear();
    return true;
}

void TDecompressClass::CloseDecoded(TQueuedFile& q) {
    // The files written since may have gone into the folders made for it: those stay.
    FFoldersMade = std::move(q.FoldersMade);
    const int fd = std::exchange(q.Fd, -1);
    try {
        CloseQueued(q, fd, q.Fresh);
    } catch (const std::exception&) {
        q.CloseFailed = true; // closed before anything could throw
    }
    FFoldersMade.clear();
}

void TDecompressClass::DecodeQueued(TQueuedFile& q) {
    TBehindOutput out{q.Fd, {}};
    out.Crc.Reset(q.CrcWidth);
    TEntrySink sink(*this, out);
    TBehindReader reader(*this, q);
    TDecodeJob job{reader, *q.Source, nullptr, q.SourceSize, q.Entry.UnpackedSize, sink};
    TDecodeResult result;
    try {
        result = q.Decoder(job);
    } catch (const std::bad_alloc&) {
        result = drNoMemory;
    } catch (const EDavError&) {
        result = drReported; // kept with the entry's reports
    } catch (...) {
        result = drBadData; // the file is still closed and settled as any other
    }
    q.Cancelled = TZipCommon::IsCancelled();
    if (sink.Failed() && out.WriteErrno) result = drWriteFailed;
    if (result == drOk && q.Cancelled) result = drCancelled;
    q.Result = result;
    q.Crc = out.Crc;
    q.Written = sink.Written();
    q.WriteErrno = out.WriteErrno;
    q.Source.reset();
}

void TDecompressClass::SettleQueued(TQueuedFile& q) {
    // The events of the entry see it as the current one, as they did when it was written here.
    std::swap(FEntry, q.Entry);
    const TRunningCrc crc = FCrc;
    const bool encrypted = FEncrypted;
    const int64_t written = FEntryWritten;
    FCrc = q.Crc;
    FEncrypted = q.Encrypted;
    FEntryWritten = q.Written;
    FSettlingNow = true;
    // Decoded whole before any cancel: its verdict is the one it had then.
    if (!q.Cancelled) FSettling.store(true, std::memory_order_relaxed);
    struct Restore {
        TDecompressClass& d;
        TQueuedFile& q;
        const TRunningCrc& crc;
        bool encrypted;
        int64_t written;
        ~Restore() {
            d.FSettling.store(false, std::memory_order_relaxed);
            d.FSettlingNow = false;
            d.FPendingPaths.erase(d.FEntry.OutputPath);
            --d.FPendingFiles;
            if (q.Counted) --d.FPendingCounted;
            std::swap(d.FEntry, q.Entry);
            d.FCrc = crc;
            d.FEncrypted = encrypted;
            d.FEntryWritten = written;
        }
    } restore{*this, q, crc, encrypted, written};

    const TCurrentEntry& e = FEntry;
    if (q.Decoder) {
        // Its bytes count now, whole, as an entry decoded here counts when it ends.
        FRunRemaining -= e.UnpackedSize;
        FBehindDone.fetch_sub(q.Written, std::memory_order_relaxed);
        for (const TQueuedFile::TReport& r : q.Reports)
            ReportError(r.FileName, r.Detail, r.Code, FVolumeName);
        ReportProgress();
    }
    if (q.Folder && !q.Opened) {
        ReportError(e.OutputPath, q.OpenDetail, E_OPEN_FILE, FVolumeName);
        SkipAccounting();
        EndEntryFailed();
    } else if (q.Folder) {
        if (FRestoreFolders) FMadeFolders.push_back({e.OutputPath, q.Time, e.UnixMode});
        CrcVerdict(32, e.Crc);
    } else if (!q.Opened) {
        if (q.OpenErrno == EISDIR) ReportError(e.OutputPath, "", 25110, FVolumeName);
        ReportError(e.OutputPath, q.OpenDetail, E_OPEN_FILE, FVolumeName);
        DoProgress(1, 1, FTotalUnpacked, FTotalUnpacked - FRunRemaining);
    } else if (q.WriteErrno) {
        if (IsDiskFull(q.WriteErrno)) {
            FExtractedCount = 0;
            ReportError(FArchiveFile, e.OutputPath, E_DISK_FULL, e.OutputPath);
        } else {
            ReportError(e.OutputPath, std::strerror(q.WriteErrno), E_WRITE_FILE, FVolumeName);
        }
        EndEntryFailed();
    } else {
        if (q.CloseFailed) ReportError(e.OutputPath, "", 25142, FVolumeName);
        if (q.Result != drOk && q.Result != drCancelled) {
            const int code = DecodeResultMessage(q.Result);
            if (code) ReportError(e.OutputPath, "", code, FVolumeName);
            EndEntryFailed();
        } else {
            ++FExtractedCount;
            CrcVerdict(q.CrcWidth, e.Crc);
        }
    }
    if (!q.Folder && q.Data.capacity() <= size_t(kBehindEntry) && FSpareBuffers.size() < kBehindFiles)
        FSpareBuffers.push_back(std::move(q.Data));
}

void TDecompressClass::WaitingForWrites() {
    platform::PumpMessages();
    ReportProgress();
}

void TDecompressClass::SettleWritten(bool wait) {
    while (FBehind && !FSettlingNow) {
        std::unique_ptr<TQueuedFile> q = FBehind->PopWritten(wait);
        if (!q) break;
        SettleQueued(*q);
    }
}

void TDecompressClass::DrainWrites() {
    SettleWritten(true);
}

} // namespace dav
