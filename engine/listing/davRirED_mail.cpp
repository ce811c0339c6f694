// The reader of UU-, XX- and Base64-encoded files and MIME mail: one entry per encoded file the
// shared scanner finds ("begin" and "begin-base64" sections, and MIME parts that carry a file name),
// with the size the decoded file will have, found by decoding it.
#include "davMailScan.h"
#include "davRirED_readers.h"

#include <sys/stat.h>

namespace dav {

namespace {

struct TFound {
    std::string Name;
    TMailEncoding Encoding = TMailEncoding::UU;
    int64_t Offset = 0;
    int64_t Packed = 0;
    int64_t Unpacked = 0;
    bool Complete = false;
};

const char* MethodOf(TMailEncoding e) {
    return e == TMailEncoding::Base64            ? "Base64"
           : e == TMailEncoding::QuotedPrintable ? "QuotedPrintable"
           : e == TMailEncoding::XX              ? "XXEncode"
                                                 : "UUEncode";
}

class TMailListingReader : public TListingReader {
  public:
    void Run(TRirED& r) override;
};

void TMailListingReader::Run(TRirED& r) {
    std::vector<TFound> found_;
    TMailLineDecoder decoder;
    std::string scratch;
    bool lastBroken = false;
    TMailScanner scan({[&](const TMailSection& s) {
                           found_.push_back(TFound{s.Name, s.Encoding, s.Offset, 0, 0, false});
                           decoder = TMailLineDecoder(s);
                       },
                       [&](const std::string& line) {
                           TFound& f = found_.back();
                           scratch.clear();
                           decoder.Line(line, scratch);
                           f.Encoding = decoder.Encoding();
                           f.Unpacked += static_cast<int64_t>(scratch.size());
                       },
                       [&](int64_t end, bool complete) {
                           TFound& f = found_.back();
                           if (complete && end == r.Stream().Size() && lastBroken) {
                               // Ran to the end of the mail: quoted-printable's last line end is data.
                               scratch.clear();
                               decoder.FinishAtEnd(scratch);
                               f.Unpacked += static_cast<int64_t>(scratch.size());
                           }
                           f.Packed = end - f.Offset;
                           f.Complete = complete;
                       }});
    TStream32& s = r.Stream();
    ForEachMailLine(s, [&](const std::string& line, int64_t offset, int64_t length) {
        lastBroken = length > static_cast<int64_t>(line.size());
        scan.Line(line, offset, length);
        return !r.IsCancelled();
    });
    scan.Finish(s.Size());

    struct stat st;
    const TDateTime date =
        ::stat(r.ArchiveFile().c_str(), &st) == 0 ? UnixTimeToDateTime(st.st_mtime) : kDateTime1980;
    for (const TFound& f : found_) {
        r.RaiseReadFile(f.Name);
        TEntryFields e;
        e.EntryName = e.RawEntryName = f.Name;
        e.FileDate = date;
        e.PackedSize = f.Packed;
        e.UnpackedSize = f.Unpacked;
        e.Ratio = CalcRatio(e.UnpackedSize, e.PackedSize);
        e.MethodName = MethodOf(f.Encoding);
        e.ExternalAttr = e.InternalAttr = 32;
        e.VolumeName = r.ArchiveFile();
        r.ReportEntry(e, f.Offset, false, false);
        if (!f.Complete) r.ReportError(f.Name, "", E_READ_FILE, "0");
    }
    if (found_.empty()) r.ReportError(r.ArchiveFile(), "", E_BAD_HEADER, "0");
}

} // namespace

std::unique_ptr<TListingReader> MakeMailListingReader() {
    return std::make_unique<TMailListingReader>();
}

} // namespace dav
