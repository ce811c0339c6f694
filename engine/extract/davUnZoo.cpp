#include "davUnZoo.h"

#include "davArcZooHeaders.h"
#include "davArcZooRun.h"
#include "davLzhDecoder.h"

namespace dav {

namespace {

TDecodeResult DecodeStored(TDecodeJob& job) {
    return arczoo::RunDecoder(
        job, [](arczoo::TInput& in, arczoo::TOutput& out) { return arczoo::DecodeArc(2, in, out); });
}

TDecodeResult DecodeLzw(TDecodeJob& job) {
    return arczoo::RunDecoder(
        job, [](arczoo::TInput& in, arczoo::TOutput& out) { return arczoo::DecodeZooLzw(in, out); });
}

TDecodeResult DecodeLzh(TDecodeJob& job) {
    return DecodeLzhJob(job, kLzhZoo);
}

constexpr TDecoderRow kDecoders[] = {
    {0, DecodeStored},
    {1, DecodeLzw},
    {2, DecodeLzh},
};

} // namespace

std::span<const TDecoderRow> TUnZoo::Decoders() const {
    return kDecoders;
}

void TUnZoo::ExtractEntries(TStream32* archive) {
    if (!archive) return;
    struct TItem {
        TZooHeader H;
        std::string Name;
    };
    std::vector<TItem> items;
    const int64_t bad = WalkZooHeaders(
        *archive, std::max<int64_t>(FArchiveOffset, 0),
        [&](const TZooHeader& h) {
            // A deleted entry's data may be anything, or another entry's by now.
            if (h.Deleted) return;
            const std::string stored = h.Folder.empty() ? h.Name : h.Folder + "/" + h.Name;
            const std::string name = DecodeStoredName(stored, 0x300, 0);
            if (!Selected(name)) return;
            items.push_back({h, name});
        },
        [&] { return IsCancelled(); });
    for (const TItem& item : items) {
        FTotalPacked = SaturatingAdd(FTotalPacked, item.H.PackedSize);
        FTotalUnpacked = SaturatingAdd(FTotalUnpacked, item.H.UnpackedSize);
        FNewestDate = std::max(FNewestDate, item.H.DosDate);
    }
    FRunRemaining = FTotalUnpacked;

    for (const TItem& item : items) {
        if (IsCancelled()) break;
        const TZooHeader& h = item.H;
        TCurrentEntry& e = FEntry;
        e = TCurrentEntry{};
        e.StoredName = item.Name;
        e.Method = h.Method;
        e.PackedSize = h.PackedSize;
        e.UnpackedSize = h.UnpackedSize;
        e.Crc = h.Crc;
        e.DosDate = h.DosDate;
        e.Attributes = 0x20;
        e.OutputPath = Target() == etFiles ? OutputPath(item.Name) : item.Name;
        ExtractDataAt(*archive, h.DataPos, h.PackedSize, h.Method, 16);
    }
    if (bad >= 0)
        ReportError(FArchiveFile, "bad header at offset " + std::to_string(bad), E_BAD_HEADER, FVolumeName);
}

} // namespace dav
