// The buffered inflater: decodes one raw Deflate stream (RFC 1951), or one Deflate64 stream (ZIP
// method 9: 64 KiB window, length code 285 with 16 extra bits, distance codes 30 and 31), pulling
// compressed bytes and pushing decoded ones through caller-supplied functions.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace dav {

// Where the inflater gets compressed bytes and puts decoded ones. Read returns the bytes given
// (0 when the entry's data are used up); Write returns false to stop (disk full, cancel).
struct TInflateIO {
    std::function<int64_t(uint8_t* buffer, int64_t count)> Read;
    std::function<bool(const uint8_t* data, int64_t count)> Write;
};

enum TInflateResult : uint8_t { irOk, irDataError, irTruncated, irWriteFailed };

class TBufferedInflater {
  public:
    explicit TBufferedInflater(bool deflate64);
    TBufferedInflater(const TBufferedInflater&) = delete;
    TBufferedInflater& operator=(const TBufferedInflater&) = delete;

    // Decodes one Deflate stream: pulls input through io.Read in blocks of at most 32768 bytes
    // (never more than compressedLimit bytes in all), pushes output through io.Write a whole
    // window at a time (32768, or 65536 in Deflate64 mode) and once at the end.
    TInflateResult Decode(TInflateIO& io, int64_t compressedLimit);
    // After irOk: the input read but not consumed by the stream, from the first byte after the
    // final block (byte-aligned), so a caller can read a trailer such as GZip's.
    std::vector<uint8_t> UnusedInput() const { return unused_; }
    // Compressed bytes the stream took (up to its final byte) and bytes it produced.
    int64_t TotalIn() const { return totalIn_; }
    int64_t TotalOut() const { return totalOut_; }
    bool Deflate64() const { return deflate64_; }

  private:
    bool FillInput();
    bool NeedBits();
    uint32_t TakeBits(unsigned count);
    bool Overran() const;
    TInflateResult Failed(TInflateResult result) const;
    bool MakeRoom();
    TInflateResult StoredBlock();
    TInflateResult ReadDynamicTables();
    TInflateResult HuffmanBlock(const uint32_t* litTable, const uint32_t* distTable);
    TInflateResult Finish();

    const bool deflate64_;
    const uint32_t window_;   // bytes of history a distance may reach, and the size of each write
    const uint32_t maxMatch_; // longest match: 258, or 65538 in Deflate64 mode
    const size_t outSize_;
    const size_t slideAt_; // output position past which the history moves to the front

    std::unique_ptr<uint8_t[]> inBuf_;
    std::unique_ptr<uint8_t[]> outBuf_;
    std::unique_ptr<uint32_t[]> fixedLit_, fixedDist_, dynLit_, dynDist_;
    const uint32_t* litTemplate_;
    const uint32_t* distTemplate_;

    // State of one Decode call.
    TInflateIO* io_ = nullptr;
    int64_t inLeft_ = 0; // compressed bytes Read may still be asked for
    int64_t totalRead_ = 0;
    const uint8_t* in_ = nullptr;
    const uint8_t* inEnd_ = nullptr;   // end of the bytes in inBuf_, zero padding included
    const uint8_t* realEnd_ = nullptr; // end of the bytes Read gave, once input has ended
    bool inEnded_ = false;
    uint64_t bits_ = 0;
    unsigned bitCount_ = 0;
    size_t outPos_ = 0;
    size_t flushPos_ = 0;
    int64_t outBase_ = 0; // output bytes moved out of outBuf_ by slides

    std::vector<uint8_t> unused_;
    int64_t totalIn_ = 0;
    int64_t totalOut_ = 0;
};

} // namespace dav
