// libFuzzer harness for one archive type's extractor (KESTRAFIL_FUZZ_TYPE, through the format
// table): tests one input with the password "pw", then extracts it into a per-process folder in
// /dev/shm (memory, not disk). While Extract runs, every call that creates a path is
// checked to stay inside that folder, and afterwards the folder may hold only plain files and
// folders: anything else is an escape, so the harness aborts and libFuzzer keeps the input.
#include "davDecoders.h"
#include "davFormats.h"
#include "davUnBase.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <csignal>
#include <dlfcn.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

volatile uint64_t gSink;
uint64_t Mix(uint64_t h, uint64_t v) {
    return (h ^ v) * 0x100000001B3ull;
}
uint64_t Mix(uint64_t h, const std::string& s) {
    for (unsigned char c : s) h = Mix(h, c);
    return Mix(h, s.size());
}

struct Paths {
    std::string input, root, target; // target lies one level below root, so a "../" lands in root
};

// Never destroyed: the clean-up at exit runs after static destructors would have.
const Paths& Where() {
    static const Paths& p = *[] {
        const std::string base =
            "/dev/shm/kestrafil-" KESTRAFIL_FUZZ_NAME "-fuzz-" + std::to_string(::getpid());
        auto* q = new Paths{base + KESTRAFIL_FUZZ_EXT, base + ".d", base + ".d/t"};
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(Where().root, ec);
            ::unlink(Where().input.c_str());
        });
        return q;
    }();
    return p;
}

// Set only while Extract runs, so libFuzzer's own files are never judged.
bool gArmed = false;

[[noreturn]] void Escape(const char* what, const std::string& path) {
    std::fprintf(stderr, KESTRAFIL_FUZZ_NAME "_fuzz: %s: %s\n", what, path.c_str());
    std::abort();
}

// The path of a folder descriptor; nothing when the kernel cannot name it, as for a folder nested
// deeper than a path may be long (which the engine's descriptor walk can make).
std::optional<std::string> FolderPath(int dirfd) {
    if (dirfd == AT_FDCWD) {
        char cwd[4096];
        if (!::getcwd(cwd, sizeof cwd)) return std::nullopt;
        return std::string(cwd);
    }
    char link[4096];
    const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(dirfd)).c_str(), link, sizeof link - 1);
    if (n <= 0 || link[0] != '/') return std::nullopt;
    return std::string(link, size_t(n));
}

// Whether the folder of dirfd is the target or lies beneath it, by its parents' identities.
bool FolderInTarget(int dirfd) {
    struct stat target;
    if (::stat(Where().target.c_str(), &target) != 0) return false;
    int fd = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
    bool inside = false;
    while (fd >= 0) {
        struct stat here, up;
        if (::fstat(fd, &here) != 0) break;
        if (here.st_dev == target.st_dev && here.st_ino == target.st_ino) {
            inside = true;
            break;
        }
        const int parent = ::openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        const bool root =
            parent < 0 || ::fstat(parent, &up) != 0 || (up.st_dev == here.st_dev && up.st_ino == here.st_ino);
        ::close(fd);
        fd = parent;
        if (root) break;
    }
    if (fd >= 0) ::close(fd);
    return inside;
}

// Lexical, which is enough because the walk after each run proves no link exists to follow. A
// folder too deep to name is judged by its parents instead.
void CheckCreate(const char* what, int dirfd, const char* path) {
    if (!gArmed || !path) return;
    const std::string& t = Where().target;
    const std::optional<std::string> base = path[0] == '/' ? std::string() : FolderPath(dirfd);
    if (!base) {
        const fs::path rel = fs::path(path).lexically_normal();
        if (rel.empty() || *rel.begin() == ".." || !FolderInTarget(dirfd))
            Escape((std::string(what) + " outside the target, in a folder too deep to name").c_str(), path);
        return;
    }
    const std::string p = fs::path(*base + "/" + path).lexically_normal().string();
    if (p != t && p.rfind(t + "/", 0) != 0) Escape((std::string(what) + " outside the target").c_str(), p);
}

template <typename F> F Next(const char* name) {
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

bool Creates(int flags) {
    return flags & (O_CREAT | O_WRONLY | O_RDWR | O_TRUNC);
}

std::vector<std::string> NamesIn(int dirfd) {
    std::vector<std::string> names;
    DIR* d = ::fdopendir(::fcntl(dirfd, F_DUPFD_CLOEXEC, 0));
    if (!d) return names;
    while (const dirent* e = ::readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            names.emplace_back(e->d_name);
    ::closedir(d);
    return names;
}

// Every entry beneath the target, each folder again after its contents (after = true). One folder
// is open at a time and no path is built: the engine may make a tree deeper than a process has
// descriptors, or than a path may be long.
void WalkTarget(
    const std::function<void(int dirfd, const std::string& name, const struct stat& st, bool after)>& visit) {
    int fd = ::open(Where().target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    struct TLevel {
        std::vector<std::string> names;
        size_t next = 0;
    };
    std::vector<TLevel> levels{{NamesIn(fd)}};
    while (fd >= 0) {
        TLevel& level = levels.back();
        if (level.next == level.names.size()) {
            levels.pop_back();
            if (levels.empty()) break;
            const int up = ::openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            ::close(fd);
            fd = up;
            const std::string& name = levels.back().names[levels.back().next - 1];
            struct stat st;
            if (fd >= 0 && ::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
                visit(fd, name, st, true);
            continue;
        }
        const std::string name = level.names[level.next++];
        struct stat st;
        if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        visit(fd, name, st, false);
        if (!S_ISDIR(st.st_mode)) continue;
        const int sub = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0) {
            visit(fd, name, st, true);
            continue;
        }
        ::close(fd);
        fd = sub;
        levels.push_back({NamesIn(fd)});
    }
    if (fd >= 0) ::close(fd);
}

void CheckTree() {
    const Paths& w = Where();
    for (const auto& e : fs::directory_iterator(w.root))
        if (e.path() != w.target) Escape("created beside the target", e.path().string());
    WalkTarget([](int, const std::string& name, const struct stat& st, bool) {
        if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) Escape("neither file nor folder", name);
    });
}

void EmptyTarget() {
    WalkTarget([](int dirfd, const std::string& name, const struct stat& st, bool after) {
        if (S_ISDIR(st.st_mode) == after) ::unlinkat(dirfd, name.c_str(), after ? AT_REMOVEDIR : 0);
    });
}

} // namespace

// The engine creates paths through these; libstdc++'s create_directories calls mkdir.
extern "C" {
int open(const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = va_arg(ap, mode_t);
    va_end(ap);
    if (Creates(flags)) CheckCreate("open", AT_FDCWD, path);
    static auto real = Next<int (*)(const char*, int, ...)>("open");
    return real(path, flags, mode);
}
int open64(const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = va_arg(ap, mode_t);
    va_end(ap);
    if (Creates(flags)) CheckCreate("open64", AT_FDCWD, path);
    static auto real = Next<int (*)(const char*, int, ...)>("open64");
    return real(path, flags, mode);
}
int openat(int dirfd, const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = va_arg(ap, mode_t);
    va_end(ap);
    if (Creates(flags)) CheckCreate("openat", dirfd, path);
    static auto real = Next<int (*)(int, const char*, int, ...)>("openat");
    return real(dirfd, path, flags, mode);
}
int creat(const char* path, mode_t mode) {
    CheckCreate("creat", AT_FDCWD, path);
    static auto real = Next<int (*)(const char*, mode_t)>("creat");
    return real(path, mode);
}
int mkdir(const char* path, mode_t mode) {
    CheckCreate("mkdir", AT_FDCWD, path);
    static auto real = Next<int (*)(const char*, mode_t)>("mkdir");
    return real(path, mode);
}
int mkdirat(int dirfd, const char* path, mode_t mode) {
    CheckCreate("mkdirat", dirfd, path);
    static auto real = Next<int (*)(int, const char*, mode_t)>("mkdirat");
    return real(dirfd, path, mode);
}
int rename(const char* from, const char* to) {
    CheckCreate("rename", AT_FDCWD, to);
    static auto real = Next<int (*)(const char*, const char*)>("rename");
    return real(from, to);
}
// Extraction never makes links, wherever they would point.
int symlink(const char* target, const char* path) {
    if (gArmed) Escape("symbolic link", path);
    static auto real = Next<int (*)(const char*, const char*)>("symlink");
    return real(target, path);
}
int link(const char* from, const char* to) {
    if (gArmed) Escape("hard link", to);
    static auto real = Next<int (*)(const char*, const char*)>("link");
    return real(from, to);
}
} // extern "C"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // A bomb costs memory in /dev/shm: each file stops at 64 MiB and the engine sees a write error.
    const rlimit limit{64u << 20, 64u << 20};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    std::signal(SIGXFSZ, SIG_IGN);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const Paths& w = Where();
    std::FILE* f = std::fopen(w.input.c_str(), "wb");
    if (!f || std::fwrite(data, 1, size, f) != size || std::fclose(f) != 0) std::abort();
    fs::create_directories(w.target);

    const std::unique_ptr<dav::TDecompressClass> extractor = dav::MakeExtractor(KESTRAFIL_FUZZ_TYPE);
    dav::TDecompressClass& x = *extractor;
    x.SetArchiveFile(w.input);
    x.SetFileSpec({"*"});
    x.SetExtractDir(w.target);
    x.SetPassword("pw");
    x.SetConfirmOverwrites(false);
    x.SetCreateStoredDirs(true);
    x.OnError = [](dav::TZipCommon*, const std::string& file, const std::string& extra,
                   const std::string& vol,
                   int code) { gSink = Mix(Mix(Mix(Mix(gSink, file), extra), vol), uint64_t(code)); };
    x.OnEnd = [](dav::TZipCommon*, const std::string& file, bool pass) {
        gSink = Mix(Mix(gSink, file), pass);
    };
    x.OnGetPassword = [](dav::TZipCommon*, const std::string&, std::string&, dav::TSeedKeyRecord&,
                         dav::TSeedKeyRecord&, bool& tryAgain) { tryAgain = false; };

#ifdef KESTRAFIL_FUZZ_STREAM_INFLATE
    // An entry past the in-memory bound is too large for an input: with the bound at 0 the test
    // streams every Deflate entry through ISA-L, and the extraction keeps the in-memory route.
    static const int64_t wholeBound = dav::InflateWholeLimit();
    dav::SetInflateWholeLimit(0);
    const int tested = x.TestEntries();
    dav::SetInflateWholeLimit(wholeBound);
#else
    const int tested = x.TestEntries();
#endif
    // A test writes nothing.
    if (!fs::is_empty(w.target)) Escape("TestEntries wrote into", w.target);

    gArmed = true;
    const int extracted = x.Extract();
    gArmed = false;
    CheckTree();
    EmptyTarget();
    gSink = Mix(Mix(gSink, uint64_t(tested)), uint64_t(extracted));
    return 0;
}
