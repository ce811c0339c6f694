#include "davFileScan.h"

#include "platform/DriveInfo.h"
#include "platform/MessagePump.h"

#include <algorithm>
#include <cstring>
#include <set>

#include <dirent.h>
#include <fcntl.h>
#include <mntent.h>
#include <unistd.h>

namespace dav {

namespace {

constexpr size_t kNpos = std::string_view::npos;
constexpr int kMaxSkipStates = 30;
// Folders deeper than this are read whole and closed at once, so a deep tree cannot use up the
// process's descriptors; below them names are reached by full path.
constexpr size_t kMaxOpenDirs = 64;

inline unsigned char Up(unsigned char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<unsigned char>(c - 32) : c;
}
inline unsigned char Low(unsigned char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c;
}

// Bytes of the character at p: a UTF-8 sequence counts as one character, a stray byte as one.
size_t CharLen(const char* p, size_t avail) {
    const auto c = static_cast<unsigned char>(p[0]);
    const size_t need = c < 0xC0 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : c < 0xF8 ? 4 : 1;
    size_t n = 1;
    while (n < need && n < avail && (static_cast<unsigned char>(p[n]) & 0xC0) == 0x80) ++n;
    return n;
}

std::string TrimBlanks(std::string_view s) {
    const size_t b = s.find_first_not_of(' ');
    if (b == kNpos) return {};
    return std::string(s.substr(b, s.find_last_not_of(' ') - b + 1));
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (Low(static_cast<unsigned char>(a[i])) != Low(static_cast<unsigned char>(b[i]))) return false;
    return true;
}

int CompareText(std::string_view a, std::string_view b, bool caseSensitive) {
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (!caseSensitive) x = Low(x), y = Low(y);
        if (x != y) return x < y ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

std::string_view ExtOf(std::string_view name) {
    const size_t dot = name.rfind('.');
    return dot == kNpos ? std::string_view() : name.substr(dot);
}

std::vector<std::string_view> Components(std::string_view path) {
    std::vector<std::string_view> parts;
    size_t i = 0;
    while (i < path.size()) {
        size_t j = path.find('/', i);
        if (j == kNpos) j = path.size();
        if (j > i) parts.push_back(path.substr(i, j - i));
        i = j + 1;
    }
    return parts;
}

std::string FolderPart(std::string_view path) {
    const size_t p = path.rfind('/');
    return p == kNpos ? std::string() : std::string(path.substr(0, p + 1));
}

TMultiMasks CompileMasks(const std::vector<std::string>& names) {
    TMultiMasks masks;
    masks.reserve(names.size());
    for (const std::string& n : names) masks.push_back({TInternalMask(n.empty() || n == "*.*" ? "*" : n)});
    return masks;
}

std::string CurrentFolder() {
    char buf[4096];
    return getcwd(buf, sizeof buf) ? IncludeTrailingSlash(buf) : std::string("./");
}

} // namespace

// ---------------------------------------------------------------- attributes

uint32_t AttrFromMode(mode_t mode, std::string_view name) {
    uint32_t a = 0;
    if (S_ISDIR(mode))
        a |= faDirectory;
    else if (S_ISREG(mode))
        a |= faArchive;
    else if (S_ISLNK(mode))
        a |= faReparsePoint;
    if (!S_ISLNK(mode) && !(mode & S_IWUSR)) a |= faReadOnly;
    if (!name.empty() && name[0] == '.') a |= faHidden;
    return a;
}

bool AttributesMatch(TdavFileAttributes set, uint32_t attr) {
    static constexpr uint32_t kBits[] = {0,           faReadOnly, faHidden,     faSysFile,   0,
                                         faDirectory, faArchive,  faCompressed, faEncrypted, faReparsePoint};
    if (set.Contains(fsZeroAttr) && (attr == 0 || attr == faNormal)) return true;
    for (unsigned i = fsReadOnly; i <= fsReparsePoints; ++i)
        if (set.Contains(static_cast<TdavFileAttribute>(i)) && (attr & kBits[i])) return true;
    return false;
}

// ---------------------------------------------------------------- masks

EMaskError::EMaskError(const std::string& mask, int position)
    : EDavError(E_INVALID_NAME, mask), FMask(mask),
      FText("'" + mask + "' is an invalid mask at (" + std::to_string(position) + ")"), FPosition(position) {}

TInternalMask::TInternalMask(std::string_view mask) {
    const size_t n = mask.size();
    const auto fail = [&](size_t position) {
        throw EMaskError(std::string(mask), static_cast<int>(position));
    };
    bool skip = false;
    int skipStates = 0;
    // pos: 0-based index of the character that makes the state (n for the closing state).
    const auto push = [&](TState s, size_t pos) {
        s.SkipTo = skip;
        if (skip && ++skipStates > kMaxSkipStates) fail(pos + 1);
        skip = false;
        FStates.push_back(s);
    };
    size_t i = 0;
    while (i < n) {
        const char c = mask[i];
        if (c == '*') {
            skip = true;
            ++i;
        } else if (c == '?') {
            if (!skip) push(TState{mkAny, false, 0, false, {}, 0}, i); // "*?" is "*"
            ++i;
        } else if (c == '[') {
            const size_t start = i++;
            TState s{mkSet, false, 0, false, {}, static_cast<uint32_t>(FSets.size())};
            if (i < n && mask[i] == '!') s.Negated = true, ++i;
            std::array<uint64_t, 4> bits{};
            bool any = false, havePrev = false;
            unsigned char prev = 0;
            const auto add = [&](unsigned v) {
                bits[v >> 6] |= uint64_t(1) << (v & 63);
                any = true;
            };
            while (i < n && mask[i] != ']') {
                const size_t len = CharLen(&mask[i], n - i);
                if (len > 1) { // only single-byte characters enter a set
                    if (havePrev) add(prev);
                    havePrev = false;
                    i += len;
                } else if (mask[i] == '-') {
                    const size_t j = i + 1;
                    if (!havePrev || j >= n || mask[j] == ']') fail(i + 1);
                    const size_t len2 = CharLen(&mask[j], n - j);
                    if (len2 == 1)
                        for (unsigned v = prev; v <= Up(static_cast<unsigned char>(mask[j])); ++v) add(v);
                    havePrev = false;
                    i = j + len2;
                } else {
                    if (havePrev) add(prev);
                    prev = Up(static_cast<unsigned char>(mask[i]));
                    havePrev = true;
                    ++i;
                }
            }
            if (i >= n) fail(n + 1);
            if (havePrev) add(prev);
            if (!any) fail(i + 1);
            ++i; // past ']'
            FSets.push_back(bits);
            push(s, start);
        } else {
            TState s{mkLiteral, false, static_cast<uint8_t>(CharLen(&mask[i], n - i)), false, {}, 0};
            std::memcpy(s.Bytes, &mask[i], s.Len);
            if (s.Len == 1) s.Bytes[0] = static_cast<char>(Up(static_cast<unsigned char>(c)));
            push(s, i);
            i += s.Len;
        }
    }
    push(TState{mkEnd, false, 0, false, {}, 0}, n);
    FEndsWithDot = n > 0 && mask[n - 1] == '.';
    FMatchAll = FStates.size() == 1 && FStates[0].SkipTo;
}

bool TInternalMask::StateMatches(const TState& s, const char* p, size_t len) const {
    switch (s.Kind) {
    case mkAny:
        return true;
    case mkLiteral:
        if (s.Len == 1)
            return len == 1 && Up(static_cast<unsigned char>(*p)) == static_cast<unsigned char>(s.Bytes[0]);
        return len == s.Len && std::memcmp(p, s.Bytes, len) == 0;
    case mkSet: {
        const unsigned v = Up(static_cast<unsigned char>(*p));
        const bool in = len == 1 && (FSets[s.Set][v >> 6] >> (v & 63) & 1);
        return in != s.Negated;
    }
    case mkEnd:
        break;
    }
    return false;
}

// Backtracks only to the last "*": each state takes exactly one character, so an earlier "*"
// never needs to take more, and a match costs at most name length x states steps.
bool TInternalMask::Run(std::string_view name, bool virtualDot) const {
    const size_t n = name.size() + (virtualDot ? 1 : 0);
    const auto at = [&](size_t i, size_t& len) -> const char* {
        if (i < name.size()) {
            len = CharLen(name.data() + i, name.size() - i);
            return name.data() + i;
        }
        len = 1;
        return ".";
    };
    size_t k = 0, si = 0, backK = kNpos, backSi = 0;
    bool arrived = true;
    for (;;) {
        const TState& s = FStates[k];
        if (arrived && s.SkipTo) backK = k, backSi = si;
        arrived = false;
        if (s.Kind == mkEnd) {
            if (si == n || s.SkipTo) return true;
        } else if (si < n) {
            size_t len;
            const char* p = at(si, len);
            if (StateMatches(s, p, len)) {
                si += len;
                ++k;
                arrived = true;
                continue;
            }
        }
        if (backK == kNpos || backSi >= n) return false;
        size_t len;
        at(backSi, len);
        backSi += len;
        si = backSi;
        k = backK;
    }
}

bool TInternalMask::Matches(std::string_view name) const {
    if (FMatchAll || Run(name, false)) return true;
    const size_t slash = name.rfind('/');
    const std::string_view last = slash == kNpos ? name : name.substr(slash + 1);
    return last.find('.') == kNpos && Run(name, true);
}

bool MatchesAny(const TMultiMasks& masks, std::string_view name) {
    for (const TMultiMask& m : masks)
        if (m.fMultiMask.Matches(name)) return true;
    return false;
}

bool NameMatchesMask(std::string_view name, std::string_view mask) {
    return mask.empty() || TInternalMask(mask).Matches(name);
}

// ---------------------------------------------------------------- exclusion and selection

bool IsExcluded(const TStrings& ExcludeSpec, bool RecurseDirs, std::string_view Folder, uint32_t Attr,
                std::string_view Name) {
    if (ExcludeSpec.empty()) return false;
    // Rooted, so that "/temp/" also finds a relative folder that starts with temp.
    std::string folder = LowerCase(Folder);
    if (folder.empty() || folder.front() != '/') folder.insert(0, 1, '/');
    if (folder.back() != '/') folder += '/';
    for (const std::string& raw : ExcludeSpec) {
        const std::string entry = BackslashToSlash(raw);
        if (TrimBlanks(entry).empty()) continue; // a blank line would exclude everything
        const size_t slash = entry.rfind('/');
        if (slash == kNpos) {
            if (NameMatchesMask(Name, entry)) return true;
            continue;
        }
        std::string part = TrimBlanks(LowerCase(std::string_view(entry).substr(0, slash + 1)));
        if (part.empty() || part.front() != '/') part.insert(0, 1, '/');
        if (part.back() != '/') part += '/';
        const bool hit = RecurseDirs ? folder.find(part) != kNpos
                                     : folder.size() >= part.size() &&
                                           folder.compare(folder.size() - part.size(), kNpos, part) == 0;
        if (hit && ((Attr & faDirectory) || NameMatchesMask(Name, std::string_view(entry).substr(slash + 1))))
            return true;
    }
    return false;
}

namespace {

// The part of P's folders that the folders of MP select, or empty when the folder test fails.
std::string EffectiveFolder(std::string_view P, std::string_view MP, bool recurse) {
    const std::vector<std::string_view> pc = Components(P), mc = Components(MP);
    std::string effective;
    size_t j = 0;
    bool lastMatched = false;
    for (std::string_view c : pc) {
        lastMatched = j < mc.size() && NameMatchesMask(c, mc[j]);
        if (lastMatched) {
            effective.append(c).push_back('/');
            ++j;
        }
    }
    if (j < mc.size() || (!recurse && !lastMatched)) return {};
    return effective;
}

} // namespace

bool SelectsNameless(const TStrings& FileSpec) {
    return std::any_of(FileSpec.begin(), FileSpec.end(), [](const std::string& m) {
        return m.find_first_not_of("*.") == std::string::npos && m.find('*') != std::string::npos;
    });
}

bool IsEntrySelected(const TStrings& FileSpec, bool RecurseDirs, const TStrings& ExcludeSpec,
                     const std::string& EntryName, const std::function<void(const std::string&)>& OnExclude) {
    if (EntryName.empty()) return SelectsNameless(FileSpec);
    const size_t slash = EntryName.rfind('/');
    const std::string_view P = std::string_view(EntryName).substr(0, slash == kNpos ? 0 : slash + 1);
    const std::string_view file = std::string_view(EntryName).substr(P.size());
    const uint32_t attr = file.empty() ? faDirectory : 0;
    bool exclusionTested = false;
    for (const std::string& raw : FileSpec) {
        if (raw.empty()) continue;
        if (!exclusionTested) {
            exclusionTested = true;
            if (IsExcluded(ExcludeSpec, RecurseDirs, P, attr, file)) {
                if (OnExclude) OnExclude(EntryName);
                return false;
            }
        }
        // Stars alone take every name: without recursion, those in the root only. Listing every
        // entry of a large archive went through the general matcher below, an allocation or more
        // per test.
        if (raw.find_first_not_of('*') == kNpos) {
            if (RecurseDirs || P.empty()) return true;
            continue;
        }
        const std::string M = BackslashToSlash(raw);
        if (EqualsIgnoreCase(M, EntryName)) return true;
        const std::string MP = FolderPart(M);
        std::string name;
        bool folderPassed;
        if (P.size() <= MP.size()) {
            folderPassed = EqualsIgnoreCase(P, MP);
            name = EntryName;
        } else {
            name = EffectiveFolder(P, MP, RecurseDirs);
            folderPassed = !name.empty();
            name.append(file);
        }
        if (!folderPassed && !RecurseDirs) continue;
        if (NameMatchesMask(name, M)) return true;
        // Windows drops trailing dots: "abc" also selects a stored "abc.".
        const bool nameDot = name.find('.') != kNpos, maskDot = M.find('.') != kNpos;
        if ((!nameDot || !maskDot) && NameMatchesMask(nameDot ? name : name + '.', maskDot ? M : M + '.'))
            return true;
    }
    return false;
}

bool IsEntrySelected(TZipCommon& Component, const std::string& EntryName) {
    return IsEntrySelected(Component.FileSpec(), Component.RecurseDirs(), Component.ExcludeSpec(), EntryName,
                           [&Component](const std::string& name) {
                               if (Component.OnExcludeFile) Component.OnExcludeFile(&Component, name);
                           });
}

// ---------------------------------------------------------------- find data and found files

const struct stat* TdavFindData::Stat() const {
    if (FStatState == 0) {
        int r;
        if (FDirFd >= 0)
            r = fstatat(FDirFd, FName.data(), &FStat, AT_SYMLINK_NOFOLLOW); // names are NUL-terminated
        else
            r = lstat((*FFolder + std::string(FName)).c_str(), &FStat);
        FStatState = r == 0 ? 1 : 2;
    }
    return FStatState == 1 ? &FStat : nullptr;
}

uint32_t TdavFindData::Attr() const {
    if (FReadOnlyKnown) return FBaseAttr;
    const struct stat* st = Stat();
    return st ? FBaseAttr | (AttrFromMode(st->st_mode, FName) & faReadOnly) : FBaseAttr;
}

int64_t TdavFindData::Size() const {
    const struct stat* st = IsDirectory() ? nullptr : Stat();
    return st ? static_cast<int64_t>(st->st_size) : 0;
}

int64_t TdavFindData::MTime() const {
    const struct stat* st = Stat();
    return st ? static_cast<int64_t>(st->st_mtime) : 0;
}

uint32_t TdavFindData::DosDateTime() const {
    return UnixTimeToDosDate(MTime());
}

TFileObject::TFileObject(std::string FileName, std::shared_ptr<const std::string> FilePath, int64_t Size,
                         uint32_t Attr, uint32_t DosDateTime)
    : FFileName(std::move(FileName)), FFilePath(std::move(FilePath)), FSize(Size), FAttr(Attr),
      FDosDateTime(DosDateTime) {}

TFileObject::TFileObject(std::string FileName, std::shared_ptr<const std::string> FilePath, uint32_t BaseAttr)
    : FFileName(std::move(FileName)), FFilePath(std::move(FilePath)), FAttr(BaseAttr), FLoaded(false) {}

void TFileObject::Load() const {
    FLoaded = true;
    struct stat st;
    if (lstat(FullName().c_str(), &st) != 0) {
        FDosDateTime = kDosDate1980;
        return;
    }
    if (!S_ISDIR(st.st_mode)) FSize = static_cast<int64_t>(st.st_size);
    FAttr |= AttrFromMode(st.st_mode, FFileName) & faReadOnly;
    FDosDateTime = UnixTimeToDosDate(static_cast<int64_t>(st.st_mtime));
}

int64_t TFileObject::Size() const {
    if (!FLoaded) Load();
    return FSize;
}

uint32_t TFileObject::Attr() const {
    if (!FLoaded) Load();
    return FAttr;
}

uint32_t TFileObject::DosDateTime() const {
    if (!FLoaded) Load();
    return FDosDateTime;
}

int TFilesList::Add(TFileObject item) {
    if (FUpdating > 0 || FSortType == soUnsort) {
        FItems.push_back(std::move(item));
        return Count() - 1;
    }
    const auto pos = std::upper_bound(FItems.begin(), FItems.end(), item,
                                      [this](const auto& a, const auto& b) { return Compare(a, b) < 0; });
    return static_cast<int>(FItems.insert(pos, std::move(item)) - FItems.begin());
}

void TFilesList::Delete(int index) {
    if (index < 0 || index >= Count()) throw std::out_of_range("TFilesList::Delete");
    FItems.erase(FItems.begin() + index);
}

void TFilesList::Clear() {
    FItems.clear();
}

// Stable, so that ties keep the order of discovery.
void TFilesList::Sort() {
    if (FSortType == soUnsort) return;
    std::stable_sort(FItems.begin(), FItems.end(),
                     [this](const TFileObject& a, const TFileObject& b) { return Compare(a, b) < 0; });
}

int TFilesList::Compare(const TFileObject& a, const TFileObject& b) const {
    const auto order = [](auto x, auto y) { return x < y ? -1 : (y < x ? 1 : 0); };
    switch (FSortType) {
    case soByName:
        return CompareText(a.FileName(), b.FileName(), FCaseSensitive);
    case soByType:
        return CompareText(ExtOf(a.FileName()), ExtOf(b.FileName()), FCaseSensitive);
    case soBySize:
        return order(a.Size(), b.Size());
    case soByTime: // unsigned: dates from 2044 on have the top bit set
        return order(a.DosDateTime(), b.DosDateTime());
    case soByPath:
        return CompareText(a.FilePath(), b.FilePath(), FCaseSensitive);
    case soUnsort:
        break;
    }
    return 0;
}

bool TFilesList::Find(const TFileObject& item, int& index) const {
    if (FSortType == soUnsort) {
        for (size_t i = 0; i < FItems.size(); ++i)
            if (FItems[i].FileName() == item.FileName() && FItems[i].FilePath() == item.FilePath()) {
                index = static_cast<int>(i);
                return true;
            }
        index = Count();
        return false;
    }
    const auto pos = std::lower_bound(FItems.begin(), FItems.end(), item,
                                      [this](const auto& a, const auto& b) { return Compare(a, b) < 0; });
    index = static_cast<int>(pos - FItems.begin());
    return pos != FItems.end() && Compare(*pos, item) == 0;
}

void TFilesList::SetSortType(TdavSortOptions value) {
    FSortType = value;
    Sort();
}

void TFilesList::SetCaseSensitive(bool value) {
    FCaseSensitive = value;
    Sort();
}

void TFilesList::EndUpdate() {
    if (FUpdating > 0 && --FUpdating == 0) Sort();
}

// ---------------------------------------------------------------- scanner

// One folder being walked: its entries are read whole first, so that the folder may be closed
// (past kMaxOpenDirs) while its subfolders are walked.
struct TdavFileScan::TFrame {
    struct TEntry {
        size_t Off;
        size_t Len;
        unsigned char Type;
    };
    DIR* Dir = nullptr;
    int Fd = -1;
    std::shared_ptr<const std::string> Path; // with trailing '/'
    std::string Names;                       // each name followed by NUL
    std::vector<TEntry> Entries;
    size_t Next = 0;

    TFrame() = default;
    TFrame(const TFrame&) = delete;
    TFrame& operator=(const TFrame&) = delete;
    ~TFrame() { Close(); }
    void Close() {
        if (Dir) closedir(Dir);
        Dir = nullptr;
        Fd = -1;
    }
};

TdavFileScan::TdavFileScan(TZipCommon* Owner) : FOwner(Owner) {
    FFileHandler = [this](TdavFileScan*, const std::string& folder, void* context, const TdavFindData& data) {
        return AddFoundFile(folder, context, data);
    };
}

void TdavFileScan::SetFileSpec(const TStrings& value) {
    FFileSpec = value;
    FFileSpecSet = true;
    FMaskList.clear();
}

void TdavFileScan::SetRootDir(const std::string& value) {
    FRootDir = value.empty() ? std::string() : IncludeTrailingSlash(value);
}

void TdavFileScan::SetSorted(TdavSortOptions value) {
    FFilesList.SetSortType(value);
    if (FFilesList.Count() > 0 && OnFinished) OnFinished(FOwner, FFilesCount, FilesSize());
}

void TdavFileScan::SetFileHandler(TFileHandler value) {
    FFileHandler = std::move(value);
    FDefaultHandler = false;
}

void TdavFileScan::SetCancelFlag(std::atomic<bool>* flag) {
    FCancelFlag = flag ? flag : &FOwnCancel;
}

int64_t TdavFileScan::FilesSize() const {
    if (!FSizesFromList) return FFilesSize;
    int64_t total = 0;
    for (const TFileObject& item : FFilesList)
        if (!item.IsDirectory()) total += item.Size();
    return total;
}

void TdavFileScan::Cancel() {
    FCancelFlag->store(true);
}

void TdavFileScan::Scan() {
    FFilesList.Clear();
    FFilesCount = 0;
    FFilesSize = 0;
    FOwnCancel = false; // a flag lent by a writer is the writer's to clear
    FSizesFromList = FDefaultHandler && FFileHandler && FUpdateList && !OnScanFile && !OnFinished;
    FFilesList.BeginUpdate();
    const auto finish = [this] {
        FFilesList.EndUpdate();
        FCurrentPath.reset();
        if (OnFinished) OnFinished(FOwner, FFilesCount, FilesSize());
    };
    try {
        if (!FFileSpecSet) {
            std::vector<std::string> names;
            size_t i = 0;
            do {
                size_t j = FMaskList.find(',', i);
                if (j == kNpos) j = FMaskList.size();
                names.push_back(TrimBlanks(std::string_view(FMaskList).substr(i, j - i)));
                i = j + 1;
            } while (i <= FMaskList.size());
            const TMultiMasks masks = CompileMasks(names);
            if (!FRootDir.empty() && DirExists(FRootDir)) ScanTarget(FRootDir, masks);
        } else {
            struct TItem {
                std::string Folder, Name;
                bool Done;
            };
            // Folders resolve before grouping, so that "*.txt" and "<RootDir>/a*" form one group.
            const std::string base = FRootDir.empty() ? CurrentFolder() : FRootDir;
            std::vector<TItem> items;
            for (const std::string& raw : FFileSpec) {
                std::string entry = TrimBlanks(raw);
                if (entry.empty()) continue;
                std::string folder = FolderPart(entry);
                std::string name = entry.substr(folder.size());
                items.push_back({folder.empty() ? base : folder, std::move(name), false});
            }
            for (size_t first = 0; first < items.size() && !IsCancelled(); ++first) {
                if (items[first].Done) continue;
                const std::string folder = items[first].Folder;
                std::vector<std::string> names{items[first].Name};
                for (size_t k = first + 1; k < items.size(); ++k) {
                    // Exact: Linux folder names differ by case.
                    if (items[k].Done || items[k].Folder != folder) continue;
                    items[k].Done = true;
                    const std::string& name = items[k].Name;
                    if (std::any_of(names.begin(), names.end(),
                                    [&](const std::string& m) { return NameMatchesMask(name, m); }))
                        continue;
                    const auto wider = std::find_if(names.begin(), names.end(), [&](const std::string& m) {
                        return NameMatchesMask(m, name);
                    });
                    if (wider != names.end())
                        *wider = name;
                    else
                        names.push_back(name);
                }
                const TMultiMasks masks = CompileMasks(names);
                SetRootDir(folder);
                if (OnRootDirChange) OnRootDirChange(FOwner, folder);
                ScanTarget(folder, masks);
            }
        }
    } catch (...) {
        finish();
        throw;
    }
    finish();
}

void TdavFileScan::ScanTarget(const std::string& Folder, const TMultiMasks& Masks) {
    if (FScanOptions == soScanDir) {
        ScanFolder(Folder, Masks, false);
        return;
    }
    for (const std::string& root : DriveRoots()) {
        if (IsCancelled()) break;
        ScanFolder(root, Masks, true);
    }
}

bool TdavFileScan::AddFoundFile(const std::string& Folder, void*, const TdavFindData& Data) {
    std::shared_ptr<const std::string> path =
        FCurrentPath && &Folder == FCurrentPath.get()
            ? FCurrentPath
            : std::make_shared<const std::string>(IncludeTrailingSlash(Folder));
    std::string name = Data.IsDirectory() ? std::string() : std::string(Data.Name());
    // Sizes will be asked for: read them now, relative to the open folder.
    if (!FSizesFromList) Data.Stat();
    if (Data.HasStat())
        FFilesList.Add(
            TFileObject(std::move(name), std::move(path), Data.Size(), Data.Attr(), Data.DosDateTime()));
    else
        FFilesList.Add(TFileObject(std::move(name), std::move(path), Data.FBaseAttr));
    return true;
}

bool TdavFileScan::PassesFilters(const TdavFindData& data) const {
    const auto passes = [this](uint32_t a) {
        return (AttributesMatch(FAttributes, a) || (a & faNotContentIndexed)) &&
               !AttributesMatch(FAttributesEx, a);
    };
    if (data.FReadOnlyKnown || data.HasStat()) return passes(data.Attr());
    // Read the mode only when the read-only bit decides.
    const bool without = passes(data.FBaseAttr), with = passes(data.FBaseAttr | faReadOnly);
    return without == with ? without : passes(data.Attr());
}

void TdavFileScan::HandleFile(const TdavFindData& data, const TMultiMasks& masks) {
    if (!MatchesAny(masks, data.Name()) || !PassesFilters(data)) return;
    const bool accepted =
        FUpdateList && FFileHandler ? FFileHandler(this, *data.FFolder, FHandlerContext, data) : true;
    if (!accepted) return;
    ++FFilesCount;
    if (!FSizesFromList) FFilesSize += data.Size();
    if (OnScanFile) OnScanFile(FOwner, std::string(data.Name()), FFilesCount, FFilesSize);
}

bool TdavFileScan::OpenFrame(TFrame& frame, int parentFd, const std::string& name, bool nofollow,
                             size_t depth, dev_t device, bool oneDevice) {
    frame.Close();
    frame.Names.clear();
    frame.Entries.clear();
    frame.Next = 0;
    const int fd =
        openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (nofollow ? O_NOFOLLOW : 0));
    if (fd < 0) return false;
    struct stat st;
    if (oneDevice && (fstat(fd, &st) != 0 || st.st_dev != device)) {
        close(fd);
        return false;
    }
    DIR* dir = fdopendir(fd);
    if (!dir) {
        close(fd);
        return false;
    }
    while (const dirent* e = readdir(dir)) {
        const char* n = e->d_name;
        if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
        const size_t len = std::strlen(n);
        frame.Entries.push_back({frame.Names.size(), len, e->d_type});
        frame.Names.append(n, len + 1);
    }
    if (depth >= kMaxOpenDirs) {
        closedir(dir);
    } else {
        frame.Dir = dir;
        frame.Fd = dirfd(dir);
    }
    return true;
}

void TdavFileScan::ScanFolder(const std::string& folder, const TMultiMasks& masks, bool oneDevice) {
    std::vector<std::unique_ptr<TFrame>> frames;
    const auto frameAt = [&frames](size_t depth) -> TFrame& {
        while (frames.size() <= depth) frames.push_back(std::make_unique<TFrame>());
        return *frames[depth];
    };
    TFrame& root = frameAt(0);
    root.Path = std::make_shared<const std::string>(IncludeTrailingSlash(folder));
    dev_t device = 0;
    if (oneDevice) {
        struct stat st;
        if (stat(folder.c_str(), &st) != 0) return;
        device = st.st_dev;
    }
    if (FRecurseDirs && OnRecurseDir) OnRecurseDir(FOwner, *root.Path);
    if (!OpenFrame(root, AT_FDCWD, ExcludeTrailingSlash(*root.Path), false, 0, device, oneDevice)) return;

    size_t top = 0;
    for (;;) {
        TFrame& f = *frames[top];
        if (f.Next == f.Entries.size()) {
            f.Close();
            if (top == 0) break;
            --top;
            continue;
        }
        if (IsCancelled()) break;
        const TFrame::TEntry& e = f.Entries[f.Next++];
        TdavFindData data;
        data.FName = std::string_view(f.Names.data() + e.Off, e.Len);
        data.FDirFd = f.Fd;
        data.FFolder = f.Path.get();
        unsigned type = e.Type;
        if (type == DT_UNKNOWN) {
            const struct stat* st = data.Stat();
            type = st ? static_cast<unsigned>(IFTODT(st->st_mode)) : unsigned(DT_UNKNOWN);
        }
        const bool hidden = data.FName[0] == '.';
        if (type == DT_REG || type == DT_LNK) {
            data.FBaseAttr = (type == DT_REG ? faArchive : faReparsePoint) | (hidden ? faHidden : 0);
            data.FReadOnlyKnown = type == DT_LNK;
            if (FCurrentPath.get() != f.Path.get()) FCurrentPath = f.Path;
            HandleFile(data, masks);
        } else if (type == DT_DIR && (!hidden || FIncludeHiddenDirs) &&
                   (FReportDirectories || FRecurseDirs)) {
            data.FBaseAttr = faDirectory | (hidden ? faHidden : 0);
            auto childPath = std::make_shared<const std::string>(*f.Path + std::string(data.FName) + '/');
            if (FReportDirectories && FUpdateList && FFileHandler && PassesFilters(data)) {
                FCurrentPath = childPath;
                FFileHandler(this, *childPath, FHandlerContext, data);
            }
            if (FRecurseDirs) {
                TFrame& child = frameAt(top + 1); // f stays valid: frames are held by pointer
                child.Path = childPath;
                if (OnRecurseDir) OnRecurseDir(FOwner, *childPath);
                const bool opened = f.Fd >= 0 ? OpenFrame(child, f.Fd, std::string(data.FName), true, top + 1,
                                                          device, oneDevice)
                                              : OpenFrame(child, AT_FDCWD, ExcludeTrailingSlash(*childPath),
                                                          true, top + 1, device, oneDevice);
                if (opened) ++top;
            }
        }
        // Other kinds (pipes, sockets, devices) have no contents to archive and could block a reader.
        else if (type != DT_DIR && type != DT_UNKNOWN && OnSpecialFile && MatchesAny(masks, data.FName))
            OnSpecialFile(*f.Path, data.FName);
        if ((++FPumpCounter & 63) == 0) platform::PumpMessages();
    }
}

std::vector<std::string> TdavFileScan::DriveRoots() {
    static const std::set<std::string> kVirtual = {
        "proc",    "sysfs",           "devtmpfs",   "devpts",   "cgroup",    "cgroup2",   "securityfs",
        "debugfs", "tracefs",         "pstore",     "bpf",      "mqueue",    "hugetlbfs", "configfs",
        "fusectl", "binfmt_misc",     "autofs",     "efivarfs", "selinuxfs", "nsfs",      "rpc_pipefs",
        "nfsd",    "fuse.gvfsd-fuse", "fuse.portal"};
    std::vector<std::string> roots;
    FILE* f = setmntent("/proc/self/mounts", "r");
    if (!f) return roots;
    const auto provider = platform::LinuxDriveProvider();
    std::set<std::string> seen;
    while (const mntent* m = getmntent(f)) {
        const std::string dir = m->mnt_dir;
        if (kVirtual.count(m->mnt_type) || seen.count(dir) || !DirExists(dir)) continue;
        if (std::strncmp(m->mnt_fsname, "/dev/", 5) == 0) {
            platform::TDriveInfo info;
            std::string error;
            if (!provider->Query(dir, info, error)) continue;
            if (info.DriveType != platform::dtFixed && info.DriveType != platform::dtCdRom) continue;
        }
        seen.insert(dir);
        roots.push_back(dir);
    }
    endmntent(f);
    return roots;
}

} // namespace dav
