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
    // A new reader of the set, past its first skip headers; false, reported, when it fails.
    bool OpenLibrary(const std::vector<std::string>& volumes, size_t skip);
    void CloseLibrary();
    struct archive* FLib = nullptr;
    // The entry's data were left before the library's end: its decoder state is not to be trusted
    // with another entry (libarchive 3.6.2's RAR 5 reader then reads a window it has freed).
    bool FLibUnfinished = false;
    TStream32* FArc = nullptr;
};

} // namespace dav
