// Shrink (ZIP method 1) and Implode (method 6) encoders for the tests and the bench, never for the
// engine: no tool here writes either method, so the decoders are checked on what these write, and
// what these write is checked by unzip and 7z.
#pragma once

#include "ZipBuilder.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace legacyzip {

// What an encoding did, so a test can tell that its data reached the case it is about.
struct ShrinkStats {
    int Widenings = 0;  // 256,1 sent
    int Clears = 0;     // 256,2 sent, each when the table was full
    int Reused = 0;     // codes sent that a partial clear had freed and a later entry took again
    int NotYetMade = 0; // codes sent one step before the decoder makes them
};

struct ImplodeStats {
    int64_t Literals = 0, Matches = 0;
    int64_t LongestMatches = 0;  // matches of the greatest length the method can send
    int64_t FarthestMatches = 0; // matches at the greatest distance of the dictionary
    int64_t ShortestMatches = 0; // matches of the least length (2, or 3 with the literal tree)
};

// LZW with code widths of 9 to 13 bits, widened as the codes need it; when the table fills, the
// next code is a single byte (so the previous code, the prefix of the next entry, is never freed)
// and a partial clear follows.
std::string Shrink(std::string_view data, ShrinkStats* stats = nullptr);

// Greedy LZ77 over a 4 KiB or 8 KiB dictionary with Shannon-Fano trees built from the data's own
// counts; with the literal tree the shortest match is 3 bytes, else 2.
std::string Implode(std::string_view data, bool bigDictionary, bool literalTree,
                    ImplodeStats* stats = nullptr);

// The general-purpose flags an imploded entry carries for those choices.
uint16_t ImplodeFlags(bool bigDictionary, bool literalTree);

// Entries for testutil::BuildZip, their CRC and size from the data.
testutil::ZipEntrySpec ShrunkEntry(const std::string& name, std::string_view data);
testutil::ZipEntrySpec ImplodedEntry(const std::string& name, std::string_view data, bool bigDictionary,
                                     bool literalTree);

} // namespace legacyzip
