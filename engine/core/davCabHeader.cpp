/*
 * Parses a cabinet header and its folder table from a stream into a THeader, and computes the
 * checksum of a data block. ReadHeader reads the fixed 36 bytes, the optional reserve sizes, the
 * set names and then the folder entries, advancing one running position pos. A short read, a wrong
 * signature or an out-of-range count makes it return false, with h left partly filled.
 */
#include "davCabHeader.h"

#include "davGbls.h"

#include <cstring>

namespace dav::cab {

namespace {

// A zero-terminated text of at most 255 bytes at pos; false when it does not end in time.
bool ReadText(TStream32& s, int64_t& pos, std::string& text) {
    uint8_t buf[256];
    if (s.Seek(pos, soBeginning) != pos) return false;
    const int64_t got = s.Read(buf, sizeof buf);
    for (int64_t i = 0; i < got; ++i)
        if (buf[i] == 0) {
            text.assign(reinterpret_cast<const char*>(buf), static_cast<size_t>(i));
            // Moves pos past the terminating zero, so the next text is read right behind it.
            pos += i + 1;
            return true;
        }
    return false;
}

} // namespace

bool ReadHeader(TStream32& s, int64_t start, THeader& h) {
    const int64_t size = s.Size();
    uint8_t b[36];
    if (s.Seek(start, soBeginning) != start || s.Read(b, 36) != 36 || std::memcmp(b, "MSCF", 4) != 0)
        return false;
    h.VersionMinor = b[24];
    h.VersionMajor = b[25];
    const uint16_t folders = GetLE16(b + 26);
    h.Files = GetLE16(b + 28);
    h.Flags = GetLE16(b + 30);
    h.FirstFile = start + GetLE32(b + 16);
    int64_t pos = start + 36;
    uint8_t folderReserve = 0;
    if (h.Flags & kFlagReserve) {
        uint8_t r[4];
        // This read follows the 36 bytes at the stream position the first read left; the header
        // reserve itself is skipped through pos and never read.
        if (s.Read(r, 4) != 4) return false;
        folderReserve = r[2];
        h.DataReserve = r[3];
        pos += 4 + GetLE16(r);
    }
    std::string skipped;
    if (h.Flags & kFlagPrevious)
        if (!ReadText(s, pos, skipped) || !ReadText(s, pos, skipped)) return false;
    if (h.Flags & kFlagNext)
        if (!ReadText(s, pos, h.NextCabinet) || !ReadText(s, pos, skipped)) return false;
    // Every folder entry is at least 8 bytes: a count the file cannot hold is a damaged header.
    if (pos + int64_t(folders) * (8 + folderReserve) > size || h.FirstFile < pos || h.FirstFile > size)
        return false;
    h.Folders.reserve(folders);
    for (uint16_t i = 0; i < folders; ++i) {
        uint8_t f[8];
        if (s.Seek(pos, soBeginning) != pos || s.Read(f, 8) != 8) return false;
        h.Folders.push_back({start + GetLE32(f), GetLE16(f + 4), GetLE16(f + 6)});
        pos += 8 + folderReserve;
    }
    return true;
}

uint32_t BlockChecksum(const uint8_t* data, size_t count, uint32_t seed) {
    uint32_t sum = seed;
    size_t i = 0;
    // Example: bytes 01 02 03 04 05 06 with seed 0 give the word 0x04030201 here and the tail
    // 0x0506 below, so the result is 0x04030707.
    for (; i + 4 <= count; i += 4) sum ^= GetLE32(data + i);
    uint32_t tail = 0;
    for (; i < count; ++i) tail = tail << 8 | data[i];
    return sum ^ tail;
}

} // namespace dav::cab
