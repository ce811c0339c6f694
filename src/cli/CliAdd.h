// The "a" and "d" commands: create or update an archive, and delete entries from one.
#pragma once

#include "cli/CliOptions.h"

#include <cstdio>

namespace cli {

int RunAdd(const CliOptions& options, std::FILE* out, std::FILE* err);
int RunDelete(const CliOptions& options, std::FILE* out, std::FILE* err);

} // namespace cli
