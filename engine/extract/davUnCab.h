// Cabinet extraction: libmspack decodes (stored, MSZIP, LZX, Quantum) and reads the cabinets
// through the engine's I/O hooks; its one output "file" is the driver's sink, so the library never
// writes anything itself. The MSZIP folders of a cabinet outside a set are read and inflated by the
// engine instead, into the same sink. Selection, output paths, overwrite rules, progress and verdicts are the
// driver's; a set goes on in the cabinet each one names next, asked for through the volume event.
#pragma once

#include "davUnBase.h"

#include <unordered_map>

struct mscab_decompressor;
struct mscabd_cabinet;
struct mscabd_file;
struct mscabd_folder;

namespace dav {

class TUnCab : public TUnBase {
  public:
    TUnCab();
    ~TUnCab() override;

    // Decodes the current file into the sink.
    TDecodeResult DecodeCurrent(TEntrySink& sink);
    // MSZIP folders of a cabinet outside a set are inflated by the engine rather than the library;
    // off, the library decodes every file.
    DAV_PROPERTY(bool, InflateMszip, true)
    // 1: everything on the calling thread; more: small files are created, written and stamped on a
    // second thread while this one decodes the next. The results are the same either way.
    DAV_PROPERTY(int, Threads, 2)

  public:
    // Where the library's writes go while a file is decoded; null otherwise.
    TEntrySink* Sink() const { return FSink; }

  protected:
    void ExtractEntries(TStream32* archive) override;
    std::span<const TDecoderRow> Decoders() const override;
    bool WritesBehind() const override { return FThreads >= 2; }

  private:
    struct mscab_decompressor* FCabd = nullptr;
    struct mscabd_file* FFile = nullptr;
    TEntrySink* FSink = nullptr;
    struct TSystem;
    std::unique_ptr<TSystem> FSystem;
    class TMszipFolders;
    std::unique_ptr<TMszipFolders> FMszip;
    std::unordered_map<const mscabd_folder*, size_t> FMszipFolder; // folder index in the cabinet
    void UseOwnInflater(TStream32& archive, const mscabd_cabinet& cabinet, size_t cabinets);
};

} // namespace dav
