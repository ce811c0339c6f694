// Streams with 64-bit positions, cancel and progress hooks; filter streams that deflate, inflate,
// store or checksum what passes through; temporary streams that replace their target when
// committed; and the checksums every format uses.
#pragma once

#include "davConsts.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <zlib.h>

namespace dav {

// ---------------------------------------------------------------- checksums

// CRC-32 of the ZIP format (reflected 0xEDB88320). Crc32Update runs the raw register: callers
// start with 0xFFFFFFFF and complement the result, or use Crc32 for a whole buffer.
extern const uint32_t Crc32Table[256];
inline uint32_t Crc32Step(uint32_t crc, uint8_t b) {
    return Crc32Table[(crc ^ b) & 0xFF] ^ (crc >> 8);
}
uint32_t Crc32Update(uint32_t crc, const void* data, size_t len);
inline uint32_t Crc32(const void* data, size_t len) {
    return ~Crc32Update(0xFFFFFFFFu, data, len);
}

// CRC-16 of ARC and LHA (reflected 0xA001); callers start with 0.
extern const uint16_t Crc16Table[256];
uint16_t Crc16Update(uint16_t crc, const void* data, size_t len);

// Adler-32 as in the zlib format; a null buffer gives 1.
uint32_t Adler32(uint32_t adler, const void* data, size_t len);

// Sum of a 512-byte TAR header with the checksum field counted as blanks.
uint32_t TarHeaderSum(const uint8_t* header512);
bool TarHeaderValid(const uint8_t* header512);

// A running CRC of width 16 or 32 over data as it passes.
struct TRunningCrc {
    int Width = 32;
    uint32_t Value = 0xFFFFFFFFu;
    void Reset(int width) {
        Width = width;
        Value = width == 16 ? 0u : 0xFFFFFFFFu;
    }
    void Update(const void* data, size_t len) {
        Value = Width == 16 ? Crc16Update(static_cast<uint16_t>(Value), data, len)
                            : Crc32Update(Value, data, len);
    }
    uint32_t Final() const { return Width == 16 ? Value : ~Value; }
};

// ---------------------------------------------------------------- stream base

enum TSeekOrigin : uint8_t { soBeginning, soCurrent, soEnd };

// File-open modes: access in the low bits, sharing above (sharing is advisory here).
enum : uint16_t {
    fmOpenRead = 0x0000,
    fmOpenWrite = 0x0001,
    fmOpenReadWrite = 0x0002,
    fmShareExclusive = 0x0010,
    fmShareDenyWrite = 0x0020,
    fmShareDenyRead = 0x0030,
    fmShareDenyNone = 0x0040,
    fmCreate = 0xFFFF, // create or replace, read-write
};

// Enciphers or deciphers blocks in place; the ZIP ciphers implement it so the filter streams can
// work on enciphered data.
class TStreamCipher {
  public:
    virtual ~TStreamCipher() = default;
    virtual void Encipher(uint8_t* data, size_t len) = 0;
    virtual void Decipher(uint8_t* data, size_t len) = 0;
};

// Progress and cancel hooks a component hands to its streams.
struct TProgressHook {
    const std::atomic<bool>* Cancel = nullptr; // the owner's cancel flag
    int64_t* BytesRemaining = nullptr;         // owned by the component
    std::function<void()> Notify;              // raised after data moved
    bool Cancelled() const { return Cancel && Cancel->load(std::memory_order_relaxed); }
    void Consumed(int64_t n) const {
        if (BytesRemaining) *BytesRemaining -= n;
        if (Notify) Notify();
    }
};

class TStream32 {
  public:
    virtual ~TStream32() = default;
    TStream32() = default;
    TStream32(const TStream32&) = delete;
    TStream32& operator=(const TStream32&) = delete;

    // Bytes moved; 0 on failure or end. Filter streams give a negative engine code on a data error.
    virtual int64_t Read(void* buffer, int64_t count) = 0;
    virtual int64_t Write(const void* buffer, int64_t count) = 0;
    // New position, or -1 when the stream cannot seek there.
    virtual int64_t Seek(int64_t offset, TSeekOrigin origin) = 0;
    virtual int64_t Size();
    virtual bool SetSize(int64_t size);

    int64_t Position() { return Seek(0, soCurrent); }
    bool SetPosition(int64_t pos) { return Seek(pos, soBeginning) == pos; }
    bool ReadExact(void* buffer, int64_t count) { return count == 0 || Read(buffer, count) == count; }
    bool WriteExact(const void* buffer, int64_t count) { return count == 0 || Write(buffer, count) == count; }

    // Copies Count bytes from Source's position, or the whole of Source from its start when Count
    // is 0. Pumps messages and checks the cancel flag before each block; returns bytes copied.
    virtual int64_t CopyFrom(TStream32& source, int64_t count);

    TProgressHook Progress;

  protected:
    int64_t CopyBlocks(TStream32& source, int64_t count, size_t blockSize);
};

// A stream over an open file descriptor; -1 means no file is open.
class THandleStream32 : public TStream32 {
  public:
    explicit THandleStream32(int handle) : handle_(handle) {}
    int Handle() const { return handle_; }
    bool IsOpen() const { return handle_ >= 0; }
    int LastError() const { return lastError_; } // errno of the last failed call

    int64_t Read(void* buffer, int64_t count) override;
    int64_t Write(const void* buffer, int64_t count) override;
    int64_t Seek(int64_t offset, TSeekOrigin origin) override;
    int64_t Size() override;
    bool SetSize(int64_t size) override;
    bool Flush();

  protected:
    int handle_;
    int lastError_ = 0;
};

// Opens or creates a named file; creation never throws: callers test IsOpen() and report 25235.
class TFileStream32 : public THandleStream32 {
  public:
    TFileStream32(const std::string& fileName, uint16_t mode);
    // Takes over a descriptor opened elsewhere (-1 for a failed open, errno kept as LastError()).
    TFileStream32(int handle, const std::string& fileName);
    ~TFileStream32() override;
    const std::string& FileName() const { return fileName_; }
    // False when the system reported an error on closing (data may not have reached the disk).
    bool Close();

  protected:
    std::string fileName_;
};

// Read-only window over another stream: small header reads come from one 64 KiB block instead of
// a system call each, which is what makes listing a million-entry directory cheap.
class TBufferedReadStream32 : public TStream32 {
  public:
    explicit TBufferedReadStream32(TStream32& source, size_t blockSize = 65536);
    int64_t Read(void* buffer, int64_t count) override;
    int64_t Write(const void*, int64_t) override { return 0; }
    int64_t Seek(int64_t offset, TSeekOrigin origin) override;
    int64_t Size() override { return size_; }

  private:
    TStream32& source_;
    std::vector<uint8_t> block_;
    int64_t blockPos_ = 0; // file position of block_[0]
    int64_t blockLen_ = 0;
    int64_t pos_ = 0;
    int64_t size_;
};

// At most Length bytes of another stream, read on from its current position, so that a decoder
// reading ahead in large blocks never reads (or deciphers) a byte past its entry's data. It never
// seeks the stream it wraps except when asked to, which lets that stream span volumes.
// Reads up to n bytes at pos; 0 when the position cannot be reached or the read fails.
int64_t ReadAt(TStream32& s, int64_t pos, void* buf, int64_t n);

class TLimitStream32 : public TStream32 {
  public:
    TLimitStream32(TStream32& base, int64_t length);
    int64_t Read(void* buffer, int64_t count) override;
    int64_t Write(const void*, int64_t) override { return 0; }
    // Only moves relative to the current position, inside the window.
    int64_t Seek(int64_t offset, TSeekOrigin origin) override;
    int64_t Size() override { return length_; }
    int64_t Remaining() const { return length_ - pos_; }
    int64_t HighWater() const { return highWater_; } // furthest byte ever read

  private:
    TStream32& base_;
    int64_t length_, pos_ = 0, highWater_ = 0;
};

// ---------------------------------------------------------------- memory streams

class TCustomMemoryStream32 : public TStream32 {
  public:
    int64_t Read(void* buffer, int64_t count) override;
    int64_t Write(const void* buffer, int64_t count) override; // fixed block: writes within size only
    int64_t Seek(int64_t offset, TSeekOrigin origin) override;
    int64_t Size() override { return size_; }
    uint8_t* Memory() { return memory_; }
    const uint8_t* Memory() const { return memory_; }

  protected:
    void SetPointer(uint8_t* memory, int64_t size);
    uint8_t* memory_ = nullptr;
    int64_t size_ = 0;
    int64_t position_ = 0;
};

// Growable memory stream; capacity grows in 8192-byte steps, failure throws EDavError(25254).
class TMemoryStream32 : public TCustomMemoryStream32 {
  public:
    TMemoryStream32() = default;
    ~TMemoryStream32() override;
    int64_t Write(const void* buffer, int64_t count) override;
    bool SetSize(int64_t size) override;
    void Clear();
    int64_t Capacity() const { return capacity_; }
    void LoadFromStream(TStream32& source);
    bool LoadFromFile(const std::string& fileName); // unchanged when the file cannot be opened
    bool SaveToFile(const std::string& fileName);

  protected:
    void SetCapacity(int64_t capacity);
    int64_t capacity_ = 0;
};

// An archive's main comment, with where it lies in the archive so that it can be removed.
class TMainCommentStream : public TMemoryStream32 {
  public:
    // Empties itself, takes Count bytes from the archive stream's position, rewinds.
    void Load(const std::string& archiveName, TStream32& archive, int64_t count);
    // Copies the comment into buffer (at most bufferLength bytes) and gives its length.
    uint16_t Get(char* buffer, size_t bufferLength);
    std::string Text();
    bool Differs(const char* text, size_t length);
    // True when the new text was stored. Length 0 removes the comment from the archive file.
    bool Set(const char* text, size_t length);
    int64_t Read(void* buffer, int64_t count) override; // always from the start, then rewinds
    int64_t Write(const void* buffer, int64_t count) override;

    std::string ArchiveName;
    int64_t CommentPosition = 0;
    uint32_t EndSignature = 0; // little-endian signature of the end record that holds the comment
    int64_t CentralDirPosition = 0;
    int64_t EndRecordPosition = 0;
    bool Modified = false;
};

// ---------------------------------------------------------------- filter streams

// Base of the filter streams: a 64 KiB work buffer over another stream whose position it keeps,
// seeking it back before each use in case the owner read headers from it meanwhile.
class TCustomStream : public TStream32 {
  public:
    static constexpr size_t kBufferSize = 65536;
    explicit TCustomStream(TStream32& other, TStreamCipher* cipher = nullptr);

  protected:
    void Resync();       // seek the wrapped stream back to our position if it moved
    void NoteOtherPos(); // remember the wrapped stream's position after we used it
    TStream32& other_;
    TStreamCipher* cipher_;
    int64_t otherPos_;
    std::vector<uint8_t> buffer_;
    z_stream zs_{};
};

// Deflates what is written into it (raw Deflate, 15-bit window, memory level 8).
class TCompressStream : public TCustomStream {
  public:
    // levelIndex: 0 -> 0, 1 -> 1, 2 -> default, 3 -> 9.
    TCompressStream(TStream32& destination, int levelIndex, int strategy = Z_DEFAULT_STRATEGY,
                    TStreamCipher* cipher = nullptr);
    ~TCompressStream() override;
    int64_t Read(void*, int64_t) override { return -1; }
    int64_t Write(const void* buffer, int64_t count) override;
    // Only (0, soCurrent) is answered: the compressed bytes written so far.
    int64_t Seek(int64_t offset, TSeekOrigin origin) override;
    // Ends the Deflate stream and writes what is left; false when the destination failed.
    bool Finish();
    int64_t TotalIn() const { return totalIn_; }
    int64_t TotalOut() const { return totalOut_; }

  private:
    bool FlushOut(size_t n);
    bool finished_ = false;
    bool failed_ = false;
    int64_t totalIn_ = 0;
    int64_t totalOut_ = 0;
};

// Inflates what is read from it (raw Inflate). Read gives a negative zlib code on bad data.
class TDecompressStream : public TCustomStream {
  public:
    TDecompressStream(TStream32& source, TStreamCipher* cipher = nullptr);
    ~TDecompressStream() override; // gives back input read but not consumed
    int64_t Read(void* buffer, int64_t count) override;
    int64_t Write(const void*, int64_t) override { return 0; }
    int64_t Seek(int64_t offset, TSeekOrigin origin) override;
    bool AtEnd() const { return ended_; }
    int64_t TotalOut() const { return totalOut_; }
    int Refills() const { return refills_; }

  private:
    void Reset();
    int64_t sourceStart_;
    int64_t totalOut_ = 0;
    bool ended_ = false;
    bool sourceEmpty_ = false;
    int refills_ = 0;
};

// Writes data through unchanged, enciphering (when a cipher is given) or checksumming it.
class TStoreStream : public TCustomStream {
  public:
    TStoreStream(TStream32& destination, int crcWidth = 32, TStreamCipher* cipher = nullptr);
    int64_t Read(void*, int64_t) override { return -1; }
    int64_t Write(const void* buffer, int64_t count) override;
    int64_t Seek(int64_t offset, TSeekOrigin origin) override;
    int64_t CopyFrom(TStream32& source, int64_t count) override; // 102400-byte blocks
    uint32_t Crc() const { return crc_.Final(); }
    TRunningCrc& RunningCrc() { return crc_; }

  private:
    TRunningCrc crc_;
    int64_t written_ = 0;
};

// Swallows Count bytes of a source at creation and keeps only their CRC.
class TCalcStreamCRC : public TStream32 {
  public:
    TCalcStreamCRC(TStream32& source, int width, int64_t count, const TProgressHook& hook = {});
    int64_t Read(void*, int64_t) override { return -1; }
    int64_t Write(const void* buffer, int64_t count) override;
    int64_t Seek(int64_t, TSeekOrigin) override { return -1; }
    uint32_t Value() const { return crc_.Value; } // the raw register, as the engine's running CRC
    uint32_t Final() const { return crc_.Final(); }
    bool Cancelled() const { return cancelled_; }

  private:
    TRunningCrc crc_;
    bool cancelled_ = false;
};

// ---------------------------------------------------------------- temporary streams

// What a temporary stream asks of the component that owns it when it replaces its target.
class TStreamOwner {
  public:
    virtual ~TStreamOwner() = default;
    virtual bool IsCancelled() = 0;
    virtual std::string TempDirectory() = 0;
    virtual void TmpFileMoveBegin(const std::string& archive, const std::string& tempName, bool& cancel) = 0;
    // Puts tempName in place of archive; throws EDavError on failure.
    virtual void ReplaceArchiveByTemp(const std::string& tempName, const std::string& archive) = 0;
    virtual void TmpFileMoveEnd(const std::string& archive) = 0;
    virtual void ReportError(const std::string& fileName, const std::string& extendedMsg, int code,
                             const std::string& volumeID) = 0;
};

// With mode fmCreate: a new exclusive file "dav*" in folder (or the temporary folder) that replaces
// target on Commit(). Any other mode opens target itself. Released without a commit, or after a
// cancel, the temporary file is deleted and the target left untouched.
class TTempFileStream : public TFileStream32 {
  public:
    TTempFileStream(TStreamOwner* owner, uint16_t mode, const std::string& target, const std::string& folder);
    ~TTempFileStream() override;
    // Replaces the target (unless cancelled); throws EDavError(25160) when the disk is full.
    void Commit();
    void Discard();
    bool IsTemporary() const { return temporary_; }
    const std::string& Target() const { return target_; }
    const std::string& TempName() const { return fileName_; }

  private:
    TStreamOwner* owner_;
    std::string target_;
    bool temporary_ = false;
    bool done_ = false;
};

// The in-memory counterpart: the image is written over the target on Commit().
class TTempMemStream : public TMemoryStream32 {
  public:
    TTempMemStream(TStreamOwner* owner, int mode, const std::string& name);
    ~TTempMemStream() override;
    void Commit();
    bool IsTemporary() const { return temporary_; }
    const std::string& Target() const { return target_; }
    const std::string& Name() const { return name_; }

  private:
    TStreamOwner* owner_;
    std::string target_;
    std::string name_;
    bool temporary_ = false;
    bool done_ = false;
};

} // namespace dav
