// The extraction driver shared by every extractor: one run from Extract (or TestEntries) to the
// count of extracted files. It opens the archive, resolves the target folder, and offers the
// format's pass the services every format needs: selection, safe output paths, the overwrite
// rules, the password search, output files with their dates and modes, read-block/write-block,
// the stored copy, progress, skip accounting and the CRC verdict.
#pragma once

#include "davBase.h"

#include <memory>

namespace dav {

class TdavAES;

// Where a run's decoded bytes go.
enum TExtractTarget : uint8_t { etFiles, etNothing, etAppend };

// One selected entry, found in the entry scan and visited in the entry pass.
struct TSelectedEntry {
    uint32_t Attributes = 0;
    uint32_t Volume = 0;
    int64_t HeaderOffset = 0;
    std::vector<uint8_t> FormatData; // ZIP keeps the entry's central record here
};

// The entry being decoded.
struct TCurrentEntry {
    uint16_t Flags = 0;
    uint16_t Method = 0;
    int64_t PackedSize = 0;
    int64_t UnpackedSize = 0;
    uint32_t Crc = 0;
    uint32_t DosDate = 0;
    uint32_t Attributes = 0;
    uint32_t UnixMode = 0; // permission bits the archive carries, 0 when none
    std::string StoredName;
    std::string OutputPath;
};

class TDecompressClass : public TZipCommon {
  public:
    TDecompressClass();
    ~TDecompressClass() override;

    // Extracts the selected entries; returns the count of files extracted.
    int Extract();
    // Decodes and checks the selected entries without writing anything.
    int TestEntries();

    // A non-empty folder is created when missing; empty means the archive's own folder.
    void SetExtractDir(const std::string& dir);

    DAV_PROPERTY(bool, CreateStoredDirs, false)
    DAV_PROPERTY(bool, RestoreFileAttr, true)
    DAV_PROPERTY(TCpuType, CpuType, cptAuto)

  public:
    // Extractors' form of the overwrite question: the host may rename the target.
    TUnBase_OnFileExists OnFileExists;

    // ---- services for the format passes
    TExtractTarget Target() const { return FTarget; }
    TCurrentEntry& Entry() { return FEntry; }
    int ExtractedCount() const { return FExtractedCount; }
    // The output path of a translated stored name, always inside ExtractDir; empty when the name
    // leaves nothing to write.
    std::string OutputPath(const std::string& storedName);
    bool Selected(const std::string& storedName);
    bool ShouldExtract(bool isFolder);
    // Tries Password, Passwords and OnGetPassword on the entry; attempt tells whether the
    // current Password opens it.
    bool PasswordSearch(const std::function<bool()>& attempt, bool traditional);
    bool OpenOutput();
    void CloseOutput();
    // Writes decoded bytes to the target, updating the running CRC-32 (or CRC-16) over them.
    bool WriteOut(const uint8_t* data, int64_t count, int crcWidth = 32);
    // Copies the entry's remaining stored bytes; returns the count not copied.
    int64_t StoredCopy(TStream32& archive, TStreamCipher* decipher, int crcWidth = 32);
    void ReportProgress();
    void SkipAccounting();
    bool CrcVerdict(int width, uint32_t storedCrc);
    // Opens the next volume of a set, asking OnNextVolume; false when none was given.
    bool NextVolume(std::string& volumeName, int volumeNumber);

    bool PasswordGivenUp() const { return FPasswordGivenUp; }
    // Takes back the count the should-extract check gave an entry that was not written after all.
    void UncountEntry() {
        if (FExtractedCount > 0) --FExtractedCount;
    }
    void GiveUpPassword() { FPasswordGivenUp = true; }
    void SetCrcResult(uint32_t value) { FCrc.Value = value; }

  protected:
    // The format's whole pass over the archive.
    virtual void ExtractEntries(TStream32* archive) = 0;
    // Archive types whose library opens the file itself need no stream.
    virtual bool NeedsArchiveStream() const { return true; }

    void WriteFailed(bool diskFull) override;

    // Run state the format passes keep up to date.
    TCurrentEntry FEntry;
    int64_t FBytesToRead = 0;  // compressed bytes of the entry still to read
    int64_t FRunRemaining = 0; // uncompressed bytes of the run still to write or skip
    int64_t FTotalPacked = 0, FTotalUnpacked = 0;
    uint32_t FNewestDate = 0; // newest stored DOS date of the selected entries

  private:
    int Run(TExtractTarget target);
    bool ApplyTimeAndMode();

    TExtractTarget FTarget = etFiles;
    int FExtractedCount = 0;
    bool FPasswordGivenUp = false;
    int FVolumeNumber = -1;
    std::unique_ptr<TFileStream32> FOutFile;
};

// The public face of an extractor: publishes RecurseDirs and OnExcludeFile, adds nothing else.
class TUnBase : public TDecompressClass {};

} // namespace dav
