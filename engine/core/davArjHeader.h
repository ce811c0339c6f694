// ARJ headers, read alike by the directory reader and the extractor. An archive is a main header
// and then one header per entry, each header being:
//
//   0  id 0xEA60                 basic header (B bytes from offset 4):
//   2  basic header size B       0 first-header size F   8  time stamp   24 name offset
//   4  basic header              1 archiver version      12 packed size  26 file mode
//   4+B  CRC-32 of the header    2 minimum version       16 original     F  name, zero-ended,
//   8+B  extended header size    3 host system           20 CRC-32          then the comment
//        (each: its bytes, then  4 flags, 5 method, 6 file type, 7 password modifier
//        a CRC-32; 0 ends them)
//
// A basic header of size 0 ends a volume.
#pragma once

#include "davGbls.h"
#include "davStreams.h"

#include <cstdint>
#include <string_view>
#include <vector>

namespace dav {

namespace arj {

constexpr uint8_t kFlagGarbled = 0x01, kFlagVolume = 0x04, kFlagContinued = 0x08;
constexpr uint8_t kHostUnix = 2;
constexpr uint8_t kTypeBinary = 0, kTypeText = 1, kTypeDirectory = 3, kTypeLabel = 4;

struct THeader {
    enum { Ok, End, Bad } State = Bad;
    std::vector<uint8_t> Basic;
    int64_t DataPos = 0; // after the extended headers
    // An extended header of ARJ for Unix's special files (links, devices) came with the entry.
    bool UnixSpecial = false;
    uint8_t Version() const { return Basic[1]; }
    uint8_t MinVersion() const { return Basic[2]; }
    uint8_t Host() const { return Basic[3]; }
    uint8_t Flags() const { return Basic[4]; }
    uint8_t Method() const { return Basic[5]; }
    uint8_t FileType() const { return Basic[6]; }
    uint8_t PasswordModifier() const { return Basic[7]; }
    uint32_t Stamp() const { return GetLE32(Basic.data() + 8); }
    uint32_t Packed() const { return GetLE32(Basic.data() + 12); }
    uint32_t Original() const { return GetLE32(Basic.data() + 16); }
    uint32_t Crc() const { return GetLE32(Basic.data() + 20); }
    uint16_t Mode() const { return GetLE16(Basic.data() + 26); }
    std::string_view Name() const;
    // The entry's time as a DOS date-time: ARJ for Unix stores a Unix time there.
    uint32_t DosDate() const;
};

// The header at pos of a stream whose data end at end.
THeader ReadHeader(TStream32& s, int64_t pos, int64_t end);

} // namespace arj

} // namespace dav
