// The ZIP format's records as they lie on disk, their signatures (plain "PK" and enciphered "PL"),
// and the pieces of an entry's extra field that the engine acts on. Shared by detection, the
// listing, extraction and every ZIP writer.
#pragma once

#include "davCrypt.h"
#include "davGbls.h"
#include "davStreams.h"

#include <cstdint>
#include <string>
#include <vector>

namespace dav {

constexpr uint32_t kSigLocal = 0x04034B50;        // "PK\3\4"
constexpr uint32_t kSigCentral = 0x02014B50;      // "PK\1\2"
constexpr uint32_t kSigEnd = 0x06054B50;          // "PK\5\6"
constexpr uint32_t kSigDescriptor = 0x08074B50;   // "PK\7\8"
constexpr uint32_t kSigZip64End = 0x06064B50;     // "PK\6\6"
constexpr uint32_t kSigZip64Locator = 0x07064B50; // "PK\6\7"

// Signatures in their plain ("PK") and enciphered-header ("PL") forms.
inline bool IsZipPair(const uint8_t* p) {
    return p[0] == 'P' && (p[1] == 'K' || p[1] == 'L');
}
inline bool IsLocalSignature(const uint8_t* p) {
    return IsZipPair(p) && p[2] == 3 && p[3] == 4;
}
inline bool IsCentralSignature(const uint8_t* p) {
    return IsZipPair(p) && p[2] == 1 && p[3] == 2;
}
// Plain, 64-bit, enciphered and enciphered 64-bit end records.
inline bool IsEndSignature(const uint8_t* p) {
    return p[0] == 'P' && (p[1] == 0x4B || p[1] == 0x4C || p[1] == 0x5B || p[1] == 0x5C) && p[2] == 5 &&
           p[3] == 6;
}
// A header's stored name: at most 511 bytes are kept, the stream moves past the whole name, and
// an enciphered header's name continues its key stream.
std::string ReadStoredName(TStream32& stream, uint16_t length, TZipCrypto* headerKeys);

struct TLocalFileHeader {
    static constexpr size_t kSize = 30;
    uint32_t Signature = kSigLocal;
    uint16_t VersionNeeded = 0, GeneralFlags = 0, CompressionMethod = 0, LastModTime = 0, LastModDate = 0;
    uint32_t Crc32 = 0, CompressedSize = 0, UncompressedSize = 0;
    uint16_t FileNameLength = 0, ExtraFieldLength = 0;
    void Parse(const uint8_t* p);
    void Serialize(uint8_t* p) const;
};

struct TCentralFileHeader {
    static constexpr size_t kSize = 46;
    uint32_t Signature = kSigCentral;
    uint16_t VersionMadeBy = 0, VersionNeeded = 0, GeneralFlags = 0, CompressionMethod = 0, LastModTime = 0,
             LastModDate = 0;
    uint32_t Crc32 = 0, CompressedSize = 0, UncompressedSize = 0;
    uint16_t FileNameLength = 0, ExtraFieldLength = 0, FileCommentLength = 0, DiskNumberStart = 0,
             InternalAttributes = 0;
    uint32_t ExternalAttributes = 0, RelativeOffsetOfLocalHeader = 0;
    void Parse(const uint8_t* p);
    void Serialize(uint8_t* p) const;
};

struct TEndOfCentralDir {
    static constexpr size_t kSize = 22;
    uint32_t Signature = kSigEnd;
    uint16_t NumberOfThisDisk = 0, DiskWithCentralDir = 0, EntriesOnThisDisk = 0, TotalEntries = 0;
    uint32_t CentralDirSize = 0, CentralDirOffset = 0;
    uint16_t CommentLength = 0;
    void Parse(const uint8_t* p);
    void Serialize(uint8_t* p) const;
};

struct TZip64EndOfCentralDir {
    static constexpr size_t kSize = 56;
    uint32_t Signature = kSigZip64End;
    uint64_t RecordSize = 44;
    uint16_t VersionMadeBy = 0, VersionNeeded = 0;
    uint32_t NumberOfThisDisk = 0, DiskWithCentralDir = 0;
    uint64_t EntriesOnThisDisk = 0, TotalEntries = 0, CentralDirSize = 0, CentralDirOffset = 0;
    void Parse(const uint8_t* p);
    void Serialize(uint8_t* p) const;
};

struct TZip64Locator {
    static constexpr size_t kSize = 20;
    uint32_t Signature = kSigZip64Locator;
    uint32_t DiskWithZip64End = 0;
    uint64_t Zip64EndOffset = 0;
    uint32_t TotalDisks = 1;
    void Parse(const uint8_t* p);
    void Serialize(uint8_t* p) const;
};

// The last AES (0x9901) or strong-encryption (23) extra field of the current entry.
struct TEncryptionExtra {
    uint16_t HeaderId = 0; // 0: none seen
    uint16_t DataSize = 0;
    uint16_t AesVersion = 0;
    char Vendor[2] = {0, 0};
    uint8_t Strength = 0;
    uint16_t ActualMethod = 0;
    std::vector<uint8_t> StrongField; // the whole strong-encryption field
    bool IsAes() const { return HeaderId == 0x9901; }
    bool IsAesAE() const { return IsAes() && Vendor[0] == 'A' && Vendor[1] == 'E'; }
    bool IsStrong() const { return HeaderId == 23; }
};

} // namespace dav
