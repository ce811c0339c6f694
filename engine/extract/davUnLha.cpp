#include "davUnLha.h"

#include "davLhaHeader.h"
#include "davLzhDecoder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace dav {

namespace {

// Stored data: as many bytes as both sizes allow.
TDecodeResult DecodeLhaStored(TDecodeJob& job) {
    std::vector<uint8_t> buf(32768);
    int64_t left = std::min(job.PackedSize, job.UnpackedSize);
    while (left > 0) {
        const int64_t got =
            job.Owner.ReadBlock(job.Data, buf.data(), std::min<int64_t>(left, int64_t(buf.size())), 0);
        if (got <= 0) break;
        left -= got;
        if (!job.Out.Write(buf.data(), got)) return job.Out.Failed() ? drWriteFailed : drCancelled;
    }
    const int64_t missing = job.UnpackedSize - job.Out.Written();
    job.Out.Abandon(missing);
    return missing > 0 ? drTruncated : drOk;
}

// Methods are keyed by the id's fourth character; ids of other families (-lz5-, -pm2-) get a key
// no row has.
uint16_t MethodKey(const TLhaHeader& h) {
    return h.Method[2] == 'h' ? uint16_t(uint8_t(h.Method[3])) : uint16_t(0xFF00 | uint8_t(h.Method[3]));
}

constexpr TDecoderRow kDecoders[] = {
    {'0', DecodeLhaStored},
    {'1', DecodeLzhufJob},
    {'4', [](TDecodeJob& job) { return DecodeLzhJob(job, kLzhLh4); }},
    {'5', [](TDecodeJob& job) { return DecodeLzhJob(job, kLzhLh5); }},
    {'6', [](TDecodeJob& job) { return DecodeLzhJob(job, kLzhLh6); }},
    {'7', [](TDecodeJob& job) { return DecodeLzhJob(job, kLzhLh7); }},
};

uint32_t DosDateOf(const TLhaHeader& h) {
    return h.UnixTime ? UnixTimeToDosDate(h.TimeStamp) : h.TimeStamp;
}

} // namespace

std::span<const TDecoderRow> TUnLha::Decoders() const {
    return kDecoders;
}

void TUnLha::ExtractEntries(TStream32* archive) {
    if (!archive) return;
    const int64_t end = archive->Size();
    int64_t pos = LhaFirstHeader(*archive, std::max<int64_t>(ArchiveOffset(), 0), end);

    // The entry scan.
    std::vector<TSelectedEntry> selected;
    TLhaHeader h;
    while (!IsCancelled()) {
        const TLhaRead got = ReadLhaHeader(*archive, pos, end, h);
        if (got == TLhaRead::End) break;
        if (got == TLhaRead::Bad || h.NextPosition <= pos || h.NextPosition > end) {
            ReportError(FArchiveFile, "", E_BAD_HEADER, FVolumeName);
            break;
        }
        const std::string name = DecodeStoredName(h.Name, (h.OsId == 'M' || h.OsId == 0) ? 0 : 0x300, 0);
        if (Selected(name)) {
            TSelectedEntry s;
            s.HeaderOffset = pos;
            s.Attributes = h.Attribute;
            s.PackedSize = h.PackedSize;
            s.UnpackedSize = h.OriginalSize;
            s.DosDate = DosDateOf(h);
            s.Name = name;
            FTotalPacked = SaturatingAdd(FTotalPacked, h.PackedSize);
            FTotalUnpacked = SaturatingAdd(FTotalUnpacked, h.OriginalSize);
            FNewestDate = std::max(FNewestDate, s.DosDate);
            selected.push_back(std::move(s));
        }
        pos = h.NextPosition;
    }
    FRunRemaining = FTotalUnpacked;

    // The entry pass.
    for (const TSelectedEntry& s : selected) {
        if (IsCancelled()) break;
        if (ReadLhaHeader(*archive, s.HeaderOffset, end, h) != TLhaRead::Ok) break;
        TCurrentEntry& e = FEntry;
        e = TCurrentEntry{};
        e.StoredName = s.Name;
        e.Method = MethodKey(h);
        e.PackedSize = h.PackedSize;
        e.UnpackedSize = h.OriginalSize;
        e.Crc = h.Crc;
        e.DosDate = s.DosDate;
        e.Attributes = h.Attribute & 0x27;
        const bool folder = h.IsDirectory() && !h.IsLink();
        if (folder) e.Attributes |= 0x10;
        if (h.UnixMode) {
            e.UnixMode = h.UnixMode & 0777;
            // The archive bit alone would tell the driver that nothing is to be restored.
            e.Attributes &= ~0x20u;
        }
        e.OutputPath = Target() == etFiles ? OutputPath(folder ? s.Name + "/" : s.Name) : s.Name;
        if (h.IsLink()) {
            ReportError(s.Name, "a link, and links are never made", E_UNSUPPORTED_METHOD, FVolumeName);
            SkipAccounting();
            EndEntryFailed();
            continue;
        }
        if (!folder && !FindDecoder(e.Method)) {
            // Named by its id: the listing calls every unknown id alike.
            ReportError(Target() == etFiles ? e.OutputPath : s.Name, std::string(h.Method, 5),
                        E_UNSUPPORTED_METHOD, FVolumeName);
            SkipAccounting();
            EndEntryFailed();
            continue;
        }
        ExtractDataAt(*archive, h.DataPosition, h.PackedSize, e.Method, 16);
    }
}

} // namespace dav
