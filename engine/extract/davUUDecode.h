// Decoding of UU-, XX- and Base64-encoded files and MIME mail: the shared scanner finds each encoded
// file (the same ones the listing shows) and the driver writes it under its base name, through the
// output-path rules of every stored name. A file whose data run to the end of the input goes on in
// the next volume (x.uue, x.uu1, x.uu2 ...; x.001, x.002 ...), asked for through OnNextVolume; a
// file whose end or next volume is missing fails.
#pragma once

#include "davMailScan.h"
#include "davUnBase.h"

#include <memory>

namespace dav {

class TUUDecode : public TUnBase {
  public:
    TUUDecode();
    ~TUUDecode() override;

    // Decodes the current section's data lines into the sink, across volumes.
    TDecodeResult DecodeCurrent(TEntrySink& sink);

    // The volume that follows name as the n-th of a set: a numbered extension counts on (x.001
    // gives x.002), any other gives its last characters to the number (x.uue gives x.uu1).
    static std::string NextVolumeName(const std::string& name, int n);

  protected:
    void ExtractEntries(TStream32* archive) override;
    std::span<const TDecoderRow> Decoders() const override;

  private:
    bool OpenNextVolume();
    // Feeds lines to the scanner until a section begins (true) or the input ends.
    bool FindSection();

    struct TInput;
    std::unique_ptr<TInput> FIn;
    std::unique_ptr<TMailScanner> FScan;
    TMailSection FSection;
    bool FBegun = false;      // the scanner just began a section
    bool FEnded = false;      // the current section met its end
    bool FComplete = false;   // and that end was its own
    bool FContinuing = false; // in a new volume, before its first data line
    bool FBadLine = false;
    TEntrySink* FSink = nullptr;
    TMailLineDecoder FDecoder;
    std::string FBytes;
    int FVolume = 0;
    int64_t FWritten = 0; // decoded bytes of the current section
    std::vector<std::string> FHeld;
    std::function<void(const std::string&)> FOnData;
};

} // namespace dav
