#include "cli/CliExtract.h"

#include "cli/CliTerminal.h"

#include "cli/CliExternal.h"
#include "cli/CliList.h"

#include "davFormats.h"
#include "davUnBase.h"
#include "tools/davZipCheck.h"

#include <chrono>
#include <cinttypes>
#include <iostream>
#include <memory>

#include <termios.h>
#include <unistd.h>

namespace cli {

namespace {} // namespace

int RunExtract(const CliOptions& o, std::FILE* out, std::FILE* err) {
    dav::TZipCommon probe;
    probe.SetArchiveFile(o.Archive);
    if (dav::ExtractRoute(probe.ArcType(), o.Archive) == dav::frExternal)
        return RunExternalExtract(o, probe.ArcType(), out, err);
    std::unique_ptr<dav::TDecompressClass> x = dav::MakeExtractor(probe.ArcType());
    if (!x) {
        ReportNoArchive(err, probe.ArcType(), o.Archive);
        return 2;
    }
    const bool test = o.Command == "t";
    // The test is one path for every type: the tester runs the type's extractor in its test mode.
    dav::TZipCheck* check = nullptr;
    if (test) {
        auto tester = std::make_unique<dav::TZipCheck>();
        check = tester.get();
        check->OnStatus = [](dav::TZipCommon*, const std::string&, bool) {};
        x = std::move(tester);
    }
    int tested = 0, offered = 0;
    const bool interactive = isatty(STDIN_FILENO);
    int failures = 0, errors = 0;
    bool stopped = false; // a missing volume or disk stopped the run, and was said
    bool fatal = false;
    int lastCode = 0;
    x->OnError = [&](dav::TZipCommon*, const std::string& file, const std::string& extra, const std::string&,
                     int code) {
        lastCode = code;
        if (code == dav::E_CANCELED && stopped) return; // the stop was said
        ++errors;
        // The target folder cannot be used: nothing of the run can be done.
        if (code == 25150 || code == dav::E_ACCESS_PERMISSIONS) fatal = true;
        if (code == dav::E_CRC && test) return; // the OK/FAIL line says it
        // Nobody could be asked: say what would have opened the entry, not that somebody cancelled.
        std::string said = extra;
        if (code == dav::E_INVALID_PASSWORD && extra == "User canceled" && !interactive)
            said = o.Password ? "wrong password" : "no password given (-p gives one)";
        std::fprintf(err, "kestrafil-cli: %s: %s%s%s (%d)\n", VisibleName(file).c_str(),
                     dav::MessageText(code), said.empty() ? "" : ": ", VisibleText(said).c_str(), code);
    };
    x->OnCorruptZipHeader = [&](dav::TZipCommon*, dav::THeaderTypeState found, bool& cancel) {
        ++errors;
        ReportDamagedDirectory(err, o.Archive, found);
        cancel = false;
    };
    // A folder that cannot be written is not replaced by another: the run stops with the reason.
    x->OnLimitedUser = [](dav::TZipCommon*, const std::string&, std::string&, bool& cancel) {
        cancel = true;
    };
    AssignVolumeEvents(*x, err, errors, stopped);
    x->SetArchiveFile(o.Archive);
    x->SetFileSpec(o.Operands.empty() ? dav::TStrings{"*"} : o.Operands);
    x->SetExcludeSpec(o.Excludes);
    x->SetUseStoredDirs(o.Command != "e");
    x->SetCreateStoredDirs(o.Command == "x");
    if (o.Password) x->SetPassword(*o.Password);
    if (!test) x->SetExtractDir(o.OutputDir.empty() ? std::string(".") : o.OutputDir);
    if (o.Overwrite || o.SkipExisting) {
        x->SetConfirmOverwrites(false);
        x->SetOverwriteMode(o.Overwrite ? dav::omOverwrite : dav::omSkip);
    } else {
        x->SetConfirmOverwrites(true);
        x->OnFileExists = [&](dav::TZipCommon*, const std::string& name, std::string&,
                              dav::TOverwriteMode& mode) {
            if (!interactive) {
                std::fprintf(err, "kestrafil-cli: %s: exists, skipped (-y overwrites)\n",
                             VisibleText(name).c_str());
                mode = dav::omSkip;
                return;
            }
            const std::string a = AskTerminal("replace " + name + "? [y]es, [n]o, [A]ll, [N]one: ", false);
            if (a == "A") {
                x->SetConfirmOverwrites(false);
                mode = dav::omOverwrite;
            } else if (a == "N") {
                x->SetConfirmOverwrites(false);
                mode = dav::omSkip;
            } else {
                mode = (a == "y" || a == "Y") ? dav::omOverwrite : dav::omSkip;
            }
        };
    }
    x->OnGetPassword = [&](dav::TZipCommon*, const std::string& name, std::string& password,
                           dav::TSeedKeyRecord&, dav::TSeedKeyRecord&, bool& tryAgain) {
        if (!interactive) {
            tryAgain = false;
            return;
        }
        password = AskTerminal("password for " + name + ": ", true);
        tryAgain = !password.empty();
    };

    MaskUse masks(o.Operands, x->RecurseDirs());
    x->OnBegin = [&](dav::TZipCommon*, const std::string&, int, bool&) {
        lastCode = 0;
        masks.Saw(x->Entry().StoredName);
        ++offered; // a folder is offered and passes without a verdict of its own
    };
    x->OnEnd = [&](dav::TZipCommon*, const std::string& name, bool pass) {
        masks.Saw(x->Entry().StoredName);
        ++tested;
        if (!pass) ++failures;
        if (!test) return;
        if (pass)
            std::fprintf(out, "%s\tOK\n", VisibleName(name).c_str());
        else {
            const int code = lastCode && lastCode != dav::E_CRC ? lastCode : dav::E_CRC;
            std::fprintf(out, "%s\tFAIL\t%d %s\n", VisibleName(name).c_str(), code, dav::MessageText(code));
        }
    };
    ProgressLine progress(!o.Quiet && isatty(STDERR_FILENO));
    x->OnProgress = [&](dav::TZipCommon*, uint8_t, uint8_t byArchive) {
        progress.Update(byArchive, x->RunBytesDone());
    };

    // A .tar.gz or .tar.bz2 goes to its members, as tar -xzf and tar -xjf do.
    x->OnNestedTarFile = [](dav::TZipCommon*, const std::string&, bool& doUnTar) { doUnTar = true; };
    if (check)
        check->Test();
    else
        x->Extract();
    if (fatal) return 2;
    if (test && tested == 0 && offered == 0 && !x->IsCancelled()) {
        std::fprintf(err, "kestrafil-cli: %s: nothing was tested\n", VisibleName(o.Archive).c_str());
        ++errors;
    }
    errors += masks.ReportUnused(err, o.Archive);
    return failures > 0 || errors > 0 ? 1 : 0;
}

} // namespace cli
