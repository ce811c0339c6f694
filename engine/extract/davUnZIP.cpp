#include "davUnZIP.h"

#include "davDecoders.h"
#include "davUnZip_methods.h"
#include "platform/MessagePump.h"

#include <algorithm>
#include <cstdio>

#include <fcntl.h>
#include <unistd.h>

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

TUnZip::TUnZip() = default;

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
            if (!FSelected.empty()) EntryPass();
        }
    } catch (...) {
        ReportEscaped(std::current_exception());
    }
    FSelected.clear();
    FAes.reset();
    FKeyAhead.reset();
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

    const bool volumes = FArcType == atZipDS || FArcType == atZipMV;
    int64_t pos = FArcType == atZipDS ? int64_t(EndHeader.CentralDirOffset) : FArchiveOffset;
    const int64_t dirStart = pos;
    const int64_t end = FArc->Size();
    uint64_t headersRead = 0;
    int64_t lowestOffset = INT64_MAX, lastOffset = -1;
    uint8_t h[TCentralFileHeader::kSize];
    while (!IsCancelled() && pos + 46 <= end) {
        if (FArc->Seek(pos, soBeginning) != pos || FArc->Read(h, 46) != 46 || !IsCentralSignature(h)) break;
        ReadZipHeaderRest(*FArc, h, true);
        const TCentralFileHeader c = CentralHeader; // ZIP64 values now stand in the record
        const std::string name = ZipEntryName(c.VersionMadeBy, c.GeneralFlags);
        const int64_t next = pos + 46 + c.FileNameLength + c.ExtraFieldLength + c.FileCommentLength;
        const int64_t offset =
            ((int64_t(HighHeaderOffset) << 32) | c.RelativeOffsetOfLocalHeader) + FOffsetAdjustment;
        ++headersRead;
        lowestOffset = std::min(lowestOffset, offset);
        lastOffset = std::max(lastOffset, offset);
        pos = next;
        if (!Selected(name)) continue;
        const TEncryptionMethod method = EncryptionMethodOf(c.GeneralFlags);
        if (method == emUnsupported) {
            ReportError(name, "", 25327, FVolumeName);
            continue;
        }
        TSelectedEntry sel;
        sel.Name = name;
        sel.Volume = c.DiskNumberStart; // counted from 0, as OpenVolume takes it
        sel.HeaderOffset = offset;
        sel.Attributes = c.ExternalAttributes;
        sel.FormatData.assign(h, h + 46);
        // The ZIP64 sizes belong with the record too.
        PutLE32(&sel.FormatData[20], c.CompressedSize);
        PutLE32(&sel.FormatData[24], c.UncompressedSize);
        sel.FormatData.resize(46 + 8);
        PutLE32(&sel.FormatData[46], HighPackedSize);
        PutLE32(&sel.FormatData[50], HighUnpackedSize);
        sel.PackedSize = (int64_t(HighPackedSize) << 32) | c.CompressedSize;
        if (method == emZip_V2 && sel.PackedSize >= 12)
            sel.PackedSize -= 12;
        else if (IsAesMethod(method))
            sel.PackedSize -= AesSaltLength(FEncryptionExtra.Strength) + 2;
        sel.UnpackedSize = (int64_t(HighUnpackedSize) << 32) | c.UncompressedSize;
        sel.DosDate = (uint32_t(c.LastModDate) << 16) | c.LastModTime;
        FSelected.push_back(std::move(sel));
    }
    if (IsCancelled()) return;
    if (!volumes) {
        CorrectLocalOffsets(lowestOffset);
        const uint64_t counted = (FZipLayoutFlags & kFlagZip64End) ? Zip64EndHeader.TotalEntries
                                                                   : uint64_t(EndHeader.TotalEntries);
        const uint64_t dirSize = (FZipLayoutFlags & kFlagZip64End) ? Zip64EndHeader.CentralDirSize
                                                                   : uint64_t(EndHeader.CentralDirSize);
        // More records than counted, or records of another total size, mean that the end record
        // and the directory disagree: what can be read is still read, and the run says so.
        if (headersRead > counted || (headersRead == counted && uint64_t(pos - dirStart) != dirSize))
            ReportError(FArchiveFile,
                        "the central directory holds " + std::to_string(headersRead) + " entries in " +
                            std::to_string(pos - dirStart) + " bytes, the end record says " +
                            std::to_string(counted) + " in " + std::to_string(dirSize),
                        E_BAD_HEADER, FVolumeName);
        if (headersRead < counted) {
            // The rest of the directory is damaged: say so, and take what the local headers still give.
            ReportError(FArchiveFile,
                        "the central directory ends after " + std::to_string(headersRead) + " of " +
                            std::to_string(counted) + " entries",
                        E_BAD_HEADER, FVolumeName);
            if (lastOffset >= 0) RecoverFromLocalHeaders(lastOffset + FStubCorrection);
        }
        RefuseOverlaps(dirStart, pos);
    }
    for (const TSelectedEntry& sel : FSelected) {
        FTotalPacked = SaturatingAdd(FTotalPacked, sel.PackedSize);
        FTotalUnpacked = SaturatingAdd(FTotalUnpacked, sel.UnpackedSize);
        FNewestDate = std::max(FNewestDate, sel.DosDate);
    }
}

bool TUnZip::LocalHeaderAt(int64_t offset) {
    uint8_t l[4];
    return FArc->Seek(offset, soBeginning) == offset && FArc->Read(l, 4) == 4 && IsLocalSignature(l);
}

void TUnZip::CorrectLocalOffsets(int64_t lowestOffset) {
    // Bytes in front of the archive that its offsets do not count (a stub whose offsets were never
    // adjusted, a prefix added later): the first local header shows how many.
    bool tried = false;
    for (auto it = FSelected.begin(); it != FSelected.end() && !IsCancelled();) {
        if (LocalHeaderAt(it->HeaderOffset + FStubCorrection)) {
            it->HeaderOffset += FStubCorrection;
            ++it;
            continue;
        }
        if (!tried) {
            tried = true;
            const int64_t first = FindFirstLocalHeader();
            if (first >= 0 && lowestOffset != INT64_MAX && first != lowestOffset + FStubCorrection) {
                FStubCorrection = first - lowestOffset;
                continue;
            }
        }
        ReportError(it->Name, "", E_BAD_LOCAL_OFFSET, FVolumeName);
        it = FSelected.erase(it);
    }
}

void TUnZip::RefuseOverlaps(int64_t dirStart, int64_t dirEnd) {
    // Entries that share their bytes decode the same data many times over: a small archive could
    // then unpack to far more than it holds, so no sound archive has them.
    struct Range {
        int64_t Begin, End;
        size_t Index;
    };
    std::vector<Range> ranges;
    ranges.reserve(FSelected.size());
    for (size_t i = 0; i < FSelected.size() && !IsCancelled(); ++i) {
        const TSelectedEntry& sel = FSelected[i];
        int64_t packed = sel.PackedSize;
        if (sel.FormatData.size() >= 54) // the stored size, cipher header included
            packed = (int64_t(GetLE32(&sel.FormatData[46])) << 32) | GetLE32(&sel.FormatData[20]);
        // The local header's own lengths place its data; an unreadable header keeps the bare 30.
        uint8_t h[30];
        int64_t header = 30;
        if (FArc->Seek(sel.HeaderOffset, soBeginning) == sel.HeaderOffset && FArc->Read(h, 30) == 30)
            header += GetLE16(&h[26]) + GetLE16(&h[28]);
        const int64_t end = packed < 0 ? INT64_MAX : SaturatingAdd(sel.HeaderOffset, header + packed);
        ranges.push_back({sel.HeaderOffset, end, i});
    }
    std::sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) { return a.Begin < b.Begin; });
    std::vector<bool> refused(FSelected.size(), false);
    std::vector<bool> intoDirectory(FSelected.size(), false);
    size_t widest = 0; // the range seen so far that reaches furthest
    for (size_t k = 0; k < ranges.size(); ++k) {
        const Range& r = ranges[k];
        if (r.Begin < dirEnd && r.End > dirStart) intoDirectory[r.Index] = refused[r.Index] = true;
        if (k > 0 && r.Begin < ranges[widest].End) refused[r.Index] = refused[ranges[widest].Index] = true;
        if (k == 0 || r.End > ranges[widest].End) widest = k;
    }
    std::vector<TSelectedEntry> kept;
    kept.reserve(FSelected.size());
    for (size_t i = 0; i < FSelected.size(); ++i) {
        if (!refused[i]) {
            kept.push_back(std::move(FSelected[i]));
            continue;
        }
        ReportError(FSelected[i].Name,
                    intoDirectory[i] ? "its data run into the central directory"
                                     : "its data overlap another entry's",
                    E_BAD_HEADER, FVolumeName);
    }
    FSelected = std::move(kept);
}

void TUnZip::RecoverFromLocalHeaders(int64_t lastKnown) {
    uint8_t h[30];
    const int64_t end = FArc->Size();
    int64_t pos = lastKnown;
    bool known = true; // the first header is the last entry the directory gave
    while (!IsCancelled() && pos >= 0 && pos + 30 <= end) {
        if (FArc->Seek(pos, soBeginning) != pos || FArc->Read(h, 30) != 30 || !IsLocalSignature(h)) break;
        ReadZipHeaderRest(*FArc, h, false);
        const TLocalFileHeader& l = LocalHeader;
        const int64_t packed = (int64_t(HighPackedSize) << 32) | l.CompressedSize;
        // Sizes that only a data descriptor gives leave nothing to walk on.
        if (packed == 0 && (l.GeneralFlags & kZipFlagDataDescriptor)) break;
        const std::string name = ZipEntryName(0, l.GeneralFlags);
        if (!known && Selected(name)) {
            TSelectedEntry sel;
            sel.Name = name;
            sel.HeaderOffset = pos;
            sel.PackedSize = packed;
            sel.UnpackedSize = (int64_t(HighUnpackedSize) << 32) | l.UncompressedSize;
            sel.DosDate = (uint32_t(l.LastModDate) << 16) | l.LastModTime;
            FSelected.push_back(std::move(sel));
        }
        known = false;
        const int64_t next = pos + 30 + l.FileNameLength + l.ExtraFieldLength + packed;
        if (next <= pos) break;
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
        const std::string name = ZipEntryName(0, l.GeneralFlags);
        const int64_t packed = (int64_t(HighPackedSize) << 32) | LocalHeader.CompressedSize;
        if (Selected(name)) {
            TSelectedEntry sel;
            sel.Name = name;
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
    if (!FSelected.empty()) EntryPass();
}

void TUnZip::StartKeysAhead() {
    FKeyAhead.reset();
    FKeysAheadTaken = 0;
    if (FThreads < 2 || FPassword.empty() || FArcType == atZipMV || FArcType == atZipDS) return;
    // The entries whose central record says AES; the worker reads their salts through its own
    // descriptor, so it never moves the reading position of this thread.
    auto offsets = std::make_shared<std::vector<int64_t>>(FSelected.size(), -1);
    size_t count = 0;
    for (size_t i = 0; i < FSelected.size(); ++i) {
        const auto& f = FSelected[i].FormatData;
        if (f.size() >= 46 && (GetLE16(&f[8]) & kZipFlagEncrypted) && GetLE16(&f[10]) == kAesMethod) {
            (*offsets)[i] = FSelected[i].HeaderOffset;
            ++count;
        }
    }
    if (count < 2) return;
    const int fd = ::open(FArchiveFile.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    auto file = std::shared_ptr<int>(new int(fd), [](int* p) {
        ::close(*p);
        delete p;
    });
    FKeyAhead = std::make_unique<TAesKeyAhead>(
        FPassword, FSelected.size(), [offsets, file](size_t index, int& strength, uint8_t* salt) {
            const int64_t at = (*offsets)[index];
            uint8_t h[30];
            if (at < 0 || ::pread(*file, h, 30, at) != 30 || !IsLocalSignature(h)) return false;
            const size_t nameLen = GetLE16(&h[26]), extraLen = GetLE16(&h[28]);
            std::vector<uint8_t> extra(extraLen);
            if (::pread(*file, extra.data(), extraLen, at + 30 + int64_t(nameLen)) != ssize_t(extraLen))
                return false;
            // The AE field: version, vendor "AE", strength, method.
            for (size_t p = 0; p + 4 <= extraLen;) {
                const size_t id = GetLE16(&extra[p]), len = GetLE16(&extra[p + 2]);
                if (p + 4 + len > extraLen) break;
                if (id == kAesExtraId && len >= 7) {
                    strength = extra[p + 8];
                    const int saltLen = AesSaltLength(strength);
                    return saltLen > 0 && ::pread(*file, salt, size_t(saltLen),
                                                  at + 30 + int64_t(nameLen + extraLen)) == saltLen;
                }
                p += 4 + len;
            }
            return false;
        });
}

void TUnZip::EntryPass() {
    FRunRemaining = FTotalUnpacked;
    StartKeysAhead();
    for (size_t i = 0; i < FSelected.size() && !IsCancelled(); ++i) {
        TSelectedEntry& sel = FSelected[i];
        FEntryIndex = i;
        if (!OpenVolume(static_cast<int>(sel.Volume))) break;
        if (FArc->Seek(sel.HeaderOffset, soBeginning) != sel.HeaderOffset) continue;
        // Entries that only their local header describes carry no central record.
        const bool local = sel.FormatData.empty();
        TCentralFileHeader* central = nullptr;
        if (!local) {
            FCentral.Parse(sel.FormatData.data());
            central = &FCentral;
        }
        try {
            if (!ReadLocalHeader(central, sel.Name)) {
                ReportError(sel.Name, "", E_BAD_HEADER, FVolumeName);
                continue;
            }
            if (!local) TakeCentralFields(sel);
            ExtractOneEntry(local ? 0 : sel.Attributes);
        } catch (const EDavError&) {
            // The entry ends; the next one goes on.
        }
        FAes.reset();
        FEntryCipher.reset();
    }
    if (FKeyAhead) FKeysAheadTaken = FKeyAhead->Taken();
    FKeyAhead.reset();
}

bool TUnZip::ReadLocalHeader(const TCentralFileHeader* central, const std::string& centralName) {
    uint8_t h[30];
    if (FChain->Read(h, 30) != 30 || !IsLocalSignature(h)) return false;
    ReadZipHeaderRest(*FChain, h, false);
    const TLocalFileHeader& l = LocalHeader;

    TCurrentEntry& e = FEntry;
    e = TCurrentEntry{};
    // The directory's name stands: the local header's may differ, or lack its Unicode path field.
    e.StoredName = central ? centralName : ZipEntryName(0, l.GeneralFlags);
    e.Flags = LocalHeader.GeneralFlags;
    e.Method = LocalHeader.CompressionMethod;
    e.PackedSize = (int64_t(HighPackedSize) << 32) | LocalHeader.CompressedSize;
    e.UnpackedSize = (int64_t(HighUnpackedSize) << 32) | LocalHeader.UncompressedSize;
    e.Crc = LocalHeader.Crc32;
    e.DosDate = (uint32_t(l.LastModDate) << 16) | l.LastModTime;
    // Unix tools keep the exact time here, without the DOS date's two-second steps and range.
    e.UnixTime = ExtendedModTime;
    if (central) {
        FLocalName = ZipEntryName(central->VersionMadeBy, l.GeneralFlags);
        e.Attributes = central->ExternalAttributes & 0xFFFF;
        // Unix hosts keep the file mode in the high half.
        if ((central->VersionMadeBy >> 8) == 3) e.UnixMode = central->ExternalAttributes >> 16;
    }
    FEntryMethod = EncryptionMethodOf(e.Flags);
    e.OutputPath = Target() == etFiles ? OutputPath(e.StoredName) : e.StoredName;
    return true;
}

void TUnZip::TakeCentralFields(const TSelectedEntry& sel) {
    TCurrentEntry& e = FEntry;
    const int64_t packed = (int64_t(GetLE32(&sel.FormatData[46])) << 32) | FCentral.CompressedSize;
    const int64_t unpacked = (int64_t(GetLE32(&sel.FormatData[50])) << 32) | FCentral.UncompressedSize;
    // A data descriptor leaves the local sizes and CRC empty; an enciphered directory masks them.
    const bool localValues = !(e.Flags & kZipFlagDataDescriptor) && !HeadersEnciphered();
    std::string differs;
    const auto note = [&](const std::string& field) { differs += (differs.empty() ? "" : ", ") + field; };
    if (!HeadersEnciphered() && FLocalName != e.StoredName) note("name (" + FLocalName + ")");
    if (e.Method != FCentral.CompressionMethod) note("method");
    if (localValues && (e.PackedSize != packed || e.UnpackedSize != unpacked)) note("sizes");
    if (localValues && e.Crc != FCentral.Crc32) note("CRC");
    // The directory is the authority, as for the name: a local header that says otherwise is
    // reported, and the entry is read as the directory describes it.
    if (!differs.empty())
        ReportError(e.StoredName, "the local header's " + differs + " differ from the central directory",
                    E_INCONSISTENT_LOCAL, FVolumeName);
    e.Method = FCentral.CompressionMethod;
    e.PackedSize = packed;
    e.UnpackedSize = unpacked;
    e.Crc = FCentral.Crc32;
}

bool TUnZip::ExtractOneEntry(uint32_t attributes) {
    TCurrentEntry& e = FEntry;
    if (!e.OutputPath.empty() && e.OutputPath.back() == '/') attributes = 0x10;
    e.Attributes = attributes & 0xFFFF;
    if ((FArcType == atJar || FArcType == atJarExe) && !(e.Attributes & 0x10)) {
        e.Attributes = 0x20; // a JAR's attributes are never restored
        e.UnixMode = 0;
    }

    TEntryParts parts;
    parts.Encrypted = e.Flags & kZipFlagEncrypted;
    if (parts.Encrypted && FEntryMethod == emNone) FEntryMethod = emZip_V2;
    parts.CipherUnsupported = (e.Flags & 0x40) || FEntryMethod == emUnsupported;
    parts.TraditionalCipher = FEntryMethod == emZip_V2;
    const bool aes = parts.Encrypted && IsAesMethod(FEntryMethod);

    uint8_t header[kEncryptionHeaderSize];
    int headerState = 0; // 0 not read, 1 read, -1 missing
    if (parts.TraditionalCipher) {
        parts.TryPassword = [&] {
            if (headerState == 0) headerState = FChain->Read(header, 12) == 12 ? 1 : -1;
            return headerState > 0 && CheckPasswordHeader(FDataCrypto, FPassword, header, e.Flags, e.Crc,
                                                          static_cast<uint16_t>(e.DosDate), GetSeeds(skData));
        };
    } else if (aes) {
        parts.TryPassword = [&] {
            if (!FAes) FAes = std::make_unique<TdavAES>(FChain.get(), nullptr);
            FAes->UseKeysAhead(FKeyAhead.get(), FEntryIndex);
            int overhead = 0;
            return FAes->VerifyPassword(FPassword, FEncryptionExtra.Strength, overhead);
        };
    }

    int64_t packed = e.PackedSize;
    if (parts.Encrypted)
        packed -= aes ? AesOverhead(FEncryptionExtra.Strength) : int64_t(kEncryptionHeaderSize);
    packed = std::max<int64_t>(packed, 0);
    uint16_t method = e.Method;
    // The method AES hides in its field is the one the data were written with, grown or not.
    if (method == 99 && FEncryptionExtra.IsAes()) method = FEncryptionExtra.ActualMethod;
    if (packed == 0 && method != 0) method = 0;
    parts.Method = method;
    // A large entry of a slow method is decoded on a thread of its own while the entries after it
    // go on here. Deflate has a second thread of its own; stored data need none.
    if (!parts.Encrypted && method != 0 && method != 8 && WritesBehind())
        parts.OpenDataCopy = [this, packed] { return OpenArchiveWindow(FChain->Position(), packed); };

    parts.Decode = [&](TDecoderFn decode, TEntrySink& sink) {
        if (FAes) FEntryCipher = std::unique_ptr<TStreamCipher>(FAes.release());
        FBytesToRead = packed;
        TLimitStream32 data(*FChain, packed);
        TStreamCipher* cipher = nullptr;
        if (FEncrypted) cipher = aes ? FEntryCipher.get() : static_cast<TStreamCipher*>(&FDataCrypto);
        TDecodeJob job{*this, data, cipher, packed, e.UnpackedSize, sink};
        const TDecodeResult result = decode(job);
        if (aes) {
            // AES authenticates every encrypted byte: take in whatever the decoder left unread.
            auto* cipherAes = static_cast<TdavAES*>(FEntryCipher.get());
            if (cipherAes && data.Remaining() > 0) {
                data.Seek(data.HighWater(), soBeginning);
                std::vector<uint8_t> rest(static_cast<size_t>(std::min<int64_t>(data.Remaining(), 32768)));
                int64_t n;
                while ((n = data.Read(rest.data(), static_cast<int64_t>(rest.size()))) > 0)
                    cipherAes->Decipher(rest.data(), static_cast<size_t>(n));
            }
            // The code, not the CRC, is what AES entries are checked by.
            SetCrcResult(cipherAes && cipherAes->CheckAuthCode() ? e.Crc : 1);
        }
        return result;
    };
    return ExtractEntry(parts);
}

bool TUnZip::WritesBehind() const {
    // A volume change asks the host on this thread, between reads that must stay in order.
    return FThreads >= 2 && FArcType != atZipMV && FArcType != atZipDS;
}

std::span<const TDecoderRow> TUnZip::Decoders() const {
    static constexpr TDecoderRow kRows[] = {
        {0, DecodeStored},   {1, DecodeShrink},  {2, DecodeReduce1}, {3, DecodeReduce2},   {4, DecodeReduce3},
        {5, DecodeReduce4},  {6, DecodeImplode}, {8, DecodeInflate}, {9, DecodeDeflate64}, {12, DecodeBZip2},
        {14, DecodeZipLzma}, {93, DecodeZstd},   {95, DecodeXz},     {98, DecodePpmd},
    };
    static constexpr TDecoderRow kTwoThreadRows[] = {
        {0, DecodeStored},    {1, DecodeShrink},  {2, DecodeReduce1},  {3, DecodeReduce2},
        {4, DecodeReduce3},   {5, DecodeReduce4}, {6, DecodeImplode},  {8, DecodeInflateTwoThreads},
        {9, DecodeDeflate64}, {12, DecodeBZip2},  {14, DecodeZipLzma}, {93, DecodeZstd},
        {95, DecodeXz},       {98, DecodePpmd},
    };
    // Reading on into the next volume may ask the host for it, which only this thread may do.
    if (FThreads < 2 || FArcType == atZipMV || FArcType == atZipDS) return kRows;
    return kTwoThreadRows;
}

} // namespace dav
