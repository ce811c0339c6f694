// The ZIP methods beyond Stored, Deflate, Deflate64 and BZip2: the legacy PKZIP methods (Shrink,
// Reduce, Implode) decoded here, and LZMA, XZ and Zstandard through their libraries. Each is a
// decoder of the ZIP decoder table; all state lives in the call, so entries decode on any number
// of threads at once.
#pragma once

#include "davUnBase.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace dav {

TDecodeResult DecodeShrink(TDecodeJob& job);  // method 1
TDecodeResult DecodeReduce1(TDecodeJob& job); // method 2
TDecodeResult DecodeReduce2(TDecodeJob& job); // method 3
TDecodeResult DecodeReduce3(TDecodeJob& job); // method 4
TDecodeResult DecodeReduce4(TDecodeJob& job); // method 5
TDecodeResult DecodeImplode(TDecodeJob& job); // method 6, flags bits 1 and 2 pick its variant
TDecodeResult DecodeZipLzma(TDecodeJob& job); // method 14
TDecodeResult DecodeZstd(TDecodeJob& job);    // method 93
TDecodeResult DecodeXz(TDecodeJob& job);      // method 95

namespace legacy {

// The entry's compressed bytes, least significant bit first, read through read-block (which
// deciphers) in blocks of 32 KiB. Past the last byte every read fails.
class TBitInput {
  public:
    explicit TBitInput(TDecodeJob& job) : job_(job), left_(job.PackedSize), buf_(32768) {}
    // n <= 24 bits; false when the input ends first (nothing is consumed then).
    bool Get(int n, uint32_t& value) {
        if (!Fill(n)) return false;
        value = uint32_t(bits_) & ((1u << n) - 1);
        bits_ >>= n;
        count_ -= n;
        return true;
    }
    // The next n <= 24 bits without taking them; false when fewer remain. Skip(k) then takes
    // k <= n of them.
    bool Peek(int n, uint32_t& value) {
        if (!Fill(n)) return false;
        value = uint32_t(bits_) & ((1u << n) - 1);
        return true;
    }
    void Skip(int n) {
        bits_ >>= n;
        count_ -= n;
    }

  private:
    bool Fill(int n) {
        if (count_ >= n) return true;
        if (end_ - pos_ >= 8) {
            // Whole bytes up to 56 bits at once; the slow loop is for a block's last bytes.
            uint64_t word;
            std::memcpy(&word, buf_.data() + pos_, 8);
            bits_ |= word << count_;
            pos_ += size_t(63 - count_) >> 3;
            count_ |= 56;
            return true;
        }
        while (count_ < n) {
            if (pos_ == end_ && !Refill()) return false;
            bits_ |= uint64_t(buf_[pos_++]) << count_;
            count_ += 8;
        }
        return true;
    }
    bool Refill() {
        if (left_ <= 0) return false;
        const int64_t n =
            job_.Owner.ReadBlock(job_.Data, buf_.data(), std::min<int64_t>(left_, int64_t(buf_.size())), 0);
        if (n <= 0) {
            left_ = 0;
            return false;
        }
        left_ -= n;
        pos_ = 0;
        end_ = size_t(n);
        return true;
    }
    TDecodeJob& job_;
    int64_t left_;
    std::vector<uint8_t> buf_;
    size_t pos_ = 0, end_ = 0;
    uint64_t bits_ = 0;
    int count_ = 0;
};

// The decoded bytes: a 32 KiB history, zero at the start so that a distance reaching before the
// first byte copies zeros, written through the sink whenever it fills. Output stops at the entry's
// declared size, which the methods without an end mark need to know where they end.
class TWindowOutput {
  public:
    explicit TWindowOutput(TDecodeJob& job) : job_(job), window_(kSize, 0), left_(job.UnpackedSize) {}
    bool Done() const { return left_ <= 0; }
    bool Stopped() const { return stopped_; }
    // False when the sink wants no more (cancel, a failed write).
    bool Put(uint8_t c) {
        window_[pos_++] = c;
        --left_;
        if (pos_ == kSize) return Flush();
        return true;
    }
    // A match of length bytes, distance bytes back (1 = the last byte); cut at the declared size.
    bool Copy(uint32_t distance, uint32_t length) {
        const size_t n = size_t(std::clamp<int64_t>(length, 0, std::max<int64_t>(left_, 0)));
        if (pos_ + n < kSize) {
            // No flush falls inside, so the bytes go straight in; forward, one at a time, since
            // a match may overlap what it writes.
            uint8_t* w = window_.data();
            const size_t from = (pos_ - distance) & (kSize - 1);
            for (size_t i = 0; i < n; ++i) w[pos_ + i] = w[(from + i) & (kSize - 1)];
            pos_ += n;
            left_ -= int64_t(n);
            return true;
        }
        while (length-- > 0 && left_ > 0)
            if (!Put(window_[(pos_ - distance) & (kSize - 1)])) return false;
        return true;
    }
    // Room for n bytes written in place and then taken by Commit(n), when they fit before the
    // next flush and the declared size; else null, and the caller goes through PutRun.
    uint8_t* Room(size_t n) {
        if (pos_ + n >= kSize || int64_t(n) > left_) return nullptr;
        return window_.data() + pos_;
    }
    void Commit(size_t n) {
        pos_ += n;
        left_ -= int64_t(n);
    }
    // Bytes in order, as Put would take them one by one; cut at the declared size.
    bool PutRun(const uint8_t* p, size_t n) {
        n = size_t(std::clamp<int64_t>(int64_t(n), 0, std::max<int64_t>(left_, 0)));
        while (n > 0) {
            const size_t step = std::min(n, kSize - pos_);
            std::memcpy(window_.data() + pos_, p, step);
            pos_ += step;
            left_ -= int64_t(step);
            p += step;
            n -= step;
            if (pos_ == kSize && !Flush()) return false;
        }
        return true;
    }
    bool Flush() {
        const size_t n = pos_ - flushed_;
        if (pos_ == kSize) pos_ = 0;
        const size_t from = flushed_;
        flushed_ = pos_;
        if (n > 0 && !job_.Out.Write(window_.data() + from, int64_t(n))) stopped_ = true;
        return !stopped_;
    }
    // How the decoding ended when the decoder itself found nothing wrong: short output means the
    // compressed data ran out first.
    TDecodeResult Finish(TDecodeResult result) {
        if (!stopped_) Flush();
        job_.Out.Abandon(left_);
        if (job_.Out.Failed()) return drWriteFailed;
        if (job_.Owner.IsCancelled()) return drCancelled;
        if (result == drOk && left_ > 0) return drTruncated;
        return result;
    }

  private:
    static constexpr size_t kSize = 32768;
    TDecodeJob& job_;
    std::vector<uint8_t> window_;
    size_t pos_ = 0, flushed_ = 0;
    int64_t left_;
    bool stopped_ = false;
};

} // namespace legacy

} // namespace dav
