#include "tools/davExternalArchiver.h"

#include "davConsts.h"
#include "davGbls.h"
#include "platform/TempNames.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <set>
#include <unordered_set>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace dav {

namespace {

bool IsExecutableFile(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

// Owns a descriptor.
class TFd {
  public:
    explicit TFd(int fd = -1) : fd_(fd) {}
    ~TFd() { Close(); }
    TFd(const TFd&) = delete;
    TFd& operator=(const TFd&) = delete;
    int Get() const { return fd_; }
    void Reset(int fd) {
        Close();
        fd_ = fd;
    }
    void Close() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }

  private:
    int fd_;
};

// A pipe end must not sit on 0, 1 or 2, or the child's redirections would overwrite it.
bool KeepAboveStdio(TFd& fd) {
    if (fd.Get() > 2) return true;
    const int moved = fcntl(fd.Get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return false;
    fd.Reset(moved);
    return true;
}

// The caller's environment with a fixed locale, so that names come out as UTF-8 and messages
// untranslated whatever the user's settings.
std::vector<std::string> ChildEnvironment() {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e)
        if (std::strncmp(*e, "LC_ALL=", 7) != 0) env.emplace_back(*e);
    env.emplace_back("LC_ALL=C.UTF-8");
    return env;
}

std::vector<char*> PointerArray(std::vector<std::string>& strings) {
    std::vector<char*> out;
    out.reserve(strings.size() + 1);
    for (std::string& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// Hands every complete line of pending to onLine; with last, also what is left without a line end.
void DeliverLines(std::string& pending, bool last, const TExternalLine& onLine) {
    size_t start = 0;
    for (;;) {
        const size_t nl = pending.find('\n', start);
        if (nl == std::string::npos) break;
        size_t end = nl;
        if (end > start && pending[end - 1] == '\r') --end;
        if (onLine) onLine(pending.substr(start, end - start));
        start = nl + 1;
    }
    pending.erase(0, start);
    if (last && !pending.empty()) {
        if (pending.back() == '\r') pending.pop_back();
        if (onLine) onLine(pending);
        pending.clear();
    }
}

bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}
bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

bool AllOf(std::string_view s, bool (*pred)(char)) {
    return std::all_of(s.begin(), s.end(), pred);
}

// Characters outside 33..126 at both ends are dropped; bytes of UTF-8 sequences are kept.
std::string_view Trim(std::string_view s) {
    auto outside = [](char c) { return static_cast<unsigned char>(c) < 33 || c == 127; };
    while (!s.empty() && outside(s.front())) s.remove_prefix(1);
    while (!s.empty() && outside(s.back())) s.remove_suffix(1);
    return s;
}

int64_t Number(std::string_view field, bool* empty = nullptr) {
    const std::string_view t = Trim(field);
    if (empty) *empty = t.empty();
    int64_t v = 0;
    const auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    return ec == std::errc() && p == t.data() + t.size() ? v : 0;
}

// The columns of one listing line: date, time, attributes, size, packed, name. Every column has
// a fixed width, so the line is tried at each start as a whole.
struct TListColumns {
    std::string_view Date, Time, Attr, Size, Packed, Name;
};

bool ColumnsAt(std::string_view l, TListColumns& c) {
    constexpr size_t kFixed = 53; // the widths and blanks up to the name
    if (l.size() < kFixed) return false;
    auto digits = [&](size_t at, size_t n) { return AllOf(l.substr(at, n), IsDigit); };
    auto spaces = [&](size_t at, size_t n) { return AllOf(l.substr(at, n), IsSpace); };
    auto digitsOrSpaces = [&](size_t at, size_t n) {
        return AllOf(l.substr(at, n), [](char ch) { return IsDigit(ch) || IsSpace(ch); });
    };
    const bool date =
        (digits(0, 4) && l[4] == '-' && digits(5, 2) && l[7] == '-' && digits(8, 2)) || spaces(0, 10);
    if (!date || !spaces(10, 1)) return false;
    const bool time =
        (digits(11, 2) && l[13] == ':' && digits(14, 2) && l[16] == ':' && digits(17, 2)) || spaces(11, 8);
    if (!time || !spaces(19, 1)) return false;
    // A folder's "D" is not among the letters, so folder lines never match.
    const bool attr =
        AllOf(l.substr(20, 5), [](char ch) { return ch == '.' || (ch >= 'A' && ch <= 'Z' && ch != 'D'); }) ||
        spaces(20, 5);
    if (!attr || !spaces(25, 1) || !digitsOrSpaces(26, 12) || !spaces(38, 1) || !digitsOrSpaces(39, 12) ||
        !spaces(51, 2))
        return false;
    c = {l.substr(0, 10),  l.substr(11, 8),  l.substr(20, 5),
         l.substr(26, 12), l.substr(39, 12), l.substr(kFixed)};
    return true;
}

bool MatchListLine(std::string_view line, TListColumns& c) {
    for (size_t p = 0; p < line.size(); ++p)
        if (ColumnsAt(line.substr(p), c)) return true;
    return false;
}

uint32_t AttrBits(std::string_view attr) {
    uint32_t bits = 0;
    for (char ch : attr) {
        switch (ch) {
        case 'R':
            bits |= 0x01;
            break;
        case 'H':
            bits |= 0x02;
            break;
        case 'S':
            bits |= 0x04;
            break;
        case 'A':
            bits |= 0x20;
            break;
        default:
            break;
        }
    }
    return bits;
}

// "N files" or "N files, M folders" (newer versions leave the folders out when there are none).
bool TotalsName(std::string_view name, int64_t& files) {
    size_t i = 0;
    while (i < name.size() && IsDigit(name[i])) ++i;
    if (i == 0 || i + 6 > name.size() || !IsSpace(name[i]) || name.substr(i + 1, 5) != "files") return false;
    std::string_view rest = name.substr(i + 6);
    if (!rest.empty()) {
        if (rest.size() < 3 || rest[0] != ',' || !IsSpace(rest[1])) return false;
        rest.remove_prefix(2);
        size_t j = 0;
        while (j < rest.size() && IsDigit(rest[j])) ++j;
        if (j == 0 || rest.size() != j + 8 || !IsSpace(rest[j]) || rest.substr(j + 1) != "folders")
            return false;
    }
    std::from_chars(name.data(), name.data() + i, files);
    return true;
}

bool IsSeparatorLine(std::string_view line) {
    return line.starts_with("-------------------");
}

// Older versions say "Error: <file> is not supported archive", newer ones "Cannot open the file
// as archive".
bool IsUnsupportedLine(std::string_view line) {
    const size_t error = line.find("Error:");
    if (error != std::string_view::npos &&
        line.find("is not supported archive", error) != std::string_view::npos)
        return true;
    for (std::string_view text : {"Cannot open the file as archive", "Cannot open file as archive",
                                  "Can not open the file as archive", "Can not open file as archive"})
        if (line.find(text) != std::string_view::npos) return true;
    return false;
}

// A header field of the listing ("Type = 7z"), or an empty view.
std::string_view HeaderField(std::string_view line, std::string_view key) {
    if (!line.starts_with(key) || line.substr(key.size()).substr(0, 3) != " = ") return {};
    return Trim(line.substr(key.size() + 3));
}

constexpr std::string_view kReportPrefixes[] = {
    "ERROR:", "Open ERROR:", "System ERROR:", "ERRORS:", "WARNING:", "WARNINGS:", "Open WARNING:", "Error:"};

// The text after a report's prefix ("ERROR: text"), or nullopt when the line starts no report.
std::optional<std::string_view> ReportText(std::string_view line) {
    for (std::string_view p : kReportPrefixes)
        if (line.starts_with(p)) return Trim(line.substr(p.size()));
    return std::nullopt;
}

// "Files: 2", "Sub items Errors: 1", "Size:       0": the summary at the end of a run.
bool IsSummaryLine(std::string_view line) {
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    const std::string_view label = line.substr(0, colon), value = Trim(line.substr(colon + 1));
    return !value.empty() && AllOf(value, IsDigit) && AllOf(label, [](char c) {
        return c == ' ' || c == '\'' || std::isalpha(static_cast<unsigned char>(c));
    });
}

// ---------------------------------------------------------------- files on disk

bool LStat(const std::string& path, struct stat& st) {
    return lstat(path.c_str(), &st) == 0;
}

// The names in a folder, sorted, without "." and ".."; nullopt when it cannot be read.
std::optional<std::vector<std::string>> FolderNames(const std::string& path) {
    DIR* dir = opendir(path.c_str());
    if (!dir) return std::nullopt;
    std::vector<std::string> names;
    while (const dirent* e = readdir(dir))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            names.emplace_back(e->d_name);
    closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

// Removes a folder and everything in it without following links; folders the archive made
// read-only are opened up first.
void RemoveTree(const std::string& path) {
    struct stat st;
    if (!LStat(path, st)) return;
    if (!S_ISDIR(st.st_mode)) {
        unlink(path.c_str());
        return;
    }
    chmod(path.c_str(), 0700);
    if (const auto names = FolderNames(path))
        for (const std::string& n : *names) RemoveTree(path + "/" + n);
    rmdir(path.c_str());
}

// Moves what the program wrote into the private folder over to the target.
class TMover {
  public:
    TMover(const TExternalExtractOptions& options, const std::set<std::string>& broken,
           TExternalExtractResult& result)
        : options_(options), broken_(broken), result_(result) {}

    void Move(const std::string& from, const std::string& to, const std::string& rel) {
        // The archive may have made this folder read-only; files cannot leave it then.
        chmod(from.c_str(), 0700);
        const auto names = FolderNames(from);
        if (!names) {
            Fail(rel.empty() ? "." : rel, std::strerror(errno));
            return;
        }
        for (const std::string& name : *names)
            MoveOne(from + "/" + name, to + "/" + name, rel.empty() ? name : rel + "/" + name);
    }

  private:
    void Fail(const std::string& rel, const std::string& why) {
        ++result_.Failed;
        result_.Messages.push_back(rel + ": " + why);
    }

    void MoveOne(const std::string& src, const std::string& dst, const std::string& rel) {
        struct stat st, there;
        if (!LStat(src, st)) return;
        const bool exists = LStat(dst, there);
        if (S_ISDIR(st.st_mode)) {
            // Without stored folders no folder is made, not even for an empty folder entry.
            if (!options_.KeepFolders) return;
            if (exists && !S_ISDIR(there.st_mode)) {
                Fail(rel, "not extracted: something that is no folder has its name");
                return;
            }
            const bool made = !exists;
            if (made && mkdir(dst.c_str(), 0700) != 0) {
                Fail(rel, std::strerror(errno));
                return;
            }
            Move(src, dst, rel);
            if (made) {
                chmod(dst.c_str(), st.st_mode & 0777);
                const timespec times[2] = {st.st_atim, st.st_mtim};
                utimensat(AT_FDCWD, dst.c_str(), times, AT_SYMLINK_NOFOLLOW);
            }
            return;
        }
        if (!S_ISREG(st.st_mode)) {
            Fail(rel, S_ISLNK(st.st_mode) ? "symbolic link not extracted" : "special file not extracted");
            return;
        }
        if (broken_.count(rel)) {
            ++result_.Failed; // the program's own message says why
            return;
        }
        if (exists) {
            if (S_ISDIR(there.st_mode)) {
                Fail(rel, "not extracted: a folder has its name");
                return;
            }
            if (options_.OnExists && !options_.OnExists(rel)) {
                ++result_.Skipped;
                return;
            }
        }
        if ((st.st_mode & 07000) != 0) chmod(src.c_str(), st.st_mode & 0777);
        if (rename(src.c_str(), dst.c_str()) != 0) {
            Fail(rel, std::strerror(errno));
            return;
        }
        ++result_.Written;
    }

    const TExternalExtractOptions& options_;
    const std::set<std::string>& broken_;
    TExternalExtractResult& result_;
};

// The names to work on, in a list file of the program, removed again when the run is over.
class TNameList {
  public:
    explicit TNameList(const std::vector<std::string>& names) {
        if (names.empty()) return;
        const int fd = platform::CreateTempFile({}, "dav", path_);
        if (fd < 0) {
            error_ = std::strerror(errno);
            return;
        }
        std::string text;
        for (const std::string& n : names) text += n + '\n';
        size_t done = 0;
        while (done < text.size()) {
            const ssize_t w = write(fd, text.data() + done, text.size() - done);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                error_ = std::strerror(errno);
                break;
            }
            done += static_cast<size_t>(w);
        }
        close(fd);
    }
    ~TNameList() {
        if (!path_.empty()) unlink(path_.c_str());
    }
    TNameList(const TNameList&) = delete;
    TNameList& operator=(const TNameList&) = delete;
    // Why the list could not be written; empty when it was.
    const std::string& Error() const { return error_; }
    void AddSwitches(std::vector<std::string>& args) const {
        if (path_.empty()) return;
        args.push_back("-scsUTF-8");
        args.push_back("-i@" + path_);
    }

  private:
    std::string path_;
    std::string error_;
};

// The switches every command shares, up to the archive path.
std::vector<std::string> CommandArgs(std::initializer_list<std::string> command,
                                     const TExternalOptions& options, const TNameList& names) {
    std::vector<std::string> args(command);
    // No progress line; user names are never wildcards.
    args.push_back("-bd");
    args.push_back("-spd");
    // An empty -p stops a question for the password on the terminal.
    args.push_back("-p" + options.Password.value_or(std::string()));
    names.AddSwitches(args);
    return args;
}

void AddArchive(std::vector<std::string>& args, const std::string& archive) {
    args.push_back("--");
    args.push_back(archive);
}

std::vector<std::string> Collect(const std::vector<std::string>& args, const TExternalRunOptions& run,
                                 TExternalRunResult& result, const TExternalLine& onLine = {}) {
    std::vector<std::string> lines;
    result = RunExternal(
        args,
        [&](const std::string& line) {
            lines.push_back(line);
            if (onLine) onLine(line);
        },
        run);
    return lines;
}

} // namespace

std::string ExternalArchiverProgram() {
    const char* env = std::getenv("PATH");
    const std::string path = env ? env : "/usr/local/bin:/usr/bin:/bin";
    for (const char* name : {"7z", "7zz"}) {
        size_t start = 0;
        for (;;) {
            const size_t colon = path.find(':', start);
            const std::string dir = path.substr(start, colon == std::string::npos ? colon : colon - start);
            // An empty entry would mean the current folder: never start a program found there.
            if (!dir.empty()) {
                const std::string candidate = (dir.back() == '/' ? dir : dir + "/") + name;
                if (IsExecutableFile(candidate)) return candidate;
            }
            if (colon == std::string::npos) break;
            start = colon + 1;
        }
    }
    return {};
}

int ExternalRatio(int64_t size, int64_t packed) {
    return packed <= 0 ? 0 : CalcRatio(size, packed);
}

TExternalRunResult RunExternal(const std::vector<std::string>& args, const TExternalLine& onLine,
                               const TExternalRunOptions& run) {
    TExternalRunResult result;
    const std::string program = ExternalArchiverProgram();
    if (program.empty()) return result;

    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return result;
    TFd readEnd(fds[0]), writeEnd(fds[1]);
    if (!KeepAboveStdio(readEnd) || !KeepAboveStdio(writeEnd)) return result;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, writeEnd.Get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, writeEnd.Get(), STDERR_FILENO);
    // The caller's thread may block signals or ignore SIGPIPE; the program starts with neither.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<std::string> argStrings;
    argStrings.reserve(args.size() + 1);
    argStrings.push_back(program);
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    std::vector<std::string> envStrings = ChildEnvironment();
    std::vector<char*> argv = PointerArray(argStrings), envp = PointerArray(envStrings);

    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    writeEnd.Close();
    if (spawned != 0) return result;
    result.Started = true;

    using Clock = std::chrono::steady_clock;
    const int pollMs = std::max(1, run.PollMs);
    auto lastIdle = Clock::now();
    std::string pending;
    char buffer[65536];
    for (;;) {
        if (run.Cancelled && run.Cancelled()) {
            kill(pid, SIGKILL);
            result.Cancelled = true;
            break;
        }
        pollfd p{readEnd.Get(), POLLIN, 0};
        const int ready = poll(&p, 1, pollMs);
        if (ready < 0 && errno != EINTR) {
            kill(pid, SIGKILL);
            break;
        }
        if (ready > 0) {
            const ssize_t got = read(readEnd.Get(), buffer, sizeof buffer);
            if (got == 0) break;
            if (got < 0 && errno != EINTR && errno != EAGAIN) {
                kill(pid, SIGKILL);
                break;
            }
            if (got > 0) {
                pending.append(buffer, static_cast<size_t>(got));
                DeliverLines(pending, false, onLine);
            }
        }
        if (run.OnIdle && Clock::now() - lastIdle >= std::chrono::milliseconds(pollMs)) {
            run.OnIdle();
            lastIdle = Clock::now();
        }
    }
    DeliverLines(pending, true, onLine);
    readEnd.Close();
    int status = 0;
    pid_t waited;
    do waited = waitpid(pid, &status, 0);
    while (waited < 0 && errno == EINTR);
    if (waited == pid && !result.Cancelled && WIFEXITED(status)) result.ExitCode = WEXITSTATUS(status);
    return result;
}

TExternalListing ParseExternalList(const std::vector<std::string>& lines) {
    TExternalListing out;
    // Entries stand between the first two dashed lines and the totals after them, so an entry
    // named like a totals line is never taken for one. Output without dashed lines is read by
    // the patterns alone.
    const bool anySeparator =
        std::any_of(lines.begin(), lines.end(), [](const std::string& l) { return IsSeparatorLine(l); });
    int separators = 0;
    bool anyLine = false, typeSeen = false;
    for (const std::string& line : lines) {
        if (IsSeparatorLine(line)) {
            ++separators;
            continue;
        }
        if (separators == 0) {
            if (const std::string_view type = HeaderField(line, "Type"); !type.empty() && !typeSeen) {
                out.TypeName = std::string(type);
                typeSeen = true;
            }
            if (const std::string_view offset = HeaderField(line, "Offset"); !offset.empty())
                out.Offset = Number(offset);
        }
        TListColumns c;
        if (!MatchListLine(line, c)) continue;
        anyLine = true;
        const std::string_view name = Trim(c.Name);
        int64_t files = 0;
        if (TotalsName(name, files) && (!anySeparator || separators >= 2)) {
            out.HaveTotals = true;
            out.TotalFiles = files;
            out.TotalSize = Number(c.Size, &out.TotalSizeEmpty);
            out.TotalPacked = Number(c.Packed);
            continue;
        }
        if ((anySeparator && separators != 1) || name.empty()) continue;
        TExternalEntry e;
        e.Name = std::string(name);
        e.Date = std::string(Trim(c.Date));
        e.Time = std::string(Trim(c.Time));
        e.Attr = AttrBits(c.Attr);
        e.Size = Number(c.Size);
        e.Packed = Number(c.Packed);
        out.Entries.push_back(std::move(e));
    }
    if (!anyLine)
        out.Unsupported = std::any_of(lines.begin(), lines.end(),
                                      [](const std::string& l) { return IsUnsupportedLine(l); });
    out.Messages = ParseExternalMessages(lines);
    return out;
}

std::string ExtractedName(std::string_view line) {
    if (line.starts_with("Extracting") && line.size() >= 12 && IsSpace(line[10]) && IsSpace(line[11]))
        return std::string(Trim(line.substr(12)));
    if (line.starts_with("- ")) return std::string(Trim(line.substr(2)));
    return {};
}

std::string TestedName(std::string_view line) {
    return line.starts_with("T ") ? std::string(Trim(line.substr(2))) : std::string();
}

std::vector<std::string> ParseExternalMessages(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    std::unordered_set<std::string> seen;
    auto add = [&](std::string_view text) {
        if (!text.empty() && seen.insert(std::string(text)).second) out.emplace_back(text);
    };
    bool inReport = false;
    for (const std::string& line : lines) {
        if (const auto text = ReportText(line)) {
            add(*text);
            inReport = true;
            continue;
        }
        const std::string_view t = Trim(line);
        if (t.empty() || IsSummaryLine(t) || t == "Everything is Ok" || !ExtractedName(line).empty() ||
            !TestedName(line).empty()) {
            inReport = false;
            continue;
        }
        if (inReport) add(t);
    }
    return out;
}

std::string MessageEntry(std::string_view message, const std::function<bool(const std::string&)>& isEntry) {
    // The name usually ends the message ("Data Error : a/b.txt"); some messages go on after it
    // ("Dangerous link path was ignored : a/l : ../x").
    constexpr std::string_view kSep = " : ";
    std::vector<size_t> seps;
    for (size_t at = message.find(kSep); at != std::string_view::npos; at = message.find(kSep, at + 1))
        seps.push_back(at);
    for (size_t at : seps)
        if (std::string tail(message.substr(at + kSep.size())); !tail.empty() && isEntry(tail)) return tail;
    for (size_t i = 0; i + 1 < seps.size(); ++i) {
        const size_t begin = seps[i] + kSep.size();
        if (std::string part(message.substr(begin, seps[i + 1] - begin)); !part.empty() && isEntry(part))
            return part;
    }
    return {};
}

int ExternalMessageCode(std::string_view message) {
    const std::string m = LowerCase(message);
    auto has = [&](const char* s) { return m.find(s) != std::string::npos; };
    if (has("password")) return E_INVALID_PASSWORD;
    if (has("crc")) return E_CRC;
    if (has("unsupported method") || has("unsupported compression method")) return E_UNSUPPORTED_METHOD;
    if (has("unexpected end")) return E_UNEXPECTED_EOF;
    if (has("output file")) return E_CREATE_FILE;
    if (has("data error")) return E_DECOMPRESS;
    return E_UNKNOWN;
}

TExternalListing ListExternal(const std::string& archive, const TExternalOptions& options) {
    const TNameList names(options.Names);
    if (!names.Error().empty()) {
        TExternalListing failed;
        failed.Started = true;
        failed.Messages.push_back("cannot write the list of names: " + names.Error());
        return failed;
    }
    std::vector<std::string> args = CommandArgs({"l"}, options, names);
    AddArchive(args, archive);
    TExternalRunResult run;
    const std::vector<std::string> lines = Collect(args, options.Run, run);
    if (!run.Started) return {};
    TExternalListing listing = ParseExternalList(lines);
    listing.Started = true;
    listing.ExitCode = run.ExitCode;
    return listing;
}

TExternalTestResult TestExternal(const std::string& archive, const TExternalOptions& options) {
    TExternalTestResult result;
    const TNameList names(options.Names);
    if (!names.Error().empty()) {
        result.Messages.push_back("cannot write the list of names: " + names.Error());
        return result;
    }
    std::vector<std::string> args = CommandArgs({"t", "-bb1"}, options, names);
    AddArchive(args, archive);
    const std::vector<std::string> lines = Collect(args, options.Run, result);
    for (const std::string& line : lines)
        if (std::string name = TestedName(line); !name.empty()) result.Tested.push_back(std::move(name));
    result.Messages = ParseExternalMessages(lines);
    return result;
}

TExternalExtractResult ExtractExternal(const std::string& archive, const TExternalExtractOptions& options) {
    TExternalExtractResult result;
    const std::string target = options.TargetDir.empty() ? std::string(".") : options.TargetDir;
    if (!ForceDirectories(target)) {
        result.Messages.push_back(target + ": cannot create the folder");
        return result;
    }
    const std::string staging = platform::CreateTempFolder(target, "dav");
    if (staging.empty()) {
        result.Messages.push_back(target + ": cannot create a working folder: " + std::strerror(errno));
        return result;
    }
    const TNameList names(options.Names);
    if (!names.Error().empty()) {
        result.Messages.push_back("cannot write the list of names: " + names.Error());
        RemoveTree(staging);
        return result;
    }
    // Inside the private folder nothing of the user's is in the way, so overwriting there only
    // settles entries of the same name ("e" of two folders); the target is asked about below.
    std::vector<std::string> args =
        CommandArgs({options.KeepFolders ? "x" : "e", "-y", "-bb1", "-aoa", "-o" + staging}, options, names);
    AddArchive(args, archive);
    std::set<std::string> reported;
    const std::vector<std::string> lines = Collect(args, options.Run, result, [&](const std::string& line) {
        std::string name = ExtractedName(line);
        if (name.empty()) return;
        if (options.OnExtracting) options.OnExtracting(name);
        if (name.back() == '/') name.pop_back();
        reported.insert(std::move(name));
    });
    // The program names its files by where it wrote them; the user knows them by their entry names.
    result.Messages = ParseExternalMessages(lines);
    const std::string stagingPrefix = staging + "/";
    for (std::string& m : result.Messages)
        for (size_t at = m.find(stagingPrefix); at != std::string::npos; at = m.find(stagingPrefix, at))
            m.erase(at, stagingPrefix.size());

    if (result.Started && !result.Cancelled) {
        // A file the program named in an error is held back: it may be cut short or garbled. Not
        // every version reports an entry before its error, so a name is also known by what it wrote.
        auto isEntry = [&](const std::string& n) {
            if (reported.count(n) ||
                std::find(options.Names.begin(), options.Names.end(), n) != options.Names.end())
                return true;
            if (n.starts_with('/') || n == ".." || n.starts_with("../") ||
                n.find("/../") != std::string::npos || n.ends_with("/.."))
                return false;
            struct stat st;
            return LStat(staging + "/" + (options.KeepFolders ? n : ExtractFileName(n)), st);
        };
        std::set<std::string> broken;
        for (const std::string& message : result.Messages) {
            const std::string entry = MessageEntry(message, isEntry);
            if (!entry.empty()) broken.insert(options.KeepFolders ? entry : ExtractFileName(entry));
        }
        TMover(options, broken, result).Move(staging, target, {});
    }
    RemoveTree(staging);
    return result;
}

} // namespace dav
