// ACE extraction (1.0 and 2.0) through our own decoder: stored, LZ77 and the 2.0 modes, solid
// archives, and sets of volumes whose entries' packed data go on from one volume to the next.
// Encrypted entries are refused by name before any output opens. Selection, output paths,
// overwrite rules, progress and verdicts are the driver's.
#pragma once

#include "davAceDecoder.h"
#include "davAceHeader.h"
#include "davUnBase.h"

namespace dav {

class TUnACE : public TUnBase {
  public:
    TUnACE();
    // Decodes the current entry's data, all its pieces, into out.
    TDecodeResult DecodeCurrent(const ace::TAceWrite& out);

  protected:
    void ExtractEntries(TStream32* archive) override;
    std::span<const TDecoderRow> Decoders() const override;

  private:
    // Packed bytes of the current entry, crossing into the next volume where it goes on.
    int64_t ReadPacked(uint8_t* buf, int64_t max);
    bool NextPiece();
    bool OpenNextVolume();
    // Reads the rest of the current entry's data into nothing, so that the dictionary of a solid
    // archive holds it and the walk stands after its last piece.
    void Consume();

    ace::TAceDecoder FDecoder;
    ace::TFileHeader FCur;
    bool FDecoded = false; // the current entry went through the decoder
    bool FSolidArchive = false;
    // The piece being read: bytes left and its flags.
    int64_t FPieceLeft = 0;
    uint16_t FPieceFlags = 0;
    TStream32* FStream = nullptr;
    int64_t FPos = 0; // where the walk goes on in FStream
    int FVolumeIndex = 0;
    std::unique_ptr<TFileStream32> FVolumeFile;
    std::unique_ptr<TStream32> FVolume;
};

} // namespace dav
