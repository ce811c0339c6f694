// One LHA/LZH header of any level, read from a stream: the listing and the extractor share it so
// that both see the same name, sizes and data position. Every length in a header is untrusted:
// each read is bounded by the header's own size and by the end of the file.
//
//   level 0 and 1                          level 2                     level 3
//   0  header size (byte, from 2)          0  whole header size (16)   0  word size (16) = 4
//   1  header sum                          2  method "-lh5-"           2  method
//   2  method "-lh5-"                      7  packed size              7  packed size
//   7  packed size (level 1: with the      11 original size            11 original size
//      extended headers)                   15 Unix time                15 Unix time
//   11 original size                       19 reserved                 19 reserved
//   15 DOS time stamp                      20 level                    20 level
//   19 attribute                           21 CRC-16                   21 CRC-16
//   20 level                               23 OS id                    23 OS id
//   21 name length, 22 name                24 next extended size (16)  24 whole header size (32)
//   then CRC-16; level 1: OS id and the                                28 next extended size (32)
//   first extended size (16)
//
// Extended headers: size (16, or 32 at level 3, counting the size field), type, data.
// Type 1 is the file name, 2 the folder (0xFF between its parts), 0x50 the Unix mode, 0x54 a Unix
// time.
#pragma once

#include "davStreams.h"

#include <cstdint>
#include <string>

namespace dav {

struct TLhaHeader {
    int64_t Position = 0;     // of the header's first byte
    int64_t DataPosition = 0; // first byte of the packed data
    int64_t NextPosition = 0; // the following header
    int Level = 0;
    char Method[6] = {};    // "-lh5-"
    int64_t PackedSize = 0; // the data alone, without level-1 extended headers
    int64_t OriginalSize = 0;
    uint32_t TimeStamp = 0; // DOS date-time (levels 0 and 1 without a Unix time) or Unix time
    bool UnixTime = false;
    uint8_t Attribute = 0;
    uint16_t Crc = 0;
    uint8_t OsId = 0;      // 0 when the header has none (level 0)
    uint16_t UnixMode = 0; // 0 when the header carries none
    std::string Name;      // stored bytes; '/' between folders, '\' and 0xFF already turned
    bool IsDirectory() const { return Method[3] == 'd'; }
    char MethodChar() const { return Method[3]; }
    // LHa for Unix stores a symbolic link as "name|target".
    bool IsLink() const { return Name.find('|') != std::string::npos; }
};

enum class TLhaRead : uint8_t {
    Ok,
    End, // the archive's end mark (a zero size byte) or the exact end of the file
    Bad  // not an LHA header, cut short, or a size that leaves the file
};

// Where the first header is when the archive starts at pos: 128 bytes further on behind a
// self-extractor's leading block, which starts with a zero byte (a level-2 header whose size is a
// multiple of 256 does too, and is told apart by its level byte).
int64_t LhaFirstHeader(TStream32& stream, int64_t pos, int64_t endPos);

// Reads the header at pos; endPos is the size of the file.
TLhaRead ReadLhaHeader(TStream32& stream, int64_t pos, int64_t endPos, TLhaHeader& header);

} // namespace dav
