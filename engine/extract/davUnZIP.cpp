#include "davUnZIP.h"

#include "davInflate64.h"
#include "davUnBZip.h"
#include "platform/MessagePump.h"

#include <cstdio>

namespace dav {

namespace {

constexpr int64_t kChunk = 32768;

} // namespace

// Reads on from one volume of a split or spanned set into the next, so that headers and data
// that straddle volumes decode as one stream.
class TZipVolumeChain : public TStream32 {
  public:
    explicit TZipVolumeChain(TUnZip& z) : z_(z) {}
    int64_t Read(void* buffer, int64_t count) override {
        auto* out = static_cast<uint8_t*>(buffer);
        int64_t done = 0;
        while (done < count) {
            const int64_t got = z_.FArc ? z_.FArc->Read(out + done, count - done) : 0;
            if (got > 0) {
                done += got;
                continue;
            }
            if (!z_.NextVolumeInChain()) break;
        }
        return done;
    }
    int64_t Write(const void*, int64_t) override { return 0; }
    int64_t Seek(int64_t offset, TSeekOrigin origin) override {
        return z_.FArc ? z_.FArc->Seek(offset, origin) : -1;
    }

  private:
    TUnZip& z_;
};

TUnZip::TUnZip() {
    FZipCmntBufSize = 32000;
}

TEncryptionMethod TUnZip::EncryptionMethodOf(uint16_t flags) const {
    if (!(flags & kZipFlagEncrypted)) return emNone;
    if (FEncryptionExtra.IsStrong()) return emUnsupported;
    if (!FEncryptionExtra.IsAes()) return emZip_V2;
    return AesMethodFromExtra(FEncryptionExtra);
}

// ---------------------------------------------------------------- volumes

bool TUnZip::OpenVolume(int volume) {
    if (volume == FOpenVolume && FArc) return true;
    std::string name = FArchiveFile;
    if (FArcType == atZipMV && volume + 1 < FVolumeCount) {
        char ext[16];
        std::snprintf(ext, sizeof ext, ".z%02d", volume + 1);
        name = ChangeFileExt(FArchiveFile, ext);
        if (!FileExists(name) && !NextVolume(name, volume + 1)) return false;
    }
    if (FArcType == atZipDS && volume != FOpenVolume) {
        // Every disk holds a file of the archive's name; the host swaps the disks.
        if (!FDiskSpan.RequestDisk(volume + 1, 0)) return false;
    }
    auto file = std::make_unique<TFileStream32>(name, fmOpenRead | fmShareDenyWrite);
    if (!file->IsOpen()) {
        ReportError(name, "", E_OPEN_FILE, FVolumeName);
        return false;
    }
    FVolumeStream = std::make_unique<TBufferedReadStream32>(*file);
    FVolumeFile = std::move(file);
    FArc = FVolumeStream.get();
    FOpenVolume = volume;
    FVolumeName = name;
    return true;
}

bool TUnZip::NextVolumeInChain() {
    if (FArcType != atZipMV && FArcType != atZipDS) return false;
    if (FOpenVolume + 1 >= FVolumeCount) return false;
    if (!OpenVolume(FOpenVolume + 1)) {
        CancelProcess(true);
        return false;
    }
    return FArc->Seek(0, soBeginning) == 0;
}

// ---------------------------------------------------------------- the pass

void TUnZip::ExtractEntries(TStream32* archive) {
    FArc = archive;
    FOpenVolume = -1;
    FVolumeCount = (FZipLayoutFlags & kFlagZip64Locator) ? static_cast<int>(Zip64Locator.TotalDisks)
                                                         : EndHeader.NumberOfThisDisk + 1;
    FVolumeCount = std::max(FVolumeCount, 1);
    FOpenVolume = FVolumeCount - 1; // the stream given is the last volume, which holds the directory
    FChain = std::make_unique<TZipVolumeChain>(*this);
    FSelected.clear();
    FStubCorrection = 0;
    if (FArcType == atZipDS && !FDiskSpan.RequestLastDisk()) return;
    try {
        if (FZipLayoutFlags == kFlagLocal) {
            LocalWalk();
        } else {
            CentralScan();
            if (!FSelected.empty()) EntryPass(false);
        }
    } catch (const std::exception&) {
        // The run ends with the count reached.
    }
    FSelected.clear();
    FAes.reset();
    FEntryCipher.reset();
    FChain.reset();
    FArc = nullptr;
    FVolumeStream.reset();
    FVolumeFile.reset();
}

int64_t TUnZip::FindFirstLocalHeader() {
    std::vector<uint8_t> buf(5 * kChunk);
    if (FArc->Seek(0, soBeginning) != 0) return -1;
    const int64_t n = FArc->Read(buf.data(), static_cast<int64_t>(buf.size()));
    for (int64_t i = 0; i + 30 <= n; ++i)
        if (IsLocalSignature(&buf[static_cast<size_t>(i)])) return i;
    return -1;
}

void TUnZip::CentralScan() {
    FTimer.Pause();
    struct Resume {
        TZipTimer& t;
        ~Resume() { t.Resume(); }
    } resume{FTimer};

    int64_t pos = FArcType == atZipDS ? int64_t(EndHeader.CentralDirOffset) : FArchiveOffset;
    const int64_t end = FArc->Size();
    uint8_t h[TCentralFileHeader::kSize];
    while (!IsCancelled() && pos + 46 <= end) {
        if (FArc->Seek(pos, soBeginning) != pos || FArc->Read(h, 46) != 46 || !IsCentralSignature(h)) break;
        ReadZipHeaderRest(*FArc, h, true);
        const TCentralFileHeader c = CentralHeader; // ZIP64 values now stand in the record
        const std::string name = DecodeStoredName(FRawEntryName, c.VersionMadeBy, c.GeneralFlags);
        const int64_t next = pos + 46 + c.FileNameLength + c.ExtraFieldLength + c.FileCommentLength;

        if (Selected(name)) {
            const TEncryptionMethod method = EncryptionMethodOf(c.GeneralFlags);
            if (method == emUnsupported) {
                ReportError(name, "", 25327, FVolumeName);
                pos = next;
                continue;
            }
            TSelectedEntry sel;
            sel.Volume = c.DiskNumberStart + (FArcType == atZipDS ? 1u : 0u);
            sel.HeaderOffset = ((int64_t(HighHeaderOffset) << 32) | c.RelativeOffsetOfLocalHeader) +
                               FOffsetAdjustment + FStubCorrection;
            sel.Attributes = c.ExternalAttributes;
            sel.FormatData.assign(h, h + 46);
            // The ZIP64 sizes belong with the record too.
            PutLE32(&sel.FormatData[20], c.CompressedSize);
            PutLE32(&sel.FormatData[24], c.UncompressedSize);
            sel.FormatData.resize(46 + 8);
            PutLE32(&sel.FormatData[46], HighPackedSize);
            PutLE32(&sel.FormatData[50], HighUnpackedSize);
            int64_t packed = (int64_t(HighPackedSize) << 32) | c.CompressedSize;
            const int64_t unpacked = (int64_t(HighUnpackedSize) << 32) | c.UncompressedSize;

            bool ok = true;
            if (FArcType != atZipDS && FArcType != atZipMV) {
                uint8_t l[30];
                if (FArc->Seek(sel.HeaderOffset, soBeginning) != sel.HeaderOffset ||
                    FArc->Read(l, 30) != 30 || !IsLocalSignature(l)) {
                    // Offsets relative to the ZIP part of a self-extractor: find where that part begins.
                    const int64_t first = FindFirstLocalHeader();
                    if (first >= 0) FStubCorrection = first;
                    ReportError(name, "", E_BAD_LOCAL_OFFSET, FVolumeName);
                    ok = false;
                }
            }
            if (ok) {
                if (method == emZip_V2 && packed >= 12)
                    packed -= 12;
                else if (IsAesMethod(method))
                    packed -= AesSaltLength(FEncryptionExtra.Strength) + 2;
                FTotalPacked = SaturatingAdd(FTotalPacked, packed);
                FTotalUnpacked = SaturatingAdd(FTotalUnpacked, unpacked);
                FNewestDate = std::max(FNewestDate, (uint32_t(c.LastModDate) << 16) | c.LastModTime);
                FSelected.push_back(std::move(sel));
            }
        }
        pos = next;
    }
}

void TUnZip::LocalWalk() {
    if (OnCorruptZipHeader) {
        bool cancel = true;
        OnCorruptZipHeader(this, THeaderTypeState::FromBits(FZipLayoutFlags), cancel);
        if (cancel) return;
    }
    int64_t pos = std::max<int64_t>(FArchiveOffset, 0);
    uint8_t h[30];
    if (FArc->Seek(pos, soBeginning) == pos && FArc->Read(h, 4) == 4 && GetLE32(h) == kSigDescriptor)
        pos += 4;
    const int64_t end = FArc->Size();
    while (!IsCancelled() && pos + 30 <= end) {
        if (FArc->Seek(pos, soBeginning) != pos || FArc->Read(h, 30) != 30 || !IsLocalSignature(h)) break;
        ReadZipHeaderRest(*FArc, h, false);
        const TLocalFileHeader& l = LocalHeader;
        const std::string name = DecodeStoredName(FRawEntryName, 0, l.GeneralFlags);
        const int64_t packed = (int64_t(HighPackedSize) << 32) | LocalHeader.CompressedSize;
        if (Selected(name)) {
            TSelectedEntry sel;
            sel.Volume = 0;
            sel.HeaderOffset = pos;
            FTotalPacked = SaturatingAdd(FTotalPacked, packed);
            FTotalUnpacked = SaturatingAdd(FTotalUnpacked,
                                           (int64_t(HighUnpackedSize) << 32) | LocalHeader.UncompressedSize);
            FNewestDate = std::max(FNewestDate, (uint32_t(l.LastModDate) << 16) | l.LastModTime);
            FSelected.push_back(std::move(sel));
        }
        const int64_t next = pos + 30 + l.FileNameLength + l.ExtraFieldLength + packed;
        if (next <= pos) break;
        pos = next;
    }
    if (!FSelected.empty()) EntryPass(true);
}

void TUnZip::EntryPass(bool local) {
    FRunRemaining = FTotalUnpacked;
    for (size_t i = 0; i < FSelected.size() && !IsCancelled(); ++i) {
        TSelectedEntry& sel = FSelected[i];
        if (!OpenVolume(static_cast<int>(sel.Volume))) break;
        if (FArc->Seek(sel.HeaderOffset, soBeginning) != sel.HeaderOffset) continue;
        TCentralFileHeader* central = nullptr;
        if (!local) {
            FCentral.Parse(sel.FormatData.data());
            central = &FCentral;
        }
        try {
            if (!ReadLocalHeader(central)) {
                ReportError(FEntry.StoredName, "", E_BAD_HEADER, FVolumeName);
                continue;
            }
            if (!local && !FEntry.StoredName.empty()) {
                const int64_t highPacked = GetLE32(&sel.FormatData[46]);
                const int64_t highUnpacked = GetLE32(&sel.FormatData[50]);
                const int64_t cPacked = (highPacked << 32) | FCentral.CompressedSize;
                const int64_t cUnpacked = (highUnpacked << 32) | FCentral.UncompressedSize;
                if (FEntry.PackedSize == 0 && cPacked != 0) FEntry.PackedSize = cPacked;
                if (FEntry.UnpackedSize == 0 && cUnpacked != 0) FEntry.UnpackedSize = cUnpacked;
            }
            ExtractOneEntry(i, local ? 0 : sel.Attributes);
        } catch (const EDavError&) {
            // The entry ends; the next one goes on.
        }
        FAes.reset();
        FEntryCipher.reset();
    }
}

bool TUnZip::ReadLocalHeader(const TCentralFileHeader* central) {
    uint8_t h[30];
    if (FChain->Read(h, 30) != 30 || !IsLocalSignature(h)) return false;
    ReadZipHeaderRest(*FChain, h, false);
    const TLocalFileHeader& l = LocalHeader;

    TCurrentEntry& e = FEntry;
    e = TCurrentEntry{};
    e.StoredName = central ? DecodeStoredName(FRawEntryName, central->VersionMadeBy, central->GeneralFlags)
                           : DecodeStoredName(FRawEntryName, 0, l.GeneralFlags);
    e.Flags = LocalHeader.GeneralFlags;
    e.Method = LocalHeader.CompressionMethod;
    e.PackedSize = (int64_t(HighPackedSize) << 32) | LocalHeader.CompressedSize;
    e.UnpackedSize = (int64_t(HighUnpackedSize) << 32) | LocalHeader.UncompressedSize;
    e.Crc = LocalHeader.Crc32;
    e.DosDate = (uint32_t(l.LastModDate) << 16) | l.LastModTime;
    if (central) {
        e.Attributes = central->ExternalAttributes & 0xFFFF;
        // Unix hosts keep the file mode in the high half.
        if ((central->VersionMadeBy >> 8) == 3) e.UnixMode = central->ExternalAttributes >> 16;
        if (central->CompressedSize != 0 && e.Crc == 0) e.Crc = central->Crc32;
    }
    FEntryMethod = EncryptionMethodOf(e.Flags);
    e.OutputPath = Target() == etFiles ? OutputPath(e.StoredName) : e.StoredName;
    return true;
}

bool TUnZip::ExtractOneEntry(size_t, uint32_t attributes) {
    TCurrentEntry& e = FEntry;
    if (!e.OutputPath.empty() && e.OutputPath.back() == '/') attributes = 0x10;
    e.Attributes = attributes & 0xFFFF;
    const bool folder = e.Attributes & 0x10;
    if (e.OutputPath.empty() && Target() == etFiles) {
        // Nothing of the name is left to write (it was only dots or separators).
        ReportError(e.StoredName, "", E_INVALID_NAME, FVolumeName);
        SkipAccounting();
        return false;
    }
    if (!ShouldExtract(folder)) {
        SkipAccounting();
        return false;
    }

    FEncrypted = !folder && (e.Flags & kZipFlagEncrypted);
    bool passwordJustFailed = false; // the search already took its count back
    if (FEncrypted) {
        if ((e.Flags & 0x40) || FEntryMethod == emUnsupported) {
            FEntryMethod = emUnsupported;
            GiveUpPassword();
        } else if (FEntryMethod == emNone) {
            FEntryMethod = emZip_V2;
        }
        if (!PasswordGivenUp()) {
            bool open;
            if (FEntryMethod == emZip_V2) {
                uint8_t header[kEncryptionHeaderSize];
                const bool got = FChain->Read(header, 12) == 12;
                open = got &&
                       PasswordSearch(
                           [&] {
                               return CheckPasswordHeader(FDataCrypto, FPassword, header, e.Flags, e.Crc,
                                                          static_cast<uint16_t>(e.DosDate), GetSeeds(skData));
                           },
                           true);
            } else {
                FAes = std::make_unique<TdavAES>(FChain.get(), nullptr);
                int overhead = 0;
                open = PasswordSearch(
                    [&] { return FAes->VerifyPassword(FPassword, FEncryptionExtra.Strength, overhead); },
                    false);
            }
            if (!open) {
                GiveUpPassword();
                passwordJustFailed = true;
            }
        }
    }

    const bool jar = FArcType == atJar || FArcType == atJarExe;
    if (jar) {
        e.Attributes = ExtractFileName(e.OutputPath).empty() ? 0x10 : 0x20;
        e.UnixMode = 0;
    }

    if (folder) {
        if (Target() == etFiles && FCreateStoredDirs) ForceDirectories(e.OutputPath);
        SetCrcResult(e.Crc);
        if (FCreateStoredDirs) return CrcVerdict(32, e.Crc);
        return true;
    }

    if (!OpenOutput()) {
        if (Target() == etFiles || Target() == etAppend) {
            ReportError(e.OutputPath, "", E_OPEN_FILE, FVolumeName);
            SkipAccounting();
        }
        return false;
    }
    if (FEncrypted && PasswordGivenUp()) {
        // Counted by the should-extract check, but nothing was written: no file to report.
        if (!passwordJustFailed) UncountEntry();
        SkipAccounting();
        SetCrcResult(1);
        e.OutputPath = e.StoredName;
    } else {
        if (FAes) FEntryCipher = std::unique_ptr<TStreamCipher>(FAes.release());
        try {
            DecodeEntry(e.Method);
        } catch (const EDavError&) {
            // The entry ends; its verdict follows.
        }
        if (FEntryMethod >= emAes1_128 && FEntryMethod <= emAes2_256 && FEncrypted) {
            auto* aes = static_cast<TdavAES*>(FEntryCipher.get());
            SetCrcResult(aes && aes->CheckAuthCode() ? e.Crc : 1);
        }
        CloseOutput();
    }
    return CrcVerdict(32, e.Crc);
}

// ---------------------------------------------------------------- decoding

void TUnZip::DecodeEntry(uint16_t method) {
    TCurrentEntry& e = FEntry;
    FCrc.Reset(32);
    int64_t packed = e.PackedSize;
    const bool aes = FEncrypted && FEntryMethod <= emAes2_256;
    if (FEncrypted) packed -= aes ? AesOverhead(FEncryptionExtra.Strength) : int64_t(kEncryptionHeaderSize);
    if (packed < 0) packed = 0;
    FBytesToRead = packed;
    if (method == 99 && FEncryptionExtra.IsAes())
        method = packed < e.UnpackedSize ? FEncryptionExtra.ActualMethod : 0;
    if (packed == 0 && method != 0) method = 0;

    TLimitStream32 data(*FChain, packed);
    switch (method) {
    case 0:
        StoredCopy(data, nullptr, 32);
        break;
    case 8:
        Inflate(data);
        break;
    case 9: {
        TBufferedInflater inflater(true);
        TInflateIO io;
        io.Read = [&](uint8_t* buf, int64_t n) {
            const int64_t got = ReadBlock(data, buf, n, 0);
            FBytesToRead -= got;
            return got;
        };
        io.Write = [&](const uint8_t* buf, int64_t n) {
            const bool ok = WriteOut(buf, n);
            FRunRemaining -= n;
            ReportProgress();
            return ok && !IsCancelled();
        };
        inflater.Decode(io, packed);
        break;
    }
    case 12: {
        TBzDecompressStream bz(data, FEncrypted ? (aes ? FEntryCipher.get() : &FDataCrypto) : nullptr);
        std::vector<uint8_t> buf(kChunk);
        int64_t left = e.UnpackedSize;
        while (left > 0 && !IsCancelled()) {
            const int64_t n = bz.Read(buf.data(), std::min<int64_t>(left, kChunk));
            if (n <= 0) break;
            if (!WriteOut(buf.data(), n)) ReportError(e.OutputPath, "", E_WRITE_FILE, FVolumeName);
            left -= n;
            FRunRemaining -= n;
            ReportProgress();
        }
        FRunRemaining -= left;
        break;
    }
    default:
        ReportError(e.OutputPath, "", E_UNSUPPORTED_METHOD, FVolumeName);
        SkipAccounting();
        break;
    }

    // AES authenticates every encrypted byte: take in whatever the decoder left unread.
    if (aes && FEntryCipher && data.Remaining() > 0) {
        data.Seek(data.HighWater(), soBeginning);
        std::vector<uint8_t> rest(static_cast<size_t>(std::min<int64_t>(data.Remaining(), kChunk)));
        int64_t n;
        while ((n = data.Read(rest.data(), static_cast<int64_t>(rest.size()))) > 0)
            FEntryCipher->Decipher(rest.data(), static_cast<size_t>(n));
    }
}

void TUnZip::Inflate(TStream32& data) {
    TCurrentEntry& e = FEntry;
    TStreamCipher* cipher = nullptr;
    if (FEncrypted)
        cipher = FEntryMethod == emZip_V2 ? static_cast<TStreamCipher*>(&FDataCrypto) : FEntryCipher.get();
    TDecompressStream inflater(data, cipher);
    std::vector<uint8_t> buf(kChunk);
    int64_t left = e.UnpackedSize;
    while (left > 0 && !IsCancelled()) {
        platform::PumpMessages();
        const int64_t n = inflater.Read(buf.data(), std::min<int64_t>(left, kChunk));
        if (n <= 0) break;
        if (!WriteOut(buf.data(), n)) RaiseError(e.OutputPath, E_WRITE_FILE, FVolumeName);
        left -= n;
        FRunRemaining -= n;
        ReportProgress();
    }
    FRunRemaining -= left;
}

} // namespace dav
