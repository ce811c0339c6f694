// The ZIP writer: local records, data (stored, Deflate, BZip2; traditional or AES encryption), the
// central directory and the end records, in the Linux form: host 3 with the file mode, UTF-8
// names flagged by bit 11, the extended timestamp 0x5455. Kept entries are copied whole, from
// their local header to the end of their data descriptor; only their central record changes. The
// standard ZIP64 records appear exactly when a size, an offset or the entry count needs them.
#pragma once

#include "davCompress.h"
#include "davDeflatePipeline.h"
#include "davPpmd.h"

#include <map>

namespace dav {

class TZipBase : public TCompBase {
  public:
    TZipBase();
    bool SupportsMethod(TCompressMethod method) const override;
    // Sizes, offsets (and counts, within 0xFFFF) at or above this go into ZIP64 records. Only
    // tests lower it, to see those records without writing 4 GiB.
    DAV_PROPERTY(uint64_t, Zip64Threshold, 0xFFFFFFFFull)
    // Spanning: an archive on a floppy-class removable disk is written across disks in turn,
    // labelled "PKBACK# 001" and on. Other removable drives span only when SpanDisks is set; a
    // fixed disk never does.
    DAV_PROPERTY(bool, SpanDisks, false)
    DAV_PROPERTY(int64_t, LeaveSpaceOnFirstDisk, 0)
    // Threads that deflate entries ahead of the writer: 0 takes one per processor, 1 deflates on
    // the run's own thread. The archive written is the same whatever the number.
    DAV_PROPERTY(int, Threads, 0)
  public:
    // Disk prompts of spanning; OnInsertDisk, OnDiskWriteProtectErr and OnDiskInDrvErr are the
    // component's own.
    TOnClearDisk OnClearDisk;
    TOnFileExists OnDiskSpanFileExists;

    // Comment editing. LoadComments reads the archive's directory into a private list and gives
    // its entry count (-1 when it cannot be read, reported); the Get and Set calls work on that
    // list by index; FinishComment(true) writes the changes through a new archive and a rename,
    // and frees the list either way. A comment over 65,535 bytes or holding an end record
    // signature is refused (reported, false).
    int LoadComments();
    bool GetEntryComment(int index, std::string& name, std::string& comment) const;
    bool SetEntryComment(int index, const std::string& text);
    std::string GetArchiveComment() const;
    bool SetArchiveComment(const std::string& text);
    bool CommentChanged() const;
    bool FinishComment(bool save);

  protected:
    std::string OwnExt() const override { return ".zip"; }
    void CheckSettings() override;
    void ReadDirectory(TStream32& old, int64_t size, TCompressHeaderObj& list) override;
    void CompressEntry(TStream32& out, TCompressFileInfo& entry) override;
    void CopyEntry(TStream32& old, TStream32& out, TCompressFileInfo& entry) override;
    bool CopiesAsIs(const TCompressFileInfo& entry) const override;
    void Placed(TCompressFileInfo& entry) override;
    void WriteDirectory(TStream32& out, TCompressHeaderObj& list) override;
    bool SpansDisks(const std::string& target) override;
    void WriteSpanned(TStream32& built, TCompressHeaderObj& list, const std::string& target,
                      bool existed) override;
    void BeginEntries(TCompressHeaderObj& list) override;
    void EndEntries() override;

  private:
    enum class TTry { Done, AsStored, WithZip64 };
    TTry WriteData(TStream32& out, TCompressFileInfo& entry, int fd, uint16_t method, bool local64);
    void CopyRenamed(TStream32& old, TStream32& out, TCompressFileInfo& entry);
    bool CommentAcceptable(const std::string& text);
    std::unique_ptr<TCompressHeaderObj> FCommentList;
    TMainCommentStream FComment;
    std::vector<uint8_t> FReadBuffer; // one for the run, not one per entry
    bool PipedData(TStream32& out, const TCompressFileInfo& e, uint64_t& unpacked, uint32_t& crc);
    std::unique_ptr<TDeflatePipeline> FPipeline;
    std::map<const TCompressFileInfo*, size_t> FPiped; // entry -> its source in the pipeline
    // One PPMd encoder for the run: its 64 MB model is taken once, not once per entry.
    std::unique_ptr<TPpmdEncoder> FPpmd;
    TStream32* FPpmdOut = nullptr;
    TStreamCipher* FPpmdCipher = nullptr;
    std::vector<uint8_t> FPpmdBuffer;
    int64_t FDirectoryStart = 0; // in the output of the run
};

class TZip : public TZipBase {};

class TJar : public TZipBase {
  public:
    TJar();
    bool SupportsMethod(TCompressMethod method) const override;

  protected:
    std::string OwnExt() const override { return ".jar"; }
    void ArrangeEntries(TCompressHeaderObj& list) override;
};

} // namespace dav
