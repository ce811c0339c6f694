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
#include <filesystem>
#include <memory>
#include <string>

#include <csignal>
#include <dlfcn.h>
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

std::string Absolute(int dirfd, const char* path) {
    if (path[0] == '/') return path;
    std::string base;
    if (dirfd == AT_FDCWD) {
        char cwd[4096];
        base = ::getcwd(cwd, sizeof cwd) ? cwd : "";
    } else {
        char link[4096];
        const ssize_t n =
            ::readlink(("/proc/self/fd/" + std::to_string(dirfd)).c_str(), link, sizeof link - 1);
        base.assign(link, n > 0 ? size_t(n) : 0);
    }
    return base + "/" + path;
}

// Lexical, which is enough because the walk after each run proves no link exists to follow.
void CheckCreate(const char* what, int dirfd, const char* path) {
    if (!gArmed || !path) return;
    const std::string p = fs::path(Absolute(dirfd, path)).lexically_normal().string();
    const std::string& t = Where().target;
    if (p != t && p.rfind(t + "/", 0) != 0) Escape((std::string(what) + " outside the target").c_str(), p);
}

template <typename F> F Next(const char* name) {
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

bool Creates(int flags) {
    return flags & (O_CREAT | O_WRONLY | O_RDWR | O_TRUNC);
}

void CheckTree() {
    const Paths& w = Where();
    for (const auto& e : fs::directory_iterator(w.root))
        if (e.path() != w.target) Escape("created beside the target", e.path().string());
    for (const auto& e : fs::recursive_directory_iterator(w.target)) {
        const fs::file_type type = e.symlink_status().type();
        if (type != fs::file_type::regular && type != fs::file_type::directory)
            Escape("neither file nor folder", e.path().string());
    }
}

void EmptyTarget() {
    for (const auto& e : fs::directory_iterator(Where().target)) fs::remove_all(e.path());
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
