// The one add routine: the window's New and Add commands and its "-a"/"-ato" switches create or
// extend an archive through RunAdd. The writer comes from the format table; questions go through
// hooks; the run is summed up in a report. No Qt here.
#pragma once

#include "davConsts.h"
#include "workflow/ExtractRoutine.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace workflow {

// The compression choices the add dialog offers for a writer.
enum TAddLevel { alMaximum, alNormal, alFast, alSuperFast, alNone };

struct TAddRequest {
    std::string Archive; // created when missing
    // Type of a new archive; atNA takes it from the name (a name without a known extension: ZIP).
    dav::TArcType NewType = dav::atNA;
    std::vector<std::string> Items; // files and folders, absolute paths
    std::string BaseDir;            // stored names are relative to it; empty: the first item's folder
    TAddLevel Level = alNormal;
    std::optional<std::string> Password; // set: every added file is encrypted
    bool Aes = true;                     // AES-256; false: the traditional cipher (weak)
};

struct TAddHooks {
    // A file of the same name is in the archive: replace it? Without: replaced.
    std::function<TOverwriteAnswer(const std::string& storedName, const TFileFacts& inArchive,
                                   const TFileFacts& onDisk)>
        AskReplace;
    std::function<void(int byFile, int byArchive, const std::string& item)> Progress;
    std::function<bool()> Cancelled;
    // The finished archive is being put in place: from now on nothing stops the run.
    std::function<void()> Finishing;
    // The archive is read-only: make it writable and go on? Without: refused.
    std::function<bool(const std::string& archive)> AskWriteReadOnly;
};

struct TAddReport {
    bool Fatal = false;
    bool Cancelled = false;
    bool Refused = false; // the archive's type cannot be added to
    int Added = 0;
    int Problems = 0;
    std::vector<TReportLine> Lines;
    std::string Archive; // the archive written (for "-a" the name chosen)

    bool Success() const { return !Fatal && !Cancelled && Problems == 0 && Lines.empty(); }
    int ExitStatus() const;
    std::string Summary() const;
    std::string Details() const;
};

// The writer that adds to an existing archive of this detected type and name and keeps its
// entries, or atNA when adding would lose them.
dav::TArcType AddTargetType(dav::TArcType detected, const std::string& archive);
bool CanAddTo(dav::TArcType detected, const std::string& archive);
// The type a new archive of this name gets.
dav::TArcType NewArchiveType(const std::string& archive);
// The archive "-a" creates for its items: named after the folder that holds the first item, in it.
std::string ArchiveForItems(const std::vector<std::string>& items);

TAddReport RunAdd(const TAddRequest& request, const TAddHooks& hooks);

// Whether the archive's type keeps a comment of its own that can be edited.
bool CanEditComment(dav::TArcType type);
// Writes text as the archive's comment through a new archive put in its place; the report's
// lines say what went wrong (Fatal: nothing changed).
TAddReport SaveArchiveComment(const std::string& archive, const std::string& text);

} // namespace workflow
