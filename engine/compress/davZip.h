// The ZIP writer: local records, data (stored, Deflate, BZip2; traditional or AES encryption), the
// central directory and the end records, in the Linux form: host 3 with the file mode, UTF-8
// names flagged by bit 11, the extended timestamp 0x5455. Kept entries are copied whole, from
// their local header to the end of their data descriptor; only their central record changes. The
// standard ZIP64 records appear exactly when a size, an offset or the entry count needs them.
#pragma once

#include "davCompress.h"

namespace dav {

class TZipBase : public TCompBase {
  public:
    TZipBase();
    bool SupportsMethod(TCompressMethod method) const override;
    // Sizes, offsets (and counts, within 0xFFFF) at or above this go into ZIP64 records. Only
    // tests lower it, to see those records without writing 4 GiB.
    DAV_PROPERTY(uint64_t, Zip64Threshold, 0xFFFFFFFFull)

  protected:
    std::string OwnExt() const override { return ".zip"; }
    void CheckSettings() override;
    void ReadDirectory(TStream32& old, int64_t size, TCompressHeaderObj& list) override;
    void CompressEntry(TStream32& out, TCompressFileInfo& entry) override;
    void CopyEntry(TStream32& old, TStream32& out, TCompressFileInfo& entry) override;
    void WriteDirectory(TStream32& out, TCompressHeaderObj& list) override;

  private:
    enum class TTry { Done, AsStored, WithZip64 };
    TTry WriteData(TStream32& out, TCompressFileInfo& entry, int fd, uint16_t method, bool local64);
    TMainCommentStream FComment;
    std::vector<uint8_t> FReadBuffer; // one for the run, not one per entry
};

class TZip : public TZipBase {};

class TJar : public TZipBase {
  public:
    TJar();

  protected:
    std::string OwnExt() const override { return ".jar"; }
};

} // namespace dav
