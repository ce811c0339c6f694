// The "x", "e" and "t" commands: extract with folders, extract flat, and test.
#pragma once

#include "cli/CliOptions.h"

#include <cstdio>

namespace cli {

int RunExtract(const CliOptions& options, std::FILE* out, std::FILE* err);

} // namespace cli
