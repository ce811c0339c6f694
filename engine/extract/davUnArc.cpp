#include "davUnArc.h"

#include "davArcZooHeaders.h"
#include "davArcZooRun.h"

namespace dav {

namespace {

template <int Method> TDecodeResult DecodeMethod(TDecodeJob& job) {
    return arczoo::RunDecoder(
        job, [](arczoo::TInput& in, arczoo::TOutput& out) { return arczoo::DecodeArc(Method, in, out); });
}

// PAK's own methods 10 (crushed) and 11 (distilled) are not decoded: the driver refuses them by
// name before anything is written.
constexpr TDecoderRow kDecoders[] = {
    {1, DecodeMethod<1>}, {2, DecodeMethod<2>}, {3, DecodeMethod<3>},
    {4, DecodeMethod<4>}, {5, DecodeMethod<5>}, {6, DecodeMethod<6>},
    {7, DecodeMethod<7>}, {8, DecodeMethod<8>}, {9, DecodeMethod<9>},
};

} // namespace

std::span<const TDecoderRow> TUnArc::Decoders() const {
    return kDecoders;
}

void TUnArc::ExtractEntries(TStream32* archive) {
    if (!archive) return;
    const bool pak = FArcType == atPak || FArcType == atPakExe;
    struct TItem {
        TArcHeader H;
        std::string Name;
    };
    std::vector<TItem> items;
    const int64_t bad = WalkArcHeaders(
        *archive, FArchiveOffset, pak,
        [&](const TArcHeader& h) {
            // PAK's method 30 holds no file of its own.
            if (h.PakSpecial) return;
            std::string name;
            for (const std::string& f : h.Folders) name += DecodeStoredName(f, 0, 0) + "/";
            name += DecodeStoredName(h.Name, 0, 0);
            if (!Selected(name)) return;
            items.push_back({h, name});
        },
        [&] { return IsCancelled(); });
    for (const TItem& item : items) {
        if (item.H.Folder) continue;
        FTotalPacked = SaturatingAdd(FTotalPacked, item.H.PackedSize);
        FTotalUnpacked = SaturatingAdd(FTotalUnpacked, item.H.UnpackedSize);
        FNewestDate = std::max(FNewestDate, item.H.DosDate);
    }
    FRunRemaining = FTotalUnpacked;

    for (const TItem& item : items) {
        if (IsCancelled()) break;
        const TArcHeader& h = item.H;
        TCurrentEntry& e = FEntry;
        e = TCurrentEntry{};
        e.StoredName = item.Name;
        e.Method = h.Method;
        e.PackedSize = h.PackedSize;
        e.UnpackedSize = h.Folder ? 0 : h.UnpackedSize;
        e.Crc = h.Crc;
        e.DosDate = h.DosDate;
        e.Attributes = h.Folder ? 0x10 : 0x20;
        e.OutputPath = Target() == etFiles ? OutputPath(h.Folder ? item.Name + "/" : item.Name) : item.Name;
        if (!h.Folder && FindDecoder(h.Method)) {
            // A tree or a code width the decoder would refuse is found before any output is opened.
            uint8_t first[2] = {};
            const int64_t got =
                archive->Seek(h.DataPos, soBeginning) == h.DataPos
                    ? archive->Read(first, std::min<int64_t>(h.PackedSize, int64_t(sizeof first)))
                    : 0;
            const arczoo::TResult check = arczoo::CheckArcStart(h.Method, first, got);
            if (check != arczoo::TResult::Ok) {
                ReportError(Target() == etFiles ? e.OutputPath : e.StoredName, "",
                            check == arczoo::TResult::BadTree ? 25152 : 25134, FVolumeName);
                SkipAccounting();
                EndEntryFailed();
                continue;
            }
        }
        ExtractDataAt(*archive, h.DataPos, h.PackedSize, h.Method, 16);
    }
    if (bad >= 0)
        ReportError(FArchiveFile, "bad header at offset " + std::to_string(bad), E_BAD_HEADER, FVolumeName);
}

} // namespace dav
