// ZIP and JAR extraction: the central directory selects the entries, then each selected entry's
// local header is visited and its data decoded (stored, Deflate, Deflate64, BZip2), deciphered
// on the way with the traditional cipher or AES. Split sets and spanned disks are read across
// their volumes.
#pragma once

#include "davAES.h"
#include "davDiskSpan.h"
#include "davUnBase.h"

namespace dav {

class TUnZip : public TUnBase {
  public:
    TUnZip();

    // The entry's cipher by its flags and the encryption extra field last parsed.
    TEncryptionMethod EncryptionMethodOf(uint16_t flags) const;

    // 1: everything on the calling thread; more: AES keys of later entries are derived on a
    // second thread while earlier ones are decoded, a Deflate entry too large to decode in memory
    // is inflated on a second thread while this one checks and writes it, and small entries'
    // files are created and written on a second thread while this one decodes the next. The
    // results are the same either way.
    DAV_PROPERTY(int, Threads, 2)
  public:
    // AES keys the last run took from the second thread (for tests).
    size_t KeysAheadTaken() const { return FKeysAheadTaken; }

  protected:
    void ExtractEntries(TStream32* archive) override;
    std::span<const TDecoderRow> Decoders() const override;
    bool WritesBehind() const override;
    void EntryPass();
    bool ExtractOneEntry(uint32_t attributes);

  private:
    friend class TZipVolumeChain;
    void CentralScan();
    void LocalWalk();
    bool LocalHeaderAt(int64_t offset);
    void CorrectLocalOffsets(int64_t lowestOffset);
    // Refuses the entries whose header and data overlap another entry's or the central
    // directory [dirStart, dirEnd).
    void RefuseOverlaps(int64_t dirStart, int64_t dirEnd);
    // Adds the entries whose local headers follow the last one a damaged directory gave.
    void RecoverFromLocalHeaders(int64_t lastKnown);
    // Reads the local header at the chain's position into the current entry.
    bool ReadLocalHeader(const TCentralFileHeader* central, const std::string& centralName);
    // Sizes, method and CRC from the selected entry's central record, with a report of any that
    // the local header gave otherwise.
    void TakeCentralFields(const TSelectedEntry& sel);
    bool OpenVolume(int volume);
    bool NextVolumeInChain();
    int64_t FindFirstLocalHeader();

    TStream32* FArc = nullptr; // the volume being read
    std::unique_ptr<TFileStream32> FVolumeFile;
    std::unique_ptr<TStream32> FVolumeStream;
    std::unique_ptr<TStream32> FChain; // reads on across volumes
    int FOpenVolume = -1;
    int FVolumeCount = 1;
    std::vector<TSelectedEntry> FSelected;
    TCentralFileHeader FCentral; // the selected entry's central record
    std::string FLocalName;      // the name its local header gives
    std::unique_ptr<TdavAES> FAes;
    std::unique_ptr<TAesKeyAhead> FKeyAhead;
    size_t FEntryIndex = 0; // of the entry in FSelected being extracted
    size_t FKeysAheadTaken = 0;
    void StartKeysAhead();
    TEncryptionMethod FEntryMethod = emNone;
    int64_t FStubCorrection = 0;
    TDiskSpannObj FDiskSpan{*this};
};

// PPMd var.I (method 98): the parameter word, then the model's coded data.
TDecodeResult DecodePpmd(TDecodeJob& job);

// The same component for JAR archives; entry attributes are never restored.
class TUnJar : public TUnZip {};

} // namespace dav
