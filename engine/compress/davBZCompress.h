// BZip2 compression into another stream, for ZIP method 12 and the BZip2 writers.
#pragma once

#include "davStreams.h"

#include <bzlib.h>

#include <vector>

namespace dav {

class TBZCompressStream : public TStream32 {
  public:
    // blockSize100k 1..9; cipher, when given, enciphers what goes out.
    explicit TBZCompressStream(TStream32& destination, int blockSize100k = 9,
                               TStreamCipher* cipher = nullptr);
    ~TBZCompressStream() override;
    TBZCompressStream(const TBZCompressStream&) = delete;
    TBZCompressStream& operator=(const TBZCompressStream&) = delete;
    int64_t Read(void*, int64_t) override { return -1; }
    int64_t Write(const void* buffer, int64_t count) override;
    int64_t Seek(int64_t offset, TSeekOrigin origin) override;
    // Ends the stream and writes what is left; false when the destination failed.
    bool Finish();
    int64_t TotalOut() const { return totalOut_; }
    bool Failed() const { return failed_; }

  private:
    bool FlushOut();
    TStream32& dest_;
    TStreamCipher* cipher_;
    bz_stream bz_{};
    std::vector<char> out_;
    int64_t totalOut_ = 0;
    bool finished_ = false;
    bool failed_ = false;
};

} // namespace dav
