#include "davStreams.h"

#include "davGbls.h"
#include "platform/MessagePump.h"
#include "platform/TempNames.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace dav {

// ---------------------------------------------------------------- TStream32

int64_t TStream32::Size() {
    const int64_t pos = Seek(0, soCurrent);
    const int64_t end = Seek(0, soEnd);
    Seek(pos, soBeginning);
    return end;
}

bool TStream32::SetSize(int64_t) {
    return false;
}

int64_t TStream32::CopyBlocks(TStream32& source, int64_t count, size_t blockSize) {
    if (count == 0) {
        source.Seek(0, soBeginning);
        count = source.Size();
    }
    std::vector<uint8_t> buf(static_cast<size_t>(std::min<int64_t>(count, static_cast<int64_t>(blockSize))));
    int64_t copied = 0;
    while (copied < count) {
        platform::PumpMessages();
        if (Progress.Cancelled() || source.Progress.Cancelled()) break;
        const int64_t want = std::min<int64_t>(count - copied, static_cast<int64_t>(buf.size()));
        const int64_t got = source.Read(buf.data(), want);
        if (got <= 0) break;
        const int64_t put = Write(buf.data(), got);
        if (put > 0) copied += put;
        if (put != got) break;
    }
    return copied;
}

int64_t TStream32::CopyFrom(TStream32& source, int64_t count) {
    return CopyBlocks(source, count, 131072);
}

// ---------------------------------------------------------------- THandleStream32

int64_t THandleStream32::Read(void* buffer, int64_t count) {
    if (handle_ < 0 || count <= 0) return 0;
    int64_t done = 0;
    auto* p = static_cast<uint8_t*>(buffer);
    while (done < count) {
        const ssize_t n =
            ::read(handle_, p + done, static_cast<size_t>(std::min<int64_t>(count - done, INT_MAX)));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) lastError_ = errno;
        if (n <= 0) break;
        done += n;
    }
    if (done > 0 && Progress.Notify) Progress.Consumed(count);
    return done;
}

int64_t THandleStream32::Write(const void* buffer, int64_t count) {
    if (handle_ < 0 || count <= 0) return 0;
    int64_t done = 0;
    auto* p = static_cast<const uint8_t*>(buffer);
    while (done < count) {
        const ssize_t n =
            ::write(handle_, p + done, static_cast<size_t>(std::min<int64_t>(count - done, INT_MAX)));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            lastError_ = n < 0 ? errno : ENOSPC;
            break;
        }
        done += n;
    }
    return done;
}

int64_t THandleStream32::Seek(int64_t offset, TSeekOrigin origin) {
    if (handle_ < 0) return -1;
    const int whence = origin == soBeginning ? SEEK_SET : origin == soCurrent ? SEEK_CUR : SEEK_END;
    const off_t r = ::lseek(handle_, static_cast<off_t>(offset), whence);
    if (r < 0) lastError_ = errno;
    return r;
}

int64_t THandleStream32::Size() {
    struct stat st;
    if (handle_ < 0 || fstat(handle_, &st) != 0) return -1;
    return st.st_size;
}

bool THandleStream32::SetSize(int64_t size) {
    if (handle_ < 0 || Seek(size, soBeginning) < 0) return false;
    if (ftruncate(handle_, static_cast<off_t>(size)) != 0) {
        lastError_ = errno;
        return false;
    }
    return true;
}

bool THandleStream32::Flush() {
    return handle_ >= 0 && fsync(handle_) == 0;
}

// ---------------------------------------------------------------- TFileStream32

namespace {
int OpenFlags(uint16_t mode) {
    if (mode == fmCreate) return O_RDWR | O_CREAT | O_TRUNC;
    switch (mode & 3) {
    case fmOpenWrite:
        return O_WRONLY;
    case fmOpenReadWrite:
        return O_RDWR;
    default:
        return O_RDONLY;
    }
}
} // namespace

TFileStream32::TFileStream32(const std::string& fileName, uint16_t mode)
    : THandleStream32(-1), fileName_(fileName) {
    if (fileName.empty()) {
        lastError_ = ENOENT;
        return;
    }
    handle_ = ::open(fileName.c_str(), OpenFlags(mode) | O_CLOEXEC, 0666);
    if (handle_ < 0) {
        lastError_ = errno;
        return;
    }
    struct stat st;
    // A folder opens on Linux but is no file stream.
    if (fstat(handle_, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(handle_);
        handle_ = -1;
        lastError_ = EISDIR;
    }
}

TFileStream32::TFileStream32(int handle, const std::string& fileName)
    : THandleStream32(handle), fileName_(fileName) {
    if (handle < 0) lastError_ = errno;
}

TFileStream32::~TFileStream32() {
    Close();
}

bool TFileStream32::Close() {
    bool ok = true;
    if (handle_ >= 0) ok = ::close(handle_) == 0;
    handle_ = -1;
    return ok;
}

// ---------------------------------------------------------------- TBufferedReadStream32

TBufferedReadStream32::TBufferedReadStream32(TStream32& source, size_t blockSize)
    : source_(source), block_(blockSize), pos_(source.Position()), size_(source.Size()) {
    Progress = source.Progress;
}

int64_t TBufferedReadStream32::Read(void* buffer, int64_t count) {
    auto* out = static_cast<uint8_t*>(buffer);
    int64_t done = 0;
    while (done < count && pos_ < size_) {
        if (pos_ < blockPos_ || pos_ >= blockPos_ + blockLen_) {
            // Large reads bypass the block.
            if (count - done >= static_cast<int64_t>(block_.size())) {
                if (source_.Seek(pos_, soBeginning) != pos_) break;
                const int64_t n = source_.Read(out + done, count - done);
                if (n <= 0) break;
                done += n;
                pos_ += n;
                continue;
            }
            if (source_.Seek(pos_, soBeginning) != pos_) break;
            blockPos_ = pos_;
            blockLen_ =
                std::max<int64_t>(source_.Read(block_.data(), static_cast<int64_t>(block_.size())), 0);
            if (blockLen_ == 0) break;
        }
        const int64_t n = std::min(count - done, blockPos_ + blockLen_ - pos_);
        std::memcpy(out + done, block_.data() + (pos_ - blockPos_), static_cast<size_t>(n));
        done += n;
        pos_ += n;
    }
    return done;
}

int64_t TBufferedReadStream32::Seek(int64_t offset, TSeekOrigin origin) {
    const int64_t base = origin == soBeginning ? 0 : origin == soCurrent ? pos_ : size_;
    if (base + offset < 0) return -1;
    pos_ = base + offset;
    return pos_;
}

// ---------------------------------------------------------------- TLimitStream32

TLimitStream32::TLimitStream32(TStream32& base, int64_t length)
    : base_(base), length_(std::max<int64_t>(length, 0)) {
    Progress = base.Progress;
}

int64_t TLimitStream32::Read(void* buffer, int64_t count) {
    const int64_t n = std::min(count, length_ - pos_);
    if (n <= 0) return 0;
    const int64_t got = base_.Read(buffer, n);
    if (got > 0) pos_ += got;
    highWater_ = std::max(highWater_, pos_);
    return got;
}

int64_t TLimitStream32::Seek(int64_t offset, TSeekOrigin origin) {
    const int64_t base = origin == soBeginning ? 0 : origin == soCurrent ? pos_ : length_;
    const int64_t target = base + offset;
    if (target < 0 || target > length_) return -1;
    if (target != pos_ && base_.Seek(target - pos_, soCurrent) < 0) return -1;
    pos_ = target;
    return pos_;
}

// ---------------------------------------------------------------- memory streams

void TCustomMemoryStream32::SetPointer(uint8_t* memory, int64_t size) {
    memory_ = memory;
    size_ = size;
}

int64_t TCustomMemoryStream32::Read(void* buffer, int64_t count) {
    if (count <= 0 || position_ >= size_) return 0;
    const int64_t n = std::min(count, size_ - position_);
    std::memcpy(buffer, memory_ + position_, static_cast<size_t>(n));
    position_ += n;
    return n;
}

int64_t TCustomMemoryStream32::Write(const void* buffer, int64_t count) {
    if (count <= 0 || position_ >= size_) return 0;
    const int64_t n = std::min(count, size_ - position_);
    std::memcpy(memory_ + position_, buffer, static_cast<size_t>(n));
    position_ += n;
    return n;
}

int64_t TCustomMemoryStream32::Seek(int64_t offset, TSeekOrigin origin) {
    const int64_t base = origin == soBeginning ? 0 : origin == soCurrent ? position_ : size_;
    const int64_t target = base + offset;
    if (target < 0) return -1;
    position_ = target;
    return position_;
}

TMemoryStream32::~TMemoryStream32() {
    std::free(memory_);
}

void TMemoryStream32::SetCapacity(int64_t capacity) {
    constexpr int64_t kStep = 8192;
    if (capacity != capacity_) capacity = (capacity + kStep - 1) / kStep * kStep;
    if (capacity == capacity_) return;
    if (capacity == 0) {
        std::free(memory_);
        memory_ = nullptr;
        capacity_ = 0;
        return;
    }
    auto* p = static_cast<uint8_t*>(std::realloc(memory_, static_cast<size_t>(capacity)));
    if (!p) throw EDavError(E_MEMSTREAM_GROW);
    memory_ = p;
    capacity_ = capacity;
}

bool TMemoryStream32::SetSize(int64_t size) {
    if (size < 0) return false;
    if (size > capacity_) SetCapacity(size);
    size_ = size;
    if (position_ > size_) position_ = size_;
    return true;
}

int64_t TMemoryStream32::Write(const void* buffer, int64_t count) {
    if (count <= 0) return 0;
    const int64_t end = position_ + count;
    if (end > capacity_) SetCapacity(end);
    if (end > size_) size_ = end;
    std::memcpy(memory_ + position_, buffer, static_cast<size_t>(count));
    position_ = end;
    return count;
}

void TMemoryStream32::Clear() {
    SetCapacity(0);
    size_ = 0;
    position_ = 0;
}

void TMemoryStream32::LoadFromStream(TStream32& source) {
    source.Seek(0, soBeginning);
    const int64_t n = source.Size();
    SetSize(n);
    position_ = 0;
    const int64_t got = n > 0 ? source.Read(memory_, n) : 0;
    SetSize(std::max<int64_t>(got, 0));
}

bool TMemoryStream32::LoadFromFile(const std::string& fileName) {
    TFileStream32 f(fileName, fmOpenRead | fmShareDenyWrite);
    if (!f.IsOpen()) return false;
    LoadFromStream(f);
    return true;
}

bool TMemoryStream32::SaveToFile(const std::string& fileName) {
    TFileStream32 f(fileName, fmCreate);
    return f.IsOpen() && f.WriteExact(memory_, size_);
}

// ---------------------------------------------------------------- TMainCommentStream

void TMainCommentStream::Load(const std::string& archiveName, TStream32& archive, int64_t count) {
    Clear();
    ArchiveName = archiveName;
    CommentPosition = archive.Position();
    if (count > 0) {
        SetSize(count);
        const int64_t got = archive.Read(memory_, count);
        SetSize(std::max<int64_t>(got, 0));
    }
    Modified = false;
    position_ = 0;
}

uint16_t TMainCommentStream::Get(char* buffer, size_t bufferLength) {
    const size_t n = std::min<size_t>({static_cast<size_t>(size_), bufferLength, 0xFFFF});
    if (n) std::memcpy(buffer, memory_, n);
    position_ = 0;
    return static_cast<uint16_t>(n);
}

std::string TMainCommentStream::Text() {
    position_ = 0;
    return std::string(reinterpret_cast<const char*>(memory_), static_cast<size_t>(size_));
}

bool TMainCommentStream::Differs(const char* text, size_t length) {
    if (static_cast<int64_t>(length) != size_) return true;
    return length != 0 && std::memcmp(memory_, text, length) != 0;
}

bool TMainCommentStream::Set(const char* text, size_t length) {
    if (!text) return false;
    if (!Modified && !Differs(text, length)) return false;
    Clear();
    if (length > 0) {
        const int64_t n = TMemoryStream32::Write(text, static_cast<int64_t>(length));
        Modified = true;
        position_ = 0;
        return n == static_cast<int64_t>(length);
    }
    // Removing the comment cuts the archive at the comment. The end record's comment length goes
    // to zero with it, else the archive would claim a comment that is no longer there; records
    // whose length field this stream cannot rewrite safely are left alone.
    constexpr uint32_t kPlainEnd = 0x06054B50;
    if (EndSignature != kPlainEnd || EndRecordPosition + 22 != CommentPosition) return false;
    TFileStream32 f(ArchiveName, fmOpenReadWrite | fmShareDenyNone);
    if (!f.IsOpen()) return false;
    const uint8_t zero[2] = {0, 0};
    if (f.Seek(CommentPosition - 2, soBeginning) >= 0 && f.WriteExact(zero, 2)) f.SetSize(CommentPosition);
    return false;
}

int64_t TMainCommentStream::Read(void* buffer, int64_t count) {
    // Always from the start, bounded by what the caller can take.
    position_ = 0;
    const int64_t n = TCustomMemoryStream32::Read(buffer, count);
    position_ = 0;
    return n;
}

int64_t TMainCommentStream::Write(const void* buffer, int64_t count) {
    const int64_t n = TMemoryStream32::Write(buffer, count);
    if (n > 0) Modified = true;
    return n;
}

// ---------------------------------------------------------------- filter streams

TCustomStream::TCustomStream(TStream32& other, TStreamCipher* cipher)
    : other_(other), cipher_(cipher), otherPos_(other.Position()), buffer_(kBufferSize) {
    Progress = other.Progress;
}

void TCustomStream::Resync() {
    if (other_.Position() != otherPos_) other_.Seek(otherPos_, soBeginning);
}

void TCustomStream::NoteOtherPos() {
    otherPos_ = other_.Position();
}

namespace {
int LevelFromIndex(int index) {
    switch (index) {
    case 0:
        return 0;
    case 1:
        return 1;
    case 3:
        return 9;
    default:
        return Z_DEFAULT_COMPRESSION;
    }
}
} // namespace

TCompressStream::TCompressStream(TStream32& destination, int levelIndex, int strategy, TStreamCipher* cipher)
    : TCustomStream(destination, cipher) {
    if (deflateInit2(&zs_, LevelFromIndex(levelIndex), Z_DEFLATED, -15, 8, strategy) != Z_OK)
        throw EDavError(E_OUT_OF_MEMORY);
    zs_.next_out = buffer_.data();
    zs_.avail_out = static_cast<uInt>(buffer_.size());
}

TCompressStream::~TCompressStream() {
    Finish();
    deflateEnd(&zs_);
}

bool TCompressStream::FlushOut(size_t n) {
    if (n == 0) return true;
    if (cipher_) cipher_->Encipher(buffer_.data(), n);
    Resync();
    const bool ok = other_.WriteExact(buffer_.data(), static_cast<int64_t>(n));
    NoteOtherPos();
    totalOut_ += static_cast<int64_t>(n);
    zs_.next_out = buffer_.data();
    zs_.avail_out = static_cast<uInt>(buffer_.size());
    if (!ok) failed_ = true;
    return ok;
}

int64_t TCompressStream::Write(const void* buffer, int64_t count) {
    if (finished_ || failed_ || count <= 0) return 0;
    const auto* p = static_cast<const uint8_t*>(buffer);
    int64_t left = count;
    while (left > 0) {
        const uInt chunk = static_cast<uInt>(std::min<int64_t>(left, 1 << 30));
        zs_.next_in = const_cast<Bytef*>(p);
        zs_.avail_in = chunk;
        while (zs_.avail_in > 0) {
            deflate(&zs_, Z_NO_FLUSH);
            if (zs_.avail_out == 0 && !FlushOut(buffer_.size())) return count - left;
        }
        p += chunk;
        left -= chunk;
        totalIn_ += chunk;
    }
    return count;
}

bool TCompressStream::Finish() {
    if (finished_) return !failed_;
    finished_ = true;
    if (failed_) return false;
    zs_.next_in = nullptr;
    zs_.avail_in = 0;
    for (;;) {
        const int r = deflate(&zs_, Z_FINISH);
        const size_t have = buffer_.size() - zs_.avail_out;
        if (r == Z_STREAM_END) return FlushOut(have);
        if (have == buffer_.size() && !FlushOut(have)) return false;
        if (r != Z_OK && r != Z_BUF_ERROR) return false;
    }
}

int64_t TCompressStream::Seek(int64_t offset, TSeekOrigin origin) {
    if (offset < INT32_MIN || offset > INT32_MAX) throw std::out_of_range("seek offset out of range");
    if (offset == 0 && origin == soCurrent) return totalOut_;
    return -1;
}

TDecompressStream::TDecompressStream(TStream32& source, TStreamCipher* cipher)
    : TCustomStream(source, cipher), sourceStart_(otherPos_) {
    if (inflateInit2(&zs_, -15) != Z_OK) throw EDavError(E_OUT_OF_MEMORY);
}

TDecompressStream::~TDecompressStream() {
    // Give back the input read ahead but not consumed, so the owner's next header read is right.
    if (zs_.avail_in > 0) other_.Seek(otherPos_ - zs_.avail_in, soBeginning);
    inflateEnd(&zs_);
}

int64_t TDecompressStream::Read(void* buffer, int64_t count) {
    if (count <= 0 || ended_) return 0;
    zs_.next_out = static_cast<Bytef*>(buffer);
    int64_t produced = 0;
    while (produced < count) {
        if (zs_.avail_in == 0 && !sourceEmpty_) {
            Resync();
            const int64_t got = other_.Read(buffer_.data(), static_cast<int64_t>(buffer_.size()));
            NoteOtherPos();
            if (got > 0) {
                ++refills_;
                if (cipher_) cipher_->Decipher(buffer_.data(), static_cast<size_t>(got));
                zs_.next_in = buffer_.data();
                zs_.avail_in = static_cast<uInt>(got);
            } else {
                sourceEmpty_ = true;
            }
        }
        // Asked even with no input left: the bits it already holds may finish a match and the end.
        const uInt want = static_cast<uInt>(std::min<int64_t>(count - produced, 1 << 30));
        zs_.avail_out = want;
        const int r = inflate(&zs_, Z_NO_FLUSH);
        produced += want - zs_.avail_out;
        if (r == Z_STREAM_END) {
            ended_ = true;
            break;
        }
        if (r == Z_NEED_DICT) return Z_DATA_ERROR;
        if (r != Z_OK && r != Z_BUF_ERROR) return r < 0 ? r : Z_DATA_ERROR;
        if (r == Z_BUF_ERROR && zs_.avail_in == 0 && sourceEmpty_) break; // nothing more to come
    }
    totalOut_ += produced;
    return produced;
}

void TDecompressStream::Reset() {
    inflateReset(&zs_);
    zs_.avail_in = 0;
    otherPos_ = sourceStart_;
    other_.Seek(sourceStart_, soBeginning);
    totalOut_ = 0;
    ended_ = false;
    sourceEmpty_ = false;
}

int64_t TDecompressStream::Seek(int64_t offset, TSeekOrigin origin) {
    if (offset < INT32_MIN || offset > INT32_MAX) throw std::out_of_range("seek offset out of range");
    int64_t skip = -1;
    if (origin == soBeginning && offset == 0) {
        Reset();
        return 0;
    }
    if (origin == soCurrent && offset >= 0) skip = offset;
    if (origin == soBeginning && offset > totalOut_) skip = offset - totalOut_;
    if (skip > 0) {
        uint8_t scratch[4096];
        while (skip > 0) {
            const int64_t n = Read(scratch, std::min<int64_t>(skip, sizeof scratch));
            if (n <= 0) break;
            skip -= n;
        }
    }
    return totalOut_;
}

TStoreStream::TStoreStream(TStream32& destination, int crcWidth, TStreamCipher* cipher)
    : TCustomStream(destination, cipher) {
    crc_.Reset(crcWidth);
}

int64_t TStoreStream::Write(const void* buffer, int64_t count) {
    if (count <= 0) return 0;
    const auto* p = static_cast<const uint8_t*>(buffer);
    int64_t done = 0;
    while (done < count) {
        const size_t n =
            static_cast<size_t>(std::min<int64_t>(count - done, static_cast<int64_t>(buffer_.size())));
        // The CRC is of the plain data: it is what the entry's header records.
        crc_.Update(p + done, n);
        const uint8_t* out = p + done;
        if (cipher_) {
            std::memcpy(buffer_.data(), p + done, n);
            cipher_->Encipher(buffer_.data(), n);
            out = buffer_.data();
        }
        Resync();
        const int64_t put = other_.Write(out, static_cast<int64_t>(n));
        NoteOtherPos();
        if (put > 0) done += put;
        Progress.Consumed(static_cast<int64_t>(n));
        if (put != static_cast<int64_t>(n)) break;
    }
    written_ += done;
    return done;
}

int64_t TStoreStream::Seek(int64_t offset, TSeekOrigin origin) {
    if (offset < INT32_MIN || offset > INT32_MAX) throw std::out_of_range("seek offset out of range");
    if (offset == 0 && origin == soCurrent) return written_;
    return -1;
}

int64_t TStoreStream::CopyFrom(TStream32& source, int64_t count) {
    return CopyBlocks(source, count, 102400);
}

TCalcStreamCRC::TCalcStreamCRC(TStream32& source, int width, int64_t count, const TProgressHook& hook) {
    crc_.Reset(width);
    Progress = hook;
    std::vector<uint8_t> buf(131072);
    int64_t left = count;
    while (left > 0) {
        platform::PumpMessages();
        if (Progress.Cancelled()) {
            cancelled_ = true;
            break;
        }
        const int64_t got =
            source.Read(buf.data(), std::min<int64_t>(left, static_cast<int64_t>(buf.size())));
        if (got <= 0) break;
        Write(buf.data(), got);
        left -= got;
    }
}

int64_t TCalcStreamCRC::Write(const void* buffer, int64_t count) {
    if (count <= 0) return 0;
    crc_.Update(buffer, static_cast<size_t>(count));
    Progress.Consumed(count);
    return count;
}

// ---------------------------------------------------------------- temporary streams

TTempFileStream::TTempFileStream(TStreamOwner* owner, uint16_t mode, const std::string& target,
                                 const std::string& folder)
    : TFileStream32(mode == fmCreate ? std::string() : target,
                    mode == fmCreate ? uint16_t(fmOpenRead) : mode),
      owner_(owner), target_(target) {
    if (mode != fmCreate) return;
    temporary_ = true;
    std::string dir = folder;
    if (dir.empty() && owner_) dir = owner_->TempDirectory();
    handle_ = platform::CreateTempFile(dir, "dav", fileName_);
    if (handle_ < 0) lastError_ = errno;
}

TTempFileStream::~TTempFileStream() {
    try {
        Commit();
    } catch (const EDavError&) {
        // Reported by Commit; the temporary file is gone and the target untouched.
    }
}

void TTempFileStream::Discard() {
    if (done_) return;
    done_ = true;
    Close();
    if (temporary_) ::unlink(fileName_.c_str());
}

void TTempFileStream::Commit() {
    if (done_) return;
    if (!temporary_) {
        done_ = true;
        Close();
        return;
    }
    if ((owner_ && owner_->IsCancelled()) || target_.empty() || !IsOpen()) {
        Discard();
        return;
    }
    done_ = true;
    const bool synced = Flush();
    Close();
    const std::string temp = fileName_;
    try {
        bool cancel = false;
        if (owner_) owner_->TmpFileMoveBegin(target_, temp, cancel);
        if (!cancel) {
            if (!synced) throw EDavError(errno == ENOSPC ? E_DISK_FULL : E_WRITE_FILE, target_);
            if (owner_) {
                owner_->ReplaceArchiveByTemp(temp, target_);
            } else if (::rename(temp.c_str(), target_.c_str()) != 0) {
                throw EDavError(errno == ENOSPC ? E_DISK_FULL : E_WRITE_FILE, target_);
            }
            struct stat st;
            if (owner_ && ::stat(target_.c_str(), &st) == 0 && st.st_size > 65536)
                owner_->TmpFileMoveEnd(target_);
        }
    } catch (const EDavError& e) {
        ::unlink(temp.c_str());
        if (owner_) owner_->ReportError(target_, "", e.Code, "0");
        throw;
    }
    ::unlink(temp.c_str());
}

TTempMemStream::TTempMemStream(TStreamOwner* owner, int mode, const std::string& name) : owner_(owner) {
    if (mode == -1) {
        temporary_ = true;
        target_ = name;
        name_ = "NoName";
    } else {
        name_ = name;
    }
}

TTempMemStream::~TTempMemStream() {
    try {
        Commit();
    } catch (const EDavError&) {
        // Reported by Commit.
    }
}

void TTempMemStream::Commit() {
    if (done_) return;
    done_ = true;
    if (!temporary_ || target_.empty() || (owner_ && owner_->IsCancelled())) return;
    // The image goes to disk through a temporary file, so a failure never leaves a half-written
    // target behind.
    const std::string dir = ExtractFileDir(target_);
    TTempFileStream file(owner_, fmCreate, target_, dir.empty() ? std::string(".") : dir);
    if (!file.IsOpen()) {
        if (owner_) owner_->ReportError(target_, "", E_CREATE_FILE, "0");
        throw EDavError(E_CREATE_FILE, target_);
    }
    if (!file.WriteExact(memory_, size_)) {
        const int code = file.LastError() == ENOSPC ? E_DISK_FULL : E_WRITE_FILE;
        file.Discard();
        if (owner_) owner_->ReportError(target_, "", code, "0");
        throw EDavError(code, target_);
    }
    file.Commit();
}

int64_t ReadAt(TStream32& s, int64_t pos, void* buf, int64_t n) {
    if (pos < 0 || s.Seek(pos, soBeginning) != pos) return 0;
    const int64_t got = s.Read(buf, n);
    return got < 0 ? 0 : got;
}

} // namespace dav
