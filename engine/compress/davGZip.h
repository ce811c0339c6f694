// The GZip writer, and the run it shares with the BZip2 writer: each file found becomes a
// compressed file of its own, named as gzip and bzip2 name theirs ("notes.txt" gives
// "notes.txt.gz"). Every output is written into an exclusive temporary file beside it and
// renamed into place, so an old output is never deleted first and a failed run leaves none half
// written; two inputs that would give one output name never overwrite each other (the second is
// renamed, or OnRenameDupeFile picks its name); a moved source is deleted only after its output
// is in place. The GZip member carries OS 3 (Unix), XFL by level and the base name in FNAME.
#pragma once

#include "davCompress.h"

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <string>

namespace dav {

// One GZip member of all that inFd holds, into outFd. level 0..9; name (may be empty) goes into
// FNAME. Sets the CRC-32 and the size of what was read. False when reading or writing failed
// (errno set) or cancel became true. A regular file read from its start is deflated on `threads`
// threads (0: one per processor, 1: the caller's alone) by the engine's Deflate pipeline; the
// member is the same whatever the number.
bool GZipFd(int inFd, int outFd, int level, const std::string& name, int64_t mtime, uint32_t& crc,
            int64_t& size, const std::atomic<bool>* cancel = nullptr, int threads = 1);

// A thread count as the writers take it (0: one per processor) made concrete.
int WorkerThreads(int asked);

// write(2) and read(2) that carry on after a signal; WriteAll is false unless every byte went out.
bool WriteAll(int fd, const void* data, size_t n);
ssize_t ReadSome(int fd, void* data, size_t n);

// The run of the single-stream writers.
class TStreamFileWriter : public TCompBase {
  public:
    TStreamFileWriter();
    // Threads that compress: 0 takes one per processor, 1 compresses on the caller's thread.
    DAV_PROPERTY(int, Threads, 0)

  protected:
    void Run() override;
    // Compresses all of inFd into outFd; sets the CRC-32 and size of the data read.
    virtual bool PackFile(int inFd, int outFd, const std::string& baseName, int64_t mtime, uint32_t& crc,
                          int64_t& size) = 0;

    // The driver's per-entry hooks are not used: each output is a file of its own.
    void ReadDirectory(TStream32&, int64_t, TCompressHeaderObj&) override {}
    void CompressEntry(TStream32&, TCompressFileInfo&) override {}
    void CopyEntry(TStream32&, TStream32&, TCompressFileInfo&) override {}
    void WriteDirectory(TStream32&, TCompressHeaderObj&) override {}

  private:
    bool WriteOne(const TCompressFileInfo& file, const std::string& output);
};

class TGZip : public TStreamFileWriter {
  public:
    TGZip();
    bool SupportsMethod(TCompressMethod method) const override;

  protected:
    std::string OwnExt() const override { return ".gz"; }
    bool PackFile(int inFd, int outFd, const std::string& baseName, int64_t mtime, uint32_t& crc,
                  int64_t& size) override;
};

// The zlib level of a DeflateType.
int GZipLevel(TDeflateType type);

} // namespace dav
