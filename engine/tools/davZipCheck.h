// The test of an archive of any type the engine extracts: the extractor the format table names for
// the type decodes every selected entry in its test mode, so nothing is written anywhere, and each
// verdict reaches OnStatus and then OnEnd. A type gains its test with its extractor's row.
#pragma once

#include "davUnBase.h"

namespace dav {

class TZipCheck : public TUnBase {
  public:
    // The verdict of one entry; required.
    std::function<void(TZipCommon* Sender, const std::string& FileName, bool PassFail)> OnStatus;
    TOnChangeArchive OnChangeArchive;

    // Tests ArchiveFile; returns the count of entries tested.
    int Test();

  protected:
    void ExtractEntries(TStream32* archive) override;
    std::span<const TDecoderRow> Decoders() const override { return {}; }
    bool NeedsArchiveStream() const override { return false; }
};

} // namespace dav
