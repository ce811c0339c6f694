#include "davDecoders.h"

#include "davInflate64.h"
#include "davIsalInflate.h"
#include "davUnBZip.h"

#include <libdeflate.h>

#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

namespace dav {

namespace {

constexpr int64_t kChunk = 32768;

// Where a decoder that stopped early stands: the sink knows about failed writes and cancel.
TDecodeResult Stopped(TDecodeJob& job, TDecodeResult otherwise) {
    if (job.Out.Failed()) return drWriteFailed;
    if (job.Owner.IsCancelled()) return drCancelled;
    return otherwise;
}

// Pulls decoded bytes from a stream decoder until the entry's size is reached. The stream must
// end there: output past the declared size, or an end mark that is missing, means damage that the
// CRC of the declared bytes alone would not show.
template <typename Decoder> TDecodeResult Pump(TDecodeJob& job, Decoder& decoder) {
    std::vector<uint8_t> buf(kChunk);
    int64_t left = job.UnpackedSize;
    TDecodeResult result = drOk;
    while (left > 0) {
        const int64_t n = decoder.Read(buf.data(), std::min<int64_t>(left, kChunk));
        if (n < 0) {
            result = drBadData;
            break;
        }
        if (n == 0) {
            result = decoder.AtEnd() ? drBadData : drTruncated;
            break;
        }
        left -= n;
        if (!job.Out.Write(buf.data(), n)) {
            result = Stopped(job, drOk);
            break;
        }
    }
    if (left == 0 && result == drOk) {
        // One byte more: the decoder has to cross the end mark to say it is there.
        const int64_t n = decoder.Read(buf.data(), 1);
        if (n != 0)
            result = drBadData;
        else if (!decoder.AtEnd())
            result = drTruncated;
    }
    job.Out.Abandon(left);
    return result;
}

} // namespace

TDecodeResult DecodeStored(TDecodeJob& job) {
    // Stored data are their own size: two sizes that differ mean a damaged header.
    if (job.PackedSize != job.UnpackedSize) {
        job.Out.Abandon(job.UnpackedSize);
        return drBadData;
    }
    const int64_t left = job.Owner.StoredCopy(job.Data, job.Out);
    job.Out.Abandon(left);
    return left > 0 ? Stopped(job, drTruncated) : drOk;
}

namespace {

std::atomic<int64_t> wholeLimit{int64_t(32) << 20};
std::atomic<int64_t> wholeAttempts{0};
std::atomic<int64_t> aheadRuns{0};

// A buffer that keeps its memory between entries and is never cleared: every byte handed on has
// been written first.
struct TRawBuffer {
    std::unique_ptr<uint8_t[]> Data;
    int64_t Capacity = 0;
    uint8_t* Reserve(int64_t n) {
        if (n > Capacity) {
            Data.reset(new uint8_t[static_cast<size_t>(n)]);
            Capacity = n;
        }
        return Data.get();
    }
};

struct TDecompressorFree {
    void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

// One set per thread, so entries decoded side by side share nothing.
struct TWholeInflate {
    std::unique_ptr<libdeflate_decompressor, TDecompressorFree> Decompressor{libdeflate_alloc_decompressor()};
    TRawBuffer In, Out;
};
thread_local TWholeInflate whole;

// Reads the entry's packed bytes in full (fewer when the archive ends first), deciphered.
int64_t ReadPacked(TDecodeJob& job, uint8_t* buf, int64_t count) {
    int64_t done = 0;
    while (done < count) {
        const int64_t n = job.Data.Read(buf + done, count - done);
        if (n <= 0) break;
        done += n;
    }
    if (job.Cipher && done > 0) job.Cipher->Decipher(buf, static_cast<size_t>(done));
    return done;
}

// Deciphered packed bytes already in memory, for the zlib route after libdeflate refused them.
class TPackedView : public TCustomMemoryStream32 {
  public:
    TPackedView(uint8_t* data, int64_t size) { SetPointer(data, size); }
};

} // namespace

int64_t InflateWholeLimit() {
    return wholeLimit.load(std::memory_order_relaxed);
}

int64_t InflateWholeAttempts() {
    return wholeAttempts.load(std::memory_order_relaxed);
}

int64_t InflateAheadRuns() {
    return aheadRuns.load(std::memory_order_relaxed);
}

void SetInflateWholeLimit(int64_t bytes) {
    wholeLimit.store(std::max<int64_t>(bytes, 0), std::memory_order_relaxed);
}

TDecodeResult DecodeInflateStreaming(TDecodeJob& job) {
    TDecompressStream inflater(job.Data, job.Cipher);
    return Pump(job, inflater);
}

namespace {

// An entry's packed bytes through ISA-L, read as zlib's stream is: a read that meets damage hands
// on nothing of what it decoded, so both leave the same bytes written before the error.
class TIsalEntryStream {
  public:
    explicit TIsalEntryStream(TDecodeJob& job) : isal_(job.Data, job.Data.Position(), job.Cipher, kInput) {
        isal_.Begin();
    }
    ~TIsalEntryStream() { isal_.GiveBack(); }
    int64_t Read(void* buffer, int64_t count) {
        const int64_t n = isal_.Read(buffer, count);
        return isal_.Failed() ? -1 : n;
    }
    bool AtEnd() const { return isal_.AtEnd(); }

  private:
    // Larger reads than zlib's 64 KiB: fewer system calls on the one route that streams megabytes.
    static constexpr size_t kInput = 256 * 1024;
    TIsalInflate isal_;
};

TDecodeResult DecodeInflateIsal(TDecodeJob& job) {
    TIsalEntryStream inflater(job);
    return Pump(job, inflater);
}

// A stream too large to decode whole: ISA-L inflates on a second thread into a few fixed buffers
// while this thread takes them in order for the CRC, the write, progress and cancel, so the sink
// and every event it raises stay on the caller's thread. The decoder is asked for the very counts
// Pump asks for, so a damaged stream leaves the same bytes written and ends the same way.
class TInflateAhead {
  public:
    explicit TInflateAhead(TDecodeJob& job) : job_(job), inflater_(job) {
        for (auto& b : buffers_) b.Data.reset(new uint8_t[kBufferSize]);
    }
    ~TInflateAhead() { Stop(); }
    TInflateAhead(const TInflateAhead&) = delete;
    TInflateAhead& operator=(const TInflateAhead&) = delete;

    TDecodeResult Run() {
        worker_ = std::thread([this] { Work(); });
        int64_t left = job_.UnpackedSize;
        for (;;) {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return produced_ > consumed_; });
            const TBuffer& b = buffers_[consumed_ % kBuffers];
            const bool last = done_ && consumed_ + 1 == produced_;
            lock.unlock();
            if (b.Size > 0) {
                left -= b.Size;
                if (!job_.Out.Write(b.Data.get(), b.Size)) {
                    Stop();
                    job_.Out.Abandon(left);
                    return Stopped(job_, drOk);
                }
            }
            lock.lock();
            ++consumed_;
            lock.unlock();
            changed_.notify_all();
            if (last) break;
        }
        Stop();
        if (error_) std::rethrow_exception(error_);
        job_.Out.Abandon(left);
        return result_;
    }

  private:
    static constexpr size_t kBuffers = 4;
    static constexpr int64_t kBufferSize = 32 * kChunk;
    struct TBuffer {
        std::unique_ptr<uint8_t[]> Data;
        int64_t Size = 0;
    };

    void Stop() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        if (worker_.joinable()) worker_.join();
    }

    void Work() {
        int64_t left = job_.UnpackedSize;
        TDecodeResult result = drOk;
        bool ended = false;
        try {
            while (!ended) {
                {
                    std::unique_lock lock(mutex_);
                    changed_.wait(lock, [&] { return stop_ || produced_ - consumed_ < kBuffers; });
                    if (stop_) return;
                }
                TBuffer& b = buffers_[produced_ % kBuffers];
                int64_t fill = 0;
                while (left > 0 && !ended) {
                    const int64_t want = std::min(left, kChunk);
                    if (fill + want > kBufferSize) break;
                    const int64_t n = inflater_.Read(b.Data.get() + fill, want);
                    if (n <= 0) {
                        result = n < 0 || inflater_.AtEnd() ? drBadData : drTruncated;
                        ended = true;
                    } else {
                        left -= n;
                        fill += n;
                    }
                }
                if (left == 0 && !ended) {
                    // One byte more: the decoder has to cross the end mark to say it is there.
                    uint8_t extra;
                    const int64_t n = inflater_.Read(&extra, 1);
                    if (n != 0)
                        result = drBadData;
                    else if (!inflater_.AtEnd())
                        result = drTruncated;
                    ended = true;
                }
                Publish(b, fill, ended, result);
            }
        } catch (...) {
            error_ = std::current_exception();
            Publish(buffers_[produced_ % kBuffers], 0, true, drBadData);
        }
    }

    void Publish(TBuffer& b, int64_t size, bool last, TDecodeResult result) {
        {
            std::lock_guard lock(mutex_);
            b.Size = size;
            result_ = result;
            done_ = last;
            ++produced_;
        }
        changed_.notify_all();
    }

    TDecodeJob& job_;
    TIsalEntryStream inflater_;
    TBuffer buffers_[kBuffers];
    std::mutex mutex_;
    std::condition_variable changed_;
    size_t produced_ = 0, consumed_ = 0; // buffers filled and taken, counted from the start
    bool done_ = false;                  // the last buffer filled is the stream's last
    bool stop_ = false;
    TDecodeResult result_ = drOk;
    std::exception_ptr error_;
    std::thread worker_;
};

TDecodeResult Inflate(TDecodeJob& job, bool secondThread) {
    const int64_t limit = InflateWholeLimit();
    if (job.PackedSize > limit || job.UnpackedSize > limit || job.PackedSize < 0 || job.UnpackedSize < 0 ||
        !whole.Decompressor) {
        if (!secondThread || job.UnpackedSize <= 0) return DecodeInflateIsal(job);
        aheadRuns.fetch_add(1, std::memory_order_relaxed);
        TInflateAhead ahead(job);
        return ahead.Run();
    }
    wholeAttempts.fetch_add(1, std::memory_order_relaxed);
    uint8_t* in = whole.In.Reserve(std::max<int64_t>(job.PackedSize, 1));
    uint8_t* out = whole.Out.Reserve(std::max<int64_t>(job.UnpackedSize, 1));
    const int64_t got = ReadPacked(job, in, job.PackedSize);
    size_t inUsed = 0, produced = 0;
    const libdeflate_result r =
        libdeflate_deflate_decompress_ex(whole.Decompressor.get(), in, static_cast<size_t>(got), out,
                                         static_cast<size_t>(job.UnpackedSize), &inUsed, &produced);
    if (r != LIBDEFLATE_SUCCESS || static_cast<int64_t>(produced) != job.UnpackedSize) {
        // Damaged, short or long: zlib decodes the same bytes again, so the error and the bytes
        // written before it are those of the streaming route.
        TPackedView view(in, got);
        TDecodeJob again{job.Owner, view, nullptr, got, job.UnpackedSize, job.Out};
        return DecodeInflateStreaming(again);
    }
    // Handed on in slices, so progress and cancel are heard during a large entry.
    constexpr int64_t kSlice = int64_t(1) << 20;
    for (int64_t at = 0; at < job.UnpackedSize; at += kSlice) {
        const int64_t n = std::min(kSlice, job.UnpackedSize - at);
        if (!job.Out.Write(out + at, n)) {
            job.Out.Abandon(job.UnpackedSize - at - n);
            return Stopped(job, drOk);
        }
    }
    return drOk;
}

} // namespace

TDecodeResult DecodeInflate(TDecodeJob& job) {
    return Inflate(job, false);
}

TDecodeResult DecodeInflateTwoThreads(TDecodeJob& job) {
    return Inflate(job, true);
}

TDecodeResult DecodeBZip2(TDecodeJob& job) {
    TBzDecompressStream bz(job.Data, job.Cipher);
    return Pump(job, bz);
}

TDecodeResult DecodeDeflate64(TDecodeJob& job) {
    TBufferedInflater inflater(true);
    TInflateIO io;
    int64_t room = job.UnpackedSize;
    bool overrun = false;
    io.Read = [&](uint8_t* buf, int64_t n) { return job.Owner.ReadBlock(job.Data, buf, n, 0); };
    io.Write = [&](const uint8_t* buf, int64_t n) {
        // Nothing past the declared size is written: a stream that goes on is damaged, or a bomb.
        const int64_t take = std::min(n, room);
        room -= take;
        overrun = take < n;
        return job.Out.Write(buf, take) && !overrun;
    };
    const TInflateResult r = inflater.Decode(io, job.PackedSize);
    job.Out.Abandon(room);
    if (overrun) return drBadData;
    if (r == irOk && room != 0) return drBadData;
    switch (r) {
    case irOk:
        return drOk;
    case irDataError:
        return drBadData;
    case irTruncated:
        return drTruncated;
    case irWriteFailed:
        return Stopped(job, drWriteFailed);
    }
    return drBadData;
}

} // namespace dav
