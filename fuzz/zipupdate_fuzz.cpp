// libFuzzer harness: the input is an old archive that the ZIP writer deletes from, adds to, edits
// the comments of and renames an entry in. Neither run may crash, hang or allocate without bound, and a run
// that fails must leave the archive byte for byte as it was: the writer replaces an archive whole or not at
// all.
#include "compress/davZip.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::vector<uint8_t> Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void RunAndCheck(dav::TZip& w, const std::string& archive) {
    const std::vector<uint8_t> before = Slurp(archive);
    w.OnError = [](dav::TZipCommon*, const std::string&, const std::string&, const std::string&, int) {};
    w.SetArchiveFile(archive);
    w.Compress();
    if (w.RunFailed() && Slurp(archive) != before) {
        std::fprintf(stderr, "zipupdate_fuzz: a failed run changed the archive\n");
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string base = "/dev/shm/kestrafil-zipupdate-fuzz-" + std::to_string(::getpid());
    static const std::string archive = base + ".zip", source = base + ".txt";
    static const bool made = [] {
        std::ofstream(source) << "a file added to the fuzzed archive\n";
        std::atexit([] {
            ::unlink(archive.c_str());
            ::unlink(source.c_str());
        });
        return true;
    }();
    (void)made;
    std::ofstream(archive, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    {
        dav::TZip del;
        del.SetSwitch(dav::swDelete);
        del.SetFileSpec({"*a*"});
        RunAndCheck(del, archive);
    }
    std::ofstream(source, std::ios::trunc) << "a file added to the fuzzed archive\n";
    {
        dav::TZip add;
        add.SetFileSpec({source});
        add.SetStoredDirNames(dav::sdNone);
        RunAndCheck(add, archive);
    }
    {
        // The file changes and comes again: its old entry steps aside under another name, and the
        // new one is renamed on its way in.
        std::ofstream(source, std::ios::trunc) << "the same file, changed\n";
        const struct timespec later[2] = {{1900000000, 0}, {1900000000, 0}};
        ::utimensat(AT_FDCWD, source.c_str(), later, 0);
        dav::TZip dupe;
        dupe.SetFileSpec({source});
        dupe.SetStoredDirNames(dav::sdNone);
        dupe.OnReplaceFile = [](dav::TZipCommon*, const std::string&, const std::string&, dav::TDateTime,
                                dav::TDateTime, int64_t, int64_t, int, int,
                                bool& replace) { replace = false; };
        dupe.OnRenameDupeFile = [](dav::TZipCommon*, const std::string& name, std::string& newName,
                                   bool& rename) {
            newName = "old-" + name;
            rename = true;
        };
        dupe.OnRenameFile = [](dav::TZipCommon*, const std::string& name, std::string& newName) {
            newName = "new-" + name;
        };
        RunAndCheck(dupe, archive);
    }
    {
        dav::TZip edit;
        edit.OnError = [](dav::TZipCommon*, const std::string&, const std::string&, const std::string&, int) {
        };
        edit.SetArchiveFile(archive);
        const std::vector<uint8_t> before = Slurp(archive);
        std::string name, comment;
        if (edit.LoadComments() > 0 && edit.GetEntryComment(0, name, comment)) {
            edit.SetEntryComment(0, comment + "!");
            edit.SetArchiveComment("edited");
            if (!edit.FinishComment(true) && Slurp(archive) != before) {
                std::fprintf(stderr, "zipupdate_fuzz: a failed comment edit changed the archive\n");
                std::abort();
            }
            const std::vector<uint8_t> edited = Slurp(archive);
            edit.RenameEntries({{name, "renamed-" + name}});
            if (edit.RunFailed() && Slurp(archive) != edited) {
                std::fprintf(stderr, "zipupdate_fuzz: a failed rename changed the archive\n");
                std::abort();
            }
        }
    }
    return 0;
}
