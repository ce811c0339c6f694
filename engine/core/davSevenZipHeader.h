// A walk over a 7z archive's header database, made before libarchive reads it. The library sizes
// its tables from the counts the header states and fills them, so a header of a few hundred bytes
// claiming a hundred million files costs gigabytes and half a minute. The walk finds every count
// up to the number of files, and refuses counts the header's own bytes cannot describe.
#pragma once

#include "davStreams.h"

#include <cstdint>
#include <string>

namespace dav {

// Why the 7z archive starting at start in s (size bytes long) must not be handed to the library,
// or "" when its header is sound as far as the walk goes. A header packed with a method other than
// LZMA or LZMA2 is left to the library when enciphered (it reports that itself) and refused
// otherwise.
std::string SevenZipHeaderFault(TStream32& s, int64_t start, int64_t size);

} // namespace dav
