/*
 * Reads the BH entry header at pos into a THeader: End at the data end or at a zero header size,
 * Bad on a short read or a wrong signature, and otherwise Ok with the name, data position and next
 * header position.
 */
#include "davBhHeader.h"

namespace dav::bh {

namespace {

bool ReadExactly(TStream32& s, int64_t pos, void* buf, int64_t count) {
    return pos >= 0 && s.Seek(pos, soBeginning) == pos && s.Read(buf, count) == count;
}

} // namespace

THeader ReadHeader(TStream32& s, int64_t pos, int64_t end) {
    THeader h;
    if (pos == end) {
        h.State = THeader::End;
        return h;
    }
    uint8_t* b = h.Fixed;
    if (pos > end - 6 || !ReadExactly(s, pos, b, 6) ||
        !(b[0] == 'B' && b[1] == 'H' && b[2] == 5 && b[3] == 7))
        return h;
    if (GetLE16(b + 4) == 0) {
        h.State = THeader::End;
        return h;
    }
    if (pos > end - kFixed || !ReadExactly(s, pos, b, kFixed)) return h;
    const uint16_t nameLen = GetLE16(b + 33), extraLen = GetLE16(b + 35);
    h.Name.resize(std::min<size_t>(nameLen, kMaxName));
    if (pos + kFixed + int64_t(h.Name.size()) > end ||
        !ReadExactly(s, pos + kFixed, h.Name.data(), int64_t(h.Name.size())))
        return h;
    // The full stored name length is counted here, not the cut one, so a 40000-byte name keeps
    // 32767 bytes in Name but DataPos still skips all 40000.
    h.DataPos = pos + kFixed + nameLen + extraLen;
    h.Next = h.DataPos + h.Packed();
    h.State = THeader::Ok;
    return h;
}

} // namespace dav::bh
