// ZOO extraction: the shared chain walk (davArcZooHeaders) finds the live entries, each decoded
// from the data position its header gives, with the 16-bit CRC.
#pragma once

#include "davUnBase.h"

namespace dav {

class TUnZoo : public TUnBase {
  protected:
    void ExtractEntries(TStream32* archive) override;
    std::span<const TDecoderRow> Decoders() const override;
};

} // namespace dav
