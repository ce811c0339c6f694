// "l", "x", "e" and "t" of the archives the engine hands to the external archiver (7z or 7zz):
// the same records, lines and exit statuses as for the archives the engine reads itself.
#pragma once

#include "cli/CliOptions.h"

#include "davConsts.h"

#include <cstdint>
#include <cstdio>

namespace cli {

// type and offset are what the engine's detection found (atNA and -1 when it found nothing).
int RunExternalList(const CliOptions& options, dav::TArcType type, int64_t offset, std::FILE* out,
                    std::FILE* err);
int RunExternalExtract(const CliOptions& options, dav::TArcType type, std::FILE* out, std::FILE* err);

} // namespace cli
