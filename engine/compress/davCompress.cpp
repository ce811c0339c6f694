#include "davCompress.h"

#include "davFormats.h"

#include "platform/MessagePump.h"
#include "platform/TempNames.h"
#include "platform/Trash.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

namespace dav {

bool ValidUtf8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<uint8_t>(s[i]);
        size_t n;
        if (c < 0x80)
            n = 0;
        else if (c >= 0xC2 && c <= 0xDF)
            n = 1;
        else if ((c & 0xF0) == 0xE0)
            n = 2;
        else if (c >= 0xF0 && c <= 0xF4)
            n = 3;
        else
            return false;
        if (i + n >= s.size() && n > 0) return false;
        for (size_t k = 1; k <= n; ++k)
            if ((static_cast<uint8_t>(s[i + k]) & 0xC0) != 0x80) return false;
        i += n + 1;
    }
    return true;
}

bool SafeStoredName(const std::string& name) {
    if (name.empty() || name.size() > 0xFFFF || name[0] == '/' || name.find('\0') != std::string::npos)
        return false;
    size_t i = 0;
    while (i < name.size()) {
        size_t j = name.find('/', i);
        if (j == std::string::npos) j = name.size();
        const std::string part = name.substr(i, j - i);
        if (part.empty() || part == "." || part == "..") return false;
        i = j + 1;
    }
    return true;
}

mode_t CurrentUmask() {
    // Reading it from /proc leaves the process's mask alone (other threads may create files).
    if (FILE* f = std::fopen("/proc/self/status", "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, f))
            if (std::strncmp(line, "Umask:", 6) == 0) {
                std::fclose(f);
                return static_cast<mode_t>(std::strtoul(line + 6, nullptr, 8));
            }
        std::fclose(f);
    }
    const mode_t m = ::umask(022);
    ::umask(m);
    return m;
}

namespace {

// The file a (possibly symbolic-link) archive path stands for: updating through a link updates
// the link's target and leaves the link in place.
std::string ResolveArchivePath(const std::string& path) {
    std::string p = path;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st;
        if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return p;
        char buf[PATH_MAX];
        const ssize_t n = ::readlink(p.c_str(), buf, sizeof buf - 1);
        if (n <= 0) return p;
        std::string target(buf, static_cast<size_t>(n));
        p = target[0] == '/' ? target : ExtractFilePath(p) + target;
    }
    throw EDavError(E_OPEN_FILE, path + ": too many levels of symbolic links");
}

bool SyncFolder(const std::string& folder) {
    const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

// The temporary output: removed unless the rename took it.
struct TTempOutput {
    std::string Path;
    int Fd = -1;
    ~TTempOutput() {
        if (Fd >= 0) ::close(Fd);
        if (!Path.empty()) ::unlink(Path.c_str());
    }
};

uint32_t Crc32OfFile(const std::string& path, int64_t& size, bool& ok) {
    ok = false;
    size = 0;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return 0;
    TRunningCrc crc;
    std::vector<uint8_t> buf(65536);
    for (;;) {
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0) {
            ::close(fd);
            return 0;
        }
        if (n == 0) break;
        crc.Update(buf.data(), static_cast<size_t>(n));
        size += n;
    }
    ::close(fd);
    ok = true;
    return crc.Final();
}

} // namespace

int TCompressClass::RenameEntries(const std::vector<std::pair<std::string, std::string>>& renames) {
    int renamed = 0;
    struct TRestore {
        std::function<bool(TCompressHeaderObj&)>& edit;
        ~TRestore() { edit = nullptr; }
    } restore{FListEdit};
    FListEdit = [&](TCompressHeaderObj& list) {
        std::set<std::string> names;
        for (const auto& it : list.Items) names.insert(it.StoredName);
        for (const auto& [from, given] : renames) {
            const bool folder = !from.empty() && from.back() == '/';
            const std::string to = folder && !given.empty() && given.back() != '/' ? given + '/' : given;
            const std::string bare = folder ? to.substr(0, to.size() - 1) : to;
            if (from.empty() || !SafeStoredName(bare) || (!folder && to.back() == '/')) {
                ReportProblem(from, E_INVALID_NAME, "cannot be renamed to \"" + given + "\"");
                continue;
            }
            if (from == to) continue;
            std::vector<size_t> hits;
            for (size_t i = 0; i < list.Items.size(); ++i) {
                const std::string& n = list.Items[i].StoredName;
                if (n == from || (folder && n.compare(0, from.size(), from) == 0)) hits.push_back(i);
            }
            if (hits.empty()) {
                ReportProblem(from, 25192, "no such entry");
                continue;
            }
            std::set<std::string> leaving, arriving;
            for (size_t i : hits) {
                leaving.insert(list.Items[i].StoredName);
                arriving.insert(to + list.Items[i].StoredName.substr(from.size()));
            }
            if (std::any_of(arriving.begin(), arriving.end(),
                            [&](const std::string& n) { return names.count(n) && !leaving.count(n); })) {
                ReportProblem(from, E_INVALID_NAME, "\"" + to + "\" is taken by another entry");
                continue;
            }
            for (size_t i : hits) {
                TCompressFileInfo& e = list.Items[i];
                names.erase(e.StoredName);
                e.StoredName = to + e.StoredName.substr(from.size());
                names.insert(e.StoredName);
                e.NameIsUtf8 = ValidUtf8(e.StoredName);
                e.EntryAction = eaCopyRenamed;
                ++renamed;
            }
        }
        return renamed > 0;
    };
    Compress();
    return RunFailed() ? 0 : renamed;
}

void TCompressHeaderObj::Add(TCompressFileInfo item) {
    ByName.emplace(item.StoredName, Items.size());
    Items.push_back(std::move(item));
}

TCompressClass::TCompressClass() {
    FDeleteOptions = doFinal;
    FStoreFilesOfType = {".ace", ".arc", ".arj", ".bh",  ".bz",  ".bz2", ".cab", ".enc",
                         ".gz",  ".ha",  ".jar", ".lha", ".lzh", ".mbf", ".mim", ".pak",
                         ".pk3", ".pk_", ".rar", ".sqx", ".tar", ".tbz", ".tgz", ".uue",
                         ".uu",  ".war", ".xxe", ".z",   ".zap", ".zip", ".zoo", ".dav"};
}

void TCompressClass::SetDefaultExt(const std::string& ext) {
    const std::string previous = FDefaultExt;
    std::string e = ext.empty() || ext == "." ? OwnExt() : (ext[0] == '.' ? ext : "." + ext);
    if (e.size() > 4) e.resize(4);
    FDefaultExt = LowerCase(e);
    if (!FArchiveFile.empty() && !previous.empty() && !FDefaultExt.empty() &&
        ExtractFileExt(FArchiveFile) == previous)
        FArchiveFile = ChangeFileExt(FArchiveFile, FDefaultExt);
}

size_t TCompressClass::ClaimsName(const std::string& lowerName) const {
    const std::string& ext = FDefaultExt;
    if (ext.empty() || lowerName.size() <= ext.size()) return 0;
    return lowerName.compare(lowerName.size() - ext.size(), ext.size(), ext) == 0 ? ext.size() : 0;
}

void TCompressClass::SetArchiveFile(const std::string& name) {
    std::string n = name;
    const std::string ext = FDefaultExt.empty() ? std::string() : FDefaultExt;
    if (!n.empty() && ExtractFileExt(n).empty() && !ext.empty()) n += ext;
    const TArcType own = FArcType;
    TZipCommon::SetArchiveFile(n);
    // A writer's archive need not exist yet; its type stays the writer's own until one is found.
    FArchiveFile = n;
    if (FamilyOf(FArcType) == ffNone) FArcType = own;
}

void TCompressClass::WriteOut(TStream32& out, const void* data, int64_t count) {
    if (count <= 0) return;
    if (out.Write(data, count) == count) return;
    const auto* h = dynamic_cast<THandleStream32*>(&out);
    const int err = h ? h->LastError() : 0;
    throw EDavError(err == ENOSPC ? E_DISK_FULL : E_WRITE_FILE,
                    err ? std::string(std::strerror(err)) : std::string("short write"));
}

int64_t TCompressClass::ReadSource(int fd, void* buffer, size_t count) {
    return ::read(fd, buffer, count);
}

int64_t TCompressClass::KernelCopy(int in, int64_t& inPos, int out, size_t count) {
    off_t pos = static_cast<off_t>(inPos);
    const ssize_t n = ::copy_file_range(in, &pos, out, nullptr, count, 0);
    inPos = static_cast<int64_t>(pos);
    return n;
}

void TCompressClass::CopyOldBytes(TStream32& old, TStream32& out, int64_t from, int64_t to) {
    // Slices bound how long a cancel waits and how stale the progress gets, not the memory.
    constexpr int64_t kSlice = int64_t(8) << 20;
    const auto* in = dynamic_cast<THandleStream32*>(&old);
    const auto* dst = dynamic_cast<THandleStream32*>(&out);
    int64_t pos = from, reported = from;
    const auto sliceDone = [&] {
        if (pos - reported < kSlice && pos < to) return;
        reported = pos;
        DoProgress(0, 0, FTotalBytes, FDoneBytes + (pos - from));
        if (IsCancelled()) throw EDavError(E_CANCELED);
    };
    while (pos < to && in && dst && !FKernelCopyRefused) {
        const auto want = static_cast<size_t>(std::min(to - pos, kSlice));
        const int64_t n = KernelCopy(in->Handle(), pos, dst->Handle(), want);
        if (n > 0) {
            sliceDone();
            continue;
        }
        if (n == 0) throw EDavError(E_READ_FILE, FArchiveFile + ": ends before its entries do");
        const int err = errno;
        if (err == EINTR) continue;
        if (err == EXDEV || err == EINVAL || err == ENOSYS || err == EOPNOTSUPP) {
            FKernelCopyRefused = true;
            break;
        }
        throw EDavError(err == ENOSPC ? E_DISK_FULL : E_WRITE_FILE, std::strerror(err));
    }
    if (pos >= to) return;
    if (FCopyBuffer.empty()) FCopyBuffer.resize(256 << 10);
    if (old.Seek(pos, soBeginning) != pos) throw EDavError(E_SEEK, FArchiveFile);
    while (pos < to) {
        const int64_t n = old.Read(FCopyBuffer.data(),
                                   std::min<int64_t>(to - pos, static_cast<int64_t>(FCopyBuffer.size())));
        if (n <= 0) throw EDavError(E_READ_FILE, FArchiveFile);
        WriteOut(out, FCopyBuffer.data(), n);
        pos += n;
        sliceDone();
    }
}

void TCompressClass::ReportProblem(const std::string& name, int code, const std::string& extra) {
    ++FProblems;
    ReportError(name, extra, code, "0");
}

int TCompressClass::Compress() {
    FRunFailed = false;
    FKernelCopyRefused = false;
    FProblems = FCompressed = FDeleted = 0;
    FTotalBytes = FDoneBytes = FNewestMTime = 0;
    BeginOperation();
    ResetTotals();
    if (OnActivate) OnActivate(this);
    try {
        if (FArchiveFile.empty()) throw EDavError(E_PROPERTY_NOT_ASSIGNED, "ArchiveFile");
        Run();
    } catch (const EDavError& e) {
        FRunFailed = true;
        // what() is the message text and then the detail; the number carries the text already.
        std::string detail = e.what();
        const std::string text = std::string(MessageText(e.Code)) + ": ";
        if (detail.compare(0, text.size(), text) == 0)
            detail.erase(0, text.size());
        else if (detail == MessageText(e.Code))
            detail.clear();
        ReportError(FArchiveFile, detail, IsCancelled() ? E_CANCELED : e.Code, "0");
    } catch (const std::bad_alloc&) {
        FRunFailed = true;
        ReportError(FArchiveFile, "", E_OUT_OF_MEMORY, "0");
    } catch (const std::exception& e) {
        FRunFailed = true;
        ReportError(FArchiveFile, e.what(), E_UNKNOWN, "0");
    }
    EndOperation();
    if (OnDeactivate) OnDeactivate(this);
    if (FRunFailed || IsCancelled()) return 0;
    return FSwitch == swDelete ? FDeleted : FCompressed;
}

std::string TCompressClass::StoredNameOf(const std::string& path, const std::string& root) const {
    std::string rel;
    const std::string base = IncludeTrailingSlash(FDefaultDir);
    switch (FStoredDirNames) {
    case sdNone:
        rel = ExtractFileName(ExcludeTrailingSlash(path));
        break;
    case sdAbsolute:
    case sdAbsoluteNoDrv:
    case sdAbsoluteNoRoot:
        rel = path;
        break;
    case sdRelativeStoreStart: {
        const std::string parent = ExtractFilePath(ExcludeTrailingSlash(root));
        rel = path.compare(0, parent.size(), parent) == 0 ? path.substr(parent.size()) : path;
        break;
    }
    case sdExplorer_Auto:
    case sdExplorer_UserDefineDefaultDir:
        if (!FDefaultDir.empty() && path.compare(0, base.size(), base) == 0) {
            rel = path.substr(base.size());
            break;
        }
        {
            // Outside the base folder: the name starts at the group's own folder.
            const std::string parent = ExtractFilePath(ExcludeTrailingSlash(root));
            rel = path.compare(0, parent.size(), parent) == 0 ? path.substr(parent.size()) : path;
        }
        break;
    default:
        rel = path.compare(0, root.size(), root) == 0 ? path.substr(root.size()) : path;
        break;
    }
    // No stored name leaves the folder it is extracted into: no root, no "." or "..".
    std::string out;
    size_t i = 0;
    while (i <= rel.size()) {
        size_t j = rel.find('/', i);
        if (j == std::string::npos) j = rel.size();
        const std::string part = rel.substr(i, j - i);
        if (!part.empty() && part != "." && part != "..") {
            if (!out.empty()) out += '/';
            out += part;
        }
        i = j + 1;
    }
    return out;
}

void TCompressClass::AddFound(TCompressHeaderObj& list, const std::string& path, const struct stat& st,
                              bool isDir, const std::string& root, bool& changed) {
    if ((st.st_dev == FArchiveDev && st.st_ino == FArchiveIno) ||
        (st.st_dev == FTempDev && st.st_ino == FTempIno))
        return; // the archive itself never goes into the archive
    for (const auto& [dev, ino] : FNotArchived)
        if (st.st_dev == dev && st.st_ino == ino) return;
    std::string stored = StoredNameOf(path, root);
    if (stored.empty()) {
        ReportProblem(path, E_INVALID_NAME, "no name left to store");
        return;
    }
    if (isDir)
        stored += '/';
    else
        FNewestMTime = std::max<int64_t>(FNewestMTime, st.st_mtime);
    TCompressFileInfo item;
    item.StoredName = stored;
    item.NameIsUtf8 = ValidUtf8(stored);
    if (!item.NameIsUtf8) ReportProblem(path, E_INVALID_NAME, "name is not valid UTF-8; stored as raw bytes");
    item.SourcePath = path;
    item.Source = st;
    item.IsDir = isDir;
    item.EntryAction = eaCompress;

    auto found = list.ByName.find(stored);
    if (found == list.ByName.end()) {
        if (FSwitch == swRefresh) return;
        if (!isDir) FTotalBytes += st.st_size;
        list.Add(std::move(item));
        changed = true;
        return;
    }
    TCompressFileInfo& old = list.Items[found->second];
    if (!old.HasOld) {
        // Two files give one stored name: the first found wins.
        ReportProblem(path, E_INVALID_NAME, "duplicate stored name " + stored + "; the first file is kept");
        return;
    }
    if (old.EntryAction != eaCopy) return;
    if (isDir) return;
    const uint32_t fileDate = UnixTimeToDosDate(st.st_mtime);
    const bool identical = old.OldUnpacked == st.st_size && old.OldDosDate == fileDate;
    if (identical) return;
    bool replace = false;
    if (FSwitch == swRefresh) {
        replace = static_cast<int32_t>(old.OldDosDate) < static_cast<int32_t>(fileDate);
    } else if (OnReplaceFile) {
        OnReplaceFile(this, stored, path, DosDateToDateTime(old.OldDosDate), DosDateToDateTime(fileDate),
                      old.OldUnpacked, st.st_size, 0, 0, replace);
    } else {
        ReportError(stored, "OnReplaceFile", E_EVENT_NOT_ASSIGNED, "0");
    }
    if (!replace) {
        if (!OnRenameDupeFile) return;
        // The old entry may step aside under another name, and the file comes in under its own.
        std::string newName;
        const bool renamed = AskNewName(
            stored, list,
            [&](std::string& name) {
                bool rename = false;
                OnRenameDupeFile(this, stored, name, rename);
                return rename;
            },
            newName);
        if (!renamed) return;
        const size_t oldIndex = found->second;
        RenameFirst(list, oldIndex, newName);
        list.Items[oldIndex].EntryAction = eaCopyRenamed;
        if (!isDir) FTotalBytes += st.st_size;
        list.Add(std::move(item));
        changed = true;
        return;
    }
    old.SourcePath = path;
    old.Source = st;
    old.IsDir = false;
    old.NameIsUtf8 = item.NameIsUtf8;
    old.EntryAction = eaCompress;
    FTotalBytes += st.st_size;
    changed = true;
}

bool TCompressClass::AskNewName(const std::string& old, const TCompressHeaderObj& list,
                                const std::function<bool(std::string&)>& ask, std::string& result) {
    const bool folder = !old.empty() && old.back() == '/';
    const std::string bareOld = folder ? old.substr(0, old.size() - 1) : old;
    // A host that keeps giving names that cannot be taken would be asked for ever.
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = old;
        if (!ask(name)) return false;
        if (folder && !name.empty() && name.back() == '/') name.pop_back();
        if (ExtractFileName(name).empty() || name == bareOld) return false;
        if (folder) name += '/';
        if (!SafeStoredName(folder ? name.substr(0, name.size() - 1) : name)) {
            ReportError(old, "\"" + name + "\" would leave the extraction folder", E_INVALID_NAME, "0");
            continue;
        }
        const auto taken = list.ByName.find(name);
        if (taken != list.ByName.end() && list.Items[taken->second].EntryAction != eaDrop) continue;
        result = name;
        return true;
    }
    ReportProblem(old, E_INVALID_NAME, "no free name was given; the name stays");
    return false;
}

// Moves an entry to a new name in the list's index of first names.
void TCompressClass::RenameFirst(TCompressHeaderObj& list, size_t index, const std::string& name) {
    TCompressFileInfo& e = list.Items[index];
    const auto at = list.ByName.find(e.StoredName);
    if (at != list.ByName.end() && at->second == index) list.ByName.erase(at);
    e.StoredName = name;
    e.NameIsUtf8 = ValidUtf8(name);
    list.ByName[name] = index;
}

void TCompressClass::ScanDisk(TCompressHeaderObj& list, bool& changed) {
    TdavFileScan scan(this);
    scan.SetCancelFlag(&FCancel);
    scan.SetFileSpec(FFileSpec);
    TdavFileAttributes attrs = FAttributes;
    if (FStoreEmptySubDirs) attrs.Include(fsDirectory);
    attrs.Include(fsReparsePoints);
    scan.SetAttributes(attrs);
    // Links come to the handler so that they are told of, not silently passed over.
    TdavFileAttributes ex = FAttributesEx;
    ex.Exclude(fsReparsePoints);
    scan.SetAttributesEx(ex);
    scan.SetRecurseDirs(FRecurseDirs);
    scan.SetIncludeHiddenDirs(FIncludeHiddenDirs);
    scan.SetReportDirectories(FStoreEmptySubDirs);
    scan.SetUpdateList(true);
    if (FRelativeDir == byList && !FFileSpec.empty()) {
        std::string shallow;
        size_t fewest = SIZE_MAX;
        for (const auto& f : FFileSpec) {
            const std::string dir = ExtractFilePath(f);
            const size_t n = static_cast<size_t>(std::count(dir.begin(), dir.end(), '/'));
            if (n <= fewest) {
                fewest = n;
                shallow = dir;
            }
        }
        scan.SetRootDir(FullPathName(shallow.empty() ? "." : shallow));
    }
    std::string root;
    scan.OnRootDirChange = [&root](TZipCommon*, const std::string& dir) { root = IncludeTrailingSlash(dir); };
    scan.OnScanFile = OnFileScanStatus;
    scan.OnRecurseDir = OnRecurseDir;
    scan.OnSpecialFile = [this](const std::string& folder, std::string_view name) {
        ReportProblem(folder + std::string(name), kMsgInvalidAttribute, "not a regular file; skipped");
    };
    std::vector<std::pair<std::string, std::string>> specs; // folder with '/', mask
    for (const auto& f : FFileSpec) {
        const std::string folder = ExtractFilePath(f);
        specs.emplace_back(IncludeTrailingSlash(FullPathName(folder.empty() ? "." : folder)),
                           f.substr(folder.size()));
    }
    scan.SetFileHandler([&](TdavFileScan*, const std::string& folder, void*, const TdavFindData& data) {
        const std::string path =
            data.IsDirectory() ? ExcludeTrailingSlash(folder) : folder + std::string(data.Name());
        if (!FExcludeSpec.empty() &&
            IsExcluded(FExcludeSpec, FRecurseDirs, data.IsDirectory() ? ExtractFilePath(path) : folder,
                       data.Attr(), data.Name())) {
            if (OnExcludeFile) OnExcludeFile(this, path);
            return false;
        }
        const struct stat* st = data.Stat();
        if (!st) {
            ReportProblem(path, E_OPEN_FILE, std::strerror(errno));
            return false;
        }
        struct stat target = *st;
        if (S_ISLNK(st->st_mode)) {
            if (!FFollowLinks) {
                ReportProblem(path, kMsgInvalidAttribute, "symbolic link; skipped");
                return false;
            }
            if (::stat(path.c_str(), &target) != 0 || !S_ISREG(target.st_mode)) {
                ReportProblem(path, kMsgInvalidAttribute, "symbolic link to no regular file; skipped");
                return false;
            }
        }
        if (data.IsDirectory()) {
            // The scanner reports every folder it walks; a folder entry is for one the masks name.
            const std::string full = FullPathName(path);
            const bool named = std::any_of(specs.begin(), specs.end(), [&](const auto& prefixAndMask) {
                const auto& [prefix, mask] = prefixAndMask;
                if (full.compare(0, prefix.size(), prefix) != 0) return false;
                const std::string rest = full.substr(prefix.size());
                return NameMatchesMask(rest.substr(0, rest.find('/')), mask);
            });
            if (!named) return false;
            AddFound(list, path, target, true, root, changed);
        } else {
            AddFound(list, path, target, false, root, changed);
        }
        return true;
    });
    scan.Scan();
    if (IsCancelled()) throw EDavError(E_CANCELED);
    // Folder entries only for folders that no other entry names.
    if (FStoreEmptySubDirs && !FEveryFolder) {
        std::set<std::string> prefixes;
        for (const auto& it : list.Items) {
            const std::string& n = it.StoredName;
            for (size_t p = n.find('/'); p != std::string::npos && p + 1 < n.size(); p = n.find('/', p + 1))
                prefixes.insert(n.substr(0, p + 1));
        }
        for (auto& it : list.Items)
            if (it.IsDir && it.EntryAction == eaCompress && !it.HasOld && prefixes.count(it.StoredName))
                it.EntryAction = eaDrop;
    }
}

void TCompressClass::RunUpdate() {
    CheckSettings();
    const std::string target = ResolveArchivePath(FArchiveFile);
    struct stat oldSt {};
    const bool exists = ::stat(target.c_str(), &oldSt) == 0;
    if (exists && !S_ISREG(oldSt.st_mode)) throw EDavError(E_INVALID_NAME, target + " is not a regular file");
    FArchiveDev = exists ? oldSt.st_dev : 0;
    FArchiveIno = exists ? oldSt.st_ino : 0;
    if (!exists && (FSwitch == swDelete || FSwitch == swRefresh || FListEdit))
        throw EDavError(kMsgNothingToDo, target);
    // The temporary output lies beside the archive, so that the rename never crosses file systems.
    std::string folder = ExtractFileDir(target);
    if (folder.empty()) folder = target[0] == '/' ? "/" : ".";
    if (!DirExists(folder)) throw EDavError(E_INVALID_DIR, folder);
    const bool span = SpansDisks(target);
    // A spanned set is built whole on a fixed disk first: the disks only ever receive finished parts.
    const std::string buildFolder =
        span ? (FTempDir.empty() ? platform::SystemTempDir() : ExcludeTrailingSlash(FTempDir)) : folder;

    TCompressHeaderObj list;
    std::unique_ptr<TFileStream32> old;
    if (exists) {
        old = std::make_unique<TFileStream32>(target, fmOpenRead | fmShareDenyWrite);
        if (!old->IsOpen()) throw EDavError(E_OPEN_FILE, target);
        if (old->Size() > 0) ReadDirectory(*old, old->Size(), list);
    }
    for (auto& it : list.Items) FTotalBytes += it.OldEnd - it.OldOffset;

    bool changed = false;
    if (FListEdit) {
        if (!FListEdit(list)) return;
        changed = true;
    } else if (FSwitch == swDelete) {
        // The caller's masks, exclusions included, choose what goes.
        for (auto& it : list.Items)
            if (IsEntrySelected(FFileSpec, FRecurseDirs, FExcludeSpec, it.StoredName)) {
                it.EntryAction = eaDrop;
                changed = true;
            }
        if (!changed) {
            ReportProblem(FArchiveFile, kMsgNothingToDo, "no entry matches");
            return;
        }
    } else if (FSwitch == swRead) {
        for (size_t i = 0; i < list.Items.size(); ++i) {
            SetEntryName(list.Items[i].StoredName);
            if (OnRead) OnRead(this, list.Items[i].OldOffset, static_cast<int>(i + 1));
        }
        return;
    } else {
        ScanDisk(list, changed);
    }
    if (!changed && exists) return; // nothing to do: the archive stays as it is

    // The kept entries alone must fit beside the old archive; a run that cannot is stopped before
    // it fills the disk. New data is not counted: how well it compresses is not known yet.
    {
        int64_t kept = list.PrefixSize;
        for (const auto& it : list.Items)
            if (it.HasOld && it.EntryAction != eaDrop) kept += it.OldEnd - it.OldOffset;
        struct statvfs vfs {};
        if (::statvfs(buildFolder.c_str(), &vfs) == 0) {
            const auto avail = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
            if (AvailableSpace(avail) < static_cast<uint64_t>(kept))
                throw EDavError(kMsgNoSpace, buildFolder + ": " + std::to_string(kept) + " bytes needed");
        }
    }

    ArrangeEntries(list);
    TTempOutput temp;
    temp.Fd = platform::CreateTempFile(buildFolder, "dav", temp.Path);
    if (temp.Fd < 0) throw EDavError(E_CREATE_FILE, buildFolder + ": " + std::strerror(errno));
    struct stat tst {};
    if (::fstat(temp.Fd, &tst) == 0) {
        FTempDev = tst.st_dev;
        FTempIno = tst.st_ino;
    }
    THandleStream32 out(::dup(temp.Fd));
    if (!out.IsOpen()) throw EDavError(E_CREATE_FILE, temp.Path);

    // A self-extractor's stub stays in front.
    if (old && list.PrefixSize > 0) CopyOldBytes(*old, out, 0, list.PrefixSize);

    struct TEntriesScope {
        TCompressClass& Self;
        ~TEntriesScope() { Self.EndEntries(); }
    } entriesScope{*this};
    BeginEntries(list);
    int count = 0;
    int toDelete = 0;
    for (const auto& it : list.Items) toDelete += it.EntryAction == eaDrop && it.HasOld;
    for (size_t index = 0; index < list.Items.size(); ++index) {
        if (IsCancelled()) throw EDavError(E_CANCELED);
        TCompressFileInfo* entry = &list.Items[index];
        switch (entry->EntryAction) {
        case eaCopy:
            if (CopiesAsIs(*entry)) {
                // Neighbours in the old archive that stay neighbours go over as one range.
                size_t last = index;
                while (last + 1 < list.Items.size() && list.Items[last + 1].EntryAction == eaCopy &&
                       list.Items[last + 1].OldOffset == list.Items[last].OldEnd &&
                       CopiesAsIs(list.Items[last + 1]))
                    ++last;
                const int64_t from = entry->OldOffset, at = out.Position();
                if (at < 0) throw EDavError(E_SEEK, temp.Path);
                CopyOldBytes(*old, out, from, list.Items[last].OldEnd);
                for (; index <= last; ++index) {
                    TCompressFileInfo& kept = list.Items[index];
                    kept.NewOffset = at + (kept.OldOffset - from);
                    Placed(kept);
                    FDoneBytes += kept.OldEnd - kept.OldOffset;
                }
                index = last;
                break;
            }
            [[fallthrough]];
        case eaCopyRenamed:
            CopyEntry(*old, out, *entry);
            FDoneBytes += entry->OldEnd - entry->OldOffset;
            break;
        case eaDrop:
            if (entry->HasOld) {
                ++FDeleted;
                if (OnDeleteFile) OnDeleteFile(this, entry->StoredName, FDeleted, toDelete);
            }
            break;
        case eaCompress: {
            ++count;
            bool go = true;
            SetEntryName(entry->StoredName);
            if (OnBegin) OnBegin(this, entry->StoredName, count, go);
            if (go && OnRenameFile) {
                std::string newName;
                if (AskNewName(
                        entry->StoredName, list,
                        [&](std::string& name) {
                            OnRenameFile(this, entry->StoredName, name);
                            return true;
                        },
                        newName)) {
                    if (entry->HasOld) {
                        // A replaced entry under a new name: the old one stays under its own.
                        TCompressFileInfo kept = *entry;
                        kept.EntryAction = eaCopy;
                        kept.SourcePath.clear();
                        entry->HasOld = false;
                        entry->OldRecord.clear();
                        const std::string oldName = entry->StoredName;
                        list.Items.push_back(std::move(kept));
                        list.ByName[oldName] = list.Items.size() - 1;
                        entry = &list.Items[index];
                    }
                    RenameFirst(list, index, newName);
                    SetEntryName(newName);
                }
            }
            if (!go) {
                if (!entry->HasOld)
                    entry->EntryAction = eaDrop;
                else {
                    entry->EntryAction = eaCopy;
                    CopyEntry(*old, out, *entry);
                }
                break;
            }
            const int64_t start = out.Position();
            try {
                CompressEntry(out, *entry);
                entry->Written = true;
                ++FCompressed;
                if (OnEnd) OnEnd(this, entry->StoredName, true);
            } catch (const TEntryFailed&) {
                // Only this entry failed: cut the output back and keep what was there before.
                if (!out.SetSize(start) || out.Seek(start, soBeginning) != start)
                    throw EDavError(E_SEEK, temp.Path);
                if (IsCancelled()) throw EDavError(E_CANCELED);
                if (entry->HasOld) {
                    entry->EntryAction = eaCopy;
                    CopyEntry(*old, out, *entry);
                } else {
                    entry->EntryAction = eaDrop;
                }
            }
            FDoneBytes += entry->IsDir ? 0 : entry->Source.st_size;
            break;
        }
        }
        DoProgress(0, 0, FTotalBytes, FDoneBytes);
    }
    if (IsCancelled()) throw EDavError(E_CANCELED);
    WriteDirectory(out, list);
    if (!out.Flush()) throw EDavError(E_WRITE_FILE, temp.Path);

    if (span) {
        WriteSpanned(out, list, target, exists);
        Committed(list);
        return;
    }

    // Commit: from here a cancel waits for the rename.
    if (exists) {
        ::fchmod(temp.Fd, oldSt.st_mode & 07777);
        if (::fchown(temp.Fd, static_cast<uid_t>(-1), oldSt.st_gid) != 0) {
            // Another group than one's own cannot be given; the mode is kept all the same.
        }
    } else {
        ::fchmod(temp.Fd, 0666 & ~CurrentUmask());
    }
    if (::fsync(temp.Fd) != 0) throw EDavError(E_WRITE_FILE, temp.Path + ": " + std::strerror(errno));
    bool cancelMove = false;
    TmpFileMoveBegin(target, temp.Path, cancelMove);
    if (cancelMove) throw EDavError(E_CANCELED);
    if (::rename(temp.Path.c_str(), target.c_str()) != 0)
        throw EDavError(errno == ENOSPC ? E_DISK_FULL : E_WRITE_FILE, target + ": " + std::strerror(errno));
    temp.Path.clear();
    SyncFolder(folder);
    TmpFileMoveEnd(target);

    Committed(list);
}

void TCompressClass::DeleteMoved(const TCompressHeaderObj& list) {
    std::set<std::string> done;
    const int total = static_cast<int>(list.Items.size());
    int n = 0;
    for (const auto& it : list.Items) {
        if (!it.Written || it.IsDir || !done.insert(it.SourcePath).second) continue;
        // Only a source that still holds exactly what went into the archive is deleted.
        int64_t size = 0;
        bool ok = false;
        const uint32_t crc = Crc32OfFile(it.SourcePath, size, ok);
        if (!ok || crc != it.WrittenCrc || size != it.Source.st_size) {
            ReportProblem(it.SourcePath, kMsgDeleteFailed, "changed since it was archived; kept");
            continue;
        }
        std::string error;
        const bool gone = FDeleteOptions == doAllowUndo ? platform::MoveToTrash(it.SourcePath, &error)
                                                        : ::unlink(it.SourcePath.c_str()) == 0;
        if (!gone)
            ReportProblem(it.SourcePath, kMsgDeleteFailed, error.empty() ? std::strerror(errno) : error);
        else if (OnDeleteFile)
            OnDeleteFile(this, it.SourcePath, ++n, total);
    }
}

} // namespace dav
