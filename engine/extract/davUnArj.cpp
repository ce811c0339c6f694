#include "davUnArj.h"

#include "davLzhDecoder.h"

#include <algorithm>
#include <cstdio>

namespace dav {

using namespace arj;

// ---------------------------------------------------------------- input

int64_t TArjInput::Read(uint8_t* buf, int64_t count) {
    count = std::min(count, left_);
    if (count <= 0) return 0;
    int64_t got = source_.Read(buf, count);
    if (got <= 0) {
        left_ = 0; // a read error ends the entry as the archive's end does
        return 0;
    }
    left_ -= got;
    if (!key_.empty())
        for (int64_t i = 0; i < got; ++i) {
            buf[i] ^= static_cast<uint8_t>(key_[keyPos_]);
            if (++keyPos_ == key_.size()) keyPos_ = 0;
        }
    return got;
}

TDecodeResult ArjDecodeMethod4(TArjInput& in, int64_t original, const TArjOutput& out) {
    // The farthest a match reaches is 15871 bytes back; the history is a power of two so a
    // position is masked into it, never subtracted below zero.
    constexpr size_t kHistory = 32768;
    std::vector<uint8_t> ring(kHistory);
    size_t pos = 0;
    int64_t done = 0;
    TLzhIo io;
    io.Read = [&in](uint8_t* buffer, int64_t max) { return in.Read(buffer, max); };
    TMsbReader bits(io);
    auto put = [&](uint8_t b) {
        ring[pos++] = b;
        ++done;
        if (pos == kHistory) {
            pos = 0;
            return out(ring.data(), kHistory);
        }
        return true;
    };
    TDecodeResult result = drOk;
    while (done < original) {
        int k = 0;
        while (k < 7 && bits.Get(1)) ++k;
        const uint32_t c = (1u << k) - 1 + (k ? bits.Get(k) : 0);
        if (c == 0) {
            const uint8_t literal = static_cast<uint8_t>(bits.Get(8));
            if (bits.Overrun()) {
                result = drTruncated;
                break;
            }
            if (!put(literal)) return drWriteFailed;
            continue;
        }
        k = 0;
        while (k < 4 && bits.Get(1)) ++k;
        const int64_t distance = 512 * ((int64_t(1) << k) - 1) + bits.Get(9 + k);
        if (bits.Overrun()) {
            result = drTruncated;
            break;
        }
        if (distance >= done) {
            result = drBadData; // a match before the first byte
            break;
        }
        const int64_t length = std::min<int64_t>(c + 2, original - done);
        size_t from = (pos - static_cast<size_t>(distance) - 1) & (kHistory - 1);
        for (int64_t i = 0; i < length; ++i) {
            if (!put(ring[from])) return drWriteFailed;
            from = (from + 1) & (kHistory - 1);
        }
    }
    if (pos > 0 && !out(ring.data(), static_cast<int64_t>(pos))) return drWriteFailed;
    return result;
}

TDecodeResult ArjCopyStored(TArjInput& in, int64_t original, const TArjOutput& out) {
    constexpr int64_t kChunk = 32768;
    std::vector<uint8_t> buf(static_cast<size_t>(std::clamp<int64_t>(original, 1, kChunk)));
    while (original > 0) {
        const int64_t got = in.Read(buf.data(), std::min<int64_t>(original, kChunk));
        if (got <= 0) return drTruncated;
        original -= got;
        if (!out(buf.data(), got)) return drWriteFailed;
    }
    return drOk;
}

// ---------------------------------------------------------------- the extractor

namespace {

TDecodeResult DecodeArjEntry(TDecodeJob& job) {
    auto& owner = static_cast<TUnARJ&>(job.Owner);
    const bool garbled = owner.Entry().Flags & kFlagGarbled;
    const TDecodeResult r =
        owner.DecodeCurrent([&](const uint8_t* p, int64_t n) { return job.Out.Write(p, n); },
                            garbled ? owner.Password() : std::string());
    job.Out.Abandon(job.UnpackedSize - job.Out.Written());
    if (r == drWriteFailed && !job.Out.Failed()) return drCancelled;
    return r;
}

constexpr TDecoderRow kDecoders[] = {
    {0, DecodeArjEntry}, {1, DecodeArjEntry}, {2, DecodeArjEntry}, {3, DecodeArjEntry}, {4, DecodeArjEntry},
};

// A method this extractor does not take, so the driver refuses the entry before any output.
constexpr uint16_t kRefused = 0xFFFF;

} // namespace

TUnARJ::TUnARJ() {
    SetArcType(atArj);
    FRestoreFolders = true;
}

std::span<const TDecoderRow> TUnARJ::Decoders() const {
    return kDecoders;
}

std::string TUnARJ::MakeVolumeName(const std::string& name, int index) const {
    const std::string ext = ExtractFileExt(name);
    const bool digits = ext.size() == 4 &&
                        std::all_of(ext.begin() + 1, ext.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!digits || index <= 0) return TUnBase::MakeVolumeName(name, index);
    char buf[16];
    std::snprintf(buf, sizeof buf, ".%03d", std::stoi(ext.substr(1)) + index);
    return ChangeFileExt(name, buf);
}

std::string TUnARJ::KeyFor(const THeader& h) const {
    // The password with the entry's modifier added to every character.
    std::string key = FPassword;
    for (char& c : key) c = static_cast<char>(static_cast<uint8_t>(c) + h.PasswordModifier());
    return key;
}

TDecodeResult TUnARJ::DecodeCurrent(const TArjOutput& out, const std::string& password) {
    const THeader& h = *FCur;
    if (FCurStream->Seek(h.DataPos, soBeginning) != h.DataPos) return drTruncated;
    const std::string key = (h.Flags() & kFlagGarbled) && !password.empty() ? KeyFor(h) : std::string();
    TArjInput in(*FCurStream, h.Packed(), key);
    switch (h.Method()) {
    case 0:
        // Stored data are their own size: two sizes that differ mean a damaged header.
        return h.Packed() == h.Original() ? ArjCopyStored(in, h.Original(), out) : drBadData;
    case 1:
    case 2:
    case 3: {
        TLzhIo io;
        io.Read = [&](uint8_t* buf, int64_t max) { return in.Read(buf, max); };
        io.Write = out;
        switch (DecodeLzhBlocks(kLzhArj, io, h.Original()).Status) {
        case TLzhStatus::Ok:
            return drOk;
        case TLzhStatus::Truncated:
            return drTruncated;
        case TLzhStatus::BadData:
            return drBadData;
        case TLzhStatus::Stopped:
            return drWriteFailed;
        }
        return drBadData;
    }
    case 4:
        return ArjDecodeMethod4(in, h.Original(), out);
    }
    return drUnsupported;
}

bool TUnARJ::TryPassword() {
    // Garbling has no check value: only the whole entry's CRC tells a right password, so the
    // entry is decoded once into nothing before its output is opened.
    if (FPassword.empty()) return false;
    uint32_t crc = 0xFFFFFFFFu;
    const TDecodeResult r = DecodeCurrent(
        [&](const uint8_t* p, int64_t n) {
            crc = Crc32Update(crc, p, static_cast<size_t>(n));
            return !IsCancelled();
        },
        FPassword);
    return r == drOk && ~crc == FCur->Crc();
}

bool TUnARJ::AppendPiece(const std::string& outputPath) {
    TCurrentEntry& e = FEntry;
    const TExtractTarget was = Target();
    e.OutputPath = was == etFiles ? outputPath : e.StoredName;
    FEncrypted = e.Flags & kFlagGarbled;
    if (was == etFiles) SetTarget(etAppend);
    if (!OpenOutput()) {
        SetTarget(was);
        ReportError(e.OutputPath, "", E_OPEN_FILE, FVolumeName);
        SkipAccounting();
        EndEntryFailed();
        return false;
    }
    RunningCrc().Reset(32);
    TEntrySink sink(*this, 32);
    TDecodeJob job{*this, *FCurStream, nullptr, e.PackedSize, e.UnpackedSize, sink};
    TDecodeResult r = DecodeArjEntry(job);
    if (sink.Failed()) r = drWriteFailed;
    CloseOutput();
    SetTarget(was);
    if (r != drOk) {
        if (const int code = DecodeResultMessage(r)) ReportError(e.OutputPath, "", code, FVolumeName);
        EndEntryFailed();
        return false;
    }
    // A piece that fails its CRC was still written: the pieces after it go on after it.
    CrcVerdict(32, e.Crc);
    return true;
}

void TUnARJ::ExtractEntries(TStream32* archive) {
    if (!archive) return;
    std::unique_ptr<TFileStream32> volumeFile;
    std::unique_ptr<TStream32> volume;
    TStream32* cur = archive;
    int volumeIndex = 0;
    int64_t pos = std::max<int64_t>(ArchiveOffset(), 0);
    FVolumeName = FArchiveFile;
    // The entry cut at the end of the last volume, when its first pieces were decoded in this run.
    bool pending = false;
    std::string pendingName, pendingOutput;

    while (!IsCancelled()) {
        const int64_t end = cur->Size();
        const THeader main = ReadHeader(*cur, pos, end);
        if (main.State != THeader::Ok) {
            ReportError(FVolumeName, "bad main header", E_BAD_HEADER, FVolumeName);
            return;
        }
        const bool more = main.Flags() & kFlagVolume;
        pos = main.DataPos;

        std::vector<TItem> items;
        bool damaged = false;
        for (;;) {
            THeader h = ReadHeader(*cur, pos, end);
            if (h.State == THeader::End) break;
            if (h.State == THeader::Bad) {
                damaged = true;
                break;
            }
            const int64_t at = pos;
            pos = h.DataPos + h.Packed();
            const std::string name = DecodeStoredName(h.Name(), h.Host() == 0 ? 0 : 0x300, 0);
            const bool continued = h.Flags() & kFlagContinued;
            if (!(continued && pending && name == pendingName) && !Selected(name)) continue;
            FTotalPacked = SaturatingAdd(FTotalPacked, h.Packed());
            FTotalUnpacked = SaturatingAdd(FTotalUnpacked, h.Original());
            FRunRemaining = SaturatingAdd(FRunRemaining, h.Original());
            FNewestDate = std::max(FNewestDate, h.DosDate());
            items.push_back({at, std::move(h)});
            if (pos > end) break; // cut: the entry finds out when it reads
        }

        for (const TItem& item : items) {
            if (IsCancelled()) break;
            const THeader& h = item.Header;
            FCur = &h;
            FCurStream = cur;
            TCurrentEntry& e = FEntry;
            e = TCurrentEntry{};
            e.StoredName = DecodeStoredName(h.Name(), h.Host() == 0 ? 0 : 0x300, 0);
            e.Flags = h.Flags();
            e.Method = h.Method();
            e.PackedSize = h.Packed();
            e.UnpackedSize = h.Original();
            e.Crc = h.Crc();
            e.DosDate = h.DosDate();
            // ARJ restores no attributes: its files come out with the plain archive bit.
            e.Attributes = h.FileType() == kTypeDirectory ? 0x10 : 0x20;
            const bool cut = h.Flags() & kFlagVolume;

            if (h.Flags() & kFlagContinued) {
                const bool ours = pending && e.StoredName == pendingName;
                pending = false;
                if (!ours) {
                    e.OutputPath = e.StoredName;
                    // Its first pieces lie in a volume this run did not decode: a piece alone would
                    // pass for the whole file.
                    ReportError(e.StoredName, "its earlier pieces were not extracted", 25446, FVolumeName);
                    SkipAccounting();
                    EndEntryFailed();
                    continue;
                }
                if (AppendPiece(pendingOutput) && cut) {
                    pending = true;
                    pendingName = e.StoredName;
                }
                continue;
            }
            pending = false;
            e.OutputPath = Target() == etFiles ? OutputPath(e.StoredName) : e.StoredName;
            if (h.FileType() == kTypeLabel) {
                SkipAccounting();
                continue;
            }
            const bool known =
                h.FileType() == kTypeBinary || h.FileType() == kTypeText || h.FileType() == kTypeDirectory;
            if (!known || h.UnixSpecial) {
                // Links and devices are never made; nothing else of an unknown kind is guessed at.
                ReportError(e.StoredName, h.UnixSpecial ? "a link or device, not created" : "", 25328,
                            FVolumeName);
                SkipAccounting();
                EndEntryFailed();
                continue;
            }
            if (h.MinVersion() > 3) {
                ReportError(e.StoredName, "", 25402, FVolumeName);
                SkipAccounting();
                EndEntryFailed();
                continue;
            }
            TEntryParts parts;
            // ARJ's first version had no method 4: a header saying so is damaged.
            parts.Method = h.Method() == 4 && h.Version() == 1 ? kRefused : h.Method();
            parts.Encrypted = h.Flags() & kFlagGarbled;
            parts.TryPassword = [this] { return TryPassword(); };
            parts.Decode = [&](TDecoderFn decoder, TEntrySink& sink) {
                TDecodeJob job{*this, *cur, nullptr, e.PackedSize, e.UnpackedSize, sink};
                return decoder(job);
            };
            const int before = ExtractedCount();
            try {
                ExtractEntry(parts);
            } catch (const EDavError&) {
                // The entry ends; the next one goes on.
            }
            // The next volume's piece is appended only to an output this run wrote.
            if (cut && ExtractedCount() > before) {
                pending = true;
                pendingName = e.StoredName;
                pendingOutput = e.OutputPath;
            }
        }
        FCur = nullptr;
        FCurStream = nullptr;
        if (damaged) {
            ReportError(FVolumeName, "bad header at offset " + std::to_string(pos), E_BAD_HEADER,
                        FVolumeName);
            return;
        }
        if (!more || IsCancelled()) break;

        std::string next = MakeVolumeName(FArchiveFile, volumeIndex + 1);
        if (!NextVolume(next, volumeIndex)) break;
        auto file = std::make_unique<TFileStream32>(next, fmOpenRead | fmShareDenyWrite);
        if (!file->IsOpen()) {
            ReportError(next, "", E_OPEN_FILE, next);
            break;
        }
        volume = std::make_unique<TBufferedReadStream32>(*file);
        volumeFile = std::move(file);
        cur = volume.get();
        FVolumeName = next;
        ++volumeIndex;
        pos = 0;
    }
}

} // namespace dav
