#include "davDeflatePipeline.h"

#include "davStreams.h"

#include <fcntl.h>
#include <libdeflate.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace dav {

namespace {

constexpr uint64_t kDictionary = 32768;

struct TFile {
    int fd = -1;
    ~TFile() {
        if (fd >= 0) ::close(fd);
    }
};

} // namespace

struct TDeflatePipeline::TWorkerState {
    libdeflate_compressor* Whole = nullptr;
    z_stream Zs{};
    bool ZsReady = false;
    std::unique_ptr<uint8_t[]> Raw; // kDictionary + kWholeBound + 1, never zero-filled
    TWorkerState(int zlibLevel) : Raw(new uint8_t[kDictionary + std::max(kWholeBound, kChunk) + 1]) {
        Whole = libdeflate_alloc_compressor(LibdeflateLevel(zlibLevel));
        ZsReady = deflateInit2(&Zs, zlibLevel, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK;
    }
    ~TWorkerState() {
        if (Whole) libdeflate_free_compressor(Whole);
        if (ZsReady) deflateEnd(&Zs);
    }
};

int TDeflatePipeline::LibdeflateLevel(int zlibLevel) {
    // libdeflate's levels 1 to 9 give archives as small as zlib's or smaller at the same level.
    return std::clamp(zlibLevel, 1, 9);
}

TDeflatePipeline::TDeflatePipeline(std::vector<TSource> sources, int zlibLevel, bool followLinks, int threads,
                                   TReader reader, std::function<bool()> stopped)
    : sources_(std::move(sources)), level_(std::clamp(zlibLevel, 1, 9)), followLinks_(followLinks),
      reader_(std::move(reader)), stopped_(std::move(stopped)) {
    for (size_t i = 0; i < sources_.size(); ++i) {
        firstJob_.push_back(jobs_.size());
        const uint64_t size = sources_[i].Size;
        if (size <= kWholeBound) {
            jobs_.push_back({i, 0, size, true, true});
            continue;
        }
        for (uint64_t at = 0; at < size; at += kChunk)
            jobs_.push_back({i, at, std::min(kChunk, size - at), false, at + kChunk >= size});
    }
    firstJob_.push_back(jobs_.size());
    done_.resize(jobs_.size());
    threads = std::clamp(threads, 0, 64);
    // Two pieces for each thread keeps every thread busy while the writer catches up.
    window_ = static_cast<size_t>(threads) * 2 + 2;
    if (threads == 0) inline_ = std::make_unique<TWorkerState>(level_);
    for (int t = 0; t < threads; ++t) threads_.emplace_back([this] { Work(); });
}

TDeflatePipeline::~TDeflatePipeline() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    changed_.notify_all();
    for (auto& t : threads_) t.join();
}

size_t TDeflatePipeline::PieceCount(size_t source) const {
    return source + 1 < firstJob_.size() ? firstJob_[source + 1] - firstJob_[source] : 0;
}

void TDeflatePipeline::Work() {
    TWorkerState state(level_);
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return stop_ || (next_ < jobs_.size() && next_ < base_ + window_); });
        if (stop_) return;
        if (stopped_ && stopped_()) {
            // The writer is about to give up; it wakes the workers to end them.
            changed_.wait_for(lock, std::chrono::milliseconds(20));
            continue;
        }
        const size_t j = next_++;
        TBytes buffer = SpareBuffer();
        lock.unlock();
        auto piece = std::make_unique<TPiece>(Run(jobs_[j], state, std::move(buffer)));
        lock.lock();
        if (j >= base_) done_[j] = std::move(piece); // else given up while it ran
        changed_.notify_all();
    }
}

bool TDeflatePipeline::Take(size_t source, size_t k, TPiece& piece, const std::function<bool()>& cancelled) {
    if (k >= PieceCount(source)) return false;
    const size_t j = firstJob_[source] + k;
    std::unique_lock<std::mutex> lock(mutex_);
    if (j < base_) return false;
    // Pieces skipped over are dropped, and the window moves on to what follows.
    for (size_t i = base_; i < j; ++i) done_[i].reset();
    base_ = j;
    next_ = std::max(next_, base_);
    changed_.notify_all();
    if (threads_.empty()) {
        TBytes buffer = SpareBuffer();
        lock.unlock();
        piece = Run(jobs_[j], *inline_, std::move(buffer));
        lock.lock();
    } else {
        while (!done_[j]) {
            if (cancelled && cancelled()) return false;
            changed_.wait_for(lock, std::chrono::milliseconds(20));
        }
        piece = std::move(*done_[j]);
        done_[j].reset();
    }
    base_ = j + 1;
    next_ = std::max(next_, base_);
    changed_.notify_all();
    return true;
}

TDeflatePipeline::TBytes TDeflatePipeline::SpareBuffer() {
    if (spare_.empty()) return {};
    TBytes buffer = std::move(spare_.back());
    spare_.pop_back();
    return buffer;
}

void TDeflatePipeline::GiveBack(TBytes&& data) {
    std::lock_guard<std::mutex> lock(mutex_);
    // No more are ever in use at once than the window, the workers' pieces and the writer's.
    if (spare_.size() < window_ + threads_.size() + 1) spare_.push_back(std::move(data));
}

TDeflatePipeline::TPiece TDeflatePipeline::Run(const TJob& job, TWorkerState& state, TBytes buffer) const {
    TPiece piece;
    piece.Data = std::move(buffer);
    piece.Data.clear();
    const TSource& src = sources_[job.Source];
    TFile f;
    const bool shared = src.Fd >= 0;
    if (!shared) {
        f.fd = ::open(src.Path.c_str(), O_RDONLY | O_CLOEXEC | (followLinks_ ? 0 : O_NOFOLLOW));
        if (f.fd < 0) return piece;
    }
    const int fd = shared ? src.Fd : f.fd;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return piece;
    // A chunk after the first reads the 32 KiB before it as the dictionary.
    const uint64_t dict = std::min(job.Offset, kDictionary);
    const uint64_t from = job.Offset - dict;
    if (!shared && from > 0 && ::lseek(fd, static_cast<off_t>(from), SEEK_SET) != static_cast<off_t>(from))
        return piece;
    // One byte more than wanted on the last piece shows a file that grew since the scan.
    const uint64_t want = dict + job.Length + (job.Last ? 1 : 0);
    uint8_t* raw = state.Raw.get();
    uint64_t got = 0;
    while (got < want) {
        // A shared descriptor has one offset for all threads: each reads at its own.
        const int64_t n =
            shared ? ::pread(fd, raw + got, static_cast<size_t>(want - got), static_cast<off_t>(from + got))
                   : reader_(fd, raw + got, static_cast<size_t>(want - got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return piece;
        if (n == 0) break;
        got += static_cast<uint64_t>(n);
    }
    if (got != dict + job.Length) return piece;
    const uint8_t* data = raw + dict;
    const size_t len = static_cast<size_t>(job.Length);
    piece.RawSize = job.Length;
    piece.Crc = ~Crc32Update(0xFFFFFFFFu, data, len);

    if (job.Whole) {
        if (!state.Whole) return piece;
        const size_t bound = libdeflate_deflate_compress_bound(state.Whole, len);
        piece.Data.resize(bound);
        const size_t n = libdeflate_deflate_compress(state.Whole, data, len, piece.Data.data(), bound);
        if (n == 0) return piece;
        piece.Data.resize(n);
        piece.Ok = true;
        return piece;
    }
    if (!state.ZsReady || deflateReset(&state.Zs) != Z_OK) return piece;
    z_stream& zs = state.Zs;
    if (dict > 0 && deflateSetDictionary(&zs, raw, static_cast<uInt>(dict)) != Z_OK) return piece;
    // A sync flush ends each chunk but the last on a byte boundary; the last one ends the stream.
    piece.Data.resize(deflateBound(&zs, static_cast<uLong>(len)) + 16);
    zs.next_in = const_cast<Bytef*>(data);
    zs.avail_in = static_cast<uInt>(len);
    zs.next_out = piece.Data.data();
    zs.avail_out = static_cast<uInt>(piece.Data.size());
    const int flush = job.Last ? Z_FINISH : Z_SYNC_FLUSH;
    const int r = deflate(&zs, flush);
    if ((job.Last && r != Z_STREAM_END) ||
        (!job.Last && (r != Z_OK || zs.avail_in != 0 || zs.avail_out == 0)))
        return piece;
    piece.Data.resize(piece.Data.size() - zs.avail_out);
    piece.Ok = true;
    return piece;
}

} // namespace dav
