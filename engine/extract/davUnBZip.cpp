#include "davUnBZip.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include <sys/stat.h>

namespace dav {

TBzDecompressStream::TBzDecompressStream(TStream32& source, TStreamCipher* cipher)
    : source_(source), cipher_(cipher), in_(65536) {
    if (BZ2_bzDecompressInit(&bz_, 0, 0) != BZ_OK) throw EDavError(E_OUT_OF_MEMORY);
}

TBzDecompressStream::~TBzDecompressStream() {
    BZ2_bzDecompressEnd(&bz_);
}

int64_t TBzDecompressStream::Read(void* buffer, int64_t count) {
    if (count <= 0 || ended_) return 0;
    int64_t produced = 0;
    auto* out = static_cast<char*>(buffer);
    while (produced < count) {
        if (bz_.avail_in == 0) {
            if (sourceEmpty_) break;
            const int64_t got = source_.Read(in_.data(), static_cast<int64_t>(in_.size()));
            if (got <= 0) {
                sourceEmpty_ = true;
                break;
            }
            if (cipher_) cipher_->Decipher(reinterpret_cast<uint8_t*>(in_.data()), static_cast<size_t>(got));
            bz_.next_in = in_.data();
            bz_.avail_in = static_cast<unsigned>(got);
        }
        const unsigned want = static_cast<unsigned>(std::min<int64_t>(count - produced, 1 << 30));
        bz_.next_out = out + produced;
        bz_.avail_out = want;
        const int r = BZ2_bzDecompress(&bz_);
        produced += want - bz_.avail_out;
        if (r == BZ_STREAM_END) {
            ended_ = true;
            break;
        }
        if (r != BZ_OK) return r < 0 ? r : BZ_DATA_ERROR;
    }
    totalOut_ += produced;
    return produced;
}

int64_t TBzDecompressStream::Seek(int64_t offset, TSeekOrigin origin) {
    return offset == 0 && origin == soCurrent ? totalOut_ : -1;
}

} // namespace dav

namespace dav {

// ---------------------------------------------------------------- block markers

namespace {

constexpr uint64_t kBlockMagic = 0x314159265359ull;
constexpr uint64_t kEndMagic = 0x177245385090ull;

// For each 16-bit value, the bit phases r (0..7) at which a marker starting at bit 8*q + r would put
// exactly that value into bytes q+1 and q+2: low byte for the block marker, high byte for the end.
const std::array<uint16_t, 65536>& MarkerTable() {
    static const std::array<uint16_t, 65536> table = [] {
        std::array<uint16_t, 65536> t{};
        for (int r = 0; r < 8; ++r) {
            t[(kBlockMagic >> (24 + r)) & 0xFFFF] |= static_cast<uint16_t>(1u << r);
            t[(kEndMagic >> (24 + r)) & 0xFFFF] |= static_cast<uint16_t>(1u << (8 + r));
        }
        return t;
    }();
    return table;
}

// Up to 57 bits from data at bit offset `bit`, MSB first; the caller has checked the bounds.
uint64_t BitsAt(const uint8_t* data, int64_t bit, int n) {
    uint64_t v = 0;
    const int64_t first = bit >> 3;
    const int64_t last = (bit + n - 1) >> 3;
    for (int64_t i = first; i <= last; ++i) v = (v << 8) | data[i];
    const int64_t tail = (last + 1) * 8 - (bit + n);
    return (v >> tail) & ((n == 64 ? 0 : (1ull << n)) - 1);
}

} // namespace

int64_t FindBZip2Marker(const uint8_t* data, size_t size, int64_t from, bool& eos) {
    const auto& table = MarkerTable();
    const int64_t bits = static_cast<int64_t>(size) * 8;
    if (from < 0) from = 0;
    for (int64_t q = from >> 3; q + 2 < static_cast<int64_t>(size); ++q) {
        const uint16_t phases = table[(uint16_t(data[q + 1]) << 8) | data[q + 2]];
        if (!phases) continue;
        for (int r = 0; r < 8; ++r) {
            const bool isBlock = phases & (1u << r), isEnd = phases & (1u << (8 + r));
            if (!isBlock && !isEnd) continue;
            const int64_t at = q * 8 + r;
            if (at < from || at + 48 > bits) continue;
            const uint64_t v = BitsAt(data, at, 48);
            if (v == kBlockMagic || v == kEndMagic) {
                eos = v == kEndMagic;
                return at;
            }
        }
    }
    return -1;
}

// ---------------------------------------------------------------- the block route

namespace {

// libbzip2 allocates the same few buffers for every block; a decoder thread keeps them for the next.
// Each allocation carries its size in front of it.
struct TBzAllocCache {
    static constexpr size_t kHead = 16;
    std::vector<void*> spare;
    ~TBzAllocCache() {
        for (void* p : spare) std::free(p);
    }
    static size_t SizeOf(void* raw) {
        size_t n;
        std::memcpy(&n, raw, sizeof n);
        return n;
    }
    static void* Alloc(void* opaque, int items, int size) {
        auto* self = static_cast<TBzAllocCache*>(opaque);
        const int64_t bytes = int64_t(items) * size;
        if (items < 0 || size < 0 || bytes > INT32_MAX) return nullptr;
        for (size_t i = 0; i < self->spare.size(); ++i)
            if (SizeOf(self->spare[i]) == size_t(bytes)) {
                void* raw = self->spare[i];
                self->spare.erase(self->spare.begin() + std::ptrdiff_t(i));
                return static_cast<char*>(raw) + kHead;
            }
        void* raw = std::malloc(size_t(bytes) + kHead);
        if (!raw) return nullptr;
        const size_t n = size_t(bytes);
        std::memcpy(raw, &n, sizeof n);
        return static_cast<char*>(raw) + kHead;
    }
    static void Free(void* opaque, void* p) {
        if (!p) return;
        auto* self = static_cast<TBzAllocCache*>(opaque);
        void* raw = static_cast<char*>(p) - kHead;
        if (self->spare.size() < 4)
            self->spare.push_back(raw);
        else
            std::free(raw);
    }
};

enum TEntryKind { ekBlock, ekFail, ekFinish };

// One entry of the ordered queue: a block to decode, the point where the block route gives up, or
// the clean end of the file.
struct TBlockJob {
    TEntryKind kind = ekBlock;
    int64_t streamStart = 0; // byte offset of the stream's "BZh"
    int streamIndex = 0;     // streams before this one
    int64_t trailing = 0;    // ekFinish: bytes after the last stream
    std::vector<char> in;    // a one-block stream made from the block's bits
    std::vector<char> out;
    bool taken = false, done = false, ok = false;
    bool big = false; // decoded and checked, but too large to hold: decoded again as it is read
};

// The largest decoded block held whole; larger ones (long runs) are decoded again while read.
constexpr size_t kHoldLimit = size_t(8) << 20;

void DecodeBlock(TBlockJob& job, TBzAllocCache& cache, const std::atomic<bool>& stop) {
    bz_stream z{};
    z.bzalloc = TBzAllocCache::Alloc;
    z.bzfree = TBzAllocCache::Free;
    z.opaque = &cache;
    if (BZ2_bzDecompressInit(&z, 0, 0) != BZ_OK) return;
    z.next_in = job.in.data();
    z.avail_in = static_cast<unsigned>(job.in.size());
    job.out.resize(std::min<size_t>(job.in.size() * 4 + 65536, kHoldLimit));
    std::vector<char> scratch;
    size_t filled = 0;
    int rc = BZ_OK;
    while (!stop.load(std::memory_order_relaxed)) {
        if (!job.big && filled == job.out.size()) {
            if (job.out.size() < kHoldLimit)
                job.out.resize(std::min(job.out.size() * 2, kHoldLimit));
            else
                job.big = true, scratch.resize(1 << 20);
        }
        char* at = job.big ? scratch.data() : job.out.data() + filled;
        const unsigned room = static_cast<unsigned>(job.big ? scratch.size() : job.out.size() - filled);
        z.next_out = at;
        z.avail_out = room;
        rc = BZ2_bzDecompress(&z);
        if (!job.big) filled += room - z.avail_out;
        if (rc != BZ_OK) break;
        if (z.avail_in == 0 && z.avail_out == room) break; // wants more than the block holds
    }
    BZ2_bzDecompressEnd(&z);
    job.ok = rc == BZ_STREAM_END && !stop.load(std::memory_order_relaxed);
    if (job.big)
        job.out.clear();
    else
        job.out.resize(filled);
    if (!job.ok) job.out.clear();
}

} // namespace

struct TBZip2Source::TBlocks {
    TBlocks(TStream32& s, int threads) : s_(s), threads_(threads) {}
    ~TBlocks() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
            stopFlag_ = true;
            todo_.clear();
        }
        changed_.notify_all();
        for (auto& t : pool_) t.join();
        if (bigOpen_) BZ2_bzDecompressEnd(&big_);
    }

    // ---- input: a window of the file, read forward
    bool Ensure(int64_t end) { // the window covers bytes before `end`
        while (winStart_ + int64_t(win_.size()) < end) {
            if (inEof_) return false;
            const int64_t at = winStart_ + int64_t(win_.size());
            if (s_.Seek(at, soBeginning) != at) {
                inEof_ = true;
                return false;
            }
            const size_t old = win_.size();
            win_.resize(old + kChunk);
            const int64_t got = s_.Read(win_.data() + old, kChunk);
            win_.resize(old + size_t(std::max<int64_t>(got, 0)));
            if (got <= 0) inEof_ = true;
        }
        return true;
    }
    void DropBefore(int64_t byte) {
        const int64_t n = byte - winStart_;
        if (n < int64_t(kChunk)) return;
        win_.erase(win_.begin(), win_.begin() + n);
        winStart_ = byte;
    }
    const uint8_t* W(int64_t byte) const { return win_.data() + (byte - winStart_); }

    // ---- the scanner: appends the next entry to order_
    void Fail() {
        auto e = std::make_shared<TBlockJob>();
        e->kind = ekFail;
        e->streamStart = streamStart_;
        e->streamIndex = streamIndex_;
        order_.push_back(std::move(e));
        scanDone_ = true;
    }
    void ScanOne() {
        for (;;) {
            if (!inStream_) {
                Ensure(next_ + 4);
                const int64_t have = winStart_ + int64_t(win_.size()) - next_;
                const uint8_t* h = W(next_);
                if (have < 4 || std::memcmp(h, "BZh", 3) != 0 || h[3] < '1' || h[3] > '9') {
                    if (streams_ == 0) { // no stream at all: the whole-file decoder names the fault
                        streamStart_ = 0;
                        streamIndex_ = 0;
                        return Fail();
                    }
                    int64_t trailing = std::max<int64_t>(have, 0);
                    while (Ensure(winStart_ + int64_t(win_.size()) + 1)) {
                    }
                    trailing = winStart_ + int64_t(win_.size()) - next_;
                    auto e = std::make_shared<TBlockJob>();
                    e->kind = ekFinish;
                    e->trailing = std::max<int64_t>(trailing, 0);
                    e->streamIndex = streams_;
                    order_.push_back(std::move(e));
                    scanDone_ = true;
                    return;
                }
                level_ = h[3];
                streamStart_ = next_;
                streamIndex_ = streams_++;
                bit_ = (next_ + 4) * 8;
                combined_ = 0;
                inStream_ = true;
            }
            if (!Ensure((bit_ + 80 + 7) / 8)) return Fail();
            const uint64_t magic = BitsAt(W(0), bit_ - winStart_ * 8, 48);
            if (magic == kEndMagic) {
                const uint32_t crc = uint32_t(BitsAt(W(0), bit_ + 48 - winStart_ * 8, 32));
                if (crc != combined_) return Fail();
                next_ = (bit_ + 80 + 7) / 8;
                inStream_ = false;
                DropBefore(next_);
                continue;
            }
            if (magic != kBlockMagic) return Fail();
            // The block runs to the next marker; one found by chance inside it makes a piece
            // that fails to decode, and the stream then goes to the whole-stream decoder.
            const int64_t limit = (bit_ >> 3) + int64_t(level_ - '0') * 100000 * 20 / 8 + 65536;
            int64_t from = bit_ + 80, found = -1;
            bool eos = false;
            for (;;) {
                const int64_t endByte = winStart_ + int64_t(win_.size());
                found = FindBZip2Marker(win_.data(), win_.size(), from - winStart_ * 8, eos);
                if (found >= 0) {
                    found += winStart_ * 8;
                    break;
                }
                if (endByte > limit || !Ensure(endByte + kChunk)) break;
                from = std::max(from, (endByte - 7) * 8);
            }
            if (found < 0 || (found >> 3) > limit) return Fail();
            auto job = std::make_shared<TBlockJob>();
            job->streamStart = streamStart_;
            job->streamIndex = streamIndex_;
            const uint32_t crc = uint32_t(BitsAt(W(0), bit_ + 48 - winStart_ * 8, 32));
            MakeOneBlockStream(*job, bit_, found, crc);
            combined_ = ((combined_ << 1) | (combined_ >> 31)) ^ crc;
            bit_ = found;
            DropBefore(bit_ >> 3);
            order_.push_back(job);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                todo_.push_back(job);
            }
            changed_.notify_one();
            return;
        }
    }
    // "BZh" and the level, the block's bits from `from` to `to` moved to a byte boundary, then the
    // end marker with the block's CRC as the combined one.
    void MakeOneBlockStream(TBlockJob& job, int64_t from, int64_t to, uint32_t crc) {
        const int64_t n = to - from;
        std::vector<char>& o = job.in;
        o.resize(size_t(4 + (n + 80) / 8 + 2));
        o[0] = 'B', o[1] = 'Z', o[2] = 'h', o[3] = char(level_);
        const uint8_t* src = W(from >> 3);
        const int s = int(from & 7);
        const int64_t whole = n / 8;
        auto* dst = reinterpret_cast<uint8_t*>(o.data() + 4);
        if (s == 0)
            std::memcpy(dst, src, size_t(whole));
        else
            for (int64_t i = 0; i < whole; ++i) dst[i] = uint8_t((src[i] << s) | (src[i + 1] >> (8 - s)));
        // The last few bits, the end marker and the CRC through a small accumulator.
        uint64_t acc = 0;
        int accBits = 0;
        size_t at = size_t(4 + whole);
        auto put = [&](uint64_t v, int bits) {
            for (int i = bits - 1; i >= 0; --i) {
                acc = (acc << 1) | ((v >> i) & 1);
                if (++accBits == 8) {
                    o[at++] = char(acc);
                    acc = 0;
                    accBits = 0;
                }
            }
        };
        const int rest = int(n % 8);
        if (rest) put(BitsAt(W(0), from + whole * 8 - winStart_ * 8, rest), rest);
        put(kEndMagic, 48);
        put(crc, 32);
        if (accBits) put(0, 8 - accBits);
        o.resize(at);
    }

    // ---- the pool
    void StartPool() {
        const int n = threads_ > 0 ? threads_ : int(std::clamp(std::thread::hardware_concurrency(), 1u, 8u));
        for (int i = 0; i < n; ++i) pool_.emplace_back([this] { Work(); });
    }
    void Work() {
        TBzAllocCache cache;
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            changed_.wait(lock, [&] { return stop_ || !todo_.empty(); });
            if (stop_) return;
            std::shared_ptr<TBlockJob> job = std::move(todo_.front());
            todo_.pop_front();
            job->taken = true;
            lock.unlock();
            DecodeBlock(*job, cache, stopFlag_);
            lock.lock();
            job->done = true;
            changed_.notify_all();
        }
    }
    // Waits for the entry at the front, or decodes it here when no thread has taken it.
    void Settle(TBlockJob& job) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!job.taken) {
            for (auto it = todo_.begin(); it != todo_.end(); ++it)
                if (it->get() == &job) {
                    todo_.erase(it);
                    break;
                }
            job.taken = true;
            lock.unlock();
            DecodeBlock(job, cache_, stopFlag_);
            lock.lock();
            job.done = true;
            return;
        }
        changed_.wait(lock, [&] { return job.done; });
    }
    void Abandon() {
        std::lock_guard<std::mutex> lock(mutex_);
        todo_.clear();
        order_.clear();
    }

    static constexpr size_t kChunk = 256 * 1024;
    static constexpr size_t kAhead = 6; // entries queued: memory stays flat whatever the size
    TStream32& s_;
    int threads_;
    std::vector<uint8_t> win_;
    int64_t winStart_ = 0;
    bool inEof_ = false;
    // scanner
    bool inStream_ = false, scanDone_ = false;
    int64_t next_ = 0, streamStart_ = 0, bit_ = 0;
    int streams_ = 0, streamIndex_ = 0;
    char level_ = '9';
    uint32_t combined_ = 0;
    // the ordered entries, the work list and the pool
    std::deque<std::shared_ptr<TBlockJob>> order_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::shared_ptr<TBlockJob>> todo_;
    bool stop_ = false;
    std::atomic<bool> stopFlag_{false};
    std::vector<std::thread> pool_;
    TBzAllocCache cache_;
    int consumed_ = 0; // blocks handed out: the first is decoded alone, for callers that peek
    // the entry being read
    std::shared_ptr<TBlockJob> current_;
    size_t at_ = 0;
    bz_stream big_{};
    bool bigOpen_ = false;
    int64_t streamOut_ = 0, outStream_ = -1; // bytes handed out of the stream starting at outStream_
};

// ---------------------------------------------------------------- whole .bz2 files

TBZip2Source::TBZip2Source(TStream32& s, int threads) : s_(s), in_(65536) {
    if (threads != 0) blocks_ = std::make_unique<TBlocks>(s, threads);
}

TBZip2Source::~TBZip2Source() {
    blocks_.reset();
    if (open_) BZ2_bzDecompressEnd(&bz_);
}

bool TBZip2Source::StartSequential(int64_t at, int streamsBefore, int64_t skip) {
    blocks_.reset();
    fellBack_ = true;
    pos_ = at;
    eof_ = false;
    bz_.next_in = in_.data();
    bz_.avail_in = 0;
    streams_ = streamsBefore;
    if (streamsBefore > 0 && !Begin()) {
        if (!error_) error_ = E_BAD_HEADER;
        return false;
    }
    // What the blocks gave of this stream is given again by the decoder: passed over.
    std::vector<char> scratch(size_t(std::min<int64_t>(std::max<int64_t>(skip, 1), 1 << 20)));
    while (skip > 0) {
        const int64_t n = ReadSequential(scratch.data(), std::min<int64_t>(skip, int64_t(scratch.size())));
        if (n <= 0) {
            if (!error_) error_ = E_DECOMPRESS;
            return false;
        }
        skip -= n;
    }
    return true;
}

int64_t TBZip2Source::Read(void* buffer, int64_t count) {
    if (!blocks_) return ReadSequential(buffer, count);
    if (error_) return -1;
    TBlocks& b = *blocks_;
    auto* out = static_cast<char*>(buffer);
    int64_t produced = 0;
    while (produced < count && !done_ && !error_) {
        if (b.current_) {
            TBlockJob& j = *b.current_;
            int64_t n = 0;
            if (j.big) {
                if (!b.bigOpen_) {
                    b.big_ = bz_stream{};
                    if (BZ2_bzDecompressInit(&b.big_, 0, 0) != BZ_OK) {
                        error_ = E_OUT_OF_MEMORY;
                        break;
                    }
                    b.bigOpen_ = true;
                    b.big_.next_in = j.in.data();
                    b.big_.avail_in = unsigned(j.in.size());
                }
                const unsigned room = unsigned(std::min<int64_t>(count - produced, 1 << 30));
                b.big_.next_out = out + produced;
                b.big_.avail_out = room;
                const int rc = BZ2_bzDecompress(&b.big_);
                n = room - b.big_.avail_out;
                if (rc == BZ_STREAM_END) {
                    BZ2_bzDecompressEnd(&b.big_);
                    b.bigOpen_ = false;
                    b.current_.reset();
                } else if (rc != BZ_OK || (n == 0 && b.big_.avail_in == 0)) {
                    error_ = E_DECOMPRESS; // it decoded once already: the memory changed under it
                }
            } else {
                n = std::min<int64_t>(count - produced, int64_t(j.out.size() - b.at_));
                std::memcpy(out + produced, j.out.data() + b.at_, size_t(n));
                b.at_ += size_t(n);
                if (b.at_ == j.out.size()) b.current_.reset();
            }
            produced += n;
            b.streamOut_ += n;
            continue;
        }
        // A few blocks in flight; only one before the first is read, for callers that peek.
        const size_t ahead = b.consumed_ == 0 ? 1 : TBlocks::kAhead;
        while (!b.scanDone_ && b.order_.size() < ahead) b.ScanOne();
        if (b.pool_.empty() && b.todo_.size() >= 2) b.StartPool();
        if (b.order_.empty()) { // the scanner always ends with a finish or a fail
            error_ = E_DECOMPRESS;
            break;
        }
        std::shared_ptr<TBlockJob> e = b.order_.front();
        if (e->kind == ekFinish) {
            trailing_ = e->trailing;
            streams_ = e->streamIndex;
            done_ = true;
            break;
        }
        const int64_t skip = b.outStream_ == e->streamStart ? b.streamOut_ : 0;
        if (e->kind == ekBlock) b.Settle(*e);
        if (e->kind == ekFail || !e->ok) {
            const int64_t at = e->streamStart;
            const int before = e->streamIndex;
            e.reset();
            if (StartSequential(at, before, skip)) {
                const int64_t more = ReadSequential(out + produced, count - produced);
                if (more > 0) produced += more;
            }
            break;
        }
        b.order_.pop_front();
        ++b.consumed_;
        if (b.outStream_ != e->streamStart) {
            b.outStream_ = e->streamStart;
            b.streamOut_ = 0;
        }
        streams_ = std::max(streams_, e->streamIndex + 1);
        b.current_ = std::move(e);
        b.at_ = 0;
    }
    return produced > 0 ? produced : (error_ ? -1 : 0);
}

bool TBZip2Source::Refill() {
    if (eof_) return false;
    if (bz_.avail_in > 0 && bz_.next_in != in_.data()) std::memmove(in_.data(), bz_.next_in, bz_.avail_in);
    if (s_.Seek(pos_, soBeginning) != pos_) return !(eof_ = true);
    const int64_t got = s_.Read(in_.data() + bz_.avail_in, static_cast<int64_t>(in_.size() - bz_.avail_in));
    if (got <= 0) return !(eof_ = true);
    pos_ += got;
    bz_.next_in = in_.data();
    bz_.avail_in += static_cast<unsigned>(got);
    return true;
}

// A new stream starts at next_in: "BZh" and a block size digit.
bool TBZip2Source::Begin() {
    while (bz_.avail_in < 4 && Refill()) {
    }
    if (bz_.avail_in < 4 || std::memcmp(bz_.next_in, "BZh", 3) != 0 || bz_.next_in[3] < '1' ||
        bz_.next_in[3] > '9')
        return false;
    char* next = bz_.next_in;
    const unsigned left = bz_.avail_in;
    if (open_) BZ2_bzDecompressEnd(&bz_);
    bz_ = bz_stream{};
    open_ = BZ2_bzDecompressInit(&bz_, 0, 0) == BZ_OK;
    if (!open_) {
        error_ = E_OUT_OF_MEMORY;
        return false;
    }
    bz_.next_in = next;
    bz_.avail_in = left;
    ++streams_;
    return true;
}

int64_t TBZip2Source::ReadSequential(void* buffer, int64_t count) {
    if (error_) return -1;
    if (streams_ == 0 && !done_ && !Begin()) {
        if (!error_) error_ = E_BAD_HEADER;
        return -1;
    }
    auto* out = static_cast<char*>(buffer);
    int64_t produced = 0;
    while (produced < count && !done_ && !error_) {
        if (bz_.avail_in == 0 && !Refill()) {
            error_ = E_READ_FILE; // the stream stops before its end mark
            break;
        }
        bz_.next_out = out + produced;
        bz_.avail_out = static_cast<unsigned>(std::min<int64_t>(count - produced, 1 << 30));
        const unsigned room = bz_.avail_out;
        const int rc = BZ2_bzDecompress(&bz_);
        produced += room - bz_.avail_out;
        if (rc == BZ_STREAM_END) {
            if (Begin()) continue;
            if (error_) break;
            // Whatever is left is no stream: counted and passed over, as bzip2 does.
            trailing_ += bz_.avail_in;
            bz_.avail_in = 0;
            while (Refill()) {
                trailing_ += bz_.avail_in;
                bz_.avail_in = 0;
            }
            done_ = true;
        } else if (rc == BZ_MEM_ERROR) {
            error_ = E_OUT_OF_MEMORY;
        } else if (rc != BZ_OK) {
            error_ = E_DECOMPRESS;
        }
    }
    return produced > 0 ? produced : (error_ ? -1 : 0);
}

std::string BZip2OutputName(const std::string& archive) {
    std::string name = ExtractFileName(archive);
    const std::string ext = LowerCase(ExtractFileExt(name));
    const std::string stem = name.substr(0, name.size() - ext.size());
    if (ext == ".bz" || ext == ".bz2" || ext == ".bzip" || ext == ".bzip2")
        name = stem;
    else if (ext == ".tbz" || ext == ".tbz2" || ext == ".tb2")
        name = stem + ".tar";
    return name.empty() ? ExtractFileName(archive) : name;
}

namespace {
TDecodeResult DecodeWhole(TDecodeJob&) {
    return drUnsupported; // the pass decodes through its source
}
constexpr TDecoderRow kBZip2Decoders[] = {{12, DecodeWhole}};
} // namespace

std::span<const TDecoderRow> TUnBZip::Decoders() const {
    return kBZip2Decoders;
}

void TUnBZip::ExtractEntries(TStream32* archive) {
    if (!archive) return;
    uint8_t head[4] = {};
    if (ReadAt(*archive, 0, head, 4) != 4 || std::memcmp(head, "BZh", 3) != 0) {
        ReportError(FArchiveFile, "", 25244, FVolumeName);
        return;
    }
    struct stat st;
    const uint32_t date =
        ::stat(FArchiveFile.c_str(), &st) == 0 ? UnixTimeToDosDate(st.st_mtime) : 0x00210000u;
    std::string name = BZip2OutputName(FArchiveFile);
    if (OnGetOutFilename) {
        std::string chosen = name;
        OnGetOutFilename(this, chosen);
        if (!chosen.empty()) name = chosen;
    }
    ExtractSingle(*archive, name, 12, date, -1, [archive] {
        return std::unique_ptr<TListingTarSource>(std::make_unique<TBZip2Source>(*archive));
    });
}

} // namespace dav
