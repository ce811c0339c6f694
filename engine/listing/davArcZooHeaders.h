// The header chains of ARC/PAK and ZOO, read once for the listing and the extractors alike.
//
// ARC and PAK: each entry is a 29-byte header and its data:
//
//   0  0x1A                  15 packed size         23 CRC-16
//   1  method (0: the end)   19 DOS date, time      25 original size (method 1 has none:
//   2  name, 13 bytes                                  its header is 25 bytes)
//
// ARC 6 folders: a method-30 header opens a folder whose entries follow inside its packed size
// and end with a two-byte mark (0x1A, 31); the walk goes on after it with the outer entries.
// PAK writes method 30 for something else and has no folders.
//
// ZOO: the archive header gives the first directory entry; each entry gives the next, so the walk
// follows a chain that must move forward inside the file.
//
//   archive header               directory entry (58 bytes, then the variable part)
//   0  text                      0  tag 0xFDC4A7DC        28 versions, 30 deleted flag
//   20 tag 0xFDC4A7DC            4  type, 5 method        32 comment position, 36 its size
//   24 first entry               6  next entry (0: end)   38 short name, 13 bytes
//   28 minus the first entry     10 data position         51 size of the variable part
//                                14 DOS date, time         56 long-name length, 57 folder length
//                                18 CRC-16                 58 long name, then the folder
//                                20 original, 24 packed size
#pragma once

#include "davBase.h"

#include <functional>
#include <string>
#include <vector>

namespace dav {

struct TArcHeader {
    int64_t HeaderPos = 0, DataPos = 0;
    int64_t PackedSize = 0, UnpackedSize = 0;
    uint8_t Method = 0;
    uint16_t Crc = 0;
    uint32_t DosDate = 0;
    std::string Name;                 // as stored, up to 13 bytes
    std::vector<std::string> Folders; // the stored names of the folders holding it, outermost first
    bool Folder = false;              // an ARC folder whose entries follow
    bool PakSpecial = false;          // PAK's method 30, which is no file
};

// Walks from start; onEntry gets every header in order (a folder before its entries). Returns
// the position of a damaged or cut header, or -1 when the walk ended cleanly. An entry whose data
// run past the file is still given, then ends the walk as damaged.
int64_t WalkArcHeaders(TStream32& s, int64_t start, bool pak,
                       const std::function<void(const TArcHeader&)>& onEntry,
                       const std::function<bool()>& cancelled);

struct TZooHeader {
    int64_t HeaderPos = 0, DataPos = 0;
    int64_t PackedSize = 0, UnpackedSize = 0;
    uint8_t Type = 0, Method = 0;
    uint8_t VersionMadeBy = 0, VersionNeeded = 0;
    uint16_t Crc = 0;
    uint32_t DosDate = 0;
    bool Deleted = false;
    std::string Name;   // the long name when there is one, else the short one
    std::string Folder; // as stored, may be empty
};

// Walks the chain of the archive starting at base (its header); onEntry gets every entry, the
// deleted ones too. Returns as WalkArcHeaders does; a chain that does not move forward ends it as
// damaged.
int64_t WalkZooHeaders(TStream32& s, int64_t base, const std::function<void(const TZooHeader&)>& onEntry,
                       const std::function<bool()>& cancelled);

} // namespace dav
