// 7z, ISO 9660, cpio and XAR extraction: libarchive walks and decodes over the engine's stream, and
// every entry goes through the extraction driver (selection, output paths, overwrite rules,
// progress, verdicts). Links and special files are reported and never made.
#pragma once

#include "davLibArchive.h"
#include "davUnBase.h"

namespace dav {

class TUnLibArchive : public TUnBase {
  public:
    // Moves the current entry's decoded bytes from the library into the sink.
    TDecodeResult Pump(TEntrySink& sink);

  protected:
    void ExtractEntries(TStream32* archive) override;
    std::span<const TDecoderRow> Decoders() const override;

  private:
    void ExtractOne(const TLibArchiveEntry& x);
    TLibArchiveReader* FReader = nullptr;
    TStream32* FReaderStream = nullptr;
};

} // namespace dav
