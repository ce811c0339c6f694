#include "davUnRar.h"

#include <archive.h>
#include <archive_entry.h>

namespace dav {

namespace {

TDecodeResult DecodeThroughLibrary(TDecodeJob& job) {
    return static_cast<TUnRar&>(job.Owner).Pump(job.Out);
}

// Every method of both generations goes to the library; the table still names them, so that a
// method code outside it is refused by the driver like any other.
constexpr TDecoderRow kDecoders[] = {
    {'0', DecodeThroughLibrary}, {'1', DecodeThroughLibrary}, {'2', DecodeThroughLibrary},
    {'3', DecodeThroughLibrary}, {'4', DecodeThroughLibrary}, {'5', DecodeThroughLibrary},
};

} // namespace

TUnRar::TUnRar() = default;

TUnRar::~TUnRar() {
    CloseLibrary();
}

std::span<const TDecoderRow> TUnRar::Decoders() const {
    return kDecoders;
}

TDecodeResult TUnRar::Pump(TEntrySink& sink) {
    std::vector<uint8_t> buf(65536);
    FLibUnfinished = true;
    for (;;) {
        const la_ssize_t n = archive_read_data(FLib, buf.data(), buf.size());
        if (n == 0) break;
        if (n < 0) return drBadData;
        if (!sink.Write(buf.data(), n)) return sink.Failed() ? drWriteFailed : drCancelled;
    }
    FLibUnfinished = false;
    return sink.Written() < FEntry.UnpackedSize ? drTruncated : drOk;
}

void TUnRar::CloseLibrary() {
    if (FLib) archive_read_free(FLib);
    FLib = nullptr;
    FLibUnfinished = false;
}

bool TUnRar::OpenLibrary(const std::vector<std::string>& volumes, size_t skip) {
    CloseLibrary();
    FLib = archive_read_new();
    archive_read_support_format_rar(FLib);
    archive_read_support_format_rar5(FLib);
    std::vector<const char*> names;
    for (const std::string& v : volumes) names.push_back(v.c_str());
    names.push_back(nullptr);
    if (archive_read_open_filenames(FLib, names.data(), 65536) != ARCHIVE_OK) {
        ReportError(FArchiveFile, archive_error_string(FLib) ? archive_error_string(FLib) : "", E_OPEN_FILE,
                    FVolumeName);
        return false;
    }
    // Each entry left unfinished costs a pass over the headers before it: a cancel stops that too.
    for (size_t k = 0; k < skip; ++k) {
        if (IsCancelled()) return false;
        struct archive_entry* ae = nullptr;
        const int rc = archive_read_next_header(FLib, &ae);
        if (rc == ARCHIVE_EOF || rc < ARCHIVE_WARN) {
            const char* why = archive_error_string(FLib);
            ReportError(FArchiveFile, why ? why : "", E_BAD_HEADER, FVolumeName);
            return false;
        }
    }
    return true;
}

void TUnRar::ExtractOne(const TRarEntry& x) {
    TCurrentEntry& e = FEntry;
    e = TCurrentEntry{};
    e.StoredName = x.Name;
    e.Method = x.Method;
    e.PackedSize = x.PackedSize;
    e.UnpackedSize = x.UnpackedSize;
    e.Crc = x.HasCrc ? x.Crc : 0;
    e.DosDate = x.DosDate;
    e.Attributes = x.Attributes;
    e.UnixMode = x.UnixMode;
    e.OutputPath = Target() == etFiles ? OutputPath(x.Dir ? x.Name + "/" : x.Name) : x.Name;
    if (x.Encrypted && !x.Dir) {
        // Refused before anything is asked or opened: no password would help.
        ReportError(x.Name, "RAR encryption is not decoded here", 25327, FVolumeName);
        SkipAccounting();
        EndEntryFailed();
        return;
    }
    if (x.Link) {
        ReportError(x.Name, "a link, and links are never made", E_UNSUPPORTED_METHOD, FVolumeName);
        SkipAccounting();
        EndEntryFailed();
        return;
    }
    TEntryParts parts;
    parts.Method = x.Method;
    const bool hasCrc = x.HasCrc;
    parts.Decode = [&](TDecoderFn decoder, TEntrySink& sink) {
        TDecodeJob job{*this, *FArc, nullptr, x.PackedSize, x.UnpackedSize, sink};
        const TDecodeResult result = decoder(job);
        // An entry with no CRC (a RAR 5 hash instead) has only the library's own check.
        if (result == drOk && !hasCrc) SetCrcResult(0);
        return result;
    };
    ExtractEntry(parts);
}

void TUnRar::ExtractEntries(TStream32* archive) {
    if (!archive) return;
    FArc = archive;
    const int64_t start = FindRarSignature(*archive, std::max<int64_t>(FArchiveOffset, 0));
    if (start < 0) {
        ReportError(FArchiveFile, "no RAR signature", E_BAD_HEADER, FVolumeName);
        return;
    }
    std::vector<TRarEntry> entries;
    const TRarSet set = WalkRarSet(
        FArchiveFile, *archive, start,
        [&](std::string& name, int number) { return NextVolume(name, number); },
        [&](const TRarEntry& x) { entries.push_back(x); }, [&] { return IsCancelled(); });
    if (set.HeadersEncrypted) {
        ReportError(FArchiveFile, "its headers are encrypted, and RAR encryption is not decoded here", 25327,
                    FVolumeName);
        return;
    }
    std::vector<bool> chosen(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        chosen[i] = Selected(entries[i].Name);
        if (!chosen[i]) continue;
        FTotalPacked = SaturatingAdd(FTotalPacked, entries[i].PackedSize);
        FTotalUnpacked = SaturatingAdd(FTotalUnpacked, entries[i].UnpackedSize);
        FNewestDate = std::max(FNewestDate, entries[i].DosDate);
    }
    FRunRemaining = FTotalUnpacked;

    if (!entries.empty() && !OpenLibrary(set.Volumes, 0)) entries.clear();
    // The library gives the entries in the order of the headers, split parts joined, as the walk did.
    for (size_t k = 0; k < entries.size() && !IsCancelled(); ++k) {
        // After an entry left unfinished, a reader of its own takes the rest from the headers on:
        // whatever the entries after it share with it (a solid stream) fails there as it would.
        if (FLibUnfinished && !OpenLibrary(set.Volumes, k)) break;
        struct archive_entry* ae = nullptr;
        const int rc = archive_read_next_header(FLib, &ae);
        if (rc == ARCHIVE_EOF) break;
        if (rc < ARCHIVE_WARN) {
            const char* why = archive_error_string(FLib);
            if (entries[k].Encrypted && chosen[k])
                ReportError(entries[k].Name, "RAR encryption is not decoded here", 25327, FVolumeName);
            else
                ReportError(entries[k].Name, why ? why : "", E_BAD_HEADER, FVolumeName);
            break;
        }
        if (!chosen[k]) continue; // the next header read passes over its data
        try {
            ExtractOne(entries[k]);
        } catch (const EDavError&) {
            // The entry ends; the next one goes on.
        }
    }
    if (set.ErrorCode) ReportError(set.ErrorVolume, set.ErrorDetail, set.ErrorCode, FVolumeName);
    CloseLibrary();
    FArc = nullptr;
}

} // namespace dav
