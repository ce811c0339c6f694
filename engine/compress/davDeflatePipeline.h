// Deflates the files of a write run ahead of the writer, on worker threads, while the writer puts
// out the entries in their order. A file that fits a bounded buffer is deflated whole by libdeflate;
// a larger one in fixed chunks by zlib, each chunk primed with the 32 KiB before it and ended by a
// sync flush, so the chunks joined are one raw Deflate stream that any reader takes. What each
// piece holds depends only on the file and the level, never on which thread ran it or when, so the
// archive is the same with any number of threads. At most a fixed number of pieces are read or held
// at once, whatever the files' sizes.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace dav {

// Bytes that a resize leaves as they are instead of zeroing: a piece's buffer is sized for the
// worst case, and only what the compressor writes into it should ever become resident.
template <typename T> struct TNoInitAllocator : std::allocator<T> {
    template <typename U> struct rebind { using other = TNoInitAllocator<U>; };
    TNoInitAllocator() = default;
    template <typename U> TNoInitAllocator(const TNoInitAllocator<U>&) noexcept {}
    template <typename U> void construct(U* p) noexcept { ::new (static_cast<void*>(p)) U; }
    template <typename U, typename... A> void construct(U* p, A&&... a) {
        ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
    }
};

class TDeflatePipeline {
  public:
    using TBytes = std::vector<uint8_t, TNoInitAllocator<uint8_t>>;
    // Files up to this size are deflated in one call; larger ones in chunks of kChunk.
    static constexpr uint64_t kWholeBound = 2u << 20;
    static constexpr uint64_t kChunk = 1u << 20;

    struct TSource {
        std::string Path;
        uint64_t Size = 0; // as the scan found it; a file that reads otherwise fails its piece
        // An open descriptor of the caller's, read at offsets (pread) by every worker, instead of
        // Path; it stays open until the pipeline is gone.
        int Fd = -1;
    };
    // One deflated piece. A piece that is not Ok (the file could not be opened or read, or held
    // another number of bytes) carries no data: the writer then takes the file its usual way,
    // which reports what went wrong.
    struct TPiece {
        bool Ok = false;
        uint32_t Crc = 0; // CRC-32 of the piece's raw bytes
        uint64_t RawSize = 0;
        TBytes Data;
    };
    // Reads from a file as the writer does (tests inject failing reads through it).
    using TReader = std::function<int64_t(int fd, void* buffer, size_t count)>;

    // zlibLevel 1 to 9. threads 0 runs every piece on the caller's thread when it is asked for.
    // Workers start no new piece once stopped() answers true (it is asked from their threads).
    TDeflatePipeline(std::vector<TSource> sources, int zlibLevel, bool followLinks, int threads,
                     TReader reader, std::function<bool()> stopped = {});
    ~TDeflatePipeline();
    TDeflatePipeline(const TDeflatePipeline&) = delete;
    TDeflatePipeline& operator=(const TDeflatePipeline&) = delete;

    size_t PieceCount(size_t source) const;
    // Waits for piece k of a source and hands it over; every piece before it (of this source and
    // of the sources before) is given up. False when cancelled() turned true while waiting, or when
    // the piece was given up before.
    bool Take(size_t source, size_t k, TPiece& piece, const std::function<bool()>& cancelled);
    // Hands a taken piece's buffer back for a later piece: the run then reuses a few buffers
    // instead of taking and freeing one per piece on several threads, which lets the heap spread.
    void GiveBack(TBytes&& data);

    // The libdeflate level giving about zlib's size at zlibLevel.
    static int LibdeflateLevel(int zlibLevel);

  private:
    struct TJob {
        size_t Source;
        uint64_t Offset, Length;
        bool Whole, Last;
    };
    struct TWorkerState;
    void Work();
    TPiece Run(const TJob& job, TWorkerState& state, TBytes buffer) const;
    TBytes SpareBuffer(); // with mutex_ held

    std::vector<TSource> sources_;
    std::vector<TJob> jobs_;
    std::vector<size_t> firstJob_; // per source, and one past the end
    int level_;
    bool followLinks_;
    TReader reader_;
    std::function<bool()> stopped_;
    size_t window_;

    std::mutex mutex_;
    std::condition_variable changed_;
    size_t next_ = 0; // the next job a worker takes
    size_t base_ = 0; // jobs before this are given up or taken
    bool stop_ = false;
    std::vector<std::unique_ptr<TPiece>> done_; // results of jobs at or after base_, by job index
    std::vector<TBytes> spare_;                 // buffers given back, for the next pieces
    std::unique_ptr<TWorkerState> inline_;
    std::vector<std::thread> threads_;
};

} // namespace dav
