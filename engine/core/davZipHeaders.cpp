#include "davZipHeaders.h"

#include <algorithm>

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
    constexpr size_t kMaxName = 511;
    std::string name(std::min<size_t>(length, kMaxName), '\0');
    const int64_t got = stream.Read(name.data(), static_cast<int64_t>(name.size()));
    name.resize(static_cast<size_t>(std::max<int64_t>(got, 0)));
    if (headerKeys) headerKeys->Decipher(reinterpret_cast<uint8_t*>(name.data()), name.size());
    if (length > name.size()) stream.Seek(length - static_cast<int64_t>(name.size()), soCurrent);
    return name;
}

} // namespace dav
