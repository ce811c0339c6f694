// BH extraction: stored, LZH-coded (through the LZH block decoder), Deflate and BZip2 entries,
// enciphered with the traditional ZIP cipher when flagged. Selection, output paths,
// overwrite rules, the password search, progress and verdicts are the driver's.
#pragma once

#include "davBhHeader.h"
#include "davCrypt.h"
#include "davUnBase.h"

namespace dav {

class TUnBh : public TUnBase {
  public:
    TUnBh();

    TSeedKeys SeedHeaderKeys{skHeader};
    TSeedKeys SeedDataKeys{skData};

  protected:
    void ExtractEntries(TStream32* archive) override;
    std::span<const TDecoderRow> Decoders() const override;

  private:
    bool TryPassword(TStream32& archive, const bh::THeader& h);
};

} // namespace dav
