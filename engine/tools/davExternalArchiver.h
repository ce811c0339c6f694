// The external command-line archiver (7z, or 7zz where only that is installed) for the types the
// engine does not read. It runs without a shell from an argument vector, with its input on
// /dev/null and a fixed locale, and its text output is read line by line as it arrives.
//
// Nothing the user typed is ever read as a switch: archive paths and entry names come after "--",
// and -spd keeps them from being taken as wildcards. A password goes only into the program's
// argument vector; without one an empty -p stops the program from asking for it.
//
// Extraction goes through a private folder inside the target and only regular files and folders
// are moved out of it, so no symbolic link is created and nothing lands outside the target, and an
// entry the program reported broken is never left behind as if it were good.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dav {

// The program to start: "7z" when it is on the PATH, else "7zz"; empty when neither is.
std::string ExternalArchiverProgram();

// Saving in percent of the size, 0 when either is unknown (the packed size of all but the first
// entry of a solid block is empty).
int ExternalRatio(int64_t size, int64_t packed);

// ---------------------------------------------------------------- running the program

using TExternalLine = std::function<void(const std::string& line)>;

struct TExternalRunOptions {
    std::function<bool()> Cancelled; // polled while the program runs; true kills it
    std::function<void()> OnIdle;    // called every PollMs while waiting (a window pumps its queue)
    int PollMs = 100;
};

struct TExternalRunResult {
    bool Started = false;   // the program was found and could be started
    bool Cancelled = false; // it was killed on request
    int ExitCode = -1;      // -1 when it was killed, not started or ended by a signal
};

// Runs the program found by ExternalArchiverProgram with args (without the program name); every
// output line, standard output and error merged, goes to onLine without its line end.
TExternalRunResult RunExternal(const std::vector<std::string>& args, const TExternalLine& onLine,
                               const TExternalRunOptions& run = {});

// ---------------------------------------------------------------- reading its output

struct TExternalEntry {
    std::string Name;  // with its folders, '/' separated
    std::string Date;  // "yyyy-mm-dd", empty when the archive stores none
    std::string Time;  // "HH:MM:SS", empty when the archive stores none
    uint32_t Attr = 0; // DOS attribute bits from the "DRHSA" column
    int64_t Size = 0;
    int64_t Packed = 0; // 0 where the program shows none
};

struct TExternalListing {
    std::vector<TExternalEntry> Entries; // files only: folder lines are passed over
    std::string TypeName;                // "Type = ..." of the archive, empty when not shown
    int64_t Offset = 0;                  // "Offset = ..." of the archive, 0 when not shown
    bool HaveTotals = false;
    int64_t TotalFiles = 0;
    int64_t TotalSize = 0;
    bool TotalSizeEmpty = true;
    int64_t TotalPacked = 0;
    bool Started = false;     // the program could be started
    bool Unsupported = false; // the program rejected the file and listed nothing
    int ExitCode = -1;
    std::vector<std::string> Messages; // the program's error and warning texts
};

// Reads the lines of "7z l"; Started and ExitCode are left for the caller.
TExternalListing ParseExternalList(const std::vector<std::string>& lines);

// The name of an "Extracting" line (older versions) or a "- name" line (-bb1), else empty.
std::string ExtractedName(std::string_view line);
// The name of a "T name" line of "7z t -bb1", else empty.
std::string TestedName(std::string_view line);

// The error and warning texts among the lines: what follows "ERROR:", "WARNING:" and the like, and
// the lines that continue such a report up to the next blank, progress or summary line.
std::vector<std::string> ParseExternalMessages(const std::vector<std::string>& lines);

// The entry a message ends with (" : <name>"), when isEntry knows that name; else empty.
std::string MessageEntry(std::string_view message, const std::function<bool(const std::string&)>& isEntry);

// The engine's message number closest to a message of the program about an entry.
int ExternalMessageCode(std::string_view message);

// ---------------------------------------------------------------- operations

struct TExternalOptions {
    std::optional<std::string> Password;
    // Exact entry names (no wildcards) to work on; empty: the whole archive.
    std::vector<std::string> Names;
    TExternalRunOptions Run;
};

TExternalListing ListExternal(const std::string& archive, const TExternalOptions& options = {});

struct TExternalExtractOptions : TExternalOptions {
    std::string TargetDir;   // "." when empty; created when missing
    bool KeepFolders = true; // "x" keeps the stored folders, "e" puts every file in TargetDir
    // Asked for every file that already exists in the target (its path relative to the target);
    // true replaces it. Unset: existing files are replaced.
    std::function<bool(const std::string& outputName)> OnExists;
    std::function<void(const std::string& name)> OnExtracting; // as the program reports entries
};

struct TExternalExtractResult : TExternalRunResult {
    int Written = 0;                   // files moved into the target
    int Skipped = 0;                   // existing files kept at the caller's word
    int Failed = 0;                    // files held back: links, broken entries, files not movable
    std::vector<std::string> Messages; // the program's texts, then ours about what was held back
};

TExternalExtractResult ExtractExternal(const std::string& archive, const TExternalExtractOptions& options);

struct TExternalTestResult : TExternalRunResult {
    std::vector<std::string> Tested;   // the names the program reported testing
    std::vector<std::string> Messages; // the program's error and warning texts
};

TExternalTestResult TestExternal(const std::string& archive, const TExternalOptions& options = {});

} // namespace dav
