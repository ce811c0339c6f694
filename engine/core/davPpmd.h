// PPMd variant I, revision 1, in the form ZIP stores it (method 98): a 2-byte parameter word, then
// the carryless range coder's bytes, ending with the model's end mark (an escape out of the order-0
// context). One model, sub-allocator and coder serve both directions, because a stream decodes
// only when the decoder's model makes exactly the encoder's choices, down to which allocations
// fail and where blocks land in the model's memory.
//
// Every instance owns its model memory (1 to 256 MB, taken when a stream starts, kept for the next
// stream of the same size and released with the instance), so any number of streams may run at
// once on different threads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace dav {

struct TPpmdParams {
    unsigned Order = 6;     // 2 to 16
    unsigned MemoryMB = 16; // 1 to 256
    unsigned Restore = 0;   // what a full memory does: 0 restarts the model, 1 cuts it down

    static constexpr unsigned kMinOrder = 2, kMaxOrder = 16, kMaxMemoryMB = 256;

    bool Valid() const;
    // (order - 1) | (memory - 1) << 4 | restore << 12, little-endian at the start of the data.
    uint16_t Word() const;
    // False when the word names a value out of range (the parameters are filled all the same).
    static bool FromWord(uint16_t word, TPpmdParams& out);
};

enum TPpmdStatus : uint8_t {
    psOk,
    psEnd,         // the decoder met the end mark
    psBadParams,   // the parameter word is out of range
    psNoMemory,    // the model's memory could not be had
    psCorrupt,     // the coded data cannot come from any encoder
    psTruncated,   // the data ended before the end mark
    psWriteFailed, // the encoder's output routine refused its bytes
};

class TPpmdModel;

// Reads up to count bytes into buffer; 0 at the end of the input.
using TPpmdReadFn = std::function<int64_t(uint8_t* buffer, int64_t count)>;
// Takes count bytes; false stops the encoder.
using TPpmdWriteFn = std::function<bool(const uint8_t* data, int64_t count)>;

class TPpmdDecoder {
  public:
    explicit TPpmdDecoder(TPpmdReadFn read);
    ~TPpmdDecoder();
    TPpmdDecoder(const TPpmdDecoder&) = delete;
    TPpmdDecoder& operator=(const TPpmdDecoder&) = delete;

    // Starts a stream: reads the parameter word and the coder's first bytes, and takes the
    // model's memory (more than memoryCap bytes count as memory that cannot be had). A stream
    // expected to give 1 MiB or more gets its model in huge pages.
    TPpmdStatus Start(size_t memoryCap = size_t(TPpmdParams::kMaxMemoryMB) << 20, int64_t expectedOutput = 0);
    const TPpmdParams& Params() const { return params_; }

    // Decodes up to count bytes; fewer only when the stream ends (psEnd) or fails (Status).
    int64_t Read(uint8_t* out, int64_t count);
    TPpmdStatus Status() const { return status_; }
    // Bytes of input taken so far, and whether the coder asked for bytes past the input's end.
    int64_t InputUsed() const { return used_; }
    bool ReadPastEnd() const { return pastEnd_ > 0; }

  private:
    uint8_t NextByte();
    uint8_t Refill();
    TPpmdReadFn read_;
    std::unique_ptr<TPpmdModel> model_;
    TPpmdParams params_;
    TPpmdStatus status_ = psOk;
    std::vector<uint8_t> in_;
    size_t inPos_ = 0, inLen_ = 0;
    int64_t used_ = 0, pastEnd_ = 0;
};

class TPpmdEncoder {
  public:
    explicit TPpmdEncoder(TPpmdWriteFn write);
    ~TPpmdEncoder();
    TPpmdEncoder(const TPpmdEncoder&) = delete;
    TPpmdEncoder& operator=(const TPpmdEncoder&) = delete;

    // Starts a stream: takes the model's memory and writes the parameter word.
    TPpmdStatus Start(const TPpmdParams& params);
    TPpmdStatus Write(const uint8_t* data, int64_t count);
    // Writes the end mark and the coder's last bytes, and hands out what is buffered.
    TPpmdStatus Finish();

  private:
    void PutByte(uint8_t b);
    bool Drain();
    TPpmdWriteFn write_;
    std::unique_ptr<TPpmdModel> model_;
    TPpmdStatus status_ = psOk;
    bool started_ = false;
    std::vector<uint8_t> out_;
};

// Whole-buffer helpers: the ZIP entry data (parameter word included) of input, and back.
TPpmdStatus PpmdCompress(const uint8_t* data, size_t size, const TPpmdParams& params,
                         std::vector<uint8_t>& out);
TPpmdStatus PpmdDecompress(const uint8_t* data, size_t size, std::vector<uint8_t>& out,
                           size_t memoryCap = size_t(TPpmdParams::kMaxMemoryMB) << 20,
                           size_t outputCap = SIZE_MAX);

} // namespace dav
