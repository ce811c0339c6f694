// The "l" command: what an archive is and, as the listing engine grows, what it holds.
#pragma once

#include "cli/CliOptions.h"

#include <cstdio>
#include <string>

namespace cli {

// Tab, newline and backslash written as \t, \n and \\ so a record stays on one line.
std::string TsvEscape(const std::string& text);

// The warning for an archive whose central directory is damaged, read from its local headers.
void ReportDamagedDirectory(std::FILE* err, const std::string& archive);

// Prints the listing to out; returns the exit status.
int RunList(const CliOptions& options, std::FILE* out, std::FILE* err);

} // namespace cli
