// The one reader of TAR headers, for the listing, the extractor and the writer's update pass. It
// walks a byte source block by block and gives one entry at a time, the extension headers that
// precede it (GNU long names and link names, pax records) already folded in. Every field is
// untrusted: numbers are bounded, extension data is read only up to its own size and a cap, and
// the walk only moves forward.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace dav {

// A sequential source of archive bytes: a file, or the decoded data of a compressed stream.
class TTarSource {
  public:
    virtual ~TTarSource() = default;
    // Bytes read, fewer only at the end of the data; negative when the data is damaged.
    virtual int64_t Read(void* buffer, int64_t count) = 0;
    // Passes over count bytes; false when the data ends (or is damaged) first.
    virtual bool Skip(uint64_t count);
};

enum class TTarKind : uint8_t {
    File,
    HardLink,
    SymLink,
    CharDevice,
    BlockDevice,
    Directory,
    Fifo,
    Other // GNU volume labels, multi-volume continuations and types no writer here knows
};

struct TTarEntry {
    std::string Name;     // with "/" as written; a directory keeps its trailing "/"
    std::string LinkName; // the target of a link
    TTarKind Kind = TTarKind::File;
    char TypeFlag = '0';
    uint64_t Size = 0;     // bytes of data that follow the header
    uint64_t RealSize = 0; // the file's length: more than Size for a GNU sparse file
    int64_t MTime = 0;     // seconds since 1970
    uint32_t Mode = 0;
    uint64_t Uid = 0, Gid = 0;
    std::string UName, GName;
    uint32_t DevMajor = 0, DevMinor = 0;
    uint32_t HeaderSum = 0;
    uint64_t HeaderOffset = 0; // the first block of the entry, its extension headers included
    uint64_t DataOffset = 0;
};

enum class TTarStatus : uint8_t {
    Entry,     // an entry was read; its data is next in the source
    End,       // zero blocks, or the data ended exactly after a member
    Damaged,   // a header failed its sum or holds a field no reader can take
    Truncated, // the data ended inside a header or inside a member's data
};

// Field parsers, public for the tests and the writer.
// An octal field: leading blanks, then digits up to the first NUL or blank; false for any other
// byte before it. A field whose first byte has the high bit set holds a base-256 number.
bool TarNumber(const uint8_t* field, size_t length, int64_t& value);
// A text field up to its first NUL.
std::string TarText(const uint8_t* field, size_t length);

// Writing side, in GNU tar's form ("ustar  " magic), which GNU tar, bsdtar and python read without
// a warning. A number that its octal field cannot hold (sizes of 8 GiB and more, large ids, times
// before 1970) goes in base-256; a name or link name of 100 bytes or more goes ahead of the header
// in a "././@LongLink" block ('L' or 'K') with its terminating NUL, the header keeping its first
// 100 bytes.
void TarPutNumber(uint8_t* field, size_t length, int64_t value);
// Puts the sum of the block, the sum field counted as blanks, into the sum field.
void TarSetSum(uint8_t* block);
// The blocks that stand for one entry ahead of its data: Name, LinkName, TypeFlag, Size, MTime,
// Mode, Uid, Gid, UName, GName, DevMajor and DevMinor are written.
std::vector<uint8_t> TarHeaderBlocks(const TTarEntry& entry);
// Zero bytes that follow size bytes of data up to the next block.
inline uint64_t TarPadding(uint64_t size) {
    return (512 - size % 512) % 512;
}
// The archive's end: two zero blocks, then zeros up to a multiple of the 10,240-byte record.
uint64_t TarEndLength(uint64_t archiveSize);

class TTarReader {
  public:
    // The largest GNU long name or pax header taken; real names are far below it.
    static constexpr uint64_t kMaxExtension = 1u << 20;

    explicit TTarReader(TTarSource& source) : source_(source) {}

    // Passes over what is left of the previous entry's data and reads the next entry's headers.
    TTarStatus Next(TTarEntry& entry);
    // Reads the current entry's data; fewer bytes only at its end. Negative when damaged.
    int64_t ReadData(void* buffer, int64_t count);
    // Bytes of the source consumed so far.
    uint64_t Position() const { return pos_; }
    // Entries given so far.
    uint64_t Count() const { return count_; }

  private:
    bool ReadBlock(uint8_t* block, bool& atEnd);
    bool ReadExtension(uint64_t size, std::string& out);
    bool SkipBytes(uint64_t n);
    void ApplyPax(const std::string& records, bool& havePath, bool& haveLink, bool& haveSize, bool& haveTime,
                  bool& haveSparse, TTarEntry& pending);

    TTarSource& source_;
    uint64_t pos_ = 0;
    uint64_t dataLeft_ = 0; // of the current entry
    uint64_t padding_ = 0;  // after the current entry's data
    uint64_t count_ = 0;
    bool finished_ = false;
};

} // namespace dav
