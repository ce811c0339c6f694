// TAR extraction: the one TAR header reader walks the archive forward, member by member, and the
// driver does the rest (selection, output paths, overwrite rules, progress, verdicts). Files and
// folders are made; links, devices and FIFOs are reported and skipped, never created. A hard link
// whose file was extracted earlier in the same run is written as a copy of that file.
#pragma once

#include "davTarHeader.h"
#include "davUnBase.h"

#include <map>

#include <sys/types.h>

namespace dav {

class TUnTar : public TUnBase {
  public:
    TUnTar();
    ~TUnTar() override;

    // Copies the current member's data (or, for a hard link, its file's bytes) into the sink.
    TDecodeResult CopyCurrent(TEntrySink& sink);

    // Reads the TAR from this source (a decompressor, say) instead of the archive file, forward
    // only and in one pass; the caller keeps it alive for the run. sizeHint (the TAR's size, when
    // known; else 0) drives the progress.
    void SetSource(TTarSource* source, int64_t sizeHint) {
        FSource = source;
        FSizeHint = sizeHint;
    }

  protected:
    void ExtractEntries(TStream32* archive) override;
    std::span<const TDecoderRow> Decoders() const override;
    bool NeedsArchiveStream() const override { return FSource == nullptr; }

  private:
    void ExtractMember(const TTarEntry& member);
    void CopyHardLink(const TTarEntry& member);
    void SkipMember(const TTarEntry& member, const std::string& why);

    // A file this run wrote, by its stored name: what a later hard link to it is copied from.
    struct TWritten {
        std::string Path;
        dev_t Device = 0;
        ino_t Inode = 0;
        int64_t Size = 0;
    };
    std::map<std::string, TWritten> FWritten;
    TTarReader* FReader = nullptr;
    TStream32* FArchive = nullptr;
    TTarSource* FSource = nullptr;
    int64_t FSizeHint = 0;
    uint64_t FDataLeft = 0; // of the member being copied
    int FLinkSource = -1;   // the file a hard link is copied from, while it is
    bool FStop = false;     // the archive cannot be read on
};

} // namespace dav
