// The rows of the format table. A row's probe looks at four bytes; the rows' order is the order of
// detection, so a probe that could also match another format's bytes stands before it (LHA's "-l"
// at offset 2 before ZOO's "ZO", ARC, HA and ZIP).
#include "davFormats.h"

#include "davLibArchive.h"
#include "davRirED_readers.h"
#include "davUnAce.h"
#include "davUnArj.h"
#include "davUnBh.h"
#include "davUnCab.h"
#include "davUnLibArchive.h"
#include "davUnLha.h"
#include "davUnBZip.h"
#include "davUnGZip.h"
#include "davUnTar.h"
#include "davUUDecode.h"
#include "davUnRar.h"
#include "davUnArc.h"
#include "davUnZoo.h"
#include "davUnZIP.h"
#include "compress/davBZip.h"
#include "compress/davGZip.h"
#include "compress/davTar.h"
#include "compress/davUUEncode.h"
#include "compress/davZip.h"

#include <array>
#include <cstring>

namespace dav {

namespace {

bool Is(const uint8_t* p, const char* sig, size_t n) {
    return std::memcmp(p, sig, n) == 0;
}

TSignature Found(TArcType t, int64_t offset = -1) {
    return TSignature{TSignatureHit::Type, t, offset};
}

std::string Pick(std::initializer_list<const char*> names, unsigned index) {
    return index < names.size() ? names.begin()[index] : "Unsupported";
}

// ---------------------------------------------------------------- probes

TSignature ProbeBh(const uint8_t* b, bool exe) {
    if (b[0] == 'B' && b[1] == 'H' && b[2] == 5 && b[3] == 7) return Found(exe ? atBhExe : atBh);
    return {};
}
TSignature ProbeZoo(const uint8_t* b, bool exe) {
    if (Is(b, "ZOO ", 4) || (b[0] == 'Z' && b[1] == 'O')) return Found(exe ? atUnsupported : atZoo);
    return {};
}
TSignature ProbeRar(const uint8_t* b, bool exe) {
    return Is(b, "Rar!", 4) ? Found(exe ? atRarExe : atRar) : TSignature{};
}
TSignature ProbeCab(const uint8_t* b, bool exe) {
    return Is(b, "MSCF", 4) ? Found(exe ? atCabExe : atCab) : TSignature{};
}
TSignature ProbeMsGz(const uint8_t* b, bool exe) {
    if (b[0] == 0x13 && b[1] == 0x5D && b[2] == 0x65 && b[3] == 0x8C)
        return Found(exe ? atUnsupported : atMsGZ);
    return {};
}
TSignature ProbeLha(const uint8_t* b, bool exe) {
    return b[2] == '-' && b[3] == 'l' ? Found(exe ? atLhaExe : atLha) : TSignature{};
}
TSignature ProbeArc(const uint8_t* b, bool exe) {
    if (b[0] == 0xB7 && b[1] == 0xDF && b[2] == 0x54 && b[3] == 0x57)
        return exe ? Found(atArcExe, 7716) : Found(atArc);
    if (b[0] == 0x1A) {
        switch (b[1]) {
        // Methods 1 to 7 are ARC's older ones: stored, packed, squeezed, crunched.
        case 0x01:
        case 0x02:
        case 0x03:
        case 0x04:
        case 0x05:
        case 0x06:
        case 0x07:
        case 0x1E:
            return Found(exe ? atUnsupported : atArc);
        case 0x08:
        case 0x09:
            return Found(exe ? atArcExe : atArc);
        case 0x0A:
        case 0x0B:
            return Found(exe ? atPakExe : atPak);
        default:
            break;
        }
    }
    if (b[0] == 0xB7 && (b[1] == 0x92 || b[1] == 0xDF)) return Found(atArcExe, 7716);
    return {};
}
TSignature ProbeGZip(const uint8_t* b, bool exe) {
    if ((b[0] == 0x1F && (b[1] == 0x1E || b[1] == 0x8B || b[1] == 0x9D || b[1] == 0x9E || b[1] == 0xA0)) ||
        (b[0] == 0x25 && b[1] == 0x21))
        return Found(exe ? atUnsupported : atGZip);
    return {};
}
TSignature ProbeHa(const uint8_t* b, bool exe) {
    return b[0] == 'H' && b[1] == 'A' ? Found(exe ? atUnsupported : atHA) : TSignature{};
}
TSignature ProbeZip(const uint8_t* b, bool exe) {
    if (Is(b, "PKG5", 4)) return Found(atUnknown);
    if (!(b[0] == 'P' && (b[1] == 'K' || b[1] == 'L'))) return {};
    if (b[2] == 1 && b[3] == 2) return TSignature{TSignatureHit::ZipCentral, atNA, -1};
    if (b[2] == 7 && b[3] == 8) return TSignature{TSignatureHit::SpanOrSplit, atNA, -1};
    if ((b[2] == 'G' && b[3] == '4') || (b[2] == 'C' && b[3] == 'I')) return {};
    return Found(exe ? atZipExe : atZip);
}
TSignature ProbeArj(const uint8_t* b, bool exe) {
    return b[0] == 0x60 && b[1] == 0xEA ? Found(exe ? atArjExe : atArj) : TSignature{};
}

TSignature ProbeSevenZip(const uint8_t* b, bool exe) {
    return !exe && Is(b, "7z\xBC\xAF", 4) ? Found(at7z) : TSignature{};
}
TSignature ProbeXar(const uint8_t* b, bool exe) {
    return !exe && Is(b, "xar!", 4) ? Found(atXar) : TSignature{};
}
// Binary cpio headers in either byte order, and the "0707" that starts the three text forms.
TSignature ProbeCpio(const uint8_t* b, bool exe) {
    if (exe) return {};
    if ((b[0] == 0xC7 && b[1] == 0x71) || (b[0] == 0x71 && b[1] == 0xC7) || Is(b, "0707", 4))
        return Found(atCpio);
    return {};
}

// ---------------------------------------------------------------- method names

// libarchive names no method per entry: the format's own is shown.
std::string LibArchiveMethod(const TMethodQuery&) {
    return "7z";
}
std::string StoredMethod(const TMethodQuery&) {
    return "Stored";
}
std::string XarMethod(const TMethodQuery&) {
    return "XAR";
}
bool SevenZipNeedsExternal(const std::string& fileName) {
    return LibArchiveNeedsExternal(fileName, TLibArchiveKind::SevenZip);
}

std::string DeflateOption(uint16_t flags, bool bh) {
    static const char* const kZip[] = {"DFLT-N", "DFLT-X", "DFLT-F", "DFLT-S"};
    static const char* const kBh[] = {"BZip2-N", "BZip2-X", "BZip2-F", "BZip2-S"};
    const unsigned i = (flags >> 1) & 3;
    return bh ? kBh[i] : kZip[i];
}
bool IsDirAttr(const TMethodQuery& q) {
    return (q.ExternalAttr & 0x10) != 0;
}

std::string AceMethod(const TMethodQuery& q) {
    return Pick({"Fastest", "Fast", "Normal", "Good", "Best"}, q.Method);
}
std::string ArcMethod(const TMethodQuery& q) {
    if (q.Method == 30) return "<Dir>";
    if (q.Method >= 1 && q.Method <= 11)
        return Pick({"Stored", "Stored", "Packed", "Squeezed", "Crunched", "Crunched", "Squashed", "Pack10",
                     "Pack11", "Pack12", "Stored"},
                    q.Method - 1u);
    return "Unsupported";
}
std::string PakMethod(const TMethodQuery& q) {
    if (q.Method >= 2 && q.Method <= 11)
        return Pick({"Stored", "RLE", "Squeezed", "FixedLen", "FixedLen", "FixedLen", "Varible", "Varible",
                     "Crushed", "Distill"},
                    q.Method - 2u);
    return "Unsupported";
}
std::string ArjMethod(const TMethodQuery& q) {
    return IsDirAttr(q) ? "<Dir>" : Pick({"Stored", "Most", "2nd Most", "2nd Fast", "Fastest"}, q.Method);
}
std::string BhMethod(const TMethodQuery& q) {
    if (q.Method == 8 || q.Method == 12) return DeflateOption(q.Flags, true);
    return Pick({"Stored", "Fused1", "Deflate", "Fused3"}, q.Method);
}
std::string Bz2Method(const TMethodQuery& q) {
    return Pick({"Stored", "BZ'd"}, q.Method);
}
std::string CabMethod(const TMethodQuery& q) {
    const unsigned low = q.Method & 15u;
    return low <= 3 ? Pick({"Stored", "MsZIP", "Quantum", "Lzx"}, low) : "Lzx" + std::to_string(low);
}
std::string GZipMethod(const TMethodQuery& q) {
    if (q.Method == 0) return "Stored";
    if (q.Method == 8) return "Deflate";
    if (q.Method == 144) return "LzwMAGIC";
    if (q.FileMagic == 0x1E1F) return "PackMAGIC";
    if (q.FileMagic == 0xA01F) return "LzhMAGIC";
    return "Unsupported";
}
std::string HaMethod(const TMethodQuery& q) {
    if (q.Method == 14) return "<Dir>";
    if (q.Method == 15) return "Special";
    return Pick({"Cpy", "Asc", "HSC"}, q.Method);
}
std::string ZipMethod(const TMethodQuery& q) {
    switch (q.Method) {
    case 0:
        return "Stored";
    case 1:
        return "Shrunk";
    case 2:
    case 3:
    case 4:
    case 5:
        return "Reduce-" + std::to_string(q.Method - 1);
    case 6:
        return "Imploded";
    case 7:
        return "Tokened";
    case 8:
    case 9:
        return DeflateOption(q.Flags, false);
    case 10:
        return "DCL-implode";
    case 12:
        return "BZip2";
    case 14:
        return "LZMA";
    case 93:
        return "Zstd";
    case 94:
        return "MP3";
    case 95:
        return "XZ";
    case 96:
        return "JPEG";
    case 97:
        return "WavPack";
    case 98:
        return "PPMDi1";
    case 99: {
        // AES hides the real method in its extra field; name that one.
        if (q.AesMethod == 0 || q.AesMethod == 99) return "Unsupported";
        TMethodQuery inner = q;
        inner.Method = q.AesMethod;
        inner.AesMethod = 0;
        return ZipMethod(inner);
    }
    default:
        return IsDirAttr(q) ? "<Dir>" : "Unsupported";
    }
}
std::string LhaMethod(const TMethodQuery& q) {
    if (q.Method >= '0' && q.Method <= '7')
        return Pick(
            {"Stored", "Frozen-1", "Frozen-2", "Frozen-3", "Frozen-4", "Frozen-5", "Frozen-6", "Frozen-7"},
            q.Method - '0');
    return q.Method == 'd' ? "<Dir>" : "Unsupported";
}
std::string RarMethod(const TMethodQuery& q) {
    if (IsDirAttr(q)) return "<Dir>";
    if (q.Method >= '0' && q.Method <= '5')
        return Pick({"Stored", "Fastest", "Fast", "Normal", "Good", "Best"}, q.Method - '0');
    return "Unsupported";
}
std::string TarMethod(const TMethodQuery& q) {
    if (!q.EntryName.empty() && q.EntryName.back() == '/') return "<Dir>";
    return q.Method == 0 ? "Tarred" : "Unsupported";
}
std::string ZooMethod(const TMethodQuery& q) {
    return Pick({"Stored", "Fastest", "Greatest"}, q.Method);
}

// ---------------------------------------------------------------- factories

std::unique_ptr<TDecompressClass> NewUnZip() {
    return std::make_unique<TUnZip>();
}
std::unique_ptr<TDecompressClass> NewUnJar() {
    return std::make_unique<TUnJar>();
}
std::unique_ptr<TDecompressClass> NewUnCab() {
    return std::make_unique<TUnCab>();
}
std::unique_ptr<TDecompressClass> NewUnLibArchive() {
    return std::make_unique<TUnLibArchive>();
}
std::unique_ptr<TDecompressClass> NewUnArj() {
    return std::make_unique<TUnARJ>();
}
std::unique_ptr<TDecompressClass> NewUnBh() {
    return std::make_unique<TUnBh>();
}
std::unique_ptr<TDecompressClass> NewUnLha() {
    return std::make_unique<TUnLha>();
}
std::unique_ptr<TDecompressClass> NewUnTar() {
    return std::make_unique<TUnTar>();
}
std::unique_ptr<TDecompressClass> NewUUDecode() {
    return std::make_unique<TUUDecode>();
}
std::unique_ptr<TDecompressClass> NewUnAce() {
    return std::make_unique<TUnACE>();
}
std::unique_ptr<TDecompressClass> NewUnRar() {
    return std::make_unique<TUnRar>();
}
std::unique_ptr<TDecompressClass> NewUnArc() {
    return std::make_unique<TUnArc>();
}
std::unique_ptr<TDecompressClass> NewUnZoo() {
    return std::make_unique<TUnZoo>();
}
std::unique_ptr<TDecompressClass> NewUnGZip() {
    return std::make_unique<TUnGZip>();
}
std::unique_ptr<TDecompressClass> NewUnBZip() {
    return std::make_unique<TUnBZip>();
}
std::unique_ptr<TCompressClass> NewZipWriter() {
    return std::make_unique<TZip>();
}
std::unique_ptr<TCompressClass> NewJarWriter() {
    return std::make_unique<TJar>();
}
std::unique_ptr<TCompressClass> NewGZipWriter() {
    return std::make_unique<TGZip>();
}
std::unique_ptr<TCompressClass> NewBZipWriter() {
    return std::make_unique<TBZip>();
}
std::unique_ptr<TCompressClass> NewTarWriter() {
    return std::make_unique<TTar>();
}
std::unique_ptr<TCompressClass> NewTarGzWriter() {
    return std::make_unique<TTarGZ>();
}
std::unique_ptr<TCompressClass> NewTarBzWriter() {
    return std::make_unique<TTarBZ>();
}
std::unique_ptr<TCompressClass> NewUUEncoder() {
    return std::make_unique<TUUEncode>(cmUUEncode);
}
std::unique_ptr<TCompressClass> NewB64Encoder() {
    return std::make_unique<TUUEncode>(cmBase64);
}

// ---------------------------------------------------------------- the table

constexpr auto kNoProbe = nullptr;

// Rows in detection order; a family's probe stands on its first row. One line per row.
// clang-format off
const TFormat kFormats[] = {
    {atBh, ffBh, ProbeBh, MakeBhListingReader, NewUnBh, BhMethod, {""}, ckTraditional},
    {atBhExe, ffBh, kNoProbe, MakeBhListingReader, NewUnBh, BhMethod, {""}, ckTraditional},
    {atRar, ffRar, ProbeRar, MakeRarListingReader, NewUnRar, RarMethod, {""}, ckNone},
    {atRarExe, ffRar, kNoProbe, MakeRarListingReader, NewUnRar, RarMethod, {""}, ckNone},
    {atCab, ffCab, ProbeCab, MakeCabListingReader, NewUnCab, CabMethod, {""}, ckNone},
    {atCabExe, ffCab, kNoProbe, MakeCabListingReader, NewUnCab, CabMethod, {""}, ckNone},
    {atMsGZ, ffMsGz, ProbeMsGz, MakeMsGzListingReader, nullptr, nullptr, {""}, ckNone},
    {atLha, ffLha, ProbeLha, MakeLhaListingReader, NewUnLha, LhaMethod, {""}, ckNone},
    {atLhaExe, ffLha, kNoProbe, MakeLhaListingReader, NewUnLha, LhaMethod, {""}, ckNone},
    {atLzh, ffLha, kNoProbe, MakeLhaListingReader, NewUnLha, LhaMethod, {""}, ckNone},
    {atLzhExe, ffLha, kNoProbe, MakeLhaListingReader, NewUnLha, LhaMethod, {""}, ckNone},
    {atZoo, ffZoo, ProbeZoo, MakeZooListingReader, NewUnZoo, ZooMethod, {""}, ckNone},
    {atArc, ffArc, ProbeArc, MakeArcListingReader, NewUnArc, ArcMethod, {""}, ckNone},
    {atArcExe, ffArc, kNoProbe, MakeArcListingReader, NewUnArc, ArcMethod, {""}, ckNone},
    {atPak, ffArc, kNoProbe, MakeArcListingReader, NewUnArc, PakMethod, {""}, ckNone},
    {atPakExe, ffArc, kNoProbe, MakeArcListingReader, NewUnArc, PakMethod, {""}, ckNone},
    {atGZip, ffGZip, ProbeGZip, MakeGZipListingReader, NewUnGZip, GZipMethod, {""}, ckNone, NewGZipWriter},
    {atTarGz, ffGZip, kNoProbe, MakeGZipListingReader, NewUnGZip, GZipMethod, {""}, ckNone, NewTarGzWriter},
    {atHA, ffHa, ProbeHa, MakeHaListingReader, nullptr, HaMethod, {""}, ckNone},
    {atZip, ffZip, ProbeZip, MakeZipListingReader, NewUnZip, ZipMethod, {""}, ckZip, NewZipWriter},
    {atZipExe, ffZip, kNoProbe, MakeZipListingReader, NewUnZip, ZipMethod, {""}, ckZip, NewZipWriter},
    {atZipDS, ffZip, kNoProbe, MakeZipListingReader, NewUnZip, ZipMethod, {""}, ckZip},
    {atZipMV, ffZip, kNoProbe, MakeZipListingReader, NewUnZip, ZipMethod, {"", 0, true}, ckZip},
    {atJar, ffZip, kNoProbe, MakeZipListingReader, NewUnJar, ZipMethod, {"j"}, ckZip, NewJarWriter},
    {atJarExe, ffZip, kNoProbe, MakeZipListingReader, NewUnJar, ZipMethod, {"j"}, ckZip, NewJarWriter},
    {atArj, ffArj, ProbeArj, MakeArjListingReader, NewUnArj, ArjMethod, {"a", 1}, ckGarble},
    {atArjExe, ffArj, kNoProbe, MakeArjListingReader, NewUnArj, ArjMethod, {"a", 1}, ckGarble},
    {atAce, ffAce, kNoProbe, MakeAceListingReader, NewUnAce, AceMethod, {"C"}, ckNone},
    {atAceExe, ffAce, kNoProbe, MakeAceListingReader, NewUnAce, AceMethod, {"C"}, ckNone},
    {atBz2, ffBZip2, kNoProbe, MakeBZip2ListingReader, NewUnBZip, Bz2Method, {""}, ckNone, NewBZipWriter},
    {atTar, ffTar, kNoProbe, MakeTarListingReader, NewUnTar, TarMethod, {""}, ckNone, NewTarWriter},
    {atTarBz, ffTar, kNoProbe, MakeBZip2ListingReader, NewUnBZip, TarMethod, {""}, ckNone, NewTarBzWriter},
    {atUUE, ffMail, kNoProbe, MakeMailListingReader, NewUUDecode, nullptr, {""}, ckNone, NewUUEncoder},
    {atB64, ffMail, kNoProbe, MakeMailListingReader, NewUUDecode, nullptr, {""}, ckNone, NewB64Encoder},
    {at7z, ffLibArchive, ProbeSevenZip, MakeLibArchiveListingReader, NewUnLibArchive, LibArchiveMethod, {""}, ckNone, nullptr, SevenZipNeedsExternal},
    {atXar, ffLibArchive, ProbeXar, MakeLibArchiveListingReader, NewUnLibArchive, XarMethod, {""}, ckNone},
    {atCpio, ffLibArchive, ProbeCpio, MakeLibArchiveListingReader, NewUnLibArchive, StoredMethod, {""}, ckNone},
    {atIso, ffLibArchive, kNoProbe, MakeLibArchiveListingReader, NewUnLibArchive, StoredMethod, {""}, ckNone},
};
// clang-format on

const std::array<const TFormat*, kArcTypeCount>& Index() {
    static const std::array<const TFormat*, kArcTypeCount> index = [] {
        std::array<const TFormat*, kArcTypeCount> a{};
        for (const TFormat& f : kFormats) a[f.Type] = &f;
        return a;
    }();
    return index;
}

} // namespace

const TFormat& FormatOf(TArcType type) {
    static const TFormat kNone{};
    const TFormat* f = type < kArcTypeCount ? Index()[type] : nullptr;
    return f ? *f : kNone;
}

TFormatFamily FamilyOf(TArcType type) {
    return FormatOf(type).Family;
}

TSignature ProbeSignature(const uint8_t* bytes, bool inExe) {
    for (const TFormat& f : kFormats) {
        if (!f.Probe) continue;
        const TSignature s = f.Probe(bytes, inExe);
        if (s.Hit != TSignatureHit::None) return s;
    }
    return {};
}

std::unique_ptr<TListingReader> MakeListingReader(TArcType type) {
    const TFormat& f = FormatOf(type);
    return f.MakeReader ? f.MakeReader() : nullptr;
}

std::unique_ptr<TDecompressClass> MakeExtractor(TArcType type) {
    const TFormat& f = FormatOf(type);
    return f.MakeExtractor ? f.MakeExtractor() : nullptr;
}

std::unique_ptr<TCompressClass> MakeWriter(TArcType type) {
    const TFormat& f = FormatOf(type);
    return f.MakeWriter ? f.MakeWriter() : nullptr;
}

TArcType WriterTypeForName(const std::string& fileName) {
    const std::string name = LowerCase(ExtractFileName(fileName));
    TArcType best = atNA;
    size_t longest = 0;
    for (const TFormat& f : kFormats) {
        if (!f.MakeWriter) continue;
        const size_t n = f.MakeWriter()->ClaimsName(name);
        if (n > longest) {
            longest = n;
            best = f.Type;
        }
    }
    return best;
}

TArcType WriterTypeForArchive(TArcType detected, const std::string& fileName) {
    const TArcType named = WriterTypeForName(fileName);
    const TFormatFamily family = FamilyOf(detected);
    if ((family == ffGZip || family == ffBZip2) && (named == atTarGz || named == atTarBz)) return named;
    return detected;
}

std::string MethodNameOf(TArcType type, const TMethodQuery& query) {
    const TFormat& f = FormatOf(type);
    const std::string name = f.MethodName ? f.MethodName(query) : "Unsupported";
    return name.empty() ? "Deflate" : name;
}

} // namespace dav
