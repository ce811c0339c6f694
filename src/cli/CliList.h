// The "l" command: what an archive is and, as the listing engine grows, what it holds.
#pragma once

#include "cli/CliOptions.h"
#include "davConsts.h"

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace cli {

// Tab, newline and backslash written as \t, \n and \\ so a record stays on one line.
std::string TsvEscape(const std::string& text);
// Control characters as visible escapes (\n, \t, \x1b ...), so a name shown to a person cannot
// move the cursor or rewrite the terminal.
std::string VisibleText(const std::string& text);
// The same added to out.
void AppendVisibleText(std::string& out, std::string_view text);
// An entry's name as shown to a person: VisibleText, and a nameless entry said to be one.
std::string VisibleName(const std::string& name);
void AppendVisibleName(std::string& out, std::string_view name);

// Which of the masks given on the command line matched an entry, so that one that matched nothing
// is said (a typo would otherwise look like an empty archive).
class MaskUse {
  public:
    MaskUse(const std::vector<std::string>& masks, bool recurse)
        : masks_(masks), used_(masks.size()), recurse_(recurse) {}
    void Saw(const std::string& entryName);
    // Reports each unused mask on err; returns how many there were.
    int ReportUnused(std::FILE* err, const std::string& archive) const;

  private:
    std::vector<std::string> masks_;
    std::vector<bool> used_;
    bool recurse_;
};

// Why a file is no archive anybody here reads, on standard error.
void ReportNoArchive(std::FILE* err, dav::TArcType type, const std::string& archive);

// The warning for an archive whose central directory is damaged, read from its local headers.
void ReportDamagedDirectory(std::FILE* err, const std::string& archive, dav::THeaderTypeState found);

// Prints the listing to out; returns the exit status.
int RunList(const CliOptions& options, std::FILE* out, std::FILE* err);

} // namespace cli
