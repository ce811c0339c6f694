#include "davUnAce.h"

#include <algorithm>

namespace dav {

using namespace ace;

namespace {

TDecodeResult DecodeAceEntry(TDecodeJob& job) {
    auto& owner = static_cast<TUnACE&>(job.Owner);
    const TDecodeResult r =
        owner.DecodeCurrent([&](const uint8_t* p, int64_t n) { return job.Out.Write(p, n); });
    job.Out.Abandon(job.UnpackedSize - job.Out.Written());
    if (r == drWriteFailed && !job.Out.Failed()) return drCancelled;
    return r;
}

// 0 stored, 1 ACE 1.0 LZ77, 2 ACE 2.0 blocks.
constexpr TDecoderRow kDecoders[] = {{0, DecodeAceEntry}, {1, DecodeAceEntry}, {2, DecodeAceEntry}};

} // namespace

TUnACE::TUnACE() {
    SetArcType(atAce);
}

std::span<const TDecoderRow> TUnACE::Decoders() const {
    return kDecoders;
}

int64_t TUnACE::ReadPacked(uint8_t* buf, int64_t max) {
    for (;;) {
        if (FPieceLeft > 0) {
            const int64_t got = FStream->Read(buf, std::min(max, FPieceLeft));
            if (got <= 0) {
                // The volume ends inside the entry: the decoder finds it cut.
                FPieceLeft = 0;
                FPieceFlags = 0;
                return 0;
            }
            FPieceLeft -= got;
            return got;
        }
        if (!(FPieceFlags & kSplitAfter) || !NextPiece()) return 0;
    }
}

bool TUnACE::OpenNextVolume() {
    std::string next = MakeVolumeName(FArchiveFile, FVolumeIndex + 1);
    if (!NextVolume(next, FVolumeIndex)) return false;
    auto file = std::make_unique<TFileStream32>(next, fmOpenRead | fmShareDenyWrite);
    if (!file->IsOpen()) {
        ReportError(next, "", E_OPEN_FILE, next);
        return false;
    }
    FVolume = std::make_unique<TBufferedReadStream32>(*file);
    FVolumeFile = std::move(file);
    FStream = FVolume.get();
    FVolumeName = next;
    ++FVolumeIndex;
    const int64_t start = FindAceStart(*FStream, 0);
    const TBlock main = ReadAceBlock(*FStream, start, FStream->Size());
    if (start < 0 || !IsMainHeader(main)) {
        ReportError(next, "no main header", E_BAD_HEADER, next);
        return false;
    }
    FPos = main.Next;
    return true;
}

bool TUnACE::NextPiece() {
    FPieceFlags = 0;
    if (!OpenNextVolume()) return false;
    const TBlock b = ReadAceBlock(*FStream, FPos, FStream->Size());
    TFileHeader f;
    std::string why = b.Why;
    if (b.State != TBlock::Ok || (b.Type() != kTypeFile32 && b.Type() != kTypeFile64) ||
        !ParseFileHeader(b, f, why) || !(f.Flags & kSplitBefore) || f.RawName != FCur.RawName) {
        ReportError(FVolumeName, why.empty() ? "the entry does not go on here" : why, E_BAD_HEADER,
                    FVolumeName);
        return false;
    }
    FPieceLeft = f.Packed;
    FPieceFlags = f.Flags;
    FPos = b.Next;
    // The last piece's header holds the CRC of the whole file.
    FEntry.Crc = f.Crc;
    return FStream->Seek(f.DataPos, soBeginning) == f.DataPos;
}

TDecodeResult TUnACE::DecodeCurrent(const TAceWrite& out) {
    FDecoded = true;
    if (FStream->Seek(FCur.DataPos, soBeginning) != FCur.DataPos) return drTruncated;
    FPieceLeft = FCur.Packed;
    FPieceFlags = FCur.Flags;
    const TDecodeResult r = FDecoder.Decode(
        FCur.Method, FCur.Params, (FCur.Flags & kSolid) != 0, FCur.Original,
        [this](uint8_t* buf, int64_t max) { return ReadPacked(buf, max); }, out);
    if (r != drOk) FDecoder.Forget(); // what follows in a solid chain cannot be trusted to it
    return r;
}

void TUnACE::Consume() {
    // Only a solid archive's later entries need an entry's data in the dictionary.
    if (FSolidArchive && !FDecoded && !(FCur.Flags & kPassword) && !(FCur.Attributes & 0x10))
        DecodeCurrent([this](const uint8_t*, int64_t) { return !IsCancelled(); });
    // Whatever is left of the entry's pieces is passed over.
    while (FPieceFlags & kSplitAfter && !IsCancelled()) {
        FPieceLeft = 0;
        if (!NextPiece()) break;
    }
}

void TUnACE::ExtractEntries(TStream32* archive) {
    if (!archive) return;
    FStream = archive;
    FVolumeIndex = 0;
    FVolumeName = FArchiveFile;
    const int64_t start = FindAceStart(*FStream, std::max<int64_t>(ArchiveOffset(), 0));
    const TBlock main = start < 0 ? TBlock{} : ReadAceBlock(*FStream, start, FStream->Size());
    if (!IsMainHeader(main)) {
        ReportError(FVolumeName, "no main header", E_BAD_HEADER, FVolumeName);
        return;
    }
    FPos = main.Next;
    FSolidArchive = main.Flags() & kMainSolid;

    // The selected entries' sizes, for progress.
    for (int64_t pos = FPos; pos < FStream->Size();) {
        const TBlock b = ReadAceBlock(*FStream, pos, FStream->Size());
        if (b.State != TBlock::Ok || b.Next <= pos) break;
        TFileHeader f;
        std::string why;
        if ((b.Type() == kTypeFile32 || b.Type() == kTypeFile64) && ParseFileHeader(b, f, why) &&
            Selected(DecodeStoredName(f.RawName, 0, 0))) {
            FTotalPacked = SaturatingAdd(FTotalPacked, f.Packed);
            FTotalUnpacked = SaturatingAdd(FTotalUnpacked, f.Original);
            FRunRemaining = SaturatingAdd(FRunRemaining, f.Original);
            FNewestDate = std::max(FNewestDate, f.DosTime);
        }
        pos = b.Next;
    }

    while (!IsCancelled()) {
        const int64_t end = FStream->Size();
        if (FPos >= end) break;
        const int64_t at = FPos;
        const TBlock b = ReadAceBlock(*FStream, at, end);
        std::string why = b.Why;
        if (b.State != TBlock::Ok) {
            ReportError(FVolumeName, why + " at offset " + std::to_string(at), E_BAD_HEADER, FVolumeName);
            return;
        }
        FPos = b.Next;
        if (b.Type() != kTypeFile32 && b.Type() != kTypeFile64) continue;
        if (!ParseFileHeader(b, FCur, why)) {
            ReportError(FVolumeName, why + " at offset " + std::to_string(at), E_BAD_HEADER, FVolumeName);
            return;
        }
        FDecoded = false;
        FPieceLeft = 0;
        FPieceFlags = FCur.Flags;
        TCurrentEntry& e = FEntry;
        e = TCurrentEntry{};
        e.StoredName = DecodeStoredName(FCur.RawName, 0, 0);
        if (FCur.Flags & kSplitBefore) {
            // The rest of an entry whose start lies in a volume this run did not read.
            ReportError(e.StoredName, "its earlier pieces were not extracted", 25446, FVolumeName);
            Consume();
            continue;
        }
        if (Selected(e.StoredName)) {
            e.Flags = FCur.Flags;
            e.Method = FCur.Method;
            e.PackedSize = FCur.Packed;
            e.UnpackedSize = FCur.Original;
            e.Crc = FCur.Crc;
            e.DosDate = FCur.DosTime;
            e.Attributes = FCur.Attributes & 0x10 ? 0x10 : (FCur.Attributes & 0x27) | 0x20;
            e.OutputPath = Target() == etFiles ? OutputPath(e.StoredName) : e.StoredName;
            TEntryParts parts;
            parts.Method = FCur.Method;
            // The entries are enciphered with Blowfish under a key no password search here can
            // make: they are refused by name, before any output opens.
            parts.Encrypted = FCur.Flags & kPassword;
            parts.CipherUnsupported = parts.Encrypted;
            parts.Decode = [&](TDecoderFn decoder, TEntrySink& sink) {
                TDecodeJob job{*this, *FStream, nullptr, e.PackedSize, e.UnpackedSize, sink};
                return decoder(job);
            };
            try {
                ExtractEntry(parts);
            } catch (const EDavError&) {
                // The entry ends; the next one goes on.
            }
        }
        if (IsCancelled()) break;
        Consume();
        if (FPos > FStream->Size()) {
            ReportError(FVolumeName, "the archive ends inside an entry's data", E_UNEXPECTED_EOF,
                        FVolumeName);
            return;
        }
    }
}

} // namespace dav
