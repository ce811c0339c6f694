#include "davPpmd.h"

#include "davPpmd_model.h"

#include <algorithm>

namespace dav {

namespace {
constexpr size_t kBlock = 32768;
} // namespace

bool TPpmdParams::Valid() const {
    return Order >= kMinOrder && Order <= kMaxOrder && MemoryMB >= 1 && MemoryMB <= kMaxMemoryMB &&
           Restore <= 1;
}

uint16_t TPpmdParams::Word() const {
    return static_cast<uint16_t>((Order - 1) | ((MemoryMB - 1) << 4) | (Restore << 12));
}

bool TPpmdParams::FromWord(uint16_t word, TPpmdParams& out) {
    out.Order = (word & 0x0F) + 1u;
    out.MemoryMB = ((word >> 4) & 0xFF) + 1u;
    out.Restore = word >> 12;
    return out.Valid();
}

// ---------------------------------------------------------------- decoder

TPpmdDecoder::TPpmdDecoder(TPpmdReadFn read) : read_(std::move(read)), in_(kBlock) {}
TPpmdDecoder::~TPpmdDecoder() = default;

// The coder takes a byte every symbol or two: only a refill leaves the decoding loop.
inline uint8_t TPpmdDecoder::NextByte() {
    if (inPos_ == inLen_) [[unlikely]]
        return Refill();
    ++used_;
    return in_[inPos_++];
}

uint8_t TPpmdDecoder::Refill() {
    inPos_ = inLen_ = 0;
    const int64_t n = read_ ? read_(in_.data(), static_cast<int64_t>(in_.size())) : 0;
    if (n <= 0) {
        // The coder looks four bytes ahead; past the input it sees zeros and the caller learns
        // that the data were cut short.
        ++pastEnd_;
        return 0;
    }
    inLen_ = static_cast<size_t>(std::min<int64_t>(n, static_cast<int64_t>(in_.size())));
    ++used_;
    return in_[inPos_++];
}

TPpmdStatus TPpmdDecoder::Start(size_t memoryCap, int64_t expectedOutput) {
    inPos_ = inLen_ = 0;
    used_ = pastEnd_ = 0;
    status_ = psOk;
    const uint8_t lo = NextByte(), hi = NextByte();
    if (pastEnd_) return status_ = psTruncated;
    if (!TPpmdParams::FromWord(static_cast<uint16_t>(lo | (hi << 8)), params_)) return status_ = psBadParams;
    const size_t bytes = size_t(params_.MemoryMB) << 20;
    if (bytes > memoryCap) return status_ = psNoMemory;
    // A stream of the same memory size as the last one reuses its block.
    if (!model_ || model_->Size() != bytes) {
        model_.reset();
        auto model = std::make_unique<TPpmdModel>();
        if (!model->Allocate(static_cast<uint32_t>(bytes), expectedOutput >= (int64_t(1) << 20)))
            return status_ = psNoMemory;
        model_ = std::move(model);
    }
    auto in = [this] { return NextByte(); };
    if (!model_->DecoderInit(in)) return status_ = pastEnd_ ? psTruncated : psCorrupt;
    model_->Init(params_.Order, params_.Restore);
    return status_;
}

int64_t TPpmdDecoder::Read(uint8_t* out, int64_t count) {
    if (status_ != psOk || !model_) return 0;
    auto in = [this] { return NextByte(); };
    int64_t done = 0;
    while (done < count) {
        const int symbol = model_->DecodeSymbol(in);
        if (symbol < 0) {
            status_ = pastEnd_ ? psTruncated : symbol == -1 ? psEnd : psCorrupt;
            break;
        }
        // A symbol that needed bytes past the input's end is no data.
        if (pastEnd_) {
            status_ = psTruncated;
            break;
        }
        out[done++] = static_cast<uint8_t>(symbol);
    }
    return done;
}

// ---------------------------------------------------------------- encoder

TPpmdEncoder::TPpmdEncoder(TPpmdWriteFn write) : write_(std::move(write)) {
    out_.reserve(kBlock);
}
TPpmdEncoder::~TPpmdEncoder() = default;

void TPpmdEncoder::PutByte(uint8_t b) {
    out_.push_back(b);
    if (out_.size() >= kBlock) Drain();
}

bool TPpmdEncoder::Drain() {
    if (status_ != psOk) return false;
    if (!out_.empty() && !write_(out_.data(), static_cast<int64_t>(out_.size()))) status_ = psWriteFailed;
    out_.clear();
    return status_ == psOk;
}

TPpmdStatus TPpmdEncoder::Start(const TPpmdParams& params) {
    out_.clear();
    status_ = psOk;
    started_ = false;
    if (!params.Valid()) return status_ = psBadParams;
    const size_t bytes = size_t(params.MemoryMB) << 20;
    if (!model_ || model_->Size() != bytes) {
        model_.reset();
        auto model = std::make_unique<TPpmdModel>();
        if (!model->Allocate(static_cast<uint32_t>(bytes))) return status_ = psNoMemory;
        model_ = std::move(model);
    }
    model_->Init(params.Order, params.Restore);
    model_->EncoderInit();
    started_ = true;
    const uint16_t word = params.Word();
    PutByte(static_cast<uint8_t>(word));
    PutByte(static_cast<uint8_t>(word >> 8));
    return status_;
}

TPpmdStatus TPpmdEncoder::Write(const uint8_t* data, int64_t count) {
    if (status_ != psOk || !started_) return status_ == psOk ? psBadParams : status_;
    auto out = [this](uint8_t b) { PutByte(b); };
    for (int64_t i = 0; i < count && status_ == psOk; ++i) model_->EncodeSymbol(data[i], out);
    return status_;
}

TPpmdStatus TPpmdEncoder::Finish() {
    if (status_ != psOk || !started_) return status_ == psOk ? psBadParams : status_;
    auto out = [this](uint8_t b) { PutByte(b); };
    model_->EncodeSymbol(-1, out);
    model_->EncoderFlush(out);
    Drain();
    started_ = false;
    return status_;
}

// ---------------------------------------------------------------- whole buffers

TPpmdStatus PpmdCompress(const uint8_t* data, size_t size, const TPpmdParams& params,
                         std::vector<uint8_t>& out) {
    out.clear();
    TPpmdEncoder encoder([&](const uint8_t* p, int64_t n) {
        out.insert(out.end(), p, p + n);
        return true;
    });
    TPpmdStatus st = encoder.Start(params);
    if (st == psOk) st = encoder.Write(data, static_cast<int64_t>(size));
    if (st == psOk) st = encoder.Finish();
    return st;
}

TPpmdStatus PpmdDecompress(const uint8_t* data, size_t size, std::vector<uint8_t>& out, size_t memoryCap,
                           size_t outputCap) {
    out.clear();
    size_t pos = 0;
    TPpmdDecoder decoder([&](uint8_t* buf, int64_t n) {
        const size_t take = std::min(size - pos, static_cast<size_t>(n));
        std::copy(data + pos, data + pos + take, buf);
        pos += take;
        return static_cast<int64_t>(take);
    });
    TPpmdStatus st = decoder.Start(memoryCap);
    if (st != psOk) return st;
    uint8_t buf[4096];
    for (;;) {
        const int64_t n = decoder.Read(buf, sizeof buf);
        if (out.size() + static_cast<size_t>(n) > outputCap) return psCorrupt;
        out.insert(out.end(), buf, buf + n);
        if (decoder.Status() != psOk) break;
    }
    return decoder.Status();
}

} // namespace dav
