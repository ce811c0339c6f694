// ARJ extraction: stored entries, methods 1 to 3 through the LZH block decoder, ARJ's own method 4,
// garbled entries, and sets of volumes whose entries go on from one volume to the next.
// Selection, output paths, overwrite rules, passwords, progress and verdicts are the driver's.
#pragma once

#include "davArjHeader.h"
#include "davUnBase.h"

#include <functional>

namespace dav {

// An entry's compressed bytes: at most the packed size, ungarbled with the key when there is one.
class TArjInput {
  public:
    TArjInput(TStream32& source, int64_t packed, std::string key = {})
        : source_(source), left_(packed), key_(std::move(key)) {}
    // Bytes read into buf, 0 at the end of the entry's data (or of the archive).
    int64_t Read(uint8_t* buf, int64_t count);

  private:
    TStream32& source_;
    int64_t left_;
    std::string key_;
    size_t keyPos_ = 0;
};

// Where decoded bytes go; false stops decoding.
using TArjOutput = std::function<bool(const uint8_t*, int64_t)>;

// ARJ method 4: decodes until original bytes are out or the input ends (drTruncated).
TDecodeResult ArjDecodeMethod4(TArjInput& in, int64_t original, const TArjOutput& out);
// Method 0: the stored bytes as they are.
TDecodeResult ArjCopyStored(TArjInput& in, int64_t original, const TArjOutput& out);

class TUnARJ : public TUnBase {
  public:
    TUnARJ();
    // Sets named .001, .002, ... go on in the same numbering.
    std::string MakeVolumeName(const std::string& name, int index) const override;

    // Decodes the current entry (or piece) into out with the given key.
    TDecodeResult DecodeCurrent(const TArjOutput& out, const std::string& key);

  protected:
    void ExtractEntries(TStream32* archive) override;
    std::span<const TDecoderRow> Decoders() const override;

  private:
    struct TItem {
        int64_t HeaderPos = 0;
        arj::THeader Header;
    };
    // The entry being decoded and the stream that holds it.
    const arj::THeader* FCur = nullptr;
    TStream32* FCurStream = nullptr;
    // The garble key of the current entry for the current password.
    std::string KeyFor(const arj::THeader& h) const;
    bool TryPassword();
    // A piece continued from the previous volume, appended to the output its entry began; false
    // when nothing of it could be written.
    bool AppendPiece(const std::string& outputPath);
};

} // namespace dav
