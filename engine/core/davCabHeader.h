// Cabinet headers, read alike by the directory reader and the extractor:
//
//   header: 0 "MSCF", 8 cabinet size, 16 first file entry, 24 minor, 25 major version,
//           26 folders, 28 files, 30 flags (1 previous, 2 next, 4 reserve), 32 set id, 34 index;
//           with flag 4: header reserve size (2 bytes), folder and data reserve sizes (1 byte each),
//           then the header reserve; the set's names (cabinet and disk) behind it
//   folder: 0 data start, 4 data blocks, 6 compression type (then the folder reserve)
//   file:   0 size, 4 offset in folder, 8 folder index, 10 date, 12 time, 14 attributes, 16 name
//   data:   0 checksum, 4 packed size, 6 unpacked size (then the data reserve, then the data)
#pragma once

#include "davStreams.h"

#include <cstdint>
#include <string>
#include <vector>

namespace dav::cab {

constexpr uint16_t kFlagPrevious = 1, kFlagNext = 2, kFlagReserve = 4;

struct TFolder {
    int64_t DataStart = 0; // from the start of the file, not of the cabinet
    uint16_t Blocks = 0;
    uint16_t Type = 0;
};

struct THeader {
    uint8_t VersionMinor = 0, VersionMajor = 0;
    uint16_t Files = 0, Flags = 0;
    int64_t FirstFile = 0;
    uint8_t DataReserve = 0;
    std::vector<TFolder> Folders;
    std::string NextCabinet;
};

// The header of the cabinet that starts at start; false when it is no whole cabinet header.
bool ReadHeader(TStream32& s, int64_t start, THeader& h);

// The checksum of a data block: its data, then its two sizes, as 32-bit words (the last 1 to 3
// bytes of the data taken highest first).
uint32_t BlockChecksum(const uint8_t* data, size_t count, uint32_t seed);

} // namespace dav::cab
