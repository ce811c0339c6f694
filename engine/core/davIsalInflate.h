// Raw Deflate streams through ISA-L's inflater, about twice zlib's speed on the same streams. The
// inflater reads its own input from a stream: ISA-L keeps up to eight bytes in a bit reservoir of
// its own and hands them back when a stream ends, and those bytes may belong to the previous read,
// so a few bytes before the read point always stay in the buffer. Between streams the owner reads
// what lies there (a gzip header, the zero padding after the last member) from the same buffer.
#pragma once

#include "davStreams.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

struct inflate_state;

namespace dav {

class TIsalInflate {
  public:
    static constexpr size_t kKeepBehind = 16;
    // What the inflater checks at a stream's end besides the Deflate data.
    enum TTrailer : uint8_t {
        itNone, // raw Deflate: the stream ends with its last block
        itGzip  // a gzip member's CRC-32 and size follow; Crc() is the output's
    };

    // Input comes from source, starting at offset start; the cipher (when given) deciphers each
    // read as it arrives. bufferSize is the most read at once.
    TIsalInflate(TStream32& source, int64_t start, TStreamCipher* cipher = nullptr,
                 size_t bufferSize = 65536);
    ~TIsalInflate();
    TIsalInflate(const TIsalInflate&) = delete;
    TIsalInflate& operator=(const TIsalInflate&) = delete;

    // ---- the input, for what lies between streams
    // At least want unread bytes buffered; false when the source ends first.
    bool Fill(size_t want);
    const uint8_t* Next() const { return in_.data() + at_; }
    size_t Buffered() const { return end_ - at_; }
    void Skip(size_t n) { at_ += n < end_ - at_ ? n : end_ - at_; }
    // The n bytes just before the read point (what the inflater took after the last block), or
    // null when fewer are held.
    const uint8_t* Behind(size_t n) const {
        return n <= at_ && n <= kKeepBehind ? in_.data() + at_ - n : nullptr;
    }
    // Source offset of the next unread byte.
    int64_t Position() const { return pos_ - static_cast<int64_t>(end_ - at_); }
    // Seeks the source back to the read point, giving back what was read but not used.
    void GiveBack();

    // ---- one Deflate stream
    // A stream starts at the read point.
    void Begin(TTrailer trailer = itNone);
    // Up to count decoded bytes: more than 0, or 0 when the stream has ended (AtEnd) or the input
    // did first (InputEnded), or -1 when the data do not decode. After its end a stream gives 0.
    int64_t Read(void* buffer, int64_t count);
    bool AtEnd() const { return ended_; }
    bool InputEnded() const { return inputEnded_; }
    bool Failed() const { return failed_; }
    // The CRC-32 of the stream's output (itGzip only).
    uint32_t Crc() const;
    int64_t TotalOut() const { return totalOut_; }

  private:
    TStream32& source_;
    TStreamCipher* cipher_;
    std::vector<uint8_t> in_;
    size_t at_ = 0, end_ = 0;
    int64_t pos_; // source offset of in_[end_]
    bool sourceEnded_ = false;
    std::unique_ptr<inflate_state> state_;
    bool open_ = false, ended_ = false, inputEnded_ = false, failed_ = false;
    int64_t totalOut_ = 0;
};

} // namespace dav
