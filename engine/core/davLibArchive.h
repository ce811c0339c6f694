// The archives libarchive reads for the engine in process (7z, ISO 9660, cpio, XAR): the library
// walks the headers and decodes the data from the engine's own stream; it never opens or writes a
// file itself, so selection, output paths and verdicts stay with the engine's drivers.
#pragma once

#include "davConsts.h"
#include "davStreams.h"

#include <memory>
#include <string>
#include <vector>

struct archive;
struct archive_entry;

namespace dav {

enum class TLibArchiveKind : uint8_t { SevenZip, Iso, Cpio, Xar };

TLibArchiveKind LibArchiveKindOf(TArcType type);

enum class TLibEntryKind : uint8_t { File, Directory, SymLink, HardLink, Other };

struct TLibArchiveEntry {
    std::string Name; // as stored, folders without their trailing slash
    std::string LinkTarget;
    TLibEntryKind Kind = TLibEntryKind::File;
    uint64_t Size = 0;
    bool SizeKnown = false;
    int64_t MTime = 0; // Unix time
    uint32_t Mode = 0; // permission bits
    bool Encrypted = false;
    int64_t Index = 0; // position in the archive's order, from 0
};

enum class TLibStatus : uint8_t { Entry, End, Encrypted, Damaged };

class TLibArchiveReader {
  public:
    // Reads from stream, whose archive starts at offset; the stream outlives the reader.
    TLibArchiveReader(TStream32& stream, int64_t offset, TLibArchiveKind kind);
    ~TLibArchiveReader();
    TLibArchiveReader(const TLibArchiveReader&) = delete;
    TLibArchiveReader& operator=(const TLibArchiveReader&) = delete;

    // The next entry's header; its data may be read before the next call, or passed over.
    TLibStatus Next(TLibArchiveEntry& entry);
    // The current entry's decoded bytes: count, 0 at its end, -1 on damaged or enciphered data.
    int64_t ReadData(void* buffer, int64_t count);
    // What the library said about the last failure.
    std::string Error() const;

  private:
    static long ReadCallback(struct archive*, void* self, const void** buffer);
    static int64_t SeekCallback(struct archive*, void* self, int64_t offset, int whence);
    static int64_t SkipCallback(struct archive*, void* self, int64_t request);

    TStream32& stream_;
    int64_t offset_;
    int64_t pos_ = 0; // relative to offset_
    int64_t size_ = 0;
    std::vector<uint8_t> buffer_;
    struct archive* lib_ = nullptr;
    bool opened_ = false;
    bool openFailed_ = false;
    int64_t index_ = 0;
    // How many header reads the library may make: a cpio header whose sizes run past the file
    // would have it allocate what the header claims, so such a header is never handed to it.
    int64_t soundHeaders_ = -1; // no limit
    int64_t headersRead_ = 0;
    std::string damage_;
    // The data block being handed out, and what the current entry may still give.
    const uint8_t* block_ = nullptr;
    int64_t blockLeft_ = 0;
    bool entrySizeKnown_ = false;
    uint64_t entryLeft_ = 0;
};

// The archive is one the engine leaves to the external archiver: enciphered (its headers or an
// entry's data), or not read by the library at all.
bool LibArchiveNeedsExternal(const std::string& fileName, TLibArchiveKind kind);

} // namespace dav
