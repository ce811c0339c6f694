// Header block layout (offsets in the 512-byte block):
//   0 name (100)   100 mode (8)   108 uid (8)   116 gid (8)   124 size (12)   136 mtime (12)
//   148 sum (8)    156 type (1)   157 link name (100)   257 magic (6)   263 version (2)
//   265 uname (32) 297 gname (32) 329 devmajor (8) 337 devminor (8)   345 prefix (155, POSIX only:
//   GNU's "ustar  " magic keeps its access and change times there)
#include "davTarHeader.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

namespace dav {

namespace {

constexpr uint64_t kBlock = 512;

uint64_t PaddingOf(uint64_t size) {
    return (kBlock - size % kBlock) % kBlock;
}

bool AllZero(const uint8_t* p, size_t n) {
    return std::all_of(p, p + n, [](uint8_t b) { return b == 0; });
}

// Old writers summed signed bytes; both sums are taken, as GNU tar and bsdtar take them.
bool SumMatches(const uint8_t* block, int64_t& stored) {
    if (!TarNumber(block + 148, 8, stored)) return false;
    int64_t unsignedSum = 0, signedSum = 0;
    for (size_t i = 0; i < kBlock; ++i) {
        const uint8_t b = (i >= 148 && i < 156) ? uint8_t(' ') : block[i];
        unsignedSum += b;
        signedSum += static_cast<int8_t>(b);
    }
    return stored == unsignedSum || stored == signedSum;
}

bool ParseDecimal(const std::string& s, int64_t& out, bool allowFraction) {
    size_t i = 0;
    bool negative = false;
    if (i < s.size() && s[i] == '-') {
        negative = true;
        ++i;
    }
    if (i >= s.size()) return false;
    uint64_t v = 0;
    for (; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '.' && allowFraction) break;
        if (c < '0' || c > '9') return false;
        if (v > (uint64_t(std::numeric_limits<int64_t>::max()) - 9) / 10) return false;
        v = v * 10 + uint64_t(c - '0');
    }
    out = negative ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
    return true;
}

} // namespace

bool TTarSource::Skip(uint64_t count) {
    uint8_t scratch[8192];
    while (count > 0) {
        const int64_t want = static_cast<int64_t>(std::min<uint64_t>(count, sizeof scratch));
        const int64_t got = Read(scratch, want);
        if (got != want) return false;
        count -= static_cast<uint64_t>(got);
    }
    return true;
}

bool TarNumber(const uint8_t* field, size_t length, int64_t& value) {
    value = 0;
    if (length == 0) return true;
    if (field[0] & 0x80) {
        // Base-256, two's complement, the marker bit left out.
        const bool negative = (field[0] & 0x40) != 0;
        uint64_t v = negative ? (~field[0] & 0x3Fu) : (field[0] & 0x3Fu);
        for (size_t i = 1; i < length; ++i) {
            if (v > (uint64_t(std::numeric_limits<int64_t>::max()) >> 8)) return false;
            v = (v << 8) | (negative ? uint8_t(~field[i]) : field[i]);
        }
        value = negative ? -static_cast<int64_t>(v) - 1 : static_cast<int64_t>(v);
        return true;
    }
    size_t i = 0;
    while (i < length && field[i] == ' ') ++i;
    uint64_t v = 0;
    for (; i < length; ++i) {
        const uint8_t c = field[i];
        if (c == 0 || c == ' ') break;
        if (c < '0' || c > '7') return false;
        if (v > (uint64_t(std::numeric_limits<int64_t>::max()) >> 3)) return false;
        v = (v << 3) | uint64_t(c - '0');
    }
    value = static_cast<int64_t>(v);
    return true;
}

std::string TarText(const uint8_t* field, size_t length) {
    const auto* end = static_cast<const uint8_t*>(std::memchr(field, 0, length));
    return std::string(reinterpret_cast<const char*>(field), end ? size_t(end - field) : length);
}

bool TTarReader::ReadBlock(uint8_t* block, bool& atEnd) {
    atEnd = false;
    const int64_t got = source_.Read(block, kBlock);
    if (got > 0) pos_ += static_cast<uint64_t>(got);
    if (got == 0) atEnd = true;
    return got == static_cast<int64_t>(kBlock);
}

bool TTarReader::SkipBytes(uint64_t n) {
    if (n == 0) return true;
    if (!source_.Skip(n)) return false;
    pos_ += n;
    return true;
}

bool TTarReader::ReadExtension(uint64_t size, std::string& out) {
    if (size > kMaxExtension) return false;
    out.resize(size);
    if (size > 0) {
        const int64_t got = source_.Read(out.data(), static_cast<int64_t>(size));
        if (got != static_cast<int64_t>(size)) return false;
        pos_ += size;
    }
    return SkipBytes(PaddingOf(size));
}

// Records "<length> <key>=<value>\n", the length counting the whole record.
void TTarReader::ApplyPax(const std::string& records, bool& havePath, bool& haveLink, bool& haveSize,
                          bool& haveTime, bool& haveSparse, TTarEntry& pending) {
    size_t at = 0;
    while (at < records.size()) {
        size_t i = at;
        uint64_t len = 0;
        while (i < records.size() && records[i] >= '0' && records[i] <= '9' && len < records.size())
            len = len * 10 + uint64_t(records[i++] - '0');
        if (i >= records.size() || records[i] != ' ' || len == 0 || len > records.size() - at) return;
        const size_t end = at + len; // one past the record's newline
        if (records[end - 1] != '\n') return;
        const size_t keyStart = i + 1;
        const size_t eq = records.find('=', keyStart);
        if (eq == std::string::npos || eq >= end - 1) return;
        const std::string key = records.substr(keyStart, eq - keyStart);
        const std::string value = records.substr(eq + 1, end - 1 - (eq + 1));
        int64_t n = 0;
        if (key == "GNU.sparse.name") {
            // GNU's sparse files keep a made-up path; this is the real one.
            pending.Name = value;
            havePath = true;
            haveSparse = true;
        } else if (key == "path") {
            if (!haveSparse) pending.Name = value;
            havePath = true;
        } else if ((key == "GNU.sparse.realsize" || key == "GNU.sparse.size") &&
                   ParseDecimal(value, n, false) && n >= 0) {
            pending.RealSize = static_cast<uint64_t>(n);
        } else if (key == "linkpath") {
            pending.LinkName = value;
            haveLink = true;
        } else if (key == "size" && ParseDecimal(value, n, false) && n >= 0) {
            pending.Size = static_cast<uint64_t>(n);
            haveSize = true;
        } else if (key == "mtime" && ParseDecimal(value, n, true)) {
            pending.MTime = n;
            haveTime = true;
        } else if (key == "uid" && ParseDecimal(value, n, false) && n >= 0) {
            pending.Uid = static_cast<uint64_t>(n);
        } else if (key == "gid" && ParseDecimal(value, n, false) && n >= 0) {
            pending.Gid = static_cast<uint64_t>(n);
        } else if (key == "uname") {
            pending.UName = value;
        } else if (key == "gname") {
            pending.GName = value;
        }
        at = end;
    }
}

TTarStatus TTarReader::Next(TTarEntry& entry) {
    if (finished_) return TTarStatus::End;
    auto fail = [&](TTarStatus s) {
        finished_ = true;
        return s;
    };
    if (!SkipBytes(dataLeft_ + padding_)) return fail(TTarStatus::Truncated);
    dataLeft_ = padding_ = 0;

    TTarEntry pending;
    bool havePath = false, haveLink = false, haveSize = false, haveTime = false, haveSparse = false;
    bool longName = false, longLink = false;
    std::string longNameText, longLinkText;
    bool extensions = false;
    uint64_t first = pos_;
    uint8_t block[kBlock];
    for (;;) {
        const uint64_t start = pos_;
        bool atEnd = false;
        if (!ReadBlock(block, atEnd)) {
            // The data may stop after a member without the zero blocks; inside a run of
            // extension headers, or in the middle of a block, it is cut short.
            return fail(atEnd && !extensions ? TTarStatus::End : TTarStatus::Truncated);
        }
        if (AllZero(block, kBlock)) return fail(extensions ? TTarStatus::Damaged : TTarStatus::End);
        int64_t sum = 0;
        if (!SumMatches(block, sum)) return fail(TTarStatus::Damaged);
        int64_t size = 0;
        if (!TarNumber(block + 124, 12, size) || size < 0) return fail(TTarStatus::Damaged);
        const char type = static_cast<char>(block[156]);
        if (!extensions) first = start;

        if (type == 'L' || type == 'K') {
            std::string text;
            if (!ReadExtension(static_cast<uint64_t>(size), text)) return fail(TTarStatus::Damaged);
            text = text.substr(0, text.find('\0'));
            if (type == 'L') {
                longNameText = text;
                longName = true;
            } else {
                longLinkText = text;
                longLink = true;
            }
            extensions = true;
            continue;
        }
        if (type == 'x' || type == 'X') {
            std::string records;
            if (!ReadExtension(static_cast<uint64_t>(size), records)) return fail(TTarStatus::Damaged);
            ApplyPax(records, havePath, haveLink, haveSize, haveTime, haveSparse, pending);
            extensions = true;
            continue;
        }
        if (type == 'g') {
            // Global records set defaults no reader here uses.
            if (static_cast<uint64_t>(size) > kMaxExtension) return fail(TTarStatus::Damaged);
            if (!SkipBytes(static_cast<uint64_t>(size) + PaddingOf(static_cast<uint64_t>(size))))
                return fail(TTarStatus::Truncated);
            extensions = true;
            continue;
        }

        entry = TTarEntry{};
        entry.HeaderOffset = first;
        entry.DataOffset = pos_;
        entry.TypeFlag = type;
        entry.HeaderSum = static_cast<uint32_t>(sum);
        const bool posix = std::memcmp(block + 257, "ustar\0", 6) == 0;
        const bool gnu = std::memcmp(block + 257, "ustar  \0", 8) == 0;
        std::string name = TarText(block, 100);
        if (posix) {
            const std::string prefix = TarText(block + 345, 155);
            if (!prefix.empty()) name = prefix + "/" + name;
        }
        entry.Name = havePath ? pending.Name : longName ? longNameText : name;
        entry.LinkName = haveLink ? pending.LinkName : longLink ? longLinkText : TarText(block + 157, 100);
        int64_t n = 0;
        entry.Mode = TarNumber(block + 100, 8, n) ? static_cast<uint32_t>(n & 07777) : 0;
        entry.Uid = TarNumber(block + 108, 8, n) && n >= 0 ? static_cast<uint64_t>(n) : 0;
        entry.Gid = TarNumber(block + 116, 8, n) && n >= 0 ? static_cast<uint64_t>(n) : 0;
        entry.MTime = TarNumber(block + 136, 12, n) ? n : 0;
        if (haveTime) entry.MTime = pending.MTime;
        if (posix || gnu) {
            entry.UName = TarText(block + 265, 32);
            entry.GName = TarText(block + 297, 32);
            entry.DevMajor = TarNumber(block + 329, 8, n) ? static_cast<uint32_t>(n) : 0;
            entry.DevMinor = TarNumber(block + 337, 8, n) ? static_cast<uint32_t>(n) : 0;
        }
        if (!pending.UName.empty()) entry.UName = pending.UName;
        if (!pending.GName.empty()) entry.GName = pending.GName;
        if (pending.Uid) entry.Uid = pending.Uid;
        if (pending.Gid) entry.Gid = pending.Gid;
        entry.Size = haveSize ? pending.Size : static_cast<uint64_t>(size);

        switch (type) {
        case '0':
        case '7':
        case 'S': // GNU sparse: the data stored, not the file's full length
            entry.Kind = TTarKind::File;
            break;
        case '\0':
            // Before ustar a folder was a file whose name ends in "/".
            entry.Kind =
                !entry.Name.empty() && entry.Name.back() == '/' ? TTarKind::Directory : TTarKind::File;
            break;
        case '1':
            entry.Kind = TTarKind::HardLink;
            break;
        case '2':
            entry.Kind = TTarKind::SymLink;
            break;
        case '3':
            entry.Kind = TTarKind::CharDevice;
            break;
        case '4':
            entry.Kind = TTarKind::BlockDevice;
            break;
        case '5':
        case 'D':
            entry.Kind = TTarKind::Directory;
            break;
        case '6':
            entry.Kind = TTarKind::Fifo;
            break;
        default:
            entry.Kind = TTarKind::Other;
            break;
        }
        // Hard links and folders carry no data whatever their size field says, as GNU tar reads them.
        if (entry.Kind == TTarKind::HardLink || type == '5') entry.Size = 0;
        entry.RealSize = entry.Size;
        if (pending.RealSize) entry.RealSize = pending.RealSize;
        // An old GNU sparse header keeps the file's length behind the map of its pieces.
        if (type == 'S' && gnu && TarNumber(block + 483, 12, n) && n >= 0)
            entry.RealSize = static_cast<uint64_t>(n);
        dataLeft_ = entry.Size;
        padding_ = PaddingOf(entry.Size);
        ++count_;
        return TTarStatus::Entry;
    }
}

int64_t TTarReader::ReadData(void* buffer, int64_t count) {
    if (count <= 0 || dataLeft_ == 0) return 0;
    const int64_t want = static_cast<int64_t>(std::min<uint64_t>(dataLeft_, static_cast<uint64_t>(count)));
    const int64_t got = source_.Read(buffer, want);
    if (got < 0) return got;
    pos_ += static_cast<uint64_t>(got);
    dataLeft_ -= static_cast<uint64_t>(got);
    return got;
}

// ---------------------------------------------------------------- writing

void TarPutNumber(uint8_t* field, size_t length, int64_t value) {
    std::memset(field, 0, length);
    if (length == 0) return;
    const unsigned digits = static_cast<unsigned>(length - 1);
    if (value >= 0 && (digits >= 21 || static_cast<uint64_t>(value) < (uint64_t(1) << (3 * digits)))) {
        uint64_t v = static_cast<uint64_t>(value);
        for (size_t i = digits; i-- > 0;) {
            field[i] = static_cast<uint8_t>('0' + (v & 7));
            v >>= 3;
        }
        return;
    }
    // Base-256, two's complement: the top byte carries the marker bit.
    int64_t v = value;
    for (size_t i = length; i-- > 0;) {
        field[i] = static_cast<uint8_t>(v & 0xFF);
        v >>= 8; // arithmetic: a negative value keeps its sign bytes
    }
    field[0] = value < 0 ? 0xFF : 0x80;
}

void TarSetSum(uint8_t* block) {
    std::memset(block + 148, ' ', 8);
    uint32_t sum = 0;
    for (size_t i = 0; i < kBlock; ++i) sum += block[i];
    // Six digits, NUL, blank: the form every reader takes.
    for (int i = 5; i >= 0; --i) {
        block[148 + i] = static_cast<uint8_t>('0' + (sum & 7));
        sum >>= 3;
    }
    block[154] = 0;
    block[155] = ' ';
}

namespace {

void PutText(uint8_t* field, size_t length, const std::string& text) {
    std::memcpy(field, text.data(), std::min(length, text.size()));
}

void FillBlock(uint8_t* b, const std::string& name, char type, uint32_t mode, uint64_t uid, uint64_t gid,
               uint64_t size, int64_t mtime, const std::string& uname, const std::string& gname) {
    std::memset(b, 0, kBlock);
    PutText(b, 100, name);
    TarPutNumber(b + 100, 8, mode & 07777);
    TarPutNumber(b + 108, 8, static_cast<int64_t>(std::min<uint64_t>(uid, INT64_MAX)));
    TarPutNumber(b + 116, 8, static_cast<int64_t>(std::min<uint64_t>(gid, INT64_MAX)));
    TarPutNumber(b + 124, 12, static_cast<int64_t>(std::min<uint64_t>(size, INT64_MAX)));
    TarPutNumber(b + 136, 12, mtime);
    b[156] = static_cast<uint8_t>(type);
    std::memcpy(b + 257, "ustar  ", 8);
    PutText(b + 265, 32, uname);
    PutText(b + 297, 32, gname);
}

void AppendLong(std::vector<uint8_t>& out, char type, const std::string& text) {
    const size_t at = out.size();
    const uint64_t size = text.size() + 1; // the NUL keeps a name of 512 bytes from running on
    out.resize(at + kBlock + size + PaddingOf(size), 0);
    FillBlock(out.data() + at, "././@LongLink", type, 0644, 0, 0, size, 0, "root", "root");
    TarSetSum(out.data() + at);
    std::memcpy(out.data() + at + kBlock, text.data(), text.size());
}

} // namespace

std::vector<uint8_t> TarHeaderBlocks(const TTarEntry& e) {
    std::vector<uint8_t> out;
    if (e.Name.size() >= 100) AppendLong(out, 'L', e.Name);
    if (e.LinkName.size() >= 100) AppendLong(out, 'K', e.LinkName);
    const size_t at = out.size();
    out.resize(at + kBlock);
    uint8_t* b = out.data() + at;
    FillBlock(b, e.Name, e.TypeFlag, e.Mode, e.Uid, e.Gid, e.Size, e.MTime, e.UName, e.GName);
    PutText(b + 157, 100, e.LinkName);
    if (e.TypeFlag == '3' || e.TypeFlag == '4') {
        TarPutNumber(b + 329, 8, e.DevMajor);
        TarPutNumber(b + 337, 8, e.DevMinor);
    }
    TarSetSum(b);
    return out;
}

uint64_t TarEndLength(uint64_t archiveSize) {
    constexpr uint64_t kRecord = 10240;
    const uint64_t end = archiveSize + 2 * kBlock;
    return 2 * kBlock + (kRecord - end % kRecord) % kRecord;
}

} // namespace dav
