/*
 * RunExtract looks up the archive's type and either passes it to the external archiver, rejects
 * it, tests it, or builds an extraction request for the workflow's RunExtractor. Testing drives a
 * TZipCheck directly through its event callbacks and prints an OK or FAIL line per entry on out.
 * Both paths report damaged ZIP directories and keep reading, let a volume stop set `stopped` so
 * later cancel messages are not printed, prompt only when stdin is a terminal, and record through
 * MaskUse which masks matched. Exit status is 0 when clean, 1 when an entry, mask or error failed,
 * 2 when fatal.
 */
#include "cli/CliExtract.h"

#include "cli/CliTerminal.h"

#include "cli/CliExternal.h"
#include "cli/CliList.h"

#include "davFormats.h"
#include "davUnBase.h"
#include "tools/davZipCheck.h"
#include "workflow/ExtractRoutine.h"

#include <chrono>
#include <cinttypes>
#include <memory>
#include <optional>

#include <termios.h>
#include <unistd.h>

namespace cli {

namespace {

// The engine's tester runs the type's extractor in its test mode, one path for every type.
int RunTest(const CliOptions& o, dav::TArcType type, std::FILE* out, std::FILE* err) {
    // A type with no extractor is treated like a file that is not an archive, with the fatal
    // status 2.
    if (!dav::MakeExtractor(type)) {
        ReportNoArchive(err, type, o.Archive);
        return 2;
    }
    // check owns the tester for the whole function; x is the raw pointer the callbacks capture.
    auto check = std::make_unique<dav::TZipCheck>();
    dav::TZipCheck* x = check.get();
    // Status messages are dropped; only the per-entry verdicts and errors are printed.
    check->OnStatus = [](dav::TZipCommon*, const std::string&, bool) {};
    int tested = 0, offered = 0;
    const bool interactive = isatty(STDIN_FILENO);
    int failures = 0, errors = 0;
    bool stopped = false; // a missing volume or disk stopped the run, and was said
    bool fatal = false;
    // The code of the latest error, read by OnEnd to pick the FAIL code; OnBegin resets it so one
    // entry's error is not blamed on the next.
    int lastCode = 0;
    x->OnError = [&](dav::TZipCommon*, const std::string& file, const std::string& extra, const std::string&,
                     int code) {
        lastCode = code;
        if (code == dav::E_CANCELED && stopped) return; // the stop was said
        ++errors;
        // A fatal run ends with status 2 whatever the per-entry verdicts were.
        if (code == 25150 || code == dav::E_ACCESS_PERMISSIONS) fatal = true;
        if (code == dav::E_CRC) return; // the OK/FAIL line says it
        // Nobody could be asked: say what would have opened the entry, not that somebody cancelled.
        std::string said = extra;
        // With no terminal, OnGetPassword refuses a retry and the engine reports "User canceled";
        // this swaps in the real cause, e.g. "wrong password" when -p was given.
        if (code == dav::E_INVALID_PASSWORD && extra == "User canceled" && !interactive)
            said = o.Password ? "wrong password" : "no password given (-p gives one)";
        std::fprintf(err, "kestrafil-cli: %s: %s%s%s (%d)\n", VisibleName(file).c_str(),
                     dav::MessageText(code), said.empty() ? "" : ": ", VisibleText(said).c_str(), code);
    };
    x->OnCorruptZipHeader = [&](dav::TZipCommon*, dav::THeaderTypeState found, bool& cancel) {
        ++errors;
        ReportDamagedDirectory(err, o.Archive, found);
        // cancel = false keeps the test going on what the local headers give.
        cancel = false;
    };
    // The volume events share errors and stopped with the handlers above.
    AssignVolumeEvents(*x, err, errors, stopped);
    x->SetArchiveFile(o.Archive);
    // With no operands the mask "*" selects every entry.
    x->SetFileSpec(o.Operands.empty() ? dav::TStrings{"*"} : o.Operands);
    x->SetExcludeSpec(o.Excludes);
    if (o.Password) x->SetPassword(*o.Password);
    x->OnGetPassword = [&](dav::TZipCommon*, const std::string& name, std::string& password,
                           dav::TSeedKeyRecord&, dav::TSeedKeyRecord&, bool& tryAgain) {
        if (!interactive) {
            tryAgain = false;
            return;
        }
        password = AskTerminal("password for " + name + ": ", true);
        // An empty answer ends the retries for this entry.
        tryAgain = !password.empty();
    };

    MaskUse masks(o.Operands, x->RecurseDirs());
    // A .tar.gz's members come from the TAR extractor inside: the entry is the sender's.
    auto entryOf = [&](dav::TZipCommon* sender) -> dav::TCurrentEntry& {
        // A sender that is a TDecompressClass carries its own current entry; any other sender uses
        // the tester's.
        auto* from = dynamic_cast<dav::TDecompressClass*>(sender);
        return from ? from->Entry() : x->Entry();
    };
    x->OnBegin = [&](dav::TZipCommon* sender, const std::string&, int, bool&) {
        lastCode = 0;
        // Marked at begin as well, since an offered folder may never reach OnEnd with a verdict.
        masks.Saw(entryOf(sender).StoredName);
        ++offered; // a folder is offered and passes without a verdict of its own
    };
    x->OnEnd = [&](dav::TZipCommon* sender, const std::string& name, bool pass) {
        masks.Saw(entryOf(sender).StoredName);
        ++tested;
        if (pass) {
            std::fprintf(out, "%s\tOK\n", VisibleName(name).c_str());
            return;
        }
        ++failures;
        // A failing entry with no recorded error (lastCode 0) or a CRC error prints E_CRC; any
        // other recorded code is printed as it is.
        const int code = lastCode && lastCode != dav::E_CRC ? lastCode : dav::E_CRC;
        std::fprintf(out, "%s\tFAIL\t%d %s\n", VisibleName(name).c_str(), code, dav::MessageText(code));
    };
    // The progress line is drawn only when not quiet and stderr is a terminal.
    ProgressLine progress(!o.Quiet && isatty(STDERR_FILENO));
    x->OnProgress = [&](dav::TZipCommon*, uint8_t, uint8_t byArchive) {
        progress.Update(byArchive, x->RunBytesDone());
    };
    // A .tar.gz or .tar.bz2 goes to its members, as tar -tzf does.
    x->OnNestedTarFile = [](dav::TZipCommon*, const std::string&, bool& doUnTar) { doUnTar = true; };
    x->Test();
    if (fatal) return 2;
    // A run that neither offered nor tested anything counts as an error, unless it was cancelled.
    if (tested == 0 && offered == 0 && !x->IsCancelled()) {
        std::fprintf(err, "kestrafil-cli: %s: nothing was tested\n", VisibleName(o.Archive).c_str());
        ++errors;
    }
    // Each mask that matched nothing adds one error and so makes the status 1.
    errors += masks.ReportUnused(err, o.Archive);
    return failures > 0 || errors > 0 ? 1 : 0;
}

} // namespace

int RunExtract(const CliOptions& o, std::FILE* out, std::FILE* err) {
    dav::TZipCommon probe;
    probe.SetArchiveFile(o.Archive);
    const dav::TFormatRoute route = dav::ExtractRoute(probe.ArcType(), o.Archive);
    // The route is checked before the command, so "t" on an externally handled format goes to the
    // external archiver too.
    if (route == dav::frExternal) return RunExternalExtract(o, probe.ArcType(), out, err);
    if (route == dav::frNone) {
        ReportNoArchive(err, probe.ArcType(), o.Archive);
        return 2;
    }
    if (o.Command == "t") return RunTest(o, probe.ArcType(), out, err);

    workflow::TExtractRequest r;
    r.Archive = o.Archive;
    // Without -o the files go to the current folder.
    r.TargetDir = o.OutputDir.empty() ? std::string(".") : o.OutputDir;
    r.Masks = o.Operands;
    r.Excludes = o.Excludes;
    // "x" recreates the stored folders; "e" writes every file into TargetDir.
    r.UseStoredDirs = o.Command == "x";
    // -y means always, -n never, otherwise ask; ParseCommandLine rejects both together.
    r.Overwrite = o.Overwrite ? workflow::ocAlways : o.SkipExisting ? workflow::ocNever : workflow::ocAsk;
    r.Password = o.Password;

    const bool interactive = isatty(STDIN_FILENO);
    int errors = 0;
    bool stopped = false; // a missing volume or disk stopped the run, and was said
    // Null until Prepare hands over the engine; the progress callback passes -1 for the byte count
    // until then.
    dav::TDecompressClass* x = nullptr;
    // Optional because the recurse setting is only known once Prepare has the engine.
    std::optional<MaskUse> masks;
    workflow::TExtractHooks h;
    h.Prepare = [&](dav::TDecompressClass& e) {
        x = &e;
        masks.emplace(o.Operands, e.RecurseDirs());
        e.OnCorruptZipHeader = [&](dav::TZipCommon*, dav::THeaderTypeState found, bool& cancel) {
            ++errors;
            ReportDamagedDirectory(err, o.Archive, found);
            cancel = false;
        };
        AssignVolumeEvents(e, err, errors, stopped);
    };
    h.Offered = [&](const std::string& stored) { masks->Saw(stored); };
    h.AskOverwrite = [&](const std::string& path, const workflow::TFileFacts&, const workflow::TFileFacts&) {
        // With no terminal an existing file is never replaced without -y; it is skipped with a
        // note.
        if (!interactive) {
            std::fprintf(err, "kestrafil-cli: %s: exists, skipped (-y overwrites)\n",
                         VisibleText(path).c_str());
            return workflow::oaNo;
        }
        // "A" and "N" are case-sensitive; y or Y answers yes, and anything else, an empty line
        // included, answers no.
        const std::string a = AskTerminal("replace " + path + "? [y]es, [n]o, [A]ll, [N]one: ", false);
        if (a == "A") return workflow::oaYesToAll;
        if (a == "N") return workflow::oaNoToAll;
        return a == "y" || a == "Y" ? workflow::oaYes : workflow::oaNo;
    };
    // Without a terminal the hook stays unset and nobody is asked.
    if (interactive)
        h.AskPassword = [](const std::string& name) -> std::optional<std::string> {
            return AskTerminal("password for " + name + ": ", true);
        };
    // Held in an optional so it can be destroyed before the report is printed.
    std::optional<ProgressLine> progress(std::in_place, !o.Quiet && isatty(STDERR_FILENO));
    h.Progress = [&](int, int byArchive, const std::string&) {
        progress->Update(byArchive, x ? x->RunBytesDone() : -1);
    };

    const workflow::TExtractReport report = workflow::RunExtractor(r, h);
    progress.reset(); // the line is cleared before the report
    for (const workflow::TReportLine& l : report.Lines) {
        // Nobody could be asked: say what would have opened the entry, not that somebody cancelled.
        std::string said = l.Detail;
        if (l.Code == dav::E_INVALID_PASSWORD && said == "User canceled" && !interactive)
            said = o.Password ? "wrong password" : "no password given (-p gives one)";
        if (l.Code == dav::E_CANCELED && stopped) continue; // the stop was said
        const std::string& name = l.Name;                   // an entry without a name is shown as one
        // A line with code 0 carries only a message; the others get the engine's message text and
        // code.
        if (l.Code == 0)
            std::fprintf(err, "kestrafil-cli: %s: %s\n", VisibleName(name).c_str(),
                         VisibleText(l.Text).c_str());
        else
            std::fprintf(err, "kestrafil-cli: %s: %s%s%s (%d)\n", VisibleName(name).c_str(),
                         dav::MessageText(l.Code), said.empty() ? "" : ": ", VisibleText(said).c_str(),
                         l.Code);
    }
    if (report.Cancelled && !stopped)
        std::fprintf(err, "kestrafil-cli: %s: cancelled\n", VisibleName(o.Archive).c_str());
    if (report.Fatal) return 2;
    // masks is empty when Prepare never ran, and then no mask is reported.
    if (masks) errors += masks->ReportUnused(err, o.Archive);
    // Any report line makes the status 1, the code-0 messages included.
    return report.Failed > 0 || !report.Lines.empty() || report.Cancelled || errors > 0 ? 1 : 0;
}

} // namespace cli
