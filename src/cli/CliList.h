// The "l" command: what an archive is and, as the listing engine grows, what it holds.
#pragma once

#include "cli/CliOptions.h"

#include <cstdio>
#include <string>

namespace cli {

// Tab, newline and backslash written as \t, \n and \\ so a record stays on one line.
std::string TsvEscape(const std::string& text);

// Prints the listing to out; returns the exit status.
int RunList(const CliOptions& options, std::FILE* out, std::FILE* err);

} // namespace cli
