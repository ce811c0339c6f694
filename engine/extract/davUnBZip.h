// BZip2 decoding through libbzip2. TBzDecompressStream inflates what is read from it, deciphering
// each input block first when the entry is enciphered (ZIP method 12). TBZip2Source decodes a whole
// .bz2 file for the listing and for TUnBZip.
#pragma once

#include "davStreams.h"
#include "davUnGZip.h"

#include <bzlib.h>

#include <memory>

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

// Where a 48-bit bzip2 marker starts, at any bit, in data[0..size): the first at or after bit
// `from`, or -1. `eos` tells which one was found (block start or stream end).
int64_t FindBZip2Marker(const uint8_t* data, size_t size, int64_t from, bool& eos);

// The decoded bytes of every stream in a .bz2 file, one after the other, as bzip2 -dc gives them.
// A file that ends inside a stream is damaged (libbzip2 itself only waits for more input).
// Blocks are found by their markers and decoded on worker threads, a few at a time, then handed out
// in order; anything the block route cannot vouch for goes back to one decoder over the whole
// stream, so that output and errors are the same either way. threads 0 decodes on the caller alone,
// -1 sizes the pool to the processors.
class TBZip2Source : public TListingTarSource {
  public:
    explicit TBZip2Source(TStream32& s, int threads = -1);
    ~TBZip2Source() override;
    int64_t Read(void* buffer, int64_t count) override;
    int ErrorCode() const override { return error_; }
    int Streams() const { return streams_; }
    // Bytes after the last stream that start no other one: bzip2 ignores them with a warning.
    int64_t TrailingBytes() const { return trailing_; }
    // Whether the block route gave up and the whole-stream decoder took over.
    bool FellBack() const { return fellBack_; }

    struct TBlocks; // the block route's state

  private:
    bool Refill();
    bool Begin();
    int64_t ReadSequential(void* buffer, int64_t count);
    bool StartSequential(int64_t at, int streamsBefore, int64_t skip);
    TStream32& s_;
    std::vector<char> in_;
    bz_stream bz_{};
    bool open_ = false, done_ = false, eof_ = false, fellBack_ = false;
    int64_t pos_ = 0, trailing_ = 0;
    int streams_ = 0;
    int error_ = 0;
    std::unique_ptr<TBlocks> blocks_;
};

// .bz2 files: one entry, named after the file.
class TUnBZip : public TNestedTarHost {
  public:
    // Given the output path, may choose another.
    std::function<void(TZipCommon* Sender, std::string& FileName)> OnGetOutFilename;

  protected:
    void ExtractEntries(TStream32* archive) override;
    std::span<const TDecoderRow> Decoders() const override;
};

// The name a .bz2 file's data gets, as bzip2 -d names it.
std::string BZip2OutputName(const std::string& archive);

} // namespace dav
