// GZip and compress (.Z) files: one entry each, decoded by the sources below, which the listing
// reader uses as well to count sizes and to list a TAR inside. Every member of a gzip file is
// checked against its own trailer; nothing a header says sizes a buffer or bounds a read.
#pragma once

#include "davIsalInflate.h"
#include "davRirED_tar.h"
#include "davUnBase.h"

#include <memory>

#include <zlib.h>

namespace dav {

// A gzip member's header as read.
struct TGZipHeader {
    uint8_t Method = 0, Flags = 0, ExtraFlags = 0, Os = 0;
    uint32_t MTime = 0;
    bool HasName = false;
    std::string Name; // as stored, cut at a bound
};

// The decoded bytes of every member of a gzip file, one after the other, as gzip -dc gives them.
// Read returns a negative count once the data is found damaged; ErrorCode and ErrorDetail say why.
class TGZipSource : public TListingTarSource {
  public:
    explicit TGZipSource(TStream32& s);
    ~TGZipSource() override;
    int64_t Read(void* buffer, int64_t count) override;
    int ErrorCode() const override { return error_; }
    const std::string& ErrorDetail() const { return detail_; }
    // Reads the first member's header; false (with ErrorCode) when it is not a usable one.
    bool Start();
    const TGZipHeader& First() const { return first_; }
    // Where the first member's compressed data starts.
    int64_t DataStart() const { return dataStart_; }
    int Members() const { return members_; }
    // Zero bytes after the last member (some tape and disk tools pad files so): accepted.
    int64_t TrailingZeros() const { return trailingZeros_; }
    bool Finished() const { return done_ && !error_; }

  private:
    int Byte(); // next byte, -1 at the end
    bool ReadHeader(TGZipHeader& h);
    bool EndMember(const uint8_t* trailer); // its 8 bytes, already taken from the input
    bool Fail(int code, const std::string& detail);

    TIsalInflate in_; // the file's bytes, and each member's data inflated
    bool started_ = false, inMember_ = false, done_ = false;
    uint32_t crc_ = 0;
    uint32_t size_ = 0;
    uint32_t headerCrc_ = 0;
    bool hashHeader_ = false;
    TGZipHeader first_;
    int members_ = 0;
    int64_t dataStart_ = 0;
    int64_t trailingZeros_ = 0;
    int error_ = 0;
    std::string detail_;
};

// The data of a compress (.Z) file, decoded as the Unix compress program wrote it.
class TLzwSource : public TListingTarSource {
  public:
    explicit TLzwSource(TStream32& s);
    ~TLzwSource() override;
    int64_t Read(void* buffer, int64_t count) override;
    int ErrorCode() const override { return error_; }
    // Reads the three header bytes; false (with ErrorCode) when they do not describe a stream.
    bool Start();
    bool Finished() const { return done_ && !error_; }

  private:
    bool Code(uint32_t& code); // false at the end of the input
    bool SkipToGroupEnd();
    int Byte();

    TStream32& s_;
    std::vector<uint8_t> in_;
    size_t at_ = 0, end_ = 0;
    bool eof_ = false;
    uint64_t bits_ = 0;
    int nbits_ = 0; // bits held in bits_
    int width_ = 9, maxBits_ = 16;
    bool blockMode_ = false, started_ = false, done_ = false;
    uint32_t maxCode_ = 511, maxMaxCode_ = 65536, freeEnt_ = 256;
    uint32_t codesInGroup_ = 0;
    int32_t oldCode_ = -1;
    uint8_t finChar_ = 0;
    std::vector<uint16_t> prefix_;
    std::vector<uint8_t> suffix_, stack_;
    size_t stackTop_ = 0; // bytes of stack_ still to give out, from the top down
    int error_ = 0;
};

// The name a gzip or compress file's data gets when no usable name is stored, as gzip -d names it.
std::string GZipOutputName(const std::string& archive);
// A stored name is a hint from whoever made the file: its last part only, and nothing that could
// not be a file name here; otherwise the archive's own name stands in.
std::string GZipStoredName(const std::string& stored, const std::string& archive);

// Fires OnNestedTarFile when the decoded data of a GZip or BZip2 file is a TAR archive.
// A run that unpacks it (a TAR extractor must be in the format table) decodes it to an exclusive
// temporary file in TempDir, removed in every case, and extracts the members from there, as
// tar -xzf does; otherwise the decoded TAR is the output, as gzip -d leaves it.
class TNestedTarHost : public TUnBase {
  public:
    TOnChangeArchive OnChangeArchive;

  protected:
    // The whole pass for a file of one entry whose data the source gives.
    void ExtractSingle(TStream32& archive, const std::string& storedName, uint16_t method, uint32_t dosDate,
                       int64_t unpackedSize, const std::function<std::unique_ptr<TListingTarSource>()>& open);
    // Decodes through a fresh source into the sink; reports the source's own error.
    TDecodeResult Pump(TListingTarSource& source, TEntrySink& sink, const std::string& detail,
                       const std::function<std::string()>& errorDetail);

  private:
    // True when the members were extracted from the decoded TAR (or the attempt was reported).
    // sizeHint: the TAR's size when the compressed file tells it, else negative.
    bool NestedTar(const std::function<std::unique_ptr<TListingTarSource>()>& open, int64_t sizeHint,
                   bool wholeSelected);
};

class TUnGZip : public TNestedTarHost {
  protected:
    void ExtractEntries(TStream32* archive) override;
    std::span<const TDecoderRow> Decoders() const override;
};

} // namespace dav
