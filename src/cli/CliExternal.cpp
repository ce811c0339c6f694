#include "cli/CliExternal.h"

#include "cli/CliTerminal.h"

#include "cli/CliList.h"

#include "davFileScan.h"
#include "davFormats.h"
#include "davGbls.h"
#include "tools/davExternalArchiver.h"
#include "workflow/ExtractRoutine.h"

#include <chrono>
#include <cinttypes>
#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include <unistd.h>

namespace cli {

namespace {

constexpr int kExitOk = 0;
constexpr int kExitSome = 1;
constexpr int kExitFatal = 2;

void Report(std::FILE* err, const std::string& file, const std::string& text) {
    std::fprintf(err, "kestrafil-cli: %s: %s\n", file.c_str(), text.c_str());
}

// The program names the archive in most of its messages; ours already begin with it.
std::string Tidy(const std::string& message, const std::string& archive) {
    const std::string lead = archive + " : ";
    const std::string text = message.starts_with(lead) ? message.substr(lead.size()) : message;
    return text == archive ? std::string() : text;
}

void ReportMessages(std::FILE* err, const std::string& archive, const std::vector<std::string>& messages) {
    for (const std::string& m : messages)
        if (const std::string text = Tidy(m, archive); !text.empty()) Report(err, archive, text);
}

bool ProgramMissing(const CliOptions& o, std::FILE* err) {
    if (!dav::ExternalArchiverProgram().empty()) return false;
    Report(err, o.Archive,
           "the engine does not read this type, and the external archiver (7z or 7zz) is not installed");
    return true;
}

// The listing, or nullopt once the reason it could not be had is on standard error.
std::optional<dav::TExternalListing> ListOrReport(const CliOptions& o, dav::TArcType type, std::FILE* err) {
    dav::TExternalOptions options;
    options.Password = o.Password;
    dav::TExternalListing listing = dav::ListExternal(o.Archive, options);
    if (!listing.Started) {
        Report(err, o.Archive, "the external archiver could not be started");
        return std::nullopt;
    }
    if (!listing.Entries.empty() || listing.ExitCode == 0) return listing;
    // The program does not know the file: the engine's word for it, unless only the program's
    // would tell anything (a file named as one of its types).
    if (listing.Unsupported && (dav::IsArchiveType(type) || !dav::HasExternalExtension(o.Archive))) {
        ReportNoArchive(err, type, o.Archive);
        return std::nullopt;
    }
    ReportMessages(err, o.Archive, listing.Messages);
    if (listing.Messages.empty())
        Report(err, o.Archive,
               "the external archiver failed (exit status " + std::to_string(listing.ExitCode) + ")");
    return std::nullopt;
}

// The entries the masks and exclusions select, with the engine's rules; nullopt after reporting a
// bad mask.
std::optional<std::vector<const dav::TExternalEntry*>>
Select(const CliOptions& o, const dav::TExternalListing& listing, std::FILE* err) {
    dav::TZipCommon masks;
    masks.SetFileSpec(o.Operands.empty() ? dav::TStrings{"*"} : o.Operands);
    masks.SetExcludeSpec(o.Excludes);
    std::vector<const dav::TExternalEntry*> selected;
    try {
        for (const dav::TExternalEntry& e : listing.Entries)
            if (dav::IsEntrySelected(masks, e.Name)) selected.push_back(&e);
    } catch (const dav::EDavError& e) {
        std::fprintf(err, "kestrafil-cli: %s: %s (%d)\n", o.Archive.c_str(), e.what(), e.Code);
        return std::nullopt;
    }
    return selected;
}

std::vector<std::string> NamesOf(const std::vector<const dav::TExternalEntry*>& entries) {
    std::vector<std::string> names;
    names.reserve(entries.size());
    for (const dav::TExternalEntry* e : entries) names.push_back(e->Name);
    return names;
}

std::string DateOf(const dav::TExternalEntry& e) {
    if (e.Date.empty()) return {};
    return e.Date + " " + (e.Time.empty() ? std::string("00:00:00") : e.Time);
}

int Test(const CliOptions& o, const std::vector<const dav::TExternalEntry*>& selected, bool whole,
         std::FILE* out, std::FILE* err) {
    dav::TExternalOptions options;
    options.Password = o.Password;
    if (!whole) options.Names = NamesOf(selected);
    const dav::TExternalTestResult r = dav::TestExternal(o.Archive, options);
    if (!r.Started) {
        ReportMessages(err, o.Archive, r.Messages);
        Report(err, o.Archive, "the external archiver could not be started");
        return kExitFatal;
    }
    std::set<std::string> names;
    for (const dav::TExternalEntry* e : selected) names.insert(e->Name);
    const std::set<std::string> tested(r.Tested.begin(), r.Tested.end());
    std::map<std::string, std::string> failed;
    for (const std::string& m : r.Messages)
        if (std::string entry =
                dav::MessageEntry(m, [&](const std::string& n) { return names.count(n) != 0; });
            !entry.empty())
            failed.emplace(std::move(entry), m);
    // The program's own words go with the numbers of the FAIL lines.
    ReportMessages(err, o.Archive, r.Messages);
    // Nothing tested and nothing to blame on an entry: the archive itself could not be read.
    if (r.ExitCode != 0 && tested.empty() && failed.empty()) {
        if (r.Messages.empty())
            Report(err, o.Archive,
                   "the external archiver failed (exit status " + std::to_string(r.ExitCode) + ")");
        return kExitFatal;
    }
    int failures = 0;
    for (const dav::TExternalEntry* e : selected) {
        int code = 0;
        if (const auto f = failed.find(e->Name); f != failed.end()) {
            code = dav::ExternalMessageCode(f->second);
        } else if (r.ExitCode != 0 && !tested.count(e->Name)) {
            code = dav::E_UNKNOWN;
        }
        if (code == 0) {
            std::fprintf(out, "%s\tOK\n", e->Name.c_str());
        } else {
            ++failures;
            std::fprintf(out, "%s\tFAIL\t%d %s\n", e->Name.c_str(), code, dav::MessageText(code));
        }
    }
    return failures > 0 || r.ExitCode != 0 ? kExitSome : kExitOk;
}

int Extract(const CliOptions& o, const std::vector<const dav::TExternalEntry*>& selected, bool whole,
            std::FILE* err) {
    workflow::TExtractRequest r;
    r.Archive = o.Archive;
    r.Password = o.Password;
    if (!whole) r.Names = NamesOf(selected);
    r.TargetDir = o.OutputDir.empty() ? std::string(".") : o.OutputDir;
    r.UseStoredDirs = o.Command == "x";
    r.Overwrite = o.Overwrite ? workflow::ocAlways : o.SkipExisting ? workflow::ocNever : workflow::ocAsk;
    const bool interactive = isatty(STDIN_FILENO);
    workflow::TExtractHooks h;
    h.AskOverwrite = [&](const std::string& path, const workflow::TFileFacts&, const workflow::TFileFacts&) {
        if (!interactive) {
            std::fprintf(err, "kestrafil-cli: %s: exists, skipped (-y overwrites)\n", path.c_str());
            return workflow::oaNo;
        }
        const std::string a = AskTerminal("replace " + path + "? [y]es, [n]o, [A]ll, [N]one: ", false);
        if (a == "A") return workflow::oaYesToAll;
        if (a == "N") return workflow::oaNoToAll;
        return a == "y" || a == "Y" ? workflow::oaYes : workflow::oaNo;
    };
    // The program says which entry it is at, not how many bytes it has done.
    std::optional<ProgressLine> progress(std::in_place, !o.Quiet && isatty(STDERR_FILENO));
    size_t done = 0;
    h.Progress = [&](int, int, const std::string& name) {
        if (!name.empty() && !selected.empty())
            progress->Update(static_cast<int>(std::min(++done, selected.size()) * 100 / selected.size()), -1);
    };
    const workflow::TExtractReport report = workflow::RunExtractor(r, h);
    progress.reset(); // the line is cleared before the report
    for (const workflow::TReportLine& l : report.Lines)
        if (const std::string text = Tidy(l.Text, o.Archive); !text.empty()) Report(err, o.Archive, text);
    if (report.Fatal) return kExitFatal;
    return report.Success() ? kExitOk : kExitSome;
}

} // namespace

int RunExternalList(const CliOptions& o, dav::TArcType type, int64_t offset, std::FILE* out, std::FILE* err) {
    const bool known = dav::IsArchiveType(type);
    auto header = [&](const std::string& typeName, int64_t at) {
        if (o.Tsv)
            std::fprintf(out, "A\t%s\t%" PRId64 "\n", TsvEscape(typeName).c_str(), at);
        else
            std::fprintf(out, "Archive: %s\nType: %s\n\n", o.Archive.c_str(), typeName.c_str());
    };
    const std::string engineName = dav::ArcTypeDisplayName(type);
    if (ProgramMissing(o, err)) {
        header(engineName, offset);
        return kExitFatal;
    }
    const std::optional<dav::TExternalListing> listing = ListOrReport(o, type, err);
    if (!listing) {
        header(engineName, offset);
        return kExitFatal;
    }
    // The engine's name for a type it knows; the program's for the others.
    header(known || listing->TypeName.empty() ? engineName : listing->TypeName,
           known ? offset : listing->Offset);
    const auto selected = Select(o, *listing, err);
    if (!selected) return kExitFatal;

    if (!o.Tsv)
        std::fprintf(out, "%12s %12s %5s  %-12s %-19s  %s\n%s\n", "Size", "Packed", "Ratio", "Method",
                     "Modified", "Name", std::string(90, '-').c_str());
    int64_t unpacked = 0, packed = 0;
    for (const dav::TExternalEntry* e : *selected) {
        const int ratio = dav::ExternalRatio(e->Size, e->Packed);
        const std::string date = DateOf(*e);
        unpacked += e->Size;
        packed += e->Packed;
        // The program's plain listing shows neither method nor CRC nor encryption.
        if (o.Tsv)
            std::fprintf(out, "E\t%s\t%" PRId64 "\t%" PRId64 "\t%d\t\t%08x\t%s\t%x\t0\n",
                         TsvEscape(e->Name).c_str(), e->Size, e->Packed, ratio, 0u, date.c_str(), e->Attr);
        else
            std::fprintf(out, "%12" PRId64 " %12" PRId64 " %4d%%  %-12s %-19s  %s\n", e->Size, e->Packed,
                         ratio, "", date.c_str(), VisibleText(e->Name).c_str());
    }
    const int files = static_cast<int>(selected->size());
    const int ratio = dav::ExternalRatio(unpacked, packed);
    if (o.Tsv)
        std::fprintf(out, "S\t%d\t%" PRId64 "\t%" PRId64 "\t%d\n", files, unpacked, packed, ratio);
    else
        std::fprintf(out, "%s\n%12" PRId64 " %12" PRId64 " %4d%%  %d file%s\n", std::string(90, '-').c_str(),
                     unpacked, packed, ratio, files, files == 1 ? "" : "s");
    if (listing->ExitCode == 0) return kExitOk;
    ReportMessages(err, o.Archive, listing->Messages);
    return kExitSome;
}

int RunExternalExtract(const CliOptions& o, dav::TArcType type, std::FILE* out, std::FILE* err) {
    if (ProgramMissing(o, err)) return kExitFatal;
    const std::optional<dav::TExternalListing> listing = ListOrReport(o, type, err);
    if (!listing) return kExitFatal;
    const auto selected = Select(o, *listing, err);
    if (!selected) return kExitFatal;
    // Without masks the whole archive goes, with its empty folders; with them, the chosen names.
    const bool whole = o.Operands.empty() && o.Excludes.empty();
    if (!whole && selected->empty()) return kExitOk;
    return o.Command == "t" ? Test(o, *selected, whole, out, err) : Extract(o, *selected, whole, err);
}

} // namespace cli
