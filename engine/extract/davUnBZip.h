// BZip2 decoding through libbzip2. TBzDecompressStream inflates what is read from it, deciphering
// each input block first when the entry is enciphered (ZIP method 12).
#pragma once

#include "davStreams.h"

#include <bzlib.h>

namespace dav {

class TBzDecompressStream : public TStream32 {
  public:
    explicit TBzDecompressStream(TStream32& source, TStreamCipher* cipher = nullptr);
    ~TBzDecompressStream() override;
    // Decoded bytes, 0 at the end, or a negative libbzip2 code on damaged data.
    int64_t Read(void* buffer, int64_t count) override;
    int64_t Write(const void*, int64_t) override { return 0; }
    int64_t Seek(int64_t offset, TSeekOrigin origin) override;
    bool AtEnd() const { return ended_; }

  private:
    TStream32& source_;
    TStreamCipher* cipher_;
    bz_stream bz_{};
    std::vector<char> in_;
    int64_t totalOut_ = 0;
    bool ended_ = false;
    bool sourceEmpty_ = false;
};

} // namespace dav
