// RAR 4 block:  0 header CRC (low 16 bits of CRC-32 from byte 2), 2 type, 3 flags, 5 header size,
//               7 added size when flags has 0x8000 (file and service headers: always, the packed size)
//   file header: 7 packed size, 11 unpacked size, 15 host, 16 CRC, 20 DOS time, 24 version,
//               25 method, 26 name size, 28 attributes, [32 high packed, 36 high unpacked], name
// RAR 5 block:  CRC-32, then vint header size, and that many bytes: vint type, vint flags,
//               [vint extra size], [vint data size], the type's fields, the extra area; then data.
#include "davRarHeaders.h"

#include <algorithm>

namespace dav {

namespace {

constexpr uint8_t kSig4[7] = {'R', 'a', 'r', '!', 0x1A, 0x07, 0x00};
constexpr uint8_t kSig5[8] = {'R', 'a', 'r', '!', 0x1A, 0x07, 0x01, 0x00};
constexpr int64_t kMaxHeader5 = 2 * 1024 * 1024; // RAR 5 caps a header at 2 MB

void AppendUtf8(std::string& out, uint32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

std::string Utf16ToUtf8(const std::vector<uint16_t>& w) {
    std::string out;
    for (size_t i = 0; i < w.size(); ++i) {
        uint32_t c = w[i];
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < w.size() && w[i + 1] >= 0xDC00 && w[i + 1] < 0xE000)
            c = 0x10000 + ((c - 0xD800) << 10) + (w[++i] - 0xDC00);
        else if (c >= 0xD800 && c < 0xE000)
            c = 0xFFFD;
        AppendUtf8(out, c);
    }
    return out;
}

// RAR 4's Unicode names: the plain name, a zero byte, then the UTF-16 name packed against it two
// bits of op code at a time (a byte, a byte in the high byte's page, a whole unit, or a run of
// the plain name's bytes, optionally shifted into the high page). Without the zero byte the
// field is UTF-8. Anything that runs past the field just ends the name.
std::string RarUnicodeName(const std::string& field) {
    const size_t zero = field.find('\0');
    if (zero == std::string::npos) return field;
    const auto* name = reinterpret_cast<const uint8_t*>(field.data());
    const size_t plainLen = zero, encSize = field.size();
    size_t pos = zero + 1;
    std::vector<uint16_t> out;
    if (pos >= encSize) return field.substr(0, zero);
    const uint16_t high = name[pos++];
    unsigned flags = 0, flagBits = 0;
    const size_t limit = 2048;
    while (pos < encSize && out.size() < limit) {
        if (flagBits == 0) {
            flags = name[pos++];
            flagBits = 8;
        }
        switch ((flags >> 6) & 3) {
        case 0:
            if (pos >= encSize) return Utf16ToUtf8(out);
            out.push_back(name[pos++]);
            break;
        case 1:
            if (pos >= encSize) return Utf16ToUtf8(out);
            out.push_back(static_cast<uint16_t>(name[pos++] | (high << 8)));
            break;
        case 2:
            if (pos + 1 >= encSize) return Utf16ToUtf8(out);
            out.push_back(static_cast<uint16_t>(name[pos] | (name[pos + 1] << 8)));
            pos += 2;
            break;
        default: {
            if (pos >= encSize) return Utf16ToUtf8(out);
            unsigned length = name[pos++];
            if (length & 0x80) {
                if (pos >= encSize) return Utf16ToUtf8(out);
                const uint8_t correction = name[pos++];
                for (length = (length & 0x7F) + 2; length > 0 && out.size() < plainLen; --length)
                    out.push_back(
                        static_cast<uint16_t>(((name[out.size()] + correction) & 0xFF) | (high << 8)));
            } else {
                for (length += 2; length > 0 && out.size() < plainLen; --length)
                    out.push_back(name[out.size()]);
            }
            break;
        }
        }
        flags <<= 2;
        flagBits -= 2;
    }
    return Utf16ToUtf8(out);
}

bool ReadRarBytes(TStream32& s, int64_t pos, void* buf, int64_t n) {
    return s.Seek(pos, soBeginning) == pos && s.Read(buf, n) == n;
}

// RAR 5's variable-length integers over one header's bytes; running past the end marks the
// header bad instead of reading on.
struct TVintReader {
    const uint8_t* p;
    size_t n, i = 0;
    bool ok = true;
    uint64_t V() {
        uint64_t v = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            if (i >= n) break;
            const uint8_t b = p[i++];
            v |= uint64_t(b & 0x7F) << shift;
            if (!(b & 0x80)) return v;
        }
        ok = false;
        return 0;
    }
    uint32_t U32() {
        if (i + 4 > n) {
            ok = false;
            i = n;
            return 0;
        }
        const uint32_t v = GetLE32(p + i);
        i += 4;
        return v;
    }
    uint64_t U64() {
        const uint64_t lo = U32();
        return lo | (uint64_t(U32()) << 32);
    }
};

void SetUnixTime(TRarEntry& e, int64_t seconds) {
    e.Date = UnixTimeToDateTime(seconds);
    e.DosDate = UnixTimeToDosDate(seconds);
}

TRarVolumeInfo Fail(TRarVolumeInfo info, int code, const std::string& detail) {
    info.ErrorCode = code;
    info.ErrorDetail = detail;
    return info;
}

TRarVolumeInfo Walk4(TStream32& s, int64_t pos, const std::function<bool(const TRarEntry&)>& onEntry) {
    TRarVolumeInfo info;
    const int64_t size = s.Size();
    std::vector<uint8_t> h;
    while (pos < size) {
        uint8_t base[11] = {};
        if (size - pos < 7 || !ReadRarBytes(s, pos, base, 7))
            return Fail(info, E_BAD_HEADER, "a block header is cut short at " + std::to_string(pos));
        const uint8_t type = base[2];
        const uint16_t flags = GetLE16(base + 3);
        const uint16_t headSize = GetLE16(base + 5);
        const bool sized = (flags & 0x8000) || type == 0x74 || type == 0x7A;
        if (headSize < (sized ? 11 : 7) || pos + headSize > size)
            return Fail(info, E_BAD_HEADER, "a block header of " + std::to_string(headSize) + " bytes");
        h.resize(headSize);
        if (!ReadRarBytes(s, pos, h.data(), headSize)) return Fail(info, E_BAD_HEADER, "");
        int64_t added = sized ? int64_t(GetLE32(h.data() + 7)) : 0;
        if (type == 0x74 || type == 0x7A) {
            // The header CRC covers the whole header; a flipped size or name would go unseen.
            if ((Crc32(h.data() + 2, headSize - 2) & 0xFFFF) != GetLE16(h.data()))
                return Fail(info, E_BAD_HEADER, "a file header fails its CRC at " + std::to_string(pos));
            if (headSize < 32) return Fail(info, E_BAD_HEADER, "a file header too short for its fields");
            const bool large = flags & 0x100;
            const size_t nameAt = large ? 40 : 32;
            const uint16_t nameSize = GetLE16(h.data() + 26);
            if (nameAt + nameSize > headSize)
                return Fail(info, E_BAD_HEADER, "a name longer than its header");
            if (large) added |= int64_t(GetLE32(h.data() + 32)) << 32;
            if (added < 0) return Fail(info, E_BAD_HEADER, "");
            if (type == 0x74) {
                TRarEntry e;
                e.HeaderOffset = pos;
                e.PackedSize = added;
                e.UnpackedSize = GetLE32(h.data() + 11);
                if (large) e.UnpackedSize |= int64_t(GetLE32(h.data() + 36)) << 32;
                if (e.UnpackedSize < 0) e.UnpackedSize = 0;
                const uint8_t host = h[15];
                e.Crc = GetLE32(h.data() + 16);
                e.DosDate = GetLE32(h.data() + 20);
                e.Date = DosDateToDateTime(e.DosDate);
                e.Version = h[24];
                e.Method = std::clamp<uint8_t>(h[25], '0', '5');
                const uint32_t attr = GetLE32(h.data() + 28);
                e.Dir = (flags & 0xE0) == 0xE0;
                e.SplitBefore = flags & 0x01;
                e.SplitAfter = flags & 0x02;
                e.Encrypted = flags & 0x04;
                e.Solid = flags & 0x10;
                e.RawName.assign(reinterpret_cast<const char*>(h.data() + nameAt), nameSize);
                if (flags & 0x200) {
                    e.Name = BackslashToSlash(RarUnicodeName(e.RawName));
                } else {
                    // DOS, OS/2 and Windows hosts wrote the OEM code page.
                    const uint16_t madeBy = host <= 2 ? 0 : uint16_t(3 << 8);
                    e.Name = DecodeStoredName(e.RawName.substr(0, e.RawName.find('\0')), madeBy, 0);
                }
                if (host == 3 || host == 5) { // Unix, BeOS: the attributes are the file mode
                    e.UnixMode = attr & 07777;
                    e.Link = (attr & 0170000) == 0120000;
                    e.Attributes = e.Dir ? 0x10 : ((attr & 0222) ? 0x20 : 0x21);
                } else {
                    e.Attributes = attr & 0xFFFF;
                }
                if (e.Dir) e.Attributes |= 0x10;
                if (!onEntry(e)) return info;
            }
        } else if (type == 0x73) {
            info.IsVolume = flags & 0x01;
            info.Solid = flags & 0x08;
            info.NewNaming = flags & 0x10;
            if (flags & 0x80) {
                info.HeadersEncrypted = true;
                return info;
            }
        } else if (type == 0x7B) {
            info.SawEnd = true;
            info.HasNext = flags & 0x01;
            return info;
        } else if (type < 0x72 || type > 0x7B) {
            return Fail(info, E_BAD_HEADER, "a block of unknown type " + std::to_string(type));
        }
        if (added < 0 || added > size) return Fail(info, E_BAD_HEADER, "");
        pos += headSize + added;
    }
    if (pos > size) return Fail(info, E_UNEXPECTED_EOF, "the archive ends inside an entry's data");
    return info;
}

TRarVolumeInfo Walk5(TStream32& s, int64_t pos, const std::function<bool(const TRarEntry&)>& onEntry) {
    TRarVolumeInfo info;
    info.Rar5 = info.NewNaming = true;
    const int64_t size = s.Size();
    std::vector<uint8_t> h;
    while (pos < size) {
        uint8_t lead[4 + 3] = {};
        const int64_t leadLen = std::min<int64_t>(7, size - pos);
        if (leadLen < 5 || !ReadRarBytes(s, pos, lead, leadLen))
            return Fail(info, E_BAD_HEADER, "a block header is cut short at " + std::to_string(pos));
        TVintReader sizeReader{lead + 4, static_cast<size_t>(leadLen - 4)};
        const uint64_t headSize = sizeReader.V();
        if (!sizeReader.ok || headSize == 0 || int64_t(headSize) > kMaxHeader5 ||
            pos + 4 + int64_t(sizeReader.i) + int64_t(headSize) > size)
            return Fail(info, E_BAD_HEADER, "a block header of " + std::to_string(headSize) + " bytes");
        const size_t covered = sizeReader.i + headSize; // the CRC covers the size field too
        h.resize(covered);
        if (!ReadRarBytes(s, pos + 4, h.data(), static_cast<int64_t>(covered)))
            return Fail(info, E_BAD_HEADER, "");
        if (Crc32(h.data(), covered) != GetLE32(lead))
            return Fail(info, E_BAD_HEADER, "a block header fails its CRC at " + std::to_string(pos));
        TVintReader r{h.data() + sizeReader.i, headSize};
        const uint64_t type = r.V();
        const uint64_t flags = r.V();
        const uint64_t extraSize = (flags & 0x1) ? r.V() : 0;
        const uint64_t dataSize = (flags & 0x2) ? r.V() : 0;
        if (!r.ok || extraSize > headSize || int64_t(dataSize) < 0 || int64_t(dataSize) > size)
            return Fail(info, E_BAD_HEADER, "");
        const size_t extraAt = headSize - extraSize;
        if (type == 1) {
            const uint64_t arcFlags = r.V();
            info.IsVolume = arcFlags & 0x1;
            info.Solid = arcFlags & 0x4;
        } else if (type == 4) {
            info.HeadersEncrypted = true;
            return info;
        } else if (type == 5) {
            info.SawEnd = true;
            info.HasNext = r.V() & 0x1;
            return info;
        } else if (type == 2) {
            TRarEntry e;
            e.HeaderOffset = pos;
            e.PackedSize = static_cast<int64_t>(dataSize);
            const uint64_t fileFlags = r.V();
            const uint64_t unpacked = r.V();
            e.UnpackedSize = (fileFlags & 0x8) || int64_t(unpacked) < 0 ? 0 : static_cast<int64_t>(unpacked);
            const uint64_t attr = r.V();
            if (fileFlags & 0x2) SetUnixTime(e, r.U32());
            e.HasCrc = fileFlags & 0x4;
            if (e.HasCrc) e.Crc = r.U32();
            const uint64_t comp = r.V();
            const uint64_t host = r.V();
            const uint64_t nameLen = r.V();
            if (!r.ok || r.i + nameLen > extraAt)
                return Fail(info, E_BAD_HEADER, "a name longer than its header");
            e.RawName.assign(reinterpret_cast<const char*>(r.p + r.i), nameLen);
            e.Name = e.RawName.substr(0, e.RawName.find('\0'));
            e.Dir = fileFlags & 0x1;
            e.Solid = comp & 0x40;
            e.Method = static_cast<uint8_t>('0' + std::min<uint64_t>((comp >> 7) & 7, 5));
            e.Version = static_cast<uint8_t>(50 + (comp & 0x3F));
            e.SplitBefore = flags & 0x8;
            e.SplitAfter = flags & 0x10;
            if (host == 1) {
                e.UnixMode = attr & 07777;
                e.Link = (attr & 0170000) == 0120000;
                e.Attributes = e.Dir ? 0x10 : ((attr & 0222) ? 0x20 : 0x21);
            } else {
                e.Attributes = attr & 0xFFFF;
                if (host == 0) e.Name = BackslashToSlash(e.Name);
            }
            if (e.Dir) e.Attributes |= 0x10;
            TVintReader x{h.data() + sizeReader.i + extraAt, extraSize};
            while (x.ok && x.i < x.n) {
                const uint64_t recSize = x.V();
                if (!x.ok || recSize == 0 || recSize > x.n - x.i) break;
                TVintReader rec{x.p + x.i, recSize};
                x.i += recSize;
                const uint64_t recType = rec.V();
                if (recType == 1) {
                    e.Encrypted = true;
                } else if (recType == 3) {
                    const uint64_t tf = rec.V();
                    if (tf & 0x2) {
                        if (tf & 0x1) {
                            SetUnixTime(e, rec.U32());
                        } else {
                            const uint64_t ft = rec.U64();
                            if (rec.ok) SetUnixTime(e, static_cast<int64_t>(ft / 10000000) - 11644473600LL);
                        }
                    }
                } else if (recType == 5) {
                    e.Link = true;
                }
            }
            if (!onEntry(e)) return info;
        } else if (type != 3 && !(flags & 0x4)) {
            // An unknown block that does not say it may be skipped.
            return Fail(info, E_BAD_HEADER, "a block of unknown type " + std::to_string(type));
        }
        if (!r.ok) return Fail(info, E_BAD_HEADER, "");
        pos += 4 + static_cast<int64_t>(covered) + static_cast<int64_t>(dataSize);
    }
    if (pos > size) return Fail(info, E_UNEXPECTED_EOF, "the archive ends inside an entry's data");
    return info;
}

} // namespace

int64_t FindRarSignature(TStream32& s, int64_t start) {
    if (start < 0) start = 0;
    std::vector<uint8_t> buf(1 << 20);
    if (s.Seek(start, soBeginning) != start) return -1;
    const int64_t got = s.Read(buf.data(), static_cast<int64_t>(buf.size()));
    for (int64_t i = 0; i + 7 <= got; ++i)
        if (std::equal(kSig4, kSig4 + 6, buf.begin() + i)) return start + i;
    return -1;
}

TRarVolumeInfo WalkRarVolume(TStream32& s, int64_t start,
                             const std::function<bool(const TRarEntry&)>& onEntry) {
    uint8_t sig[8] = {};
    if (!ReadRarBytes(s, start, sig, 7)) return Fail({}, E_BAD_HEADER, "no RAR signature");
    if (std::equal(kSig4, kSig4 + 7, sig)) return Walk4(s, start + 7, onEntry);
    if (ReadRarBytes(s, start, sig, 8) && std::equal(kSig5, kSig5 + 8, sig))
        return Walk5(s, start + 8, onEntry);
    return Fail({}, E_BAD_HEADER, "no RAR signature");
}

std::string NextRarVolumeName(const std::string& current, bool newNaming) {
    const std::string name = ExtractFileName(current);
    const std::string dir = current.substr(0, current.size() - name.size());
    const std::string lower = LowerCase(name);
    if (newNaming) {
        // The last run of digits before the extension is the volume number.
        const size_t dot = name.rfind('.');
        size_t end = dot == std::string::npos ? name.size() : dot;
        size_t begin = end;
        while (begin > 0 && name[begin - 1] >= '0' && name[begin - 1] <= '9') --begin;
        if (begin < end && end - begin < 10) {
            const std::string digits = name.substr(begin, end - begin);
            std::string next = std::to_string(std::stoll(digits) + 1);
            if (next.size() < digits.size()) next.insert(0, digits.size() - next.size(), '0');
            return dir + name.substr(0, begin) + next + name.substr(end);
        }
    }
    const std::string ext = ExtractFileExt(lower);
    if (ext.size() == 4 && std::isdigit(static_cast<unsigned char>(ext[2])) &&
        std::isdigit(static_cast<unsigned char>(ext[3]))) {
        int number = (ext[2] - '0') * 10 + (ext[3] - '0') + 1;
        char letter = name[name.size() - 3];
        if (number > 99) {
            number = 0;
            ++letter;
        }
        char buf[8];
        std::snprintf(buf, sizeof buf, ".%c%02d", letter, number);
        return ChangeFileExt(current, buf);
    }
    return ChangeFileExt(current, ".r00");
}

TRarSet WalkRarSet(const std::string& firstName, TStream32& first, int64_t start,
                   const std::function<bool(std::string& name, int number)>& askVolume,
                   const std::function<void(const TRarEntry&)>& onEntry,
                   const std::function<bool()>& cancelled) {
    TRarSet set;
    set.Volumes.push_back(firstName);
    TRarEntry pending;
    bool havePending = false;
    auto take = [&](const TRarEntry& part) {
        if (cancelled()) return false;
        if (part.SplitBefore && havePending && part.Name == pending.Name) {
            pending.PackedSize = SaturatingAdd(pending.PackedSize, part.PackedSize);
            pending.Crc = part.Crc;
            pending.HasCrc = part.HasCrc;
            pending.SplitAfter = part.SplitAfter;
        } else {
            if (havePending) onEntry(pending);
            pending = part;
            pending.Volume = static_cast<int>(set.Volumes.size()) - 1;
            havePending = true;
        }
        if (!pending.SplitAfter) {
            onEntry(pending);
            havePending = false;
        }
        return true;
    };
    std::unique_ptr<TFileStream32> file;
    std::unique_ptr<TStream32> buffered;
    TStream32* stream = &first;
    std::string current = firstName;
    int64_t from = start;
    for (;;) {
        const TRarVolumeInfo info = WalkRarVolume(*stream, from, take);
        if (set.Volumes.size() == 1) {
            set.Solid = info.Solid;
            set.HeadersEncrypted = info.HeadersEncrypted;
        }
        if (info.ErrorCode) {
            set.ErrorCode = info.ErrorCode;
            set.ErrorDetail = info.ErrorDetail;
            set.ErrorVolume = current;
            break;
        }
        // Old volumes may end without an end block: a part that goes on asks for the next.
        const bool next = info.IsVolume && (info.HasNext || (!info.SawEnd && havePending));
        if (!next || cancelled() || info.HeadersEncrypted) break;
        std::string name = NextRarVolumeName(current, info.NewNaming);
        if (!askVolume(name, static_cast<int>(set.Volumes.size()))) break;
        buffered.reset();
        file = std::make_unique<TFileStream32>(name, fmOpenRead | fmShareDenyWrite);
        if (!file->IsOpen()) {
            set.ErrorCode = E_OPEN_FILE;
            set.ErrorVolume = name;
            break;
        }
        buffered = std::make_unique<TBufferedReadStream32>(*file);
        stream = buffered.get();
        current = name;
        set.Volumes.push_back(name);
        from = FindRarSignature(*stream, 0);
        if (from < 0) {
            set.ErrorCode = E_BAD_HEADER;
            set.ErrorDetail = "no RAR signature";
            set.ErrorVolume = name;
            break;
        }
    }
    // A part whose continuation never came is still shown.
    if (havePending) onEntry(pending);
    return set;
}

} // namespace dav
