// The decoders of ARC/PAK and ZOO. They read from a bounded source and write into a bounded
// output, so every one of them stops when its input is used up and never writes past the
// entry's original size. They know nothing of archives, which lets the fuzzer drive them alone.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace dav::arczoo {

// Compressed bytes, at most Limit of them; Get gives -1 once they are used up.
class TInput {
  public:
    using TRead = std::function<int64_t(uint8_t* buffer, int64_t count)>;
    TInput(TRead read, int64_t limit) : read_(std::move(read)), left_(limit) {}
    int Get() {
        if (pos_ == len_ && !Fill()) return -1;
        return buf_[pos_++];
    }

  private:
    bool Fill();
    TRead read_;
    int64_t left_;
    uint8_t buf_[32768];
    size_t pos_ = 0, len_ = 0;
};

// Decoded bytes, buffered and handed to Flush; Put answers false once decoding must stop (the
// original size is reached, the flush failed or was refused).
class TOutput {
  public:
    using TFlush = std::function<bool(const uint8_t* data, size_t count)>;
    TOutput(TFlush flush, int64_t limit) : flush_(std::move(flush)), left_(limit) {}
    bool Put(uint8_t b) {
        if (left_ <= 0 || stopped_) return false;
        buf_[len_++] = b;
        --left_;
        if (len_ == sizeof buf_ && !Flush()) return false;
        return left_ > 0;
    }
    bool Flush();
    bool Full() const { return left_ <= 0; }
    bool Stopped() const { return stopped_; }

  private:
    TFlush flush_;
    int64_t left_;
    bool stopped_ = false;
    uint8_t buf_[32768];
    size_t len_ = 0;
};

// How decoding ended. Message numbers for the faults are the extractor's to give.
enum class TResult : uint8_t {
    Ok,            // the original size was reached, or the data's own end mark came at it
    Stopped,       // the output refused more (a failed write, a cancel)
    Truncated,     // the input ran out first
    BadData,       // a code the data cannot hold
    BadTree,       // a squeeze tree of more than 256 nodes
    BadBits,       // a dynamic-LZW stream whose first byte is not 12
    StackOverflow, // a string longer than any valid stream makes
};

// ARC and PAK methods 1 to 9.
TResult DecodeArc(int method, TInput& in, TOutput& out);
// ZOO's own LZW (method 1).
TResult DecodeZooLzw(TInput& in, TOutput& out);

// Checks that need only the first bytes of an entry's data, made before any output is opened:
// squeeze's node count and method 8's code width.
TResult CheckArcStart(int method, const uint8_t* first, int64_t available);

} // namespace dav::arczoo
