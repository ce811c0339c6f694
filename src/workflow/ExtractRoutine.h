// The one extract routine of the program: the window's Extract command, its command-line switches,
// and the batch and wizard windows all run an archive's extraction through RunExtractor. It picks
// the engine's extractor or the external archiver as the format table routes the archive, asks its
// questions through hooks (so a window, a terminal or nobody can answer them), and sums the run up
// in a report. No Qt here: the caller decides on which thread it runs.
#pragma once

#include "davConsts.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace dav {
class TDecompressClass;
}

namespace workflow {

enum TOverwriteChoice { ocAsk, ocAlways, ocNever };
enum TOverwriteAnswer { oaYes, oaYesToAll, oaNo, oaNoToAll, oaCancel };

// A file the overwrite question is about.
struct TFileFacts {
    bool Known = false; // false when the archive does not say (the external archiver)
    int64_t Size = 0;
    dav::TDateTime Date = 0; // local time
};

struct TExtractRequest {
    std::string Archive;
    std::string TargetDir;
    // Exact stored names; unset extracts what Masks select.
    std::optional<std::vector<std::string>> Names;
    // File masks and exclusions, used when Names is unset; no masks selects every entry.
    std::vector<std::string> Masks;
    std::vector<std::string> Excludes;
    bool UseStoredDirs = true;
    bool RestoreAttributes = true;
    // Creates the whole target path when missing, not just its last level.
    bool CreateTargetPath = true;
    TOverwriteChoice Overwrite = ocAsk;
    std::optional<std::string> Password;
};

// Every hook is optional; without one the run goes on as the comments say.
struct TExtractHooks {
    // Without: skip. path is the output file.
    std::function<TOverwriteAnswer(const std::string& path, const TFileFacts& existing,
                                   const TFileFacts& incoming)>
        AskOverwrite;
    // nullopt cancels the run; an empty password gives the entry up. Without: the entry fails for
    // want of a password.
    std::function<std::optional<std::string>(const std::string& entry)> AskPassword;
    // A .tar.gz or .tar.bz2: true extracts the TAR's members, false the TAR itself. Without: the
    // members, as tar -xzf does.
    std::function<bool(const std::string& tarName)> AskNestedTar;
    // Percentages of the current file and of the run, and the file's name.
    std::function<void(int byFile, int byArchive, const std::string& item)> Progress;
    // Polled while the run goes; true stops it.
    std::function<bool()> Cancelled;
    // Called once the engine's extractor is set up and before it runs, to answer further events
    // (damaged directory, volumes) the caller's way.
    std::function<void(dav::TDecompressClass& extractor)> Prepare;
    // The stored name of each entry the engine's extractor offers, when it begins and ends.
    std::function<void(const std::string& storedName)> Offered;
};

struct TReportLine {
    TReportLine() = default;
    TReportLine(int code, std::string name, std::string text, std::string detail = {})
        : Code(code), Name(std::move(name)), Text(std::move(text)), Detail(std::move(detail)) {}
    int Code = 0;
    std::string Name;   // the entry or file, may be empty
    std::string Text;   // the message and its detail
    std::string Detail; // the detail alone, may be empty
};

struct TExtractReport {
    bool External = false; // the external archiver did the work
    bool Fatal = false;    // nothing could be done (no archive, no target folder, no program)
    bool Cancelled = false;
    int Extracted = 0; // files written
    int Failed = 0;    // entries that could not be extracted
    int Skipped = 0;   // existing files kept
    std::vector<TReportLine> Lines;

    bool Success() const { return !Fatal && !Cancelled && Failed == 0 && Lines.empty(); }
    // 0 all well, 1 some entries failed, 2 nothing done.
    int ExitStatus() const;
    // Empty on success; else one sentence ("3 of 40 files could not be extracted.").
    std::string Summary() const;
    // The lines, one a line, for the details of a message.
    std::string Details() const;
};

TExtractReport RunExtractor(const TExtractRequest& request, const TExtractHooks& hooks);

} // namespace workflow
