// The BZip2 reader: one entry whose unpacked size is unknown (a bzip2 file does not store it), or,
// when the decoded data is a TAR archive, its members as tar -tjvf lists them.
#include "davRirED_readers.h"
#include "davRirED_tar.h"
#include "davUnBZip.h"

#include <cstring>

#include <sys/stat.h>

namespace dav {

namespace {

class TBZip2ListingReader : public TListingReader {
  public:
    void Run(TRirED& r) override {
        TStream32& s = r.Stream();
        uint8_t head[4];
        if (ReadAt(s, 0, head, 4) != 4 || std::memcmp(head, "BZh", 3) != 0 || head[3] < '1' ||
            head[3] > '9') {
            r.ReportError(r.ArchiveFile(), "", E_BAD_HEADER, "0");
            return;
        }
        uint8_t block[512];
        int64_t got = 0;
        {
            TBZip2Source peek(s);
            got = peek.Read(block, sizeof block);
        }
        if (LooksLikeTar(block, got)) {
            TBZip2Source source(s);
            ListTarMembers(r, source);
            return;
        }
        TEntryFields f;
        f.EntryName = BZip2OutputName(r.ArchiveFile());
        struct stat st;
        if (::stat(r.ArchiveFile().c_str(), &st) == 0) f.FileDate = UnixTimeToDateTime(st.st_mtime);
        f.PackedSize = s.Size();
        f.UnpackedSize = -1; // not stored anywhere in the file
        f.MethodCode = static_cast<uint16_t>(head[3] - '0');
        TMethodQuery q;
        q.Method = 1;
        f.MethodName = MethodNameOf(atBz2, q);
        f.VolumeName = r.ArchiveFile();
        r.RaiseReadFile(f.EntryName);
        r.ReportEntry(f, 0, false, false);
    }
};

} // namespace

std::unique_ptr<TListingReader> MakeBZip2ListingReader() {
    return std::make_unique<TBZip2ListingReader>();
}

} // namespace dav
