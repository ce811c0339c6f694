// ARC and PAK extraction: the shared header walk (davArcZooHeaders) finds the entries, folders
// included, and the decoders of davArcDecoders turn their data into the driver's sink with the
// 16-bit CRC. Whether an entry can be decoded is settled before its output is opened.
#pragma once

#include "davUnBase.h"

namespace dav {

class TUnArc : public TUnBase {
  protected:
    void ExtractEntries(TStream32* archive) override;
    std::span<const TDecoderRow> Decoders() const override;
};

} // namespace dav
