// TUUEncode: one file as 7-bit text for mail, in UU, XX or Base64 (a MIME part). It rides the
// write driver: the encoded file is the archive the driver writes into a temporary file and
// renames into place, and the one file named by FileSpec is its only entry; an existing encoded
// file is rewritten, never read. The output is what uudecode, uudeview and mail programs take:
// LF line ends, the file's own mode in the begin line, a MIME part that is headers and a pure
// Base64 body. Split output is a set of plain continuation files (x.uue, x.uu1, x.uu2 ...): the
// begin line only in the first, the end only in the last, nothing else between the data lines,
// so that the parts joined in order are one whole encoded file.
#pragma once

#include "davCompress.h"

namespace dav {

class TUUEncode : public TCompBase {
  public:
    // Base64 writes the MIME row's files (.mim, .b64); the others the UU row's (.uue, .xxe).
    explicit TUUEncode(TCompressMethod method = cmUUEncode);

    // Split when above 0: each output file holds 16 * KBytesPerVolume - 3 data lines.
    DAV_PROPERTY(int, KBytesPerVolume, 0)
    // Writes the UU or XX alphabet as a "table" block before the begin line.
    DAV_PROPERTY(bool, WriteTableToFile, false)
  public:
    bool SupportsMethod(TCompressMethod method) const override;
    // The encoding follows the name: ".xxe" XX, ".b64" and ".mim" Base64, others UU.
    void SetArchiveFile(const std::string& name) override;
    size_t ClaimsName(const std::string& lowerName) const override;

    // The files the last run wrote, first to last.
    const std::vector<std::string>& OutputFiles() const { return FOutputs; }
    // The most output files one run writes: the first and the parts the decoder can name.
    static constexpr int kMaxFiles = 1000;

  protected:
    std::string OwnExt() const override;
    void CheckSettings() override;
    void ReadDirectory(TStream32&, int64_t, TCompressHeaderObj&) override {}
    void CompressEntry(TStream32& out, TCompressFileInfo& entry) override;
    void CopyEntry(TStream32&, TStream32&, TCompressFileInfo&) override {}
    void WriteDirectory(TStream32& out, TCompressHeaderObj& list) override;

  private:
    struct TPart {
        std::string Temp, Final;
        int Fd = -1;
    };
    void DropParts();

    std::vector<TPart> FParts; // the split parts after the first, until they are renamed
    std::vector<std::string> FOutputs;
    bool FEncoded = false;
    bool FMimeRow = false;

  public:
    ~TUUEncode() override;
};

} // namespace dav
