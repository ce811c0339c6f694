// ACE blocks, read alike by the directory reader and the extractor. Every block:
//
//   0 header CRC (low half of the CRC-32 register, not inverted, over the header after its size)
//   2 header size (from byte 4)   4 type   5 flags (16 bits; flag 1: packed data follow)
//
//   main (type 0): 7 "**ACE**", 14 version to extract, 15 version made by, 16 host, 17 volume,
//                  18 time, 22 reserved; flag 0x0800 makes it a volume of a set, 0x8000 solid
//   file (type 1, 32-bit sizes; type 3, 64-bit): 7 packed, then unpacked size, DOS time,
//                  attributes, CRC-32, method, quality, parameter (16 bits), reserved, name size,
//                  name. File flags: 0x1000 continued from the previous volume, 0x2000 goes on in
//                  the next, 0x4000 encrypted, 0x8000 decoded with the entries before it (solid)
//   others: with flag 1, a 32-bit size of the data that follow at 7
#pragma once

#include "davGbls.h"
#include "davStreams.h"

#include <cstdint>
#include <string>
#include <vector>

namespace dav::ace {

constexpr uint16_t kFlagAddSize = 0x0001, kMainVolume = 0x0800, kMainSolid = 0x8000;
constexpr uint16_t kSplitBefore = 0x1000, kSplitAfter = 0x2000, kPassword = 0x4000, kSolid = 0x8000;
constexpr uint8_t kTypeMain = 0, kTypeFile32 = 1, kTypeFile64 = 3;

struct TBlock {
    enum { Ok, Bad } State = Bad;
    std::string Why;           // what was wrong, when Bad
    std::vector<uint8_t> Head; // the whole header, CRC and size included
    int64_t Pos = 0;
    int64_t Next = 0; // after the header and the data it announces
    uint8_t Type() const { return Head[4]; }
    uint16_t Flags() const { return GetLE16(&Head[5]); }
};

// The block at pos of a stream of size bytes; Next is not checked against the size.
TBlock ReadAceBlock(TStream32& s, int64_t pos, int64_t size);
// A main header: type 0 with the signature and its fixed fields.
bool IsMainHeader(const TBlock& b);

struct TFileHeader {
    uint16_t Flags = 0;
    int64_t Packed = 0, Original = 0;
    uint32_t DosTime = 0, Attributes = 0, Crc = 0;
    uint8_t Method = 0, Quality = 0;
    uint16_t Params = 0;
    std::string RawName; // as stored, up to a NUL
    int64_t DataPos = 0;
};

// A file header's fields; false with why set when they do not fit their header.
bool ParseFileHeader(const TBlock& b, TFileHeader& f, std::string& why);

// Where the main header starts at or after from ("**ACE**" sits 7 bytes in; self-extractors put
// code before it), or -1.
int64_t FindAceStart(TStream32& s, int64_t from);

} // namespace dav::ace
