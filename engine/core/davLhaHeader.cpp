/*
 * Parses LHA archive headers of levels 0 to 3 from a stream into a TLhaHeader, and finds where the
 * first header starts. ReadLhaHeader reads the 22-byte common part, then the level's own layout,
 * and passes each extended header to TakeExtended, which fills the name, folder, Unix mode or Unix
 * time. The results give the caller the data offset, the packed data size and the offset of the
 * next header, so a listing calls ReadLhaHeader again at NextPosition until it returns End or Bad.
 */
#include "davLhaHeader.h"

#include "davGbls.h"

#include <algorithm>
#include <vector>

namespace dav {

namespace {

// Level-3 headers give their size in 32 bits; no real one comes near this.
constexpr int64_t kMaxHeader = int64_t(1) << 20;

// Seeks and reads; a short read counts as failure, so callers never parse a half-filled buffer.
bool ReadExact(TStream32& s, int64_t pos, uint8_t* buf, int64_t count) {
    return s.Seek(pos, soBeginning) == pos && s.Read(buf, count) == count;
}

// Folder names store 0xFF as their separator; the result always ends in a separator unless it is
// empty.
std::string FolderName(const uint8_t* p, size_t n) {
    std::string dir(reinterpret_cast<const char*>(p), n);
    for (char& c : dir)
        if (static_cast<uint8_t>(c) == 0xFF) c = '/';
    if (!dir.empty() && dir.back() != '/' && dir.back() != '\\') dir += '/';
    return dir;
}

// One extended header: its type, its data and the size of the next one (sizeWidth bytes), which
// is returned.
uint32_t TakeExtended(const uint8_t* e, size_t size, int sizeWidth, TLhaHeader& h, std::string& name,
                      std::string& dir) {
    // Layout is type byte, data, then the next header's size, so size 7 with a 2-byte width leaves
    // 4 data bytes; callers ensure size is at least 1 + sizeWidth.
    const size_t dataLen = size - 1 - size_t(sizeWidth);
    const uint8_t* data = e + 1;
    switch (e[0]) {
    case 0x01:
        name.assign(reinterpret_cast<const char*>(data), dataLen);
        break;
    case 0x02:
        dir = FolderName(data, dataLen);
        break;
    case 0x50:
        if (dataLen >= 2) h.UnixMode = GetLE16(data);
        break;
    case 0x54:
        if (dataLen >= 4) {
            h.TimeStamp = GetLE32(data);
            h.UnixTime = true;
        }
        break;
    default:
        break;
    }
    return sizeWidth == 2 ? GetLE16(e + size - 2) : GetLE32(e + size - 4);
}

// The extended headers inside buf[from, to); false when one does not fit.
bool WalkExtended(const uint8_t* buf, size_t from, size_t to, uint32_t firstSize, int sizeWidth,
                  TLhaHeader& h, std::string& name, std::string& dir) {
    uint32_t size = firstSize;
    size_t at = from;
    while (size != 0) {
        // at > to is tested first so that to - at cannot wrap around.
        if (size < uint32_t(1 + sizeWidth) || at > to || size > to - at) return false;
        const uint8_t* e = buf + at;
        at += size;
        size = TakeExtended(e, size, sizeWidth, h, name, dir);
    }
    return true;
}

} // namespace

int64_t LhaFirstHeader(TStream32& s, int64_t pos, int64_t endPos) {
    uint8_t b[22] = {};
    // A header needs 132 bytes past pos: 128 skipped plus the "-l" at offsets 130 and 131.
    if (endPos - pos < 132 || !ReadExact(s, pos, b, sizeof b) || b[0] != 0) return pos;
    // A level-2 or level-3 header whose size has a zero low byte also starts with 0, so it is
    // taken as starting at pos.
    if ((b[20] == 2 || b[20] == 3) && b[2] == '-' && b[3] == 'l' && b[6] == '-') return pos;
    return ReadExact(s, pos + 130, b, 2) && b[0] == '-' && b[1] == 'l' ? pos + 128 : pos;
}

TLhaRead ReadLhaHeader(TStream32& s, int64_t pos, int64_t endPos, TLhaHeader& h) {
    h = TLhaHeader{};
    h.Position = pos;
    if (pos >= endPos) return TLhaRead::End;
    uint8_t base[32] = {};
    const int64_t room = endPos - pos;
    // Near the end fewer than 32 bytes may be read; later checks on first stop reading beyond
    // them.
    const int64_t first = std::min<int64_t>(room, sizeof base);
    if (!ReadExact(s, pos, base, first)) return TLhaRead::Bad;
    // A level-2 header whose size is a multiple of 256 starts with a zero too: the level byte
    // tells it from the end mark.
    const bool wideHeader =
        first >= 22 && (base[20] == 2 || base[20] == 3) && base[2] == '-' && GetLE16(base) != 0;
    if (base[0] == 0 && !wideHeader) return TLhaRead::End;
    if (first < 22) return TLhaRead::Bad;
    if (base[2] != '-' || base[3] != 'l' || base[6] != '-') return TLhaRead::Bad;
    std::copy(base + 2, base + 7, h.Method);
    h.PackedSize = GetLE32(base + 7);
    h.OriginalSize = GetLE32(base + 11);
    h.TimeStamp = GetLE32(base + 15);
    h.Attribute = base[19];
    h.Level = base[20];

    std::string name, dir;
    std::vector<uint8_t> buf;
    if (h.Level == 0 || h.Level == 1) {
        // Byte 0 counts the header after its first two bytes: 30 gives 32, and with a 6-byte name
        // the CRC sits at 28 and after is 30.
        const size_t size = size_t(base[0]) + 2;
        if (int64_t(size) > room || size < 24) return TLhaRead::Bad;
        buf.resize(size);
        if (!ReadExact(s, pos, buf.data(), int64_t(size))) return TLhaRead::Bad;
        const size_t nameLen = buf[21];
        if (22 + nameLen + 2 > size) return TLhaRead::Bad;
        name.assign(reinterpret_cast<const char*>(buf.data() + 22), nameLen);
        h.Crc = GetLE16(buf.data() + 22 + nameLen);
        size_t after = 24 + nameLen;
        if (h.Level == 0) {
            // LHa for Unix adds its OS id, a Unix time and the mode after the CRC.
            if (after < size) h.OsId = buf[after];
            // Needs the OS byte plus four time bytes; the mode needs two more.
            if (h.OsId == 'U' && after + 5 <= size) {
                h.TimeStamp = GetLE32(buf.data() + after + 1);
                h.UnixTime = true;
                if (after + 7 <= size) h.UnixMode = GetLE16(buf.data() + after + 5);
            }
            h.DataPosition = pos + int64_t(size);
            h.NextPosition = h.DataPosition + h.PackedSize;
        } else {
            if (after + 3 > size) return TLhaRead::Bad;
            h.OsId = buf[after];
            const uint16_t extSize = GetLE16(buf.data() + after + 1);
            // The extended headers sit between the fixed part and the data, counted in the packed size.
            const int64_t extEnd = std::min(pos + int64_t(size) + h.PackedSize, endPos);
            int64_t at = pos + int64_t(size);
            std::vector<uint8_t> ext;
            for (uint32_t next = extSize; next != 0;) {
                // 3 is the smallest extended header: a type byte and a 2-byte next size.
                if (next < 3 || at + next > extEnd) return TLhaRead::Bad;
                ext.resize(next);
                if (!ReadExact(s, at, ext.data(), next)) return TLhaRead::Bad;
                at += next;
                next = TakeExtended(ext.data(), ext.size(), 2, h, name, dir);
            }
            const int64_t used = at - (pos + int64_t(size));
            h.DataPosition = at;
            h.NextPosition = pos + int64_t(size) + h.PackedSize;
            // The packed size counted the extended headers; subtracting their length leaves only
            // the compressed data.
            h.PackedSize -= used;
        }
    } else if (h.Level == 2 || h.Level == 3) {
        const int sizeWidth = h.Level == 2 ? 2 : 4;
        const size_t fixed = h.Level == 2 ? 26 : 32;
        if (first < int64_t(fixed)) return TLhaRead::Bad;
        const int64_t total = h.Level == 2 ? int64_t(GetLE16(base)) : int64_t(GetLE32(base + 24));
        // The leading word of a level-3 header must be 4.
        if (h.Level == 3 && GetLE16(base) != 4) return TLhaRead::Bad;
        // kMaxHeader keeps a 32-bit level-3 size from forcing a huge allocation.
        if (total < int64_t(fixed) || total > room || total > kMaxHeader) return TLhaRead::Bad;
        h.Crc = GetLE16(base + 21);
        h.OsId = base[23];
        buf.resize(static_cast<size_t>(total));
        if (!ReadExact(s, pos, buf.data(), total)) return TLhaRead::Bad;
        const uint32_t extSize = h.Level == 2 ? GetLE16(buf.data() + 24) : GetLE32(buf.data() + 28);
        if (!WalkExtended(buf.data(), fixed, buf.size(), extSize, sizeWidth, h, name, dir))
            return TLhaRead::Bad;
        // These levels always store a Unix time, whatever system wrote them.
        h.TimeStamp = GetLE32(base + 15);
        h.UnixTime = true;
        h.DataPosition = pos + total;
        h.NextPosition = h.DataPosition + h.PackedSize;
    } else {
        return TLhaRead::Bad;
    }
    if (h.PackedSize < 0) return TLhaRead::Bad;
    // The folder from extension 0x02 already ends in a separator, so plain concatenation forms the
    // path.
    std::string full = dir + name;
    for (char& c : full)
        if (c == '\\') c = '/';
    h.Name = std::move(full);
    return TLhaRead::Ok;
}

} // namespace dav
