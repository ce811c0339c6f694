// BH headers, read alike by the directory reader and the extractor. Each entry is a 37-byte header,
// its name and extra field, then its data:
//
//   0  "BH" 5 7               10 method            27 attributes (16 bits)
//   4  header size (0: end)   11 DOS time stamp    33 name length N
//   7  version, 8 needed      15 packed size       35 extra-field length X
//   9  flags (bit 0: encrypted; the packed size then holds a 12-byte cipher header)
//                             19 original, 23 CRC-32; the name at 37, then the extra field
#pragma once

#include "davGbls.h"
#include "davStreams.h"

#include <cstdint>
#include <string>

namespace dav::bh {

constexpr int64_t kFixed = 37;
constexpr size_t kMaxName = 32767;
constexpr uint8_t kFlagEncrypted = 0x01;

struct THeader {
    enum { Ok, End, Bad } State = Bad;
    uint8_t Fixed[kFixed] = {};
    std::string Name; // as stored, cut to kMaxName bytes
    int64_t DataPos = 0;
    int64_t Next = 0; // where the next header stands; past the end when the data are cut
    uint8_t Version() const { return Fixed[7]; }
    uint8_t Flags() const { return Fixed[9]; }
    uint8_t Method() const { return Fixed[10]; }
    uint32_t DosDate() const { return GetLE32(Fixed + 11); }
    uint32_t Packed() const { return GetLE32(Fixed + 15); }
    uint32_t Original() const { return GetLE32(Fixed + 19); }
    uint32_t Crc() const { return GetLE32(Fixed + 23); }
    uint16_t Attributes() const { return GetLE16(Fixed + 27); }
    bool Encrypted() const { return Flags() & kFlagEncrypted; }
};

// The header at pos of a stream whose data end at end.
THeader ReadHeader(TStream32& s, int64_t pos, int64_t end);

} // namespace dav::bh
