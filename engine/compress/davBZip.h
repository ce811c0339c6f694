// The BZip2 writer: each file found becomes "name.ext.bz2" beside the archive named, through the
// run it shares with the GZip writer (temporary file and rename, no output overwritten by another
// input of the run, moved sources deleted only after their output is in place).
#pragma once

#include "davGZip.h"

namespace dav {

// BZip2 of all that inFd holds, into outFd, with the given block size (1..9): one stream per block,
// compressed on `threads` threads (0: one per processor, 1: the caller's alone), the same bytes
// whatever the number. Sets the CRC-32 and size of what was read; false when reading or writing
// failed or cancel became true.
bool BZip2Fd(int inFd, int outFd, int blockSize100k, uint32_t& crc, int64_t& size,
             const std::atomic<bool>* cancel = nullptr, int threads = 1);

class TBZip : public TStreamFileWriter {
  public:
    TBZip();
    bool SupportsMethod(TCompressMethod method) const override;
    // The block size in units of 100 KB, 1 to 9.
    DAV_PROPERTY(int, CompressLevel, 9)
  protected:
    std::string OwnExt() const override { return ".bz2"; }
    bool PackFile(int inFd, int outFd, const std::string& baseName, int64_t mtime, uint32_t& crc,
                  int64_t& size) override;
};

} // namespace dav
