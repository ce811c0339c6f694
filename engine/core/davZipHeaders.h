// The ZIP format's records as they lie on disk, their signatures (plain "PK" and enciphered "PL"),
// and the pieces of an entry's extra field that the engine acts on. Shared by detection, the
// listing, extraction and every ZIP writer.
#pragma once

#include "davCrypt.h"
#include "davGbls.h"
#include "davStreams.h"

#include <cstdint>
#include <functional>
#include <string>
#include <optional>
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
// A header's stored name, whole: the stream moves past the whole name, and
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

// What walking a ZIP archive's headers leaves behind, and the walking itself: the fixed records last
// read, the ZIP64 high parts of their sizes and offset, the encryption field, the entry's stored
// name (with its Unicode path), and the end records with the directory they point at. Detection,
// the listing, the extractor and the writers all read ZIP headers through this one piece.
class TZipHeaderState {
  public:
    virtual ~TZipHeaderState() = default;

    TLocalFileHeader LocalHeader;
    TCentralFileHeader CentralHeader;
    TEndOfCentralDir EndHeader;
    TZip64EndOfCentralDir Zip64EndHeader;
    TZip64Locator Zip64Locator;
    // Bits above 32 of the current entry's sizes and local-header offset.
    uint32_t HighPackedSize = 0, HighUnpackedSize = 0, HighHeaderOffset = 0;
    // The modification time of the extended-timestamp field (0x5455), in seconds since 1970, when
    // the header just read carries one.
    std::optional<int64_t> ExtendedModTime;

    // Walks an extra field from the stream's position; at the end the stream stands after it.
    virtual void ParseExtraField(TStream32& stream, uint16_t length, bool callHook, bool central);
    // The rest of a ZIP local or central header whose fixed part (signature first) is in fixed and
    // whose name follows in the stream: deciphers an enciphered header, reads the name into the
    // stored-name buffer and walks the extra field. LocalHeader or CentralHeader holds the result;
    // the stream stands after the extra field.
    void ReadZipHeaderRest(TStream32& stream, uint8_t* fixed, bool central);
    const TEncryptionExtra& EncryptionExtra() const { return FEncryptionExtra; }
    // The name of the ZIP header just read: its Unicode path field when one stands, else the
    // stored name in the code page its flags and host give.
    std::string ZipEntryName(uint16_t versionMadeBy, uint16_t flags) const;

    bool HeadersEnciphered() const { return FHeadersEnciphered; }
    int64_t CentralDirSize() const { return FCentralDirSize; }

    // Layout flags: which of the archive's structures were found where they belong.
    static constexpr uint8_t kFlagLocal = 1, kFlagCentral = 2, kFlagEnd = 4, kFlagZip64Locator = 8,
                             kFlagZip64End = 16, kFlagExecutable = 32;

  protected:
    // Where the stored name of the header being read is kept.
    virtual std::string& StoredNameBuffer() = 0;
    // Called by ParseExtraField before a ZIP64 or id-100 field (argument 1) or an AES field (0).
    virtual void ExtraFieldHook(int) {}
    // The end record searched back from endPos, the ZIP64 records before it and the directory it
    // points at: its position, or -1. layoutFlags and offsetAdjustment are set as it goes; a
    // comment stream, when given, receives the archive comment.
    int64_t LocateCentralDir(TStream32& stream, int64_t endPos, int64_t startPos, uint8_t& layoutFlags,
                             int32_t& offsetAdjustment, TMainCommentStream* comment,
                             const std::string& archiveFile);

    TEncryptionExtra FEncryptionExtra;
    bool FRawNameIsUtf8 = false; // the stored name came from a Unicode path field
    uint32_t FEndSignature = 0;
    bool FHeadersEnciphered = false;
    int64_t FCentralDirSize = 0;
};

} // namespace dav
