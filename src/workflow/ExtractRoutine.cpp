#include "workflow/ExtractRoutine.h"

#include "davBase.h"
#include "davFileScan.h"
#include "davFormats.h"
#include "davGbls.h"
#include "davUnBase.h"
#include "tools/davExternalArchiver.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include <sys/stat.h>

namespace workflow {

namespace {

std::string FileNamePart(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

TFileFacts FactsOnDisk(const std::string& path) {
    TFileFacts f;
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return f;
    f.Known = true;
    f.Size = st.st_size;
    f.Date = dav::UnixTimeToDateTime(st.st_mtime);
    return f;
}

// The target folder exists afterwards, or the line says why it does not.
bool MakeTarget(const TExtractRequest& r, TExtractReport& report) {
    const std::string dir = r.TargetDir.empty() ? std::string(".") : r.TargetDir;
    std::error_code ec;
    if (std::filesystem::is_directory(dir, ec)) return true;
    ec.clear();
    if (r.CreateTargetPath)
        std::filesystem::create_directories(dir, ec);
    else if (::mkdir(dir.c_str(), 0777) != 0)
        ec = std::error_code(errno, std::generic_category());
    if (!ec && std::filesystem::is_directory(dir, ec)) return true;
    report.Fatal = true;
    if (!ec) ec = std::make_error_code(std::errc::not_a_directory);
    // A path that is not ours to write is an access problem, not a failed mkdir.
    const bool access = ec == std::errc::not_a_directory || ec == std::errc::permission_denied ||
                        ec == std::errc::operation_not_permitted || ec == std::errc::read_only_file_system;
    const int code = access ? dav::E_ACCESS_PERMISSIONS : 25157;
    std::string text = dav::MessageText(25157);
    if (access) text += std::string(": ") + dav::MessageText(code);
    report.Lines.push_back({code, dir, text + ": " + ec.message(), ec.message()});
    return false;
}

void RunExternal(const TExtractRequest& r, const TExtractHooks& h, TExtractReport& report) {
    report.External = true;
    if (dav::ExternalArchiverProgram().empty()) {
        report.Fatal = true;
        report.Lines.push_back({0,
                                r.Archive,
                                "The engine does not read this type of archive, and the external "
                                "archiver (7z or 7zz) is not installed.",
                                {}});
        return;
    }
    dav::TExternalExtractOptions o;
    o.Password = r.Password;
    if (r.Names) {
        o.Names = *r.Names;
    } else if (!r.Masks.empty() || !r.Excludes.empty()) {
        // The program knows no masks of ours: the entries they select go by name.
        dav::TExternalOptions lo;
        lo.Password = r.Password;
        const dav::TExternalListing listing = dav::ListExternal(r.Archive, lo);
        dav::TZipCommon masks;
        masks.SetFileSpec(r.Masks.empty() ? dav::TStrings{"*"} : r.Masks);
        masks.SetExcludeSpec(r.Excludes);
        try {
            for (const dav::TExternalEntry& entry : listing.Entries)
                if (dav::IsEntrySelected(masks, entry.Name)) o.Names.push_back(entry.Name);
        } catch (const dav::EDavError& e) {
            report.Fatal = true;
            report.Lines.push_back({e.Code, r.Archive, e.what()});
            return;
        }
        if (o.Names.empty()) return;
    }
    o.TargetDir = r.TargetDir;
    o.KeepFolders = r.UseStoredDirs;
    bool confirm = r.Overwrite == ocAsk;
    bool replace = r.Overwrite == ocAlways;
    bool cancelled = false;
    o.OnExists = [&](const std::string& name) {
        if (cancelled) return false;
        if (!confirm) return replace;
        if (!h.AskOverwrite) return false;
        const std::string path = (r.TargetDir.empty() ? std::string(".") : r.TargetDir) + "/" + name;
        switch (h.AskOverwrite(path, FactsOnDisk(path), TFileFacts{})) {
        case oaYes:
            return true;
        case oaYesToAll:
            confirm = false;
            replace = true;
            return true;
        case oaNoToAll:
            confirm = false;
            replace = false;
            return false;
        case oaCancel:
            cancelled = true;
            return false;
        case oaNo:
            return false;
        }
        return false;
    };
    o.OnExtracting = [&](const std::string& name) {
        if (h.Progress) h.Progress(0, 0, FileNamePart(name));
    };
    o.Run.Cancelled = [&] { return cancelled || (h.Cancelled && h.Cancelled()); };
    const dav::TExternalExtractResult x = dav::ExtractExternal(r.Archive, o);
    if (!x.Started) {
        report.Fatal = true;
        report.Lines.push_back({0, r.Archive, "The external archiver could not be started.", {}});
        return;
    }
    report.Cancelled = x.Cancelled || cancelled;
    report.Extracted = x.Written;
    report.Skipped = x.Skipped;
    report.Failed = x.Failed;
    for (const std::string& m : x.Messages) report.Lines.push_back({0, {}, m, {}});
    // The program's own verdict counts: a run it calls failed is no success, even when it said nothing.
    if (x.ExitCode != 0 && !report.Cancelled && report.Lines.empty())
        report.Lines.push_back(
            {0,
             r.Archive,
             "The external archiver ended with exit status " + std::to_string(x.ExitCode) + ".",
             {}});
    if (x.ExitCode != 0 && !report.Cancelled && report.Extracted == 0 && report.Failed == 0 &&
        report.Skipped == 0)
        report.Fatal = true;
}

void RunEngine(const TExtractRequest& r, const TExtractHooks& h, dav::TArcType type, TExtractReport& report) {
    std::unique_ptr<dav::TDecompressClass> x = dav::MakeExtractor(type);
    if (!x) {
        report.Fatal = true;
        report.Lines.push_back({0, r.Archive, "Extract not supported for this filetype.", {}});
        return;
    }
    dav::TDecompressClass& e = *x;
    const auto checkCancel = [&] {
        if (h.Cancelled && h.Cancelled() && !e.IsCancelled()) e.CancelProcess(true);
        return e.IsCancelled();
    };
    // A wrong password that a later one put right is no problem of the run: held until the entry ends.
    std::vector<TReportLine> passwordLines;
    e.OnError = [&](dav::TZipCommon*, const std::string& file, const std::string& extra, const std::string&,
                    int code) {
        if (code == dav::E_CANCELED) return; // the run's end says it was cancelled
        if (code == dav::E_INVALID_PASSWORD) {
            passwordLines.push_back({code, file, dav::MessageText(code), extra});
            return;
        }
        // The target cannot be written: nothing of the run can be done.
        if (code == 25150 || code == dav::E_ACCESS_PERMISSIONS) report.Fatal = true;
        std::string text = dav::MessageText(code);
        if (!extra.empty() && extra != file) text += ": " + extra;
        report.Lines.push_back({code, file, text, extra});
    };
    // A folder that cannot be written is not swapped for another: the run stops with the reason.
    e.OnLimitedUser = [](dav::TZipCommon*, const std::string&, std::string&, bool& cancel) { cancel = true; };
    e.OnCorruptZipHeader = [](dav::TZipCommon*, dav::THeaderTypeState, bool& cancel) { cancel = false; };
    e.OnNextVolume = [](dav::TZipCommon*, std::string&, int, bool exists, bool& cancel) { cancel = !exists; };
    e.OnNestedTarFile = [&h](dav::TZipCommon*, const std::string& tarName, bool& doUnTar) {
        doUnTar = !h.AskNestedTar || h.AskNestedTar(tarName);
    };
    const auto settlePasswords = [&](bool passed) {
        if (!passed) report.Lines.insert(report.Lines.end(), passwordLines.begin(), passwordLines.end());
        passwordLines.clear();
    };
    // The entry being written when a cancel came is not left behind half-written, unless the file
    // was there before and the user kept it.
    std::string current;
    bool currentEnded = true, currentKept = false;
    // The events of a .tar.gz's members come from the TAR extractor inside: the entry is the sender's.
    auto entryOf = [&](dav::TZipCommon* sender) -> dav::TCurrentEntry& {
        auto* from = dynamic_cast<dav::TDecompressClass*>(sender);
        return from ? from->Entry() : e.Entry();
    };
    e.OnEnd = [&](dav::TZipCommon* sender, const std::string& name, bool pass) {
        if (h.Offered) h.Offered(entryOf(sender).StoredName);
        settlePasswords(pass);
        if (name == current) currentEnded = pass;
        if (pass && !name.empty() && name.back() != '/') ++report.Extracted;
        if (!pass && !e.IsCancelled()) ++report.Failed;
    };
    e.OnBegin = [&](dav::TZipCommon* sender, const std::string& name, int, bool& extract) {
        if (h.Offered) h.Offered(entryOf(sender).StoredName);
        settlePasswords(false);
        struct stat st;
        current = name;
        currentEnded = false;
        currentKept = r.Overwrite == ocNever && ::lstat(name.c_str(), &st) == 0;
        if (checkCancel()) {
            // Never opened: what stands at that name is the user's, not a half-written file.
            extract = false;
            currentKept = true;
        }
    };
    e.OnProgress = [&](dav::TZipCommon* sender, uint8_t byFile, uint8_t byArchive) {
        if (h.Progress) h.Progress(byFile, byArchive, FileNamePart(entryOf(sender).OutputPath));
        checkCancel();
    };
    e.OnFileExists = [&](dav::TZipCommon* sender, const std::string& path, std::string&,
                         dav::TOverwriteMode& mode) {
        mode = dav::omSkip; // a closed prompt never overwrites
        if (!h.AskOverwrite || checkCancel()) return;
        TFileFacts incoming;
        incoming.Known = true;
        incoming.Size = entryOf(sender).UnpackedSize;
        incoming.Date = dav::DosDateToDateTime(entryOf(sender).DosDate);
        currentKept = true;
        switch (h.AskOverwrite(path, FactsOnDisk(path), incoming)) {
        case oaYes:
            currentKept = false;
            mode = dav::omOverwrite;
            break;
        case oaYesToAll:
            currentKept = false;
            e.SetConfirmOverwrites(false);
            mode = dav::omOverwrite;
            break;
        case oaNoToAll:
            e.SetConfirmOverwrites(false);
            ++report.Skipped;
            break;
        case oaNo:
            ++report.Skipped;
            break;
        case oaCancel:
            e.CancelProcess(true);
            break;
        }
    };
    e.OnGetPassword = [&](dav::TZipCommon*, const std::string& name, std::string& password,
                          dav::TSeedKeyRecord&, dav::TSeedKeyRecord&, bool& tryAgain) {
        tryAgain = false;
        if (!h.AskPassword || checkCancel()) return;
        const std::optional<std::string> given = h.AskPassword(name);
        if (!given) {
            e.CancelProcess(true);
            return;
        }
        password = *given;
        tryAgain = !given->empty();
    };
    e.SetArchiveFile(r.Archive);
    if (r.Names) {
        e.SetSelectedNames(*r.Names);
    } else {
        e.SetFileSpec(r.Masks.empty() ? dav::TStrings{"*"} : r.Masks);
        e.SetExcludeSpec(r.Excludes);
    }
    e.SetUseStoredDirs(r.UseStoredDirs);
    e.SetCreateStoredDirs(r.UseStoredDirs);
    e.SetRestoreFileAttr(r.RestoreAttributes);
    if (r.Password) e.SetPassword(*r.Password);
    e.SetExtractDir(r.TargetDir.empty() ? std::string(".") : r.TargetDir);
    e.SetConfirmOverwrites(r.Overwrite == ocAsk);
    e.SetOverwriteMode(r.Overwrite == ocNever ? dav::omSkip : dav::omOverwrite);
    if (h.Prepare) h.Prepare(e);
    e.Extract();
    report.Cancelled = e.IsCancelled();
    if (!report.Cancelled) settlePasswords(false);
    struct stat st;
    if (report.Cancelled && !currentEnded && !currentKept && !current.empty() &&
        ::lstat(current.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::unlink(current.c_str()) == 0)
        report.Lines.push_back(
            {dav::E_CANCELED, current, "removed: the extraction was cancelled while it was written", {}});
}

} // namespace

TExtractReport RunExtractor(const TExtractRequest& r, const TExtractHooks& h) {
    TExtractReport report;
    dav::TZipCommon probe;
    probe.SetArchiveFile(r.Archive);
    const dav::TArcType type = probe.ArcType();
    const dav::TFormatRoute route = dav::ExtractRoute(type, r.Archive);
    if (route == dav::frNone) {
        report.Fatal = true;
        const int code = dav::NoArchiveMessage(type, r.Archive);
        report.Lines.push_back({code, r.Archive, dav::MessageText(code), {}});
        return report;
    }
    if (r.Names && r.Names->empty()) return report; // nothing chosen, nothing to do
    if (!MakeTarget(r, report)) return report;
    if (route == dav::frExternal)
        RunExternal(r, h, report);
    else
        RunEngine(r, h, type, report);
    return report;
}

int TExtractReport::ExitStatus() const {
    if (Fatal) return 2;
    if (Success()) return 0;
    return Extracted > 0 || Skipped > 0 ? 1 : 2;
}

std::string TExtractReport::Summary() const {
    if (Success()) return {};
    if (Fatal) return Lines.empty() ? std::string("Nothing could be extracted.") : Lines.front().Text;
    if (Cancelled)
        return "Extraction cancelled: " + std::to_string(Extracted) + (Extracted == 1 ? " file" : " files") +
               " extracted.";
    if (Failed > 0) {
        const int total = Extracted + Failed;
        return std::to_string(Failed) + " of " + std::to_string(total) + (total == 1 ? " file" : " files") +
               " could not be extracted.";
    }
    return "The archive was extracted, with " + std::to_string(Lines.size()) +
           (Lines.size() == 1 ? " problem." : " problems.");
}

std::string TExtractReport::Details() const {
    std::string s;
    for (const TReportLine& l : Lines) {
        if (!l.Name.empty()) s += l.Name + ": ";
        s += l.Text;
        if (l.Code) s += " (" + std::to_string(l.Code) + ")";
        s += '\n';
    }
    return s;
}

} // namespace workflow
