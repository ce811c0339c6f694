// The LZH family of decoders shared by the older archive formats: the static-Huffman block decoder
// (LHA -lh4- to -lh7-, ZOO -lh5-, ARJ methods 1 to 3, BH) and the adaptive-Huffman LZHUF decoder
// (LHA -lh1-). Each reads compressed bytes from a source, deciphers them through an optional hook
// and writes decoded bytes to a sink; all state lives in the call, so any number run at once.
//
// Everything in the data is untrusted: code counts are bounded by the symbol counts, code lengths
// by 16, zero runs by the table, and a code must be complete. Every distance is taken modulo one
// 64 KiB ring, so no parameter set can reach outside it. Decoding stops at the original size, at a
// bad block, or as soon as a symbol would need bits past the end of the input: a stream cut short
// never runs on into zeros.
#pragma once

#include "davUnBase.h"

#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

namespace dav {

// A parameter set of the block decoder: the count of position codes and the width of the field
// that sends how many position-code lengths follow.
struct TLzhParams {
    int PositionCodes;
    int PositionBits;
};

// LHa for Unix reads -lh4- with the -lh5- position code; a 4 KiB window never uses the 14th.
inline constexpr TLzhParams kLzhLh4{14, 4};
inline constexpr TLzhParams kLzhLh5{14, 4};
inline constexpr TLzhParams kLzhLh6{16, 5};
inline constexpr TLzhParams kLzhLh7{17, 5};
inline constexpr TLzhParams kLzhZoo{14, 4};    // ZOO method 2
inline constexpr TLzhParams kLzhArj{17, 5};    // ARJ methods 1 to 3
inline constexpr TLzhParams kLzhBhLzh5{14, 4}; // BH method 1
inline constexpr TLzhParams kLzhBhLzh6{16, 5}; // BH method 3

// Where a decoder's bytes come from and go.
struct TLzhIo {
    // Up to max compressed bytes into buffer; 0 (or less) once the data end.
    std::function<int64_t(uint8_t* buffer, int64_t max)> Read;
    // Optional: deciphers the bytes just read, in stream order (BH's cipher, ARJ's garbling).
    std::function<void(uint8_t* data, int64_t count)> Decipher;
    // Decoded bytes; false stops decoding (cancelled, or the write failed).
    std::function<bool(const uint8_t* data, int64_t count)> Write;
};

// Compressed bits, most significant first, shared by the LZH decoders and ARJ's method 4. Past the last byte
// the reader feeds zero bytes so that a look-ahead at the very end works, and counts them: consuming any of
// those bits means the stream was cut short.
class TMsbReader {
  public:
    explicit TMsbReader(TLzhIo& io) : io_(io), buf_(kChunk) {}

    // The next n bits (1 to 32) without consuming them.
    uint32_t Peek(int n) {
        if (count_ < n) Fill();
        return static_cast<uint32_t>(bits_ >> (64 - n));
    }
    void Skip(int n) {
        if (count_ < n) Fill();
        bits_ <<= n;
        count_ -= n;
    }
    uint32_t Get(int n) {
        if (n == 0) return 0;
        const uint32_t v = Peek(n);
        Skip(n);
        return v;
    }
    // True once a consumed bit lay past the end of the input.
    bool Overrun() const { return count_ < padBytes_ * 8; }

  private:
    static constexpr int64_t kChunk = 65536;
    void Fill() {
        if (end_ - pos_ >= 8 && count_ < 64) {
            // Eight bytes in one load; those that do not fit whole are loaded again next time.
            uint64_t word;
            std::memcpy(&word, buf_.data() + pos_, 8);
            word = __builtin_bswap64(word);
            bits_ |= word >> count_;
            pos_ += static_cast<size_t>((63 - count_) >> 3);
            count_ |= 56;
            return;
        }
        while (count_ <= 56) {
            uint8_t b = 0;
            if (pos_ < end_ || Refill())
                b = buf_[pos_++];
            else
                ++padBytes_;
            bits_ |= uint64_t(b) << (56 - count_);
            count_ += 8;
        }
    }
    bool Refill() {
        if (ended_) return false;
        const int64_t n = io_.Read ? io_.Read(buf_.data(), kChunk) : 0;
        if (n <= 0) {
            ended_ = true;
            return false;
        }
        if (io_.Decipher) io_.Decipher(buf_.data(), n);
        pos_ = 0;
        end_ = static_cast<size_t>(std::min<int64_t>(n, kChunk));
        return true;
    }

    TLzhIo& io_;
    std::vector<uint8_t> buf_;
    size_t pos_ = 0, end_ = 0;
    bool ended_ = false;
    uint64_t bits_ = 0; // left-aligned
    int count_ = 0;
    int64_t padBytes_ = 0;
};

enum class TLzhStatus : uint8_t {
    Ok,        // exactly the original size was decoded
    Truncated, // the input ended first
    BadData,   // a block or code the method does not allow
    Stopped    // Write said stop
};

struct TLzhOutcome {
    TLzhStatus Status = TLzhStatus::Ok;
    int64_t Written = 0; // decoded bytes handed to Write
};

// The static-Huffman block decoder.
TLzhOutcome DecodeLzhBlocks(const TLzhParams& params, TLzhIo& io, int64_t originalSize);
// LZHUF: adaptive Huffman over a 4 KiB history.
TLzhOutcome DecodeLzhuf(TLzhIo& io, int64_t originalSize);

// The same for an extractor's decoder table: compressed bytes through the job's read-block (and
// its cipher, if any), then through decipher, decoded bytes into the job's sink.
TDecodeResult DecodeLzhJob(TDecodeJob& job, const TLzhParams& params,
                           const std::function<void(uint8_t*, int64_t)>& decipher = {});
TDecodeResult DecodeLzhufJob(TDecodeJob& job);

} // namespace dav
