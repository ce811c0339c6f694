#include "davZipHeaders.h"

#include <algorithm>
#include <vector>

namespace dav {

void TLocalFileHeader::Parse(const uint8_t* p) {
    Signature = GetLE32(p);
    VersionNeeded = GetLE16(p + 4);
    GeneralFlags = GetLE16(p + 6);
    CompressionMethod = GetLE16(p + 8);
    LastModTime = GetLE16(p + 10);
    LastModDate = GetLE16(p + 12);
    Crc32 = GetLE32(p + 14);
    CompressedSize = GetLE32(p + 18);
    UncompressedSize = GetLE32(p + 22);
    FileNameLength = GetLE16(p + 26);
    ExtraFieldLength = GetLE16(p + 28);
}

void TLocalFileHeader::Serialize(uint8_t* p) const {
    PutLE32(p, Signature);
    PutLE16(p + 4, VersionNeeded);
    PutLE16(p + 6, GeneralFlags);
    PutLE16(p + 8, CompressionMethod);
    PutLE16(p + 10, LastModTime);
    PutLE16(p + 12, LastModDate);
    PutLE32(p + 14, Crc32);
    PutLE32(p + 18, CompressedSize);
    PutLE32(p + 22, UncompressedSize);
    PutLE16(p + 26, FileNameLength);
    PutLE16(p + 28, ExtraFieldLength);
}

void TCentralFileHeader::Parse(const uint8_t* p) {
    Signature = GetLE32(p);
    VersionMadeBy = GetLE16(p + 4);
    VersionNeeded = GetLE16(p + 6);
    GeneralFlags = GetLE16(p + 8);
    CompressionMethod = GetLE16(p + 10);
    LastModTime = GetLE16(p + 12);
    LastModDate = GetLE16(p + 14);
    Crc32 = GetLE32(p + 16);
    CompressedSize = GetLE32(p + 20);
    UncompressedSize = GetLE32(p + 24);
    FileNameLength = GetLE16(p + 28);
    ExtraFieldLength = GetLE16(p + 30);
    FileCommentLength = GetLE16(p + 32);
    DiskNumberStart = GetLE16(p + 34);
    InternalAttributes = GetLE16(p + 36);
    ExternalAttributes = GetLE32(p + 38);
    RelativeOffsetOfLocalHeader = GetLE32(p + 42);
}

void TCentralFileHeader::Serialize(uint8_t* p) const {
    PutLE32(p, Signature);
    PutLE16(p + 4, VersionMadeBy);
    PutLE16(p + 6, VersionNeeded);
    PutLE16(p + 8, GeneralFlags);
    PutLE16(p + 10, CompressionMethod);
    PutLE16(p + 12, LastModTime);
    PutLE16(p + 14, LastModDate);
    PutLE32(p + 16, Crc32);
    PutLE32(p + 20, CompressedSize);
    PutLE32(p + 24, UncompressedSize);
    PutLE16(p + 28, FileNameLength);
    PutLE16(p + 30, ExtraFieldLength);
    PutLE16(p + 32, FileCommentLength);
    PutLE16(p + 34, DiskNumberStart);
    PutLE16(p + 36, InternalAttributes);
    PutLE32(p + 38, ExternalAttributes);
    PutLE32(p + 42, RelativeOffsetOfLocalHeader);
}

void TEndOfCentralDir::Parse(const uint8_t* p) {
    Signature = GetLE32(p);
    NumberOfThisDisk = GetLE16(p + 4);
    DiskWithCentralDir = GetLE16(p + 6);
    EntriesOnThisDisk = GetLE16(p + 8);
    TotalEntries = GetLE16(p + 10);
    CentralDirSize = GetLE32(p + 12);
    CentralDirOffset = GetLE32(p + 16);
    CommentLength = GetLE16(p + 20);
}

void TEndOfCentralDir::Serialize(uint8_t* p) const {
    PutLE32(p, Signature);
    PutLE16(p + 4, NumberOfThisDisk);
    PutLE16(p + 6, DiskWithCentralDir);
    PutLE16(p + 8, EntriesOnThisDisk);
    PutLE16(p + 10, TotalEntries);
    PutLE32(p + 12, CentralDirSize);
    PutLE32(p + 16, CentralDirOffset);
    PutLE16(p + 20, CommentLength);
}

void TZip64EndOfCentralDir::Parse(const uint8_t* p) {
    Signature = GetLE32(p);
    RecordSize = GetLE64(p + 4);
    VersionMadeBy = GetLE16(p + 12);
    VersionNeeded = GetLE16(p + 14);
    NumberOfThisDisk = GetLE32(p + 16);
    DiskWithCentralDir = GetLE32(p + 20);
    EntriesOnThisDisk = GetLE64(p + 24);
    TotalEntries = GetLE64(p + 32);
    CentralDirSize = GetLE64(p + 40);
    CentralDirOffset = GetLE64(p + 48);
}

void TZip64EndOfCentralDir::Serialize(uint8_t* p) const {
    PutLE32(p, Signature);
    PutLE64(p + 4, RecordSize);
    PutLE16(p + 12, VersionMadeBy);
    PutLE16(p + 14, VersionNeeded);
    PutLE32(p + 16, NumberOfThisDisk);
    PutLE32(p + 20, DiskWithCentralDir);
    PutLE64(p + 24, EntriesOnThisDisk);
    PutLE64(p + 32, TotalEntries);
    PutLE64(p + 40, CentralDirSize);
    PutLE64(p + 48, CentralDirOffset);
}

void TZip64Locator::Parse(const uint8_t* p) {
    Signature = GetLE32(p);
    DiskWithZip64End = GetLE32(p + 4);
    Zip64EndOffset = GetLE64(p + 8);
    TotalDisks = GetLE32(p + 16);
}

void TZip64Locator::Serialize(uint8_t* p) const {
    PutLE32(p, Signature);
    PutLE32(p + 4, DiskWithZip64End);
    PutLE64(p + 8, Zip64EndOffset);
    PutLE32(p + 16, TotalDisks);
}

std::string ReadStoredName(TStream32& stream, uint16_t length, TZipCrypto* headerKeys) {
    // The 16-bit length bounds a name; cutting it shorter would make different entries collide.
    constexpr size_t kMaxName = 65535;
    std::string name(std::min<size_t>(length, kMaxName), '\0');
    const int64_t got = stream.Read(name.data(), static_cast<int64_t>(name.size()));
    name.resize(static_cast<size_t>(std::max<int64_t>(got, 0)));
    if (headerKeys) headerKeys->Decipher(reinterpret_cast<uint8_t*>(name.data()), name.size());
    if (length > name.size()) stream.Seek(length - static_cast<int64_t>(name.size()), soCurrent);
    return name;
}

// ---------------------------------------------------------------- reading headers

std::string TZipHeaderState::ZipEntryName(uint16_t versionMadeBy, uint16_t flags) const {
    auto& self = const_cast<TZipHeaderState&>(*this); // the buffer is only read here
    return DecodeStoredName(self.StoredNameBuffer(), versionMadeBy,
                            FRawNameIsUtf8 ? flags | kZipFlagUtf8 : flags);
}

void TZipHeaderState::ParseExtraField(TStream32& stream, uint16_t length, bool callHook, bool central) {
    FEncryptionExtra = {};
    FRawNameIsUtf8 = false;
    HighPackedSize = HighUnpackedSize = HighHeaderOffset = 0;
    ExtendedModTime.reset();
    const int64_t start = stream.Position();
    const int64_t end = start + length;
    std::vector<uint8_t> field(length);
    const int64_t got = stream.Read(field.data(), length);
    field.resize(static_cast<size_t>(std::max<int64_t>(got, 0)));

    size_t pos = 0;
    while (field.size() - pos > 4) {
        const uint16_t id = GetLE16(&field[pos]);
        const uint16_t size = GetLE16(&field[pos + 2]);
        pos += 4;
        if (size > field.size() - pos) break;
        const uint8_t* d = &field[pos];
        switch (id) {
        case 0x0001: {
            if (callHook) ExtraFieldHook(1);
            uint32_t* lows[3];
            uint32_t* highs[3] = {&HighUnpackedSize, &HighPackedSize, &HighHeaderOffset};
            size_t count;
            if (central) {
                lows[0] = &CentralHeader.UncompressedSize;
                lows[1] = &CentralHeader.CompressedSize;
                lows[2] = &CentralHeader.RelativeOffsetOfLocalHeader;
                count = 3;
            } else {
                lows[0] = &LocalHeader.UncompressedSize;
                lows[1] = &LocalHeader.CompressedSize;
                count = 2;
            }
            size_t q = 0;
            for (size_t i = 0; i < count; ++i) {
                if (*lows[i] != 0xFFFFFFFFu) continue;
                if (q + 8 > size) break;
                const uint64_t v = GetLE64(d + q);
                q += 8;
                *lows[i] = static_cast<uint32_t>(v);
                // Sizes and offsets are kept to 48 bits: larger ones exist in no real archive and
                // would overflow the sums made from them.
                *highs[i] = static_cast<uint32_t>((v >> 32) & 0xFFFF);
            }
            break;
        }
        case 23:
            FEncryptionExtra.HeaderId = id;
            FEncryptionExtra.DataSize = size;
            FEncryptionExtra.StrongField.assign(d - 4, d + size);
            break;
        case 100:
            if (callHook) ExtraFieldHook(1);
            if (size >= 8) {
                HighPackedSize = GetLE16(d);
                HighUnpackedSize = GetLE16(d + 2);
                HighHeaderOffset = GetLE16(d + 4);
            }
            break;
        case 0x7075:
            // A UTF-8 name that stands only while it belongs to the stored name: a tool that renamed
            // the entry without knowing the field left a stale one behind.
            if (size > 5 && d[0] == 1 &&
                GetLE32(d + 1) == Crc32(StoredNameBuffer().data(), StoredNameBuffer().size())) {
                StoredNameBuffer().assign(reinterpret_cast<const char*>(d + 5), size - 5);
                FRawNameIsUtf8 = true;
            }
            break;
        case 0x5455:
            // Flag bit 0 puts the modification time first, a signed 32-bit count of seconds.
            if (size >= 5 && (d[0] & 1)) ExtendedModTime = static_cast<int32_t>(GetLE32(d + 1));
            break;
        case 0x9901:
            if (callHook) ExtraFieldHook(0);
            FEncryptionExtra.HeaderId = id;
            FEncryptionExtra.DataSize = size;
            if (size >= 7) {
                FEncryptionExtra.AesVersion = GetLE16(d);
                FEncryptionExtra.Vendor[0] = static_cast<char>(d[2]);
                FEncryptionExtra.Vendor[1] = static_cast<char>(d[3]);
                FEncryptionExtra.Strength = d[4];
                FEncryptionExtra.ActualMethod = GetLE16(d + 5);
            }
            break;
        default:
            break;
        }
        pos += size;
    }
    stream.Seek(end, soBeginning);
}

void TZipHeaderState::ReadZipHeaderRest(TStream32& stream, uint8_t* fixed, bool central) {
    const bool enciphered = fixed[1] == 'L';
    TZipCrypto keys(GetSeeds(skHeader));
    const size_t fixedLen = central ? TCentralFileHeader::kSize : TLocalFileHeader::kSize;
    if (enciphered) keys.Decipher(fixed + 4, fixedLen - 4);
    uint16_t nameLen, extraLen;
    if (central) {
        CentralHeader.Parse(fixed);
        nameLen = CentralHeader.FileNameLength;
        extraLen = CentralHeader.ExtraFieldLength;
    } else {
        LocalHeader.Parse(fixed);
        nameLen = LocalHeader.FileNameLength;
        extraLen = LocalHeader.ExtraFieldLength;
    }
    StoredNameBuffer() = ReadStoredName(stream, nameLen, enciphered ? &keys : nullptr);
    ParseExtraField(stream, extraLen, false, central);
}

// ---------------------------------------------------------------- the end record

namespace {

constexpr int64_t kBlock = 32768;

} // namespace

int64_t TZipHeaderState::LocateCentralDir(TStream32& s, int64_t endPos, int64_t startPos,
                                          uint8_t& layoutFlags, int32_t& offsetAdjustment,
                                          TMainCommentStream* comment, const std::string& archiveFile) {
    // The window reaches the file's first byte too: an empty archive is its end record alone.
    const int64_t winStart = std::max<int64_t>(0, endPos - kBlock);
    std::vector<uint8_t> win(static_cast<size_t>(endPos - winStart));
    const int64_t n = ReadAt(s, winStart, win.data(), static_cast<int64_t>(win.size()));
    int64_t hit = -1;
    for (int64_t i = n - 4; i >= 0; --i)
        if (IsEndSignature(&win[static_cast<size_t>(i)])) {
            hit = i;
            break;
        }
    if (hit < 0) return -1;

    const int64_t endRecPos = winStart + hit;
    const uint8_t second = win[static_cast<size_t>(hit) + 1];
    const bool is64 = second == 0x5B || second == 0x5C;
    const bool enciphered = second == 0x4C || second == 0x5C;
    const int64_t recLen = is64 ? 46 : 22;
    uint8_t rec[46] = {};
    if (ReadAt(s, endRecPos, rec, recLen) < 22) return -1;
    layoutFlags |= kFlagEnd;
    FEndSignature = GetLE32(rec);
    if (enciphered) HeaderDecipher(rec + 4, 18, nullptr, 0, GetSeeds(skHeader));
    EndHeader.Parse(rec);
    FHeadersEnciphered = enciphered;

    int64_t dirSize = EndHeader.CentralDirSize;
    int64_t dirOffset = EndHeader.CentralDirOffset;
    int64_t dirStart;
    int64_t recordBase = endRecPos; // where the directory's end is counted from
    uint16_t commentLength = EndHeader.CommentLength;
    if (is64) {
        dirSize = static_cast<int64_t>(GetLE64(rec + 28));
        dirOffset = static_cast<int64_t>(GetLE64(rec + 36));
        commentLength = GetLE16(rec + 44);
        dirStart = dirOffset;
    } else {
        uint8_t loc[TZip64Locator::kSize];
        if (endRecPos >= 20 && ReadAt(s, endRecPos - 20, loc, 20) == 20 && GetLE32(loc) == kSigZip64Locator) {
            layoutFlags |= kFlagZip64Locator;
            Zip64Locator.Parse(loc);
            uint8_t z[TZip64EndOfCentralDir::kSize];
            const int64_t zpos = endRecPos - 20 - 56;
            if (zpos >= 0 && ReadAt(s, zpos, z, 56) == 56 && GetLE32(z) == kSigZip64End) {
                layoutFlags |= kFlagZip64End;
                Zip64EndHeader.Parse(z);
                dirSize = static_cast<int64_t>(Zip64EndHeader.CentralDirSize);
                dirOffset = static_cast<int64_t>(Zip64EndHeader.CentralDirOffset);
                recordBase = zpos;
            }
        }
    }
    if (dirSize < 0 || dirSize > endPos) return -1;
    if (!is64) dirStart = recordBase - dirSize;
    FCentralDirSize = dirSize;

    if (comment) {
        comment->EndRecordPosition = endRecPos;
        comment->CentralDirPosition = dirStart;
        comment->EndSignature = FEndSignature;
        const int64_t commentPos = endRecPos + recLen;
        comment->Clear();
        if (commentLength > 0 && commentPos + commentLength <= endPos &&
            s.Seek(commentPos, soBeginning) == commentPos)
            comment->Load(archiveFile, s, commentLength);
        comment->CommentPosition = commentPos;
    }

    // An archive without entries has nothing more to confirm.
    if (dirSize == 0 && EndHeader.TotalEntries == 0) {
        layoutFlags |= kFlagCentral; // empty, and whole
        return std::max<int64_t>(dirStart, 0);
    }

    uint8_t ch[TCentralFileHeader::kSize];
    auto centralAt = [&](int64_t pos) {
        return pos >= 0 && ReadAt(s, pos, ch, TCentralFileHeader::kSize) == TCentralFileHeader::kSize &&
               IsCentralSignature(ch);
    };
    bool found = false;
    if (centralAt(dirStart)) {
        // Where the directory really is against where its offset says: bytes in front of the archive
        // that the offsets do not count.
        offsetAdjustment =
            is64 || dirOffset < 0 || dirOffset > endPos ? 0 : static_cast<int32_t>(dirStart - dirOffset);
        found = true;
    } else {
        const int64_t alt = recordBase - dirSize;
        // A stored offset outside the file cannot give an adjustment.
        if (alt != dirStart && dirOffset >= 0 && dirOffset <= endPos && centralAt(alt)) {
            offsetAdjustment = static_cast<int32_t>(alt - dirOffset);
            dirStart = alt;
            found = true;
        } else if (dirOffset != dirStart && centralAt(dirOffset)) {
            // The size is wrong but the offset holds: the directory is read, and the extractor
            // reports the disagreement.
            offsetAdjustment = 0;
            dirStart = dirOffset;
            found = true;
        }
    }
    if (!found) {
        // No directory where the end record says: fall back to the first local header.
        std::vector<uint8_t> w(kBlock + 3);
        for (int k = 0; k < 4; ++k) {
            const int64_t base = startPos + k * kBlock;
            const int64_t got = ReadAt(s, base, w.data(), static_cast<int64_t>(w.size()));
            for (int64_t i = 0; i + 4 <= got; ++i)
                if (IsLocalSignature(&w[static_cast<size_t>(i)])) {
                    layoutFlags |= kFlagLocal;
                    return base + i;
                }
            if (got < static_cast<int64_t>(w.size())) break;
        }
        return -1;
    }

    layoutFlags |= kFlagCentral;
    if (ch[1] == 'L') {
        HeaderDecipher(ch + 4, 42, nullptr, 0, GetSeeds(skHeader));
        // Deciphered with the wrong seeds, the lengths do not fit the directory.
        const int64_t varLen = int64_t(GetLE16(ch + 28)) + GetLE16(ch + 30) + GetLE16(ch + 32);
        if (static_cast<int64_t>(TCentralFileHeader::kSize) + varLen > dirSize) return -1;
    }
    TCentralFileHeader first;
    first.Parse(ch);
    const int64_t localPos = int64_t(first.RelativeOffsetOfLocalHeader) + offsetAdjustment;
    if (localPos < 0 || localPos + 30 > endPos) return -1;
    uint8_t lh[TLocalFileHeader::kSize];
    if (first.RelativeOffsetOfLocalHeader != 0xFFFFFFFFu && ReadAt(s, localPos, lh, 30) == 30 &&
        IsLocalSignature(lh))
        layoutFlags |= kFlagLocal;
    return dirStart;
}

} // namespace dav
