#include "davArjHeader.h"

namespace dav::arj {

namespace {

constexpr uint16_t kArjId = 0xEA60;
constexpr uint32_t kMaxBasic = 2600; // ARJ never writes a longer basic header

bool ReadExactly(TStream32& s, int64_t pos, void* buf, int64_t count) {
    return pos >= 0 && s.Seek(pos, soBeginning) == pos && s.Read(buf, count) == count;
}

} // namespace

std::string_view THeader::Name() const {
    const size_t from = Basic[0];
    size_t len = 0;
    while (from + len < Basic.size() && Basic[from + len] != 0) ++len;
    return {reinterpret_cast<const char*>(Basic.data() + from), len};
}

uint32_t THeader::DosDate() const {
    return Host() == kHostUnix ? UnixTimeToDosDate(Stamp()) : Stamp();
}

THeader ReadHeader(TStream32& s, int64_t pos, int64_t end) {
    THeader h;
    if (pos == end) {
        h.State = THeader::End; // no end mark, but nothing cut either
        return h;
    }
    uint8_t idSize[4];
    if (pos > end - 4 || !ReadExactly(s, pos, idSize, 4) || GetLE16(idSize) != kArjId) return h;
    const uint16_t size = GetLE16(idSize + 2);
    if (size == 0) {
        h.State = THeader::End;
        return h;
    }
    if (size > kMaxBasic || size < 30 || pos + 4 + size + 6 > end) return h;
    h.Basic.resize(size);
    if (!ReadExactly(s, pos + 4, h.Basic.data(), size)) return h;
    const uint8_t first = h.Basic[0];
    if (first < 30 || first >= size) return h;
    int64_t at = pos + 4 + size + 4;
    for (;;) {
        uint8_t ext[3];
        if (at > end - 2 || !ReadExactly(s, at, ext, 2)) return h;
        const uint16_t extSize = GetLE16(ext);
        if (extSize == 0) {
            at += 2;
            break;
        }
        if (at > end - 3 || !ReadExactly(s, at + 2, ext + 2, 1)) return h;
        if (ext[2] == 'U') h.UnixSpecial = true;
        at += 2 + int64_t(extSize) + 4;
        if (at > end) return h;
    }
    h.DataPos = at;
    h.State = THeader::Ok;
    return h;
}

} // namespace dav::arj
