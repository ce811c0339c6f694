#include "davBZip.h"

#include <bzlib.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace dav {

namespace {

// Each chunk of the input becomes a whole bzip2 stream of its own, so that chunks can be
// compressed at once on several threads and simply joined: bzip2, GNU tar, libarchive, python
// and our own reader all take concatenated streams as one. A chunk ends where bzip2 would end a
// block of a single stream (its first stage, which turns runs of 4 to 255 bytes into 5, counted
// as bzip2 counts it), so the blocks are those of one stream and only the stream headers and end
// marks (about 15 bytes a chunk) are added. A chunk's raw bytes are capped, so that long runs
// (which that stage packs 51 to 1) do not make a chunk of tens of megabytes.
// What a chunk holds depends only on the input and the block size, never on the threads, so the
// output is the same with any number of them.
class TBlockStreams {
  public:
    struct TJob {
        std::vector<char> Raw, Packed;
        bool Done = false, Ok = false;
    };

    TBlockStreams(int blockSize100k, int threads) : level_(blockSize100k) {
        // Two chunks a thread keep every thread busy while the caller reads and writes.
        window_ = static_cast<size_t>(threads) * 2 + 1;
        for (int t = 0; t < threads; ++t) threads_.emplace_back([this] { Work(); });
    }
    ~TBlockStreams() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        for (auto& t : threads_) t.join();
    }
    TBlockStreams(const TBlockStreams&) = delete;
    TBlockStreams& operator=(const TBlockStreams&) = delete;

    static constexpr size_t kRawCap = 8u << 20;
    // How much of data, up to n bytes, a chunk with `count` of bzip2's block bytes already
    // takes; count and the pending run carry on from one call to the next.
    struct TBlockMeter {
        size_t Limit; // bzip2's own: the block size less room for the last run
        size_t Count = 0;
        int RunByte = 256, RunLength = 0;
        size_t Take(const uint8_t* data, size_t n) {
            size_t i = 0;
            for (; i < n && Count < Limit; ++i) {
                if (data[i] == RunByte && RunLength < 255) {
                    ++RunLength;
                    continue;
                }
                Count += RunLength < 4 ? static_cast<size_t>(RunLength) : 5;
                RunByte = data[i];
                RunLength = 1;
            }
            return i;
        }
    };
    static size_t BlockLimit(int blockSize100k) { return static_cast<size_t>(blockSize100k) * 100000 - 19; }

    // Queues a chunk; with no worker threads it is compressed here and now.
    void Add(std::unique_ptr<TJob> job) {
        if (threads_.empty()) {
            Compress(*job);
            job->Done = true;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        if (!job->Done) pending_.push_back(job.get());
        queued_.push_back(std::move(job));
        changed_.notify_all();
    }
    bool Full() const { return queued_.size() >= window_; }
    bool Empty() const { return queued_.empty(); }
    // The oldest chunk once it is compressed; null when cancelled() turned true while waiting.
    std::unique_ptr<TJob> TakeOldest(const std::atomic<bool>* cancel) {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!queued_.front()->Done) {
            if (cancel && cancel->load(std::memory_order_relaxed)) return nullptr;
            changed_.wait_for(lock, std::chrono::milliseconds(20));
        }
        std::unique_ptr<TJob> job = std::move(queued_.front());
        queued_.pop_front();
        return job;
    }

  private:
    void Compress(TJob& job) const {
        const size_t n = job.Raw.size();
        job.Packed.resize(n + n / 100 + 600); // libbzip2's own bound
        auto packed = static_cast<unsigned>(job.Packed.size());
        job.Ok = BZ2_bzBuffToBuffCompress(job.Packed.data(), &packed, job.Raw.data(),
                                          static_cast<unsigned>(n), level_, 0, 30) == BZ_OK;
        job.Packed.resize(job.Ok ? packed : 0);
        job.Raw = std::vector<char>();
    }
    void Work() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            changed_.wait(lock, [&] { return stop_ || !pending_.empty(); });
            if (stop_) return;
            TJob* job = pending_.front();
            pending_.pop_front();
            lock.unlock();
            Compress(*job);
            lock.lock();
            job->Done = true;
            changed_.notify_all();
        }
    }

    int level_;
    size_t window_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool stop_ = false;
    std::deque<std::unique_ptr<TJob>> queued_; // in input order, until the caller takes them
    std::deque<TJob*> pending_;                // not yet started
    std::vector<std::thread> threads_;
};

} // namespace

bool BZip2Fd(int inFd, int outFd, int blockSize100k, uint32_t& crc, int64_t& size,
             const std::atomic<bool>* cancel, int threads) {
    crc = 0;
    size = 0;
    const int level = std::clamp(blockSize100k, 1, 9);
    threads = WorkerThreads(threads);
    TBlockStreams streams(level, threads == 1 ? 0 : threads);
    uLong running = crc32(0, Z_NULL, 0);
    const auto writeOldest = [&]() {
        std::unique_ptr<TBlockStreams::TJob> job = streams.TakeOldest(cancel);
        if (!job) {
            errno = ECANCELED;
            return false;
        }
        if (!job->Ok) {
            errno = EIO;
            return false;
        }
        return WriteAll(outFd, job->Packed.data(), job->Packed.size());
    };
    // Input is read in slices and cut into chunks as the meter says.
    std::vector<uint8_t> slice(256 * 1024);
    size_t at = 0, held = 0;
    bool end = false;
    for (bool first = true; !end; first = false) {
        if (cancel && cancel->load(std::memory_order_relaxed)) {
            errno = ECANCELED;
            return false;
        }
        auto job = std::make_unique<TBlockStreams::TJob>();
        TBlockStreams::TBlockMeter meter{TBlockStreams::BlockLimit(level)};
        for (;;) {
            if (at == held) {
                const ssize_t n = ReadSome(inFd, slice.data(), slice.size());
                if (n < 0) return false;
                at = 0;
                held = static_cast<size_t>(n);
                if (n == 0) {
                    end = true;
                    break;
                }
            }
            const size_t room = TBlockStreams::kRawCap - job->Raw.size();
            const size_t took = meter.Take(slice.data() + at, std::min(held - at, room));
            job->Raw.insert(job->Raw.end(), slice.data() + at, slice.data() + at + took);
            at += took;
            if (at < held || job->Raw.size() == TBlockStreams::kRawCap) break; // the chunk is full
        }
        // An empty input still gets its one (empty) stream.
        if (job->Raw.empty() && !first) break;
        const size_t got = job->Raw.size();
        running = crc32(running, reinterpret_cast<const Bytef*>(job->Raw.data()), static_cast<uInt>(got));
        size += static_cast<int64_t>(got);
        streams.Add(std::move(job));
        if (streams.Full() && !writeOldest()) return false;
    }
    while (!streams.Empty())
        if (!writeOldest()) return false;
    crc = static_cast<uint32_t>(running);
    return true;
}

TBZip::TBZip() {
    FArcType = atBz2;
    FCompressMethod = cmBz2;
    FDefaultExt = ".bz2";
    FConfirmOverwrites = true;
}

bool TBZip::SupportsMethod(TCompressMethod method) const {
    return method == cmBz2;
}

bool TBZip::PackFile(int inFd, int outFd, const std::string&, int64_t, uint32_t& crc, int64_t& size) {
    return BZip2Fd(inFd, outFd, FCompressLevel, crc, size, &FCancel, FThreads);
}

} // namespace dav
