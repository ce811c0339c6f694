#include "davUnLibArchive.h"

namespace dav {

namespace {

TDecodeResult DecodeThroughLibrary(TDecodeJob& job) {
    return static_cast<TUnLibArchive&>(job.Owner).Pump(job.Out);
}

// The library decodes every method of these formats; the one row keeps the driver's lookup.
constexpr TDecoderRow kDecoders[] = {{0, DecodeThroughLibrary}};

const char* SkippedKind(TLibEntryKind kind) {
    switch (kind) {
    case TLibEntryKind::SymLink:
        return "a symbolic link, and links are never made";
    case TLibEntryKind::HardLink:
        return "a hard link, and links are never made";
    case TLibEntryKind::Other:
        return "a device or FIFO, and those are never made";
    default:
        return nullptr;
    }
}

} // namespace

std::span<const TDecoderRow> TUnLibArchive::Decoders() const {
    return kDecoders;
}

TDecodeResult TUnLibArchive::Pump(TEntrySink& sink) {
    std::vector<uint8_t> buf(65536);
    for (;;) {
        const int64_t n = FReader->ReadData(buf.data(), static_cast<int64_t>(buf.size()));
        if (n == 0) break;
        if (n < 0) {
            ReportError(FEntry.StoredName, FReader->Error(), E_DECOMPRESS, FVolumeName);
            return drReported;
        }
        if (!sink.Write(buf.data(), n)) return sink.Failed() ? drWriteFailed : drCancelled;
    }
    return sink.Written() < FEntry.UnpackedSize ? drTruncated : drOk;
}

void TUnLibArchive::ExtractOne(const TLibArchiveEntry& x) {
    const bool dir = x.Kind == TLibEntryKind::Directory;
    TCurrentEntry& e = FEntry;
    e = TCurrentEntry{};
    e.StoredName = x.Name;
    e.UnpackedSize = e.PackedSize = dir ? 0 : static_cast<int64_t>(std::min<uint64_t>(x.Size, INT64_MAX));
    e.DosDate = UnixTimeToDosDate(x.MTime);
    e.Attributes = dir ? 0x10 : 0;
    e.UnixMode = x.Mode;
    e.OutputPath = Target() == etFiles ? OutputPath(dir ? x.Name + "/" : x.Name) : x.Name;
    if (const char* why = SkippedKind(x.Kind)) {
        ReportError(x.Name, why, E_UNSUPPORTED_METHOD, FVolumeName);
        SkipAccounting();
        EndEntryFailed();
        return;
    }
    if (x.Encrypted) {
        // Refused before anything is opened: the library cannot decipher it, whatever the password.
        ReportError(x.Name, "enciphered data are read by the external archiver only", 25327, FVolumeName);
        SkipAccounting();
        EndEntryFailed();
        return;
    }
    TEntryParts parts;
    parts.Decode = [&](TDecoderFn decoder, TEntrySink& sink) {
        TDecodeJob job{*this, *FReaderStream, nullptr, e.PackedSize, e.UnpackedSize, sink};
        const TDecodeResult result = decoder(job);
        // The library checks the format's own CRCs as it decodes; a mismatch is a read error.
        if (result == drOk) SetCrcResult(0);
        return result;
    };
    ExtractEntry(parts);
}

void TUnLibArchive::ExtractEntries(TStream32* archive) {
    if (!archive) return;
    const TLibArchiveKind kind = LibArchiveKindOf(ArcType());
    // A first walk gives the run's totals for progress, as every extractor has them before the first
    // entry; the headers of these formats are read without decoding any data.
    {
        TLibArchiveReader walk(*archive, FArchiveOffset, kind);
        TLibArchiveEntry x;
        while (!IsCancelled() && walk.Next(x) == TLibStatus::Entry) {
            if (!Selected(x.Name) || x.Kind != TLibEntryKind::File) continue;
            FTotalUnpacked =
                SaturatingAdd(FTotalUnpacked, static_cast<int64_t>(std::min<uint64_t>(x.Size, INT64_MAX)));
            FNewestDate = std::max(FNewestDate, UnixTimeToDosDate(x.MTime));
        }
    }
    FTotalPacked = FTotalUnpacked;
    FRunRemaining = FTotalUnpacked;

    TLibArchiveReader reader(*archive, FArchiveOffset, kind);
    FReader = &reader;
    FReaderStream = archive;
    TLibArchiveEntry x;
    while (!IsCancelled()) {
        const TLibStatus status = reader.Next(x);
        if (status == TLibStatus::End) break;
        if (status == TLibStatus::Encrypted) {
            ReportError(FArchiveFile, "its headers are enciphered, which only the external archiver reads",
                        25327, FVolumeName);
            break;
        }
        if (status == TLibStatus::Damaged) {
            ReportError(FArchiveFile, reader.Error(), E_BAD_HEADER, FVolumeName);
            break;
        }
        if (!Selected(x.Name)) continue; // the next header read passes over its data
        try {
            ExtractOne(x);
        } catch (const EDavError&) {
            // The entry ends; the next one goes on.
        }
    }
    FReader = nullptr;
    FReaderStream = nullptr;
}

} // namespace dav
