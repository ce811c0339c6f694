// Archive-type detection: what a file is, where its headers begin, and for ZIP where the central
// directory lies. Everything here reads bounded amounts (one 32 KiB block for signatures, at most
// eleven for the embedded-archive scan, one window for the end record, four for the local-header
// fallback) and never throws: a file it cannot place is atNA, atUnsupported or atFileOpenErr.
#include "davBase.h"
#include "davFormats.h"

#include <algorithm>
#include <cstring>

#include <sys/stat.h>

namespace dav {

namespace {

constexpr int64_t kBlock = 32768;

bool Is(const uint8_t* p, const char* sig, size_t n) {
    return std::memcmp(p, sig, n) == 0;
}

bool EqualsNoCase(const uint8_t* p, const char* text, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        uint8_t a = p[i], b = static_cast<uint8_t>(text[i]);
        if (a >= 'a' && a <= 'z') a = static_cast<uint8_t>(a - 32);
        if (b >= 'a' && b <= 'z') b = static_cast<uint8_t>(b - 32);
        if (a != b) return false;
    }
    return true;
}

bool TarTest(TStream32& s, int64_t size) {
    if (size < 513) return false;
    uint8_t block[512];
    if (ReadAt(s, 0, block, 512) != 512) return false;
    if (block[156] == 'V' && ReadAt(s, 512, block, 512) != 512) return false;
    return TarHeaderValid(block);
}

// An ISO 9660 image: its first volume descriptor stands 32 KiB in, behind the system area.
bool IsoTest(TStream32& s, int64_t size) {
    uint8_t id[5];
    return size >= 34816 && ReadAt(s, 32769, id, 5) == 5 && std::memcmp(id, "CD001", 5) == 0;
}

TArcType MailEncodingTest(const uint8_t* buf, int64_t n) {
    static constexpr char kB64[] = "Content-Transfer-Encoding:";
    constexpr int64_t kB64Len = sizeof kB64 - 1;
    // Weaker hints, taken when nothing stronger follows: uuenview's Base64 parts, which have no
    // begin line, and a quoted-printable part of a mail that names a file.
    bool part = false, qp = false, named = false;
    for (int64_t i = 0; i + 2 < n; ++i) {
        if (n - i >= 9 && EqualsNoCase(buf + i, "filename=", 9)) named = true;
        if (i != 0 && buf[i - 1] != '\n') continue;
        if (n - i >= 9 && Is(buf + i, "_=_ Part ", 9)) part = true;
        if (n - i > kB64Len && EqualsNoCase(buf + i, kB64, kB64Len)) {
            int64_t v = i + kB64Len;
            while (v < n && (buf[v] == ' ' || buf[v] == '\t')) ++v;
            if (n - v >= 6 && EqualsNoCase(buf + v, "base64", 6)) return atB64;
            if (n - v >= 16 && EqualsNoCase(buf + v, "quoted-printable", 16)) qp = true;
        }
        // "begin <octal mode> <name>" whatever the mode, and "begin-base64 <mode> <name>".
        int64_t j = i;
        if (n - i >= 13 && EqualsNoCase(buf + i, "begin-base64 ", 13))
            j = i + 13;
        else if (n - i >= 7 && EqualsNoCase(buf + i, "begin ", 6))
            j = i + 6;
        if (j != i) {
            const int64_t digits = j;
            while (j < n && buf[j] >= '0' && buf[j] <= '7') ++j;
            if (j > digits && j - digits <= 6 && j + 1 < n && buf[j] == ' ' && buf[j + 1] > ' ') return atUUE;
        }
    }
    return part || (qp && named) ? atB64 : atNA;
}

} // namespace

// ---------------------------------------------------------------- setters

void TZipCommon::SetArchiveFile(const std::string& name) {
    FArchiveFile.clear();
    FArchiveSize = 0;
    FArchiveDate = kDosDate1980;
    FArchiveOffset = -1;
    FOffsetAdjustment = 0;
    FZipLayoutFlags = 0;
    if (name.empty() || !FileExists(name)) {
        FArcType = atNA;
        return;
    }
    FArchiveFile = name;
    // A pipe, device or socket would block or never end: only regular files are read.
    struct stat st;
    if (::stat(name.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        FArcType = atFileOpenErr;
        return;
    }
    TFileStream32 stream(name, fmOpenRead | fmShareDenyNone);
    if (!stream.IsOpen()) {
        FArcType = atNA;
        if (OnError) ReportError(name, name, E_OPEN_FILE, "0");
        return;
    }
    FArcType = DetectArcType(stream);
}

void TZipCommon::SetArcType(TArcType type) {
    if (FArchiveFile.empty()) {
        FArcType = type;
        return;
    }
    TFileStream32 stream(FArchiveFile, fmOpenRead | fmShareDenyWrite);
    FArcType = stream.IsOpen() ? DetectArcType(stream) : atFileOpenErr;
}

// ---------------------------------------------------------------- detection

TArcType TZipCommon::DetectArcType(TStream32& s) {
    FOffsetAdjustment = 0;
    FArchiveOffset = -1;
    FZipLayoutFlags = 0;
    FArchiveSize = s.Size();
    const int64_t size = FArchiveSize;
    TArcType type = atNA;
    if (size >= 3) {
        try {
            type = DetectInBuffer(s, size);
        } catch (const std::exception&) {
            // A damaged file never makes detection throw.
            type = atUnsupported;
        }
    }
    if (IsArchiveType(type)) {
        if (FArchiveOffset < 0) FArchiveOffset = 0;
        if (type == atZip && LowerCase(ExtractFileExt(FArchiveFile)) == ".jar") type = atJar;
    }
    if (!FArchiveFile.empty()) {
        struct stat st;
        if (::stat(FArchiveFile.c_str(), &st) == 0) FArchiveDate = UnixTimeToDosDate(st.st_mtime);
    }
    return type;
}

bool TZipCommon::FoundZipStructure() const {
    return (FZipLayoutFlags & ~kFlagExecutable) != 0;
}

TArcType TZipCommon::DetectInBuffer(TStream32& s, int64_t size) {
    std::vector<uint8_t> buf(static_cast<size_t>(std::min(size, kBlock)));
    const int64_t n = ReadAt(s, 0, buf.data(), static_cast<int64_t>(buf.size()));
    // bzip2 of an empty file is 14 bytes: a stream's magic and its end mark.
    if (n == 14 && Is(buf.data(), "BZh", 3) && Is(buf.data() + 4, "\x17rE8P\x90", 6)) return atBz2;
    // compress writes no trailer: a file of a few bytes is 3 header bytes and a handful of codes.
    if (n < 20 && Is(buf.data(), "\x1F\x9D", 2)) return atGZip;
    if (n <= 19) return atNA;
    buf.resize(static_cast<size_t>(n));
    const uint8_t* b = buf.data();

    // Executables: DOS/Windows images and, here, the ELF stubs of our own self-extractors.
    const bool isMz = b[0] == 'M' && b[1] == 'Z';
    const bool isElf = b[0] == 0x7F && b[1] == 'E' && b[2] == 'L' && b[3] == 'F';
    if (isMz || isElf) {
        FZipLayoutFlags |= kFlagExecutable;
        int64_t stubOffset = -1;
        TArcType t = CheckSfxStubOffsets(s, size, stubOffset);
        if (IsArchiveType(t)) {
            FArchiveOffset = stubOffset;
            const int64_t cd = FindEndOfCentralDir(s, size, 0);
            if (FoundZipStructure()) FArchiveOffset = cd;
            return t;
        }
        if (isMz && n >= 6) {
            // The end of the DOS image, where a plain stub's archive follows.
            const int64_t pages = GetLE16(b + 4), last = GetLE16(b + 2);
            const int64_t e = (pages - 1) * 512 + last;
            uint8_t at[8];
            if (e > 0 && e + 4 <= size && ReadAt(s, e, at, 4) == 4) {
                const int64_t start = (at[2] == 0x60 && at[3] == 0xEA) ? e + 2 : e;
                if (ReadAt(s, start, at, 4) == 4 && !IsLocalSignature(at)) {
                    const TSignature r = ProbeSignature(at, true);
                    if (r.Hit == TSignatureHit::Type && IsArchiveType(r.Type)) {
                        FArchiveOffset = r.Offset >= 0 ? r.Offset : start;
                        return r.Type;
                    }
                }
            }
        }
        FArchiveOffset = 0;
        const int64_t cd = FindEndOfCentralDir(s, size, 0);
        if (cd > 0) {
            FArchiveOffset = cd;
            return atZipExe;
        }
        int64_t pos = -1;
        t = ScanForEmbeddedArchive(s, size, 1500, pos);
        if (IsArchiveType(t) || t == atUnsupported) {
            if (t != atZipExe && t != atZip) FArchiveOffset = pos;
            return t;
        }
        FArchiveOffset = -1;
        return atUnknown;
    }

    // Leading zero bytes, and LHA behind a 128-byte header.
    size_t zeros = 0;
    while (zeros < buf.size() && b[zeros] == 0) ++zeros;
    if (zeros > 0 && buf.size() - zeros > 132 && b[130] == '-' && b[131] == 'l') {
        FArchiveOffset = 128;
        return atLha;
    }
    // An image whose system area is blank shows nothing else in the first block.
    if (zeros == buf.size() && IsoTest(s, size)) return atIso;
    if (buf.size() - zeros < 4) return atNA;
    const uint8_t* p = b + zeros;

    TSignature r;
    if (n >= 14 && EqualsNoCase(b + 7, "**ACE**", 7))
        r = TSignature{TSignatureHit::Type, atAce, 0};
    else
        r = ProbeSignature(p, false);

    TArcType type = atNA;
    switch (r.Hit) {
    case TSignatureHit::Type:
        type = r.Type;
        break;
    case TSignatureHit::SpanOrSplit:
        type = SpanOrSplitDecision();
        break;
    case TSignatureHit::ZipCentral: {
        const TArcType span = SpanOrSplitDecision();
        type = span == atNA ? atZip : span;
        break;
    }
    case TSignatureHit::None:
        break;
    }
    if (r.Offset >= 0) FArchiveOffset = r.Offset;

    if (type == atNA) {
        if (TarTest(s, size)) return atTar;
        if (IsoTest(s, size)) return atIso;
        FArchiveOffset = -1;
        const int64_t cd = FindEndOfCentralDir(s, size, 0);
        if (cd >= 0 && (FZipLayoutFlags & kFlagEnd)) {
            FArchiveOffset = cd;
            const bool multiDisk =
                (FZipLayoutFlags & kFlagZip64Locator)
                    ? Zip64Locator.TotalDisks > 1
                    : (EndHeader.NumberOfThisDisk != 0 || EndHeader.DiskWithCentralDir != 0);
            type = multiDisk ? SpanOrSplitDecision() : atZip;
            if (type == atNA) type = atZip;
        } else {
            int64_t pos = -1;
            type = ScanForEmbeddedArchive(s, size, 0, pos);
            if (IsArchiveType(type) && type != atZip && type != atZipExe) FArchiveOffset = pos;
        }
    } else if (type == atFileOpenErr || type == atUnknown) {
        return type;
    } else if (IsZipFamily(type)) {
        const int64_t cd = FindEndOfCentralDir(s, size, 0);
        if (cd < 0 && type == atZip && IsLocalSignature(p) && p[1] == 'K') {
            // A ZIP cut short (an interrupted download or copy) has lost its end record: it is still
            // a ZIP, read from its local headers and reported as damaged, not some unknown file.
            FZipLayoutFlags = kFlagLocal;
            FArchiveOffset = static_cast<int64_t>(zeros);
            return atZip;
        }
        if (cd < 0) return atUnsupported;
        FArchiveOffset = cd;
        if (type != atZipDS && type != atZipMV && !(FZipLayoutFlags & kFlagLocal) && cd == 0) {
            FArchiveOffset = static_cast<int64_t>(zeros);
            FZipLayoutFlags |= kFlagLocal;
        }
    }

    if (type == atNA) {
        // A first block, or the end mark of a stream that holds nothing (bzip2 of empty files).
        if (buf.size() >= 10 && Is(b, "BZh", 3) && (Is(b + 4, "1AY&SY", 6) || Is(b + 4, "\x17rE8P\x90", 6)))
            return atBz2;
        type = MailEncodingTest(b, n);
        if (type != atNA) FArchiveOffset = 0;
    }
    return type;
}

TArcType TZipCommon::SpanOrSplitDecision() {
    if (!FDiskManager.CheckDrive(FArchiveFile.empty() ? std::string(".") : FArchiveFile)) return atNA;
    if (FDiskManager.DriveType() != platform::dtRemovable) return atZipMV;
    std::string label = FDiskManager.VolumeLabel();
    label = UpperCase(label.substr(0, label.find(' ')));
    return label == "PKBACK#" ? atZipDS : atZipMV;
}

TArcType TZipCommon::CheckSfxStubOffsets(TStream32& s, int64_t size, int64_t& offset) {
    static constexpr int64_t kStubs[] = {6674, 6867, 7716, 8601, 13138};
    uint8_t b[8];
    for (int64_t at : kStubs) {
        if (size < at + 3) break;
        if (ReadAt(s, at, b, 2) != 2 || b[0] != 0x1A) continue;
        if (b[1] == 0x08 || b[1] == 0x09) {
            offset = at;
            return atArcExe;
        }
        if (b[1] == 0x0A || b[1] == 0x0B) {
            offset = at;
            return atPakExe;
        }
    }
    if (size > 1949 && ReadAt(s, 1947, b, 6) == 6 && b[0] == '-' && b[1] == 'l' && b[2] == 'h' &&
        b[4] == '-') {
        offset = 1945;
        return atLhaExe;
    }
    for (int64_t at : {int64_t(7612), int64_t(25661)}) {
        if (size > at + 4 && ReadAt(s, at, b, 4) == 4 && b[0] == 'P' && b[1] == 'K' && b[2] == 3 &&
            b[3] == 4) {
            offset = at;
            return atZipExe;
        }
    }
    return atNA;
}

TArcType TZipCommon::ScanForEmbeddedArchive(TStream32& s, int64_t size, int64_t from, int64_t& found) {
    std::vector<uint8_t> buf(kBlock);
    for (int block = 0; block < 11; ++block) {
        const int64_t base = from + block * kBlock;
        const int64_t n = ReadAt(s, base, buf.data(), kBlock);
        if (n <= 0) break;
        const uint8_t* b = buf.data();
        auto at = [&](int64_t i) { return base + i; };
        for (int64_t i = 0; i + 4 <= n; ++i) {
            const uint8_t* p = b + i;
            if (i + 5 <= n && Is(p, "**ACE", 5) && at(i) + 10 <= size) {
                found = at(i) - 7;
                if (found < 0) continue;
                return found == 0 ? atAce : atAceExe;
            }
            if (p[0] == '-' && p[1] == 'l' && p[2] == 'h' && i + 5 <= n && p[4] == '-' && at(i) >= 2) {
                found = at(i) - 2;
                return found == 0 ? atLha : atLhaExe;
            }
            if (p[0] == 'B' && p[1] == 'H' && p[2] == 5 && p[3] == 7 &&
                !(i + 8 <= n && p[4] == 0x0F && p[5] == 0x94 && p[6] == 0xC3 && p[7] == 0x84)) {
                found = at(i);
                return found == 0 ? atBh : atBhExe;
            }
            if (Is(p, "MSCF", 4) && i + 8 <= n && GetLE32(p + 4) == 0) {
                if (from == 0) break;
                found = at(i);
                return atCabExe;
            }
            if (IsLocalSignature(p) && p[1] == 'K' &&
                !(i + 8 <= n && p[4] == 0x74 && p[5] == 0x0B && p[6] == 0x3D && p[7] == 0)) {
                found = at(i);
                const TArcType t = from != 0 ? atZipExe : atZip;
                const int64_t cd = FindEndOfCentralDir(s, size, found);
                if (cd < 0 || (t == atZipExe && cd < 10000)) return atUnsupported;
                FArchiveOffset = cd;
                return t;
            }
            if (Is(p, "Rar!", 4)) {
                found = at(i);
                return found == 0 ? atRar : atRarExe;
            }
            if (Is(p, "ZOO ", 4) && i + 5 <= n && (p[4] == '1' || p[4] == '2') && at(i) != 0) {
                found = at(i);
                return atZoo;
            }
            if (p[0] == 0x60 && p[1] == 0xEA) {
                const int64_t h = GetLE16(p + 2);
                const int64_t next = i + h + 10;
                if (h > 0 && next + 2 <= n && b[next] == 0x60 && b[next + 1] == 0xEA) {
                    found = at(i);
                    return found == 0 ? atArj : atArjExe;
                }
            }
        }
    }
    return atNA;
}

// ---------------------------------------------------------------- the end record

int64_t TZipCommon::FindEndOfCentralDir(TStream32& s, int64_t endPos, int64_t startPos) {
    return LocateCentralDir(s, endPos, startPos, FZipLayoutFlags, FOffsetAdjustment, FCommentStream,
                            FArchiveFile);
}

} // namespace dav
