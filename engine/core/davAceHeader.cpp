#include "davAceHeader.h"

#include <cstring>

namespace dav::ace {

TBlock ReadAceBlock(TStream32& s, int64_t pos, int64_t size) {
    TBlock b;
    b.Pos = pos;
    uint8_t lead[4];
    if (pos < 0 || size - pos < 4 || s.Seek(pos, soBeginning) != pos || s.Read(lead, 4) != 4) {
        b.Why = "a block header is cut short";
        return b;
    }
    const uint16_t headSize = GetLE16(lead + 2);
    if (headSize < 3 || pos + 4 + headSize > size) {
        b.Why = "a block header of " + std::to_string(headSize) + " bytes";
        return b;
    }
    b.Head.resize(size_t(4) + headSize);
    std::memcpy(b.Head.data(), lead, 4);
    if (s.Read(b.Head.data() + 4, headSize) != headSize ||
        (Crc32Update(0xFFFFFFFFu, b.Head.data() + 4, headSize) & 0xFFFF) != GetLE16(lead)) {
        b.Why = "a block header fails its CRC";
        return b;
    }
    int64_t data = 0;
    if (b.Type() == kTypeFile32 || b.Type() == kTypeFile64) {
        if (b.Flags() & kFlagAddSize) {
            if (b.Head.size() < (b.Type() == kTypeFile64 ? 15u : 11u)) {
                b.Why = "a file header too short for its fields";
                return b;
            }
            data = b.Type() == kTypeFile64 ? static_cast<int64_t>(GetLE64(&b.Head[7]))
                                           : int64_t(GetLE32(&b.Head[7]));
            if (data < 0) {
                b.Why = "a size out of range";
                return b;
            }
        }
    } else if (b.Type() != kTypeMain && (b.Flags() & kFlagAddSize) && headSize >= 7) {
        data = GetLE32(&b.Head[7]);
    }
    b.Next = pos + 4 + headSize + data;
    if (b.Next < pos) {
        b.Why = "a size out of range";
        return b;
    }
    b.State = TBlock::Ok;
    return b;
}

bool IsMainHeader(const TBlock& b) {
    return b.State == TBlock::Ok && b.Type() == kTypeMain && b.Head.size() >= 4 + 3 + 7 + 15 &&
           std::memcmp(&b.Head[7], "**ACE**", 7) == 0;
}

bool ParseFileHeader(const TBlock& b, TFileHeader& f, std::string& why) {
    const bool wide = b.Type() == kTypeFile64;
    const size_t fixed = wide ? 43 : 35; // up to and including the name size
    if (b.Head.size() < fixed) {
        why = "a file header too short for its fields";
        return false;
    }
    f.Flags = b.Flags();
    const uint8_t* p = &b.Head[7];
    f.Packed = wide ? static_cast<int64_t>(GetLE64(p)) : int64_t(GetLE32(p));
    p += wide ? 8 : 4;
    f.Original = wide ? static_cast<int64_t>(GetLE64(p)) : int64_t(GetLE32(p));
    p += wide ? 8 : 4;
    if (f.Packed < 0 || f.Original < 0) {
        why = "a size out of range";
        return false;
    }
    f.DosTime = GetLE32(p);
    f.Attributes = GetLE32(p + 4);
    f.Crc = GetLE32(p + 8);
    f.Method = p[12];
    f.Quality = p[13];
    f.Params = GetLE16(p + 14);
    const uint16_t nameSize = GetLE16(p + 18);
    const size_t nameAt = static_cast<size_t>(p + 20 - b.Head.data());
    if (nameAt + nameSize > b.Head.size()) {
        why = "a name longer than its header";
        return false;
    }
    f.RawName.assign(reinterpret_cast<const char*>(&b.Head[nameAt]), nameSize);
    f.RawName = f.RawName.substr(0, f.RawName.find('\0'));
    f.DataPos = b.Pos + static_cast<int64_t>(b.Head.size());
    return true;
}

int64_t FindAceStart(TStream32& s, int64_t from) {
    std::vector<uint8_t> buf(1 << 20);
    if (s.Seek(from, soBeginning) != from) return -1;
    const int64_t got = s.Read(buf.data(), static_cast<int64_t>(buf.size()));
    for (int64_t i = 7; i + 7 <= got; ++i)
        if (std::memcmp(&buf[static_cast<size_t>(i)], "**ACE**", 7) == 0) return from + i - 7;
    return -1;
}

} // namespace dav::ace
