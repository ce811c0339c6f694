/*
 * Extracts BH archives in two passes. The first pass reads headers from the archive offset until
 * the end or a bad header, and keeps the selected entries along with the run's totals and newest
 * date. The second pass fills FEntry for each kept entry and hands the driver a TEntryParts. Its
 * password check reads the entry's 12-byte cipher header, and its decode step seeks past that
 * header when the entry is encrypted and runs the decoder the table gives for the method.
 */
#include "davUnBh.h"

#include "davDecoders.h"
#include "davLzhDecoder.h"

namespace dav {

namespace {

// Both wrappers run the shared LZH job decoder, passing only the BH variant constant.
TDecodeResult DecodeLzh5(TDecodeJob& job) {
    return DecodeLzhJob(job, kLzhBhLzh5);
}
TDecodeResult DecodeLzh6(TDecodeJob& job) {
    return DecodeLzhJob(job, kLzhBhLzh6);
}

// LZH-coded data are deciphered by read-block.
constexpr TDecoderRow kDecoders[] = {
    {0, DecodeStored},  {1, DecodeLzh5},    {3, DecodeLzh6},
    {2, DecodeInflate}, {8, DecodeInflate}, {12, DecodeBZip2},
};

} // namespace

TUnBh::TUnBh() {
    SetArcType(atBh);
}

std::span<const TDecoderRow> TUnBh::Decoders() const {
    return kDecoders;
}

// Fails without trying when the entry is shorter than the cipher header or the seek or read comes
// up short. The check uses only the low 16 bits of the DOS date.
bool TUnBh::TryPassword(TStream32& archive, const bh::THeader& h) {
    uint8_t header[kEncryptionHeaderSize];
    if (h.Packed() < kEncryptionHeaderSize || archive.Seek(h.DataPos, soBeginning) != h.DataPos ||
        archive.Read(header, kEncryptionHeaderSize) != int64_t(kEncryptionHeaderSize))
        return false;
    return CheckPasswordHeader(DataCrypto(), FPassword, header, h.Flags(), h.Crc(),
                               static_cast<uint16_t>(h.DosDate()), GetSeeds(skData));
}

void TUnBh::ExtractEntries(TStream32* archive) {
    if (!archive) return;
    const int64_t end = archive->Size();
    struct TItem {
        bh::THeader Header;
        std::string Name;
    };
    std::vector<TItem> items;
    int64_t pos = std::max<int64_t>(ArchiveOffset(), 0);
    bool damaged = false;
    for (;;) {
        bh::THeader h = bh::ReadHeader(*archive, pos, end);
        if (h.State == bh::THeader::End) break;
        if (h.State == bh::THeader::Bad) {
            damaged = true;
            break;
        }
        std::string name = DecodeStoredName(h.Name, 0, 0);
        const int64_t next = h.Next;
        if (Selected(name)) {
            // The totals leave out the cipher header of an encrypted entry; for example, 112
            // packed bytes count as 100.
            const int64_t packed = h.Encrypted() && h.Packed() >= 12 ? h.Packed() - 12 : h.Packed();
            FTotalPacked = SaturatingAdd(FTotalPacked, packed);
            FTotalUnpacked = SaturatingAdd(FTotalUnpacked, h.Original());
            FNewestDate = std::max(FNewestDate, h.DosDate());
            items.push_back({std::move(h), std::move(name)});
        }
        // A header whose next offset lies past the end ends the scan. An entry already kept stays,
        // and it meets the cut when its data are read.
        if (next > end) break; // cut: the entry finds out when it reads
        pos = next;
    }
    FRunRemaining = FTotalUnpacked;

    for (const TItem& item : items) {
        if (IsCancelled()) break;
        const bh::THeader& h = item.Header;
        TCurrentEntry& e = FEntry;
        e = TCurrentEntry{};
        e.StoredName = item.Name;
        e.Flags = h.Flags();
        e.Method = h.Method();
        e.PackedSize = h.Packed();
        e.UnpackedSize = h.Original();
        e.Crc = h.Crc();
        e.DosDate = h.DosDate();
        // A folder is one with attribute bit 0x10 or a name ending in a slash or backslash. A file
        // keeps only the read-only, hidden, system and archive bits.
        const bool folder =
            (h.Attributes() & 0x10) ||
            (!e.StoredName.empty() && (e.StoredName.back() == '/' || e.StoredName.back() == '\\'));
        e.Attributes = folder ? 0x10 : h.Attributes() & 0x27;
        e.OutputPath = Target() == etFiles ? OutputPath(e.StoredName) : e.StoredName;
        TEntryParts parts;
        parts.Method = h.Method();
        parts.Encrypted = h.Encrypted();
        parts.TraditionalCipher = true;
        // The lambdas capture h and archive by reference, so they are valid only during this
        // iteration's ExtractEntry.
        parts.TryPassword = [&] { return TryPassword(*archive, h); };
        parts.Decode = [&](TDecoderFn decoder, TEntrySink& sink) {
            int64_t from = h.DataPos, packed = h.Packed();
            TStreamCipher* cipher = nullptr;
            if (FEncrypted) {
                // The password check left the keys just after the 12-byte cipher header.
                from += kEncryptionHeaderSize;
                packed -= kEncryptionHeaderSize;
                cipher = &DataCrypto();
                // BH before version 3 started the data's key stream afresh, and left stored data
                // as they were.
                if (h.Version() < 3) DataCrypto().SetupPassword(FPassword, GetSeeds(skData));
                if (h.Version() < 3 && h.Method() == 0) cipher = nullptr;
            }
            if (archive->Seek(from, soBeginning) != from) return drTruncated;
            TLimitStream32 data(*archive, packed);
            FBytesToRead = packed;
            const bool deciphered = FEncrypted;
            // FEncrypted is restored after the decoder so the driver's password state outlives
            // this entry.
            FEncrypted = cipher != nullptr; // the stored copy deciphers through read-block
            TDecodeJob job{*this, data, cipher, packed, e.UnpackedSize, sink};
            const TDecodeResult r = decoder(job);
            FEncrypted = deciphered;
            return r;
        };
        try {
            ExtractEntry(parts);
        } catch (const EDavError&) {
            // The entry ends; the next one goes on.
        }
    }
    // The damage is reported after the entries found before it, and pos holds the bad header's
    // offset.
    if (damaged)
        ReportError(FArchiveFile, "bad header at offset " + std::to_string(pos), E_BAD_HEADER, FVolumeName);
}

} // namespace dav
