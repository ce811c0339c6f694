#include "cli/CliAdd.h"

#include "cli/CliList.h"

#include "compress/davCompress.h"
#include "davFormats.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

namespace cli {

namespace {

constexpr int kExitOk = 0, kExitSome = 1, kExitFatal = 2;
// A FileSpec holds at most this many entries; more paths go in further runs.
constexpr size_t kPathsPerRun = 100;

std::string CurrentDir() {
    char buf[4096];
    return getcwd(buf, sizeof buf) ? std::string(buf) : std::string(".");
}

std::string Absolute(const std::string& path, const std::string& cwd) {
    std::string p = path.empty() || path[0] == '/' ? path : cwd + "/" + path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return p;
}

// The writer for the archive: its detected type when it exists, else the type its name asks for.
std::unique_ptr<dav::TCompressClass> WriterFor(const std::string& archive, std::FILE* err) {
    dav::TArcType type = dav::atNA;
    struct stat st;
    if (::stat(archive.c_str(), &st) == 0) {
        dav::TZipCommon probe;
        probe.SetArchiveFile(archive);
        type = probe.ArcType();
    } else {
        type = dav::WriterTypeForName(archive);
        if (type == dav::atNA && dav::ExtractFileExt(archive).empty()) type = dav::atZip;
    }
    auto w = dav::MakeWriter(type);
    if (!w)
        std::fprintf(err, "kestrafil-cli: %s: %s (%d)\n", VisibleText(archive).c_str(),
                     dav::MessageText(25244), 25244);
    return w;
}

struct TRunState {
    bool fatal = false;
    int problems = 0;
};

void Wire(dav::TCompressClass& w, const CliOptions& o, std::FILE* err, TRunState& state) {
    w.OnError = [err, &o](dav::TZipCommon*, const std::string& file, const std::string& extra,
                          const std::string&, int code) {
        if (o.Quiet && code == dav::E_CANCELED) return;
        std::fprintf(err, "kestrafil-cli: %s: %s%s%s (%d)\n", VisibleText(file).c_str(),
                     dav::MessageText(code), extra.empty() ? "" : ": ", VisibleText(extra).c_str(), code);
    };
    w.SetExcludeSpec(o.Excludes);
    (void)state;
}

int Finish(const dav::TCompressClass& w, TRunState& state) {
    if (w.RunFailed()) state.fatal = true;
    state.problems += w.ProblemCount();
    return state.fatal ? kExitFatal : state.problems ? kExitSome : kExitOk;
}

} // namespace

int RunAdd(const CliOptions& o, std::FILE*, std::FILE* err) {
    auto probe = WriterFor(o.Archive, err);
    if (!probe) return kExitFatal;
    const std::string cwd = CurrentDir();
    TRunState state;
    // Folders are walked whole; a file path names that file alone, not files of that name below it.
    std::vector<std::string> folders, files;
    for (const std::string& operand : o.Operands) {
        const std::string path = Absolute(operand, cwd);
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0) {
            std::fprintf(err, "kestrafil-cli: %s: %s (%d)\n", VisibleText(operand).c_str(),
                         dav::MessageText(25192), 25192);
            ++state.problems;
        } else if (S_ISDIR(st.st_mode)) {
            folders.push_back(path + "/*");
        } else {
            files.push_back(path);
        }
    }
    for (const auto* group : {&folders, &files})
        for (size_t first = 0; first < group->size(); first += kPathsPerRun) {
            auto w = WriterFor(o.Archive, err);
            if (!w) return kExitFatal;
            Wire(*w, o, err, state);
            w->SetArchiveFile(o.Archive);
            w->SetSwitch(dav::swAdd);
            w->SetRecurseDirs(group == &folders);
            w->SetIncludeHiddenDirs(true);
            w->SetStoreEmptySubDirs(true);
            w->SetStoredDirNames(dav::sdExplorer_UserDefineDefaultDir);
            w->SetDefaultDir(cwd);
            w->SetDeleteOptions(dav::doFinal);
            dav::TCompressMethod method = dav::cmDeflate;
            bool known = true;
            if (o.Method == "store" || o.Level == 0)
                method = dav::cmStore;
            else if (o.Method == "bzip2")
                method = dav::cmBz2;
            else if (o.Method == "ppmd")
                method = dav::cmPPMDi;
            else if (!o.Method.empty() && o.Method != "deflate")
                known = false;
            // A JAR takes store and Deflate only: the writer refuses the others. A writer whose
            // method follows from the archive's name (a mail encoding) keeps it unless one is asked.
            const bool ownMethod = o.Method.empty() && o.Level != 0 && !w->SupportsMethod(method);
            if (!ownMethod && (!known || !w->SetCompressMethod(method))) {
                std::fprintf(err, "kestrafil-cli: %s: method '%s' is not written here (%d)\n",
                             VisibleText(o.Archive).c_str(), o.Method.c_str(), dav::E_UNSUPPORTED_METHOD);
                return kExitFatal;
            }
            if (o.Level > 0)
                w->SetDeflateType(o.Level <= 2   ? dav::dtDeflateF
                                  : o.Level <= 7 ? dav::dtDeflateN
                                                 : dav::dtDeflateX);
            if (o.Password) {
                w->SetPassword(*o.Password);
                if (o.AesBits)
                    w->SetEncryptionMethod(o.AesBits == 128   ? dav::emAes2_128
                                           : o.AesBits == 192 ? dav::emAes2_192
                                                              : dav::emAes2_256);
            } else if (o.AesBits) {
                std::fprintf(err, "kestrafil-cli: %s: --aes needs a password (-p) (%d)\n",
                             VisibleText(o.Archive).c_str(), 25268);
                return kExitFatal;
            }
            // A changed file replaces its entry unless -n keeps the old one.
            const bool keep = o.SkipExisting;
            w->OnReplaceFile = [keep](dav::TZipCommon*, const std::string&, const std::string&,
                                      dav::TDateTime, dav::TDateTime, int64_t, int64_t, int, int,
                                      bool& replace) { replace = !keep; };
            const auto last = std::min(group->size(), first + kPathsPerRun);
            w->SetFileSpec(dav::TStrings(group->begin() + static_cast<long>(first),
                                         group->begin() + static_cast<long>(last)));
            w->Compress();
            Finish(*w, state);
            if (state.fatal) return kExitFatal;
        }
    return state.fatal ? kExitFatal : state.problems ? kExitSome : kExitOk;
}

int RunDelete(const CliOptions& o, std::FILE*, std::FILE* err) {
    struct stat st;
    if (::stat(o.Archive.c_str(), &st) != 0) {
        std::fprintf(err, "kestrafil-cli: %s: %s (%d)\n", VisibleText(o.Archive).c_str(),
                     dav::MessageText(25192), 25192);
        return kExitFatal;
    }
    auto w = WriterFor(o.Archive, err);
    if (!w) return kExitFatal;
    TRunState state;
    Wire(*w, o, err, state);
    w->SetArchiveFile(o.Archive);
    w->SetSwitch(dav::swDelete);
    w->SetFileSpec(o.Operands);
    const int deleted = w->Compress();
    if (deleted == 0 && !w->RunFailed()) return kExitSome;
    return Finish(*w, state);
}

} // namespace cli
