// RAR extraction: the engine walks the headers (davRarHeaders) and drives every entry through the
// extraction driver; libarchive only decodes the data, handed to the driver's sink block by block.
// It never opens an output file itself.
#pragma once

#include "davRarHeaders.h"
#include "davUnBase.h"

struct archive;

namespace dav {

class TUnRar : public TUnBase {
  public:
    TUnRar();
    ~TUnRar() override;

    // Moves the current entry's decoded bytes from the library into the sink.
    TDecodeResult Pump(TEntrySink& sink);

  protected:
    void ExtractEntries(TStream32* archive) override;
    std::span<const TDecoderRow> Decoders() const override;

  private:
    void ExtractOne(const TRarEntry& x);
    struct archive* FLib = nullptr;
    TStream32* FArc = nullptr;
};

} // namespace dav
