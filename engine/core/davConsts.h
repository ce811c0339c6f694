// Archive types, the engine's enumerations, event signatures and message numbers.
#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

namespace dav {

// Only declared here; every event signature takes a pointer to it as the sender, so the full class
// is not needed in this header.
class TZipCommon;
using TDateTime = double; // days since 30 December 1899, fraction = time of day

// Values run from 0 in this order and double as indices into ArcTypeNames; IsArchiveType relies on
// the four values that are no archive coming first. A new type needs its name at the same index in
// the table and a larger kArcTypeCount.
enum TArcType : uint8_t {
    atNA,
    atUnsupported,
    atFileOpenErr,
    atUnknown,
    atAce,
    atAceExe,
    atArc,
    atArcExe,
    atArj,
    atArjExe,
    atB64,
    atBh,
    atBhExe,
    atBz2,
    atCab,
    atCabExe,
    atGZip,
    atHA,
    atJar,
    atJarExe,
    atLha,
    atLhaExe,
    atLzh,
    atLzhExe,
    atMsGZ,
    atPak,
    atPakExe,
    atRar,
    atRarExe,
    atTar,
    atTarGz,
    atTarBz,
    atUUE,
    atZip,
    atZipExe,
    atZipDS,
    atZipMV,
    atZoo,
    // Read in process through libarchive.
    at7z,
    atIso,
    atCpio,
    atXar
};
// Equals atXar + 1; the name table is sized by it, and ArcTypeDisplayName and IsArchiveType use it
// as the exclusive upper bound.
constexpr int kArcTypeCount = 42;

// Display names padded as stored: ten characters (one more blank for "Not avail.", a tab after "MsGZ").
extern const char* const ArcTypeNames[kArcTypeCount];
std::string ArcTypeDisplayName(TArcType t); // trimmed
bool IsArchiveType(TArcType t);             // not one of the four "no archive" values
bool IsZipFamily(TArcType t);
bool IsBhFamily(TArcType t);
bool IsArjFamily(TArcType t);

// Held in one byte; the values are positions from cmStore at 0 to cmPPMDi at 16.
enum TCompressMethod : uint8_t {
    cmStore,
    cmDeflate,
    cmFuse,
    cmFrozen5,
    cmFrozen6,
    cmFrozen7,
    cmMsZip,
    cmLzx,
    cmQuantum,
    cmUUEncode,
    cmXXEncode,
    cmBase64,
    cmTar,
    cmTarGz,
    cmTarBz,
    cmBz2,
    cmPPMDi
};
// The six AES values without the Pk prefix come first so that IsAesMethod needs one comparison;
// emNone and emUnsupported sit after every named method.
enum TEncryptionMethod : uint8_t {
    emAes1_128,
    emAes1_192,
    emAes1_256,
    emAes2_128,
    emAes2_192,
    emAes2_256,
    emZip_V2,
    emPkAes1_128,
    emPkAes1_192,
    emPkAes1_256,
    emPkAes2_128,
    emPkAes2_192,
    emPkAes2_256,
    emNone,
    emUnsupported
};
// True for values 0 to 5 only; emZip_V2 and all six emPkAes values lie above emAes2_256 and give
// false, for example emPkAes1_128 at 7.
inline bool IsAesMethod(TEncryptionMethod m) {
    return m <= emAes2_256;
}

// Each value is a bit number for TdavFileAttributes, so fsZeroAttr occupies bit 0 rather than
// meaning an empty set; fsReparsePoints at 9 still fits the 16-bit mask.
enum TdavFileAttribute : uint8_t {
    fsZeroAttr,
    fsReadOnly,
    fsHidden,
    fsSysFile,
    fsVolumeID,
    fsDirectory,
    fsArchive,
    fsCompressed,
    fsEncrypted,
    fsReparsePoints
};

// A small bit set over an enumeration whose values are bit numbers.
template <typename E, typename Bits> class TEnumSet {
  public:
    constexpr TEnumSet() = default;
    // Sets one bit per listed item; listing an item twice changes nothing.
    constexpr TEnumSet(std::initializer_list<E> items) {
        for (E e : items) bits_ |= Bit(e);
    }
    // Takes the raw mask as it is, so bits that match no enumeration value are kept and count in
    // Empty, Intersects and equality.
    static constexpr TEnumSet FromBits(Bits b) {
        TEnumSet s;
        s.bits_ = b;
        return s;
    }
    // Example: Contains(fsReadOnly) tests the mask 0x0002.
    constexpr bool Contains(E e) const { return (bits_ & Bit(e)) != 0; }
    // Returns the set itself so that calls can be chained.
    constexpr TEnumSet& Include(E e) {
        bits_ |= Bit(e);
        return *this;
    }
    constexpr TEnumSet& Exclude(E e) {
        // The complement is taken after promotion to int, so the cast brings it back to the width
        // of Bits before the and.
        bits_ &= static_cast<Bits>(~Bit(e));
        return *this;
    }
    constexpr bool Empty() const { return bits_ == 0; }
    constexpr Bits ToBits() const { return bits_; }
    // True when the two sets share at least one bit.
    constexpr bool Intersects(TEnumSet o) const { return (bits_ & o.bits_) != 0; }
    // Compares the masks, so two sets are equal exactly when they hold the same bits.
    constexpr bool operator==(const TEnumSet&) const = default;

  private:
    // Example: fsDirectory at 5 gives 0x0020 in a uint16_t set, and htNone at 6 gives 0x40 in a
    // THeaderTypeState. The shift is done in int after promotion, so a value at or above the width
    // of Bits becomes 0 after the cast; values must stay below that width.
    static constexpr Bits Bit(E e) { return static_cast<Bits>(Bits(1) << static_cast<unsigned>(e)); }
    // One bit per member value; zero is the empty set.
    Bits bits_ = 0;
};
using TdavFileAttributes = TEnumSet<TdavFileAttribute, uint16_t>;

enum TPartType : uint8_t {
    pt1mb,
    ptFloppy_120mb,
    ptFloppy_144mb,
    ptFloppy_288mb,
    ptZipDisk_100mb,
    ptZipDisk_250mb,
    ptCDRom_650mb,
    ptCDRom_700mb,
    ptDVD_4700mb,
    ptOtherSize,
    ptNoSplit
};
enum TOverwriteMode : uint8_t { omOverwrite, omSkip };
enum TStreamType : uint8_t { stMemory, stFile };
enum TCustomSizeType : uint8_t { stBytes, stKB, stMB };
enum TDeleteOptions : uint8_t { doFinal, doAllowUndo };
enum TDateAttribute : uint8_t { daFileDate, daSysDate, daMaxFileDate };
enum TDeflateType : uint8_t { dtDeflateS, dtDeflateF, dtDeflateN, dtDeflateX };
enum TCpuType : uint8_t { cptAuto, cpt80286, cpt80386, cpt80486 };
enum TNextVolumeName : uint8_t { nvChangeFilename, nvChangeExt };
enum TRelativeDir : uint8_t { byItem, byList };
enum TSwitch : uint8_t { swAdd, swRefresh, swMove, swDelete, swRead };
enum TdavSortOptions : uint8_t { soUnsort, soByName, soByType, soBySize, soByTime, soByPath };
enum TStoredDirNames : uint8_t {
    sdNone,
    sdAbsolute,
    sdAbsoluteNoDrv,
    sdAbsoluteNoRoot,
    sdRelative,
    sdRelativeStoreStart,
    sdExplorer_Auto,
    sdExplorer_UserDefineDefaultDir
};
// Values are bit numbers for THeaderTypeState, the set that TOnCorruptZipHeader hands to its
// handler; htNone at 6 is the highest bit used in the 8-bit mask.
enum THeaderType : uint8_t { htLocal, htCentral, htEnding, htLocator, htEnding64, htSfx, htNone };
using THeaderTypeState = TEnumSet<THeaderType, uint8_t>;

// The three seed words of the traditional cipher, as handed to OnGetPassword.
struct TSeedKeyRecord {
    // All three words start at zero.
    uint32_t Key0 = 0, Key1 = 0, Key2 = 0;
    // Equal only when all three words match.
    bool operator==(const TSeedKeyRecord&) const = default;
};

// Event signatures: the sender first, in-out parameters by reference.
using TOnActivate = std::function<void(TZipCommon* Sender)>;
using TOnBegin =
    std::function<void(TZipCommon* Sender, const std::string& FileName, int Count, bool& Extract)>;
using TOnChangeArchive =
    std::function<void(TZipCommon* Sender, const std::string& ArchiveName, TArcType ArcType)>;
using TOnClearDisk = std::function<void(TZipCommon* Sender, const std::string& Drive, int64_t RequiredSpace,
                                        int64_t FreeSpace, int64_t TotalSpace, bool& Cancel)>;
using TOnCorruptZipHeader = std::function<void(TZipCommon* Sender, THeaderTypeState HeadFlag, bool& Cancel)>;
using TOnCreateDirectory =
    std::function<void(TZipCommon* Sender, const std::string& Directory, bool CreateDirectory)>;
using TOnDeleteFile =
    std::function<void(TZipCommon* Sender, const std::string& FileName, int Count, int MaxCount)>;
using TOnDiskError = std::function<void(TZipCommon* Sender, bool& Abort)>;
using TOnElapsedTime = std::function<void(TZipCommon* Sender, float ElapsedTime)>;
using TOnEnd = std::function<void(TZipCommon* Sender, const std::string& FileName, bool CRC_PASS)>;
using TOnError = std::function<void(TZipCommon* Sender, const std::string& FileName,
                                    const std::string& ExtendedMsg, const std::string& VolumeID, int ECode)>;
using TOnExcludeFile = std::function<void(TZipCommon* Sender, const std::string& FileName)>;
using TOnFileExists = std::function<void(TZipCommon* Sender, const std::string& FileName, TDateTime FileDate,
                                         TOverwriteMode& OverwriteMode)>;
using TUnBase_OnFileExists = std::function<void(TZipCommon* Sender, const std::string& FileName,
                                                std::string& NewFileName, TOverwriteMode& OverwriteMode)>;
using TOnGetPassword =
    std::function<void(TZipCommon* Sender, const std::string& FileName, std::string& Password,
                       TSeedKeyRecord& HeaderKeys, TSeedKeyRecord& DataKeys, bool& TryAgain)>;
using TOnGetZipFirstDisk = std::function<void(TZipCommon* Sender, bool& Cancel)>;
using TOnGetZipLastDisk = TOnGetZipFirstDisk;
using TOnGetZipNextDisk =
    std::function<void(TZipCommon* Sender, const std::string& VolumeName, bool& Cancel)>;
using TOnInsertDisk = TOnGetZipNextDisk;
using TOnLimitedUser = std::function<void(TZipCommon* Sender, const std::string& ProtectedDir,
                                          std::string& UserDir, bool& Cancel)>;
using TOnNestedTarFile = std::function<void(TZipCommon* Sender, const std::string& FileName, bool& doUnTar)>;
using TOnNextVolume = std::function<void(TZipCommon* Sender, std::string& VolumeName, int VolumeID,
                                         bool FExists, bool& Cancel)>;
using TOnNonWriteableArchive =
    std::function<void(TZipCommon* Sender, const std::string& ArchiveFile, bool& WriteToFile)>;
using TOnProgress = std::function<void(TZipCommon* Sender, uint8_t ByFile, uint8_t ByArchive)>;
using TOnRead = std::function<void(TZipCommon* Sender, int64_t Offset, int Filenum)>;
using TOnRecurseDir = std::function<void(TZipCommon* Sender, const std::string& Directory)>;
using TOnRemoveTempfile = std::function<void(TZipCommon* Sender, const std::string& FileName)>;
using TOnRenameFile =
    std::function<void(TZipCommon* Sender, const std::string& FileName, std::string& NewFileName)>;
using TOnRenameDupeFile = std::function<void(TZipCommon* Sender, const std::string& FileName,
                                             std::string& NewFileName, bool& Rename)>;
using TOnReplaceFile = std::function<void(
    TZipCommon* Sender, const std::string& FileName, const std::string& NewFileName, TDateTime Date,
    TDateTime NewDate, int64_t FileSize, int64_t NewFileSize, int Attr, int NewAttr, bool& Replace)>;
using TOnScanFileEvent =
    std::function<void(TZipCommon* Sender, const std::string& FileName, int FilesCount, int64_t FilesSize)>;
using TOnSplitNewVolume =
    std::function<void(TZipCommon* Sender, uint32_t Index, const std::string& NewVolumeName)>;
using TOnTotals =
    std::function<void(TZipCommon* Sender, int64_t UnpackSize, int64_t PackSize, int Ratio, int NumFiles)>;
using TTmpFileMoveBegin = std::function<void(TZipCommon* Sender, const std::string& Archive,
                                             const std::string& TempFileName, bool& Cancel)>;
using TTmpFileMoveEnd = std::function<void(TZipCommon* Sender, const std::string& Archive)>;
using TTmpFileProgress = std::function<void(TZipCommon* Sender, uint8_t Percent)>;
using TNotifyEvent = std::function<void(TZipCommon* Sender)>;

// Message numbers that the engine code names; every other number is reached through the table.
enum : int {
    // Every number in this enumeration has an entry in kMessages, so MessageText gives each its
    // own text rather than the fallback; the order here need not follow the table's.
    E_BAD_HEADER = 25114,
    E_BAD_LOCAL_OFFSET = 25115,
    E_INCONSISTENT_LOCAL = 25249,
    E_WRITE_FILE = 25136,
    E_CRC = 25151,
    E_DECOMPRESS = 25153,
    E_DISK_FULL = 25160,
    E_NOT_ACCESSIBLE = 25170,
    E_UNEXPECTED_EOF = 25176,
    E_OPEN_FILE = 25235,
    E_READ_FILE = 25236,
    E_CREATE_FILE = 25237,
    E_INVALID_NAME = 25245,
    E_MAX_VOLUMES = 25251,
    E_OUT_OF_MEMORY = 25253,
    E_MEMSTREAM_GROW = 25254,
    E_ACCESS_PERMISSIONS = 25274,
    E_REGISTRY_PERMISSIONS = 25275,
    E_EVENT_NOT_ASSIGNED = 25277,
    E_PROPERTY_NOT_ASSIGNED = 25278,
    E_SEEK = 25293,
    E_STREAM_RW = 25310,
    E_UNSUPPORTED_METHOD = 25326,
    E_UNKNOWN = 25355,
    E_CANCELED = 25443,
    E_INVALID_DIR = 25158,
    E_INVALID_PASSWORD = 26517,
};

// The text of a message number; an unknown number gives "Unknown error".
const char* MessageText(int code);
// Searches the same sorted table that MessageText uses.
bool HasMessage(int code);

// The engine's exception: carries a message number; every run operation catches it.
class EDavError : public std::runtime_error {
  public:
    // The what() text is the message text, followed by ": " and extra only when extra is
    // non-empty. For example, EDavError(E_CRC, "a.txt") reads "File fails CRC check: a.txt", and
    // an unlisted number with no extra reads "Unknown error".
    explicit EDavError(int code, const std::string& extra = {})
        : std::runtime_error(extra.empty() ? std::string(MessageText(code))
                                           : std::string(MessageText(code)) + ": " + extra),
          Code(code) {}
    // Kept apart from the text so that handlers can compare it with the E_ numbers without parsing
    // what().
    int Code;
};

} // namespace dav
