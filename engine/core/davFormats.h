// The engine's table of formats: for each archive type, its family, how it is detected, listed,
// extracted and written, how its methods are named, how its volumes are named and which cipher its
// entries use. Every question "what does this type do" is answered here, so that adding a format is
// adding its units and one row; the command line and the windows ask, they never decide by type.
#pragma once

#include "davConsts.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace dav {

class TListingReader;
class TDecompressClass;
class TCompressClass;
class TStream32;

enum TFormatFamily : uint8_t {
    ffNone,
    ffZip,
    ffLha,
    ffArj,
    ffArc,
    ffZoo,
    ffBh,
    ffHa,
    ffMsGz,
    ffCab,
    ffRar,
    ffAce,
    ffGZip,
    ffBZip2,
    ffTar,
    ffMail,
    ffLibArchive
};

// How a block read from an entry's data is deciphered.
enum TCipherKind : uint8_t {
    ckNone,
    ckZip,         // the traditional cipher, or AES when the entry's extra field says so
    ckTraditional, // the traditional cipher for encrypted entries
    ckGarble       // XOR with the password
};

// Who serves an archive: the engine, the external archiver, or nobody.
enum TFormatRoute : uint8_t { frNone, frEngine, frExternal };

// What a signature probe found in the first bytes of a file.
enum class TSignatureHit : uint8_t { None, Type, SpanOrSplit, ZipCentral };
struct TSignature {
    TSignatureHit Hit = TSignatureHit::None;
    TArcType Type = atNA;
    int64_t Offset = -1; // where the archive starts, when the signature fixes it
};

// What a method name depends on besides the method.
struct TMethodQuery {
    uint16_t Method = 0;
    uint16_t Flags = 0;
    uint16_t ExternalAttr = 0;
    std::string_view EntryName;
    uint16_t FileMagic = 0; // first two bytes of a GZip-family file
    uint16_t AesMethod = 0; // the real method behind ZIP method 99, 0 when none
};

// How the later volumes of a set are named.
struct TVolumeNaming {
    const char* Letter = ""; // of numbered volumes (".a01"); empty: the first letter of the extension
    int FirstNumber = 0;     // the number of the first later volume when the name has none
    bool ZipSplit = false;   // ".z01", ".z02", ... before the archive's own name
};

struct TFormat {
    TArcType Type = atNA;
    TFormatFamily Family = ffNone;
    // Looks at the first four bytes (inExe: behind an executable stub); in detection order.
    TSignature (*Probe)(const uint8_t* bytes, bool inExe) = nullptr;
    std::unique_ptr<TListingReader> (*MakeReader)() = nullptr;
    std::unique_ptr<TDecompressClass> (*MakeExtractor)() = nullptr;
    std::string (*MethodName)(const TMethodQuery& query) = nullptr;
    TVolumeNaming Volumes;
    TCipherKind Cipher = ckNone;
    std::unique_ptr<TCompressClass> (*MakeWriter)() = nullptr;
    // This archive, though of the row's type, is one the engine leaves to the external archiver.
    bool (*NeedsExternal)(const std::string& fileName) = nullptr;
};

// The row of a type; types without a row get an empty one.
const TFormat& FormatOf(TArcType type);
TFormatFamily FamilyOf(TArcType type);

// The signature rows in detection order.
TSignature ProbeSignature(const uint8_t* bytes, bool inExe);

std::unique_ptr<TListingReader> MakeListingReader(TArcType type);
std::unique_ptr<TDecompressClass> MakeExtractor(TArcType type);
std::string MethodNameOf(TArcType type, const TMethodQuery& query);
std::unique_ptr<TCompressClass> MakeWriter(TArcType type);
// The type a new archive of this name is written as: the first row whose writer's extension it
// has; atNA when none.
TArcType WriterTypeForName(const std::string& fileName);
// The writer of an existing archive of this detected type: its own, except that a GZip or BZip2
// file whose name says it holds a TAR (".tar.gz", ".tbz", ...) is updated as that TAR.
TArcType WriterTypeForArchive(TArcType detected, const std::string& fileName);

// Lower-case extensions, with the dot, that always go to the external archiver.
const std::vector<std::string>& ExternalExtensions();
bool HasExternalExtension(const std::string& fileName);
// Who lists, and who extracts or tests, an archive of this detected type and name.
TFormatRoute ListingRoute(TArcType type, const std::string& fileName);
TFormatRoute ExtractRoute(TArcType type, const std::string& fileName);
// The message that says why a file of this detected type is no archive anybody here can read.
int NoArchiveMessage(TArcType type, const std::string& fileName);
// What the message leaves unsaid about such a file, e.g. that it is a pipe; empty when nothing.
std::string NoArchiveReason(const std::string& fileName);

} // namespace dav
