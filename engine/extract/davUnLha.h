// LHA/LZH extraction: headers of levels 0 to 3 through the shared header reader (so the listing and
// the extractor agree on names, sizes and where the data are), -lh0-, -lh1-, -lh4- to -lh7- and
// -lhd-. Everything around the decoding is the driver's. Entries the engine cannot decode, and
// LHa for Unix's symbolic links ("name|target"), are named and refused before any output is opened;
// folder modes are applied at the end of the run, once the files inside are written.
#pragma once

#include "davUnBase.h"

namespace dav {

class TUnLha : public TUnBase {
  public:
    TUnLha() { FRestoreFolders = true; }

  protected:
    void ExtractEntries(TStream32* archive) override;
    std::span<const TDecoderRow> Decoders() const override;
};

} // namespace dav
