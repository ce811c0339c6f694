// The TAR, GZip, compress, BZip2 and UU/XX/MIME readers against the tools that make and list these
// files: fixtures are made here by tar, bsdtar, python's tarfile, gzip, compress, bzip2, uuencode
// and uuenview, and the lists are held against tar -tvf, bsdtar -tvf and gzip -l.
#include "davRirED.h"

#include "TestUtil.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <map>
#include <sstream>

using namespace dav;

namespace {

struct Listed {
    std::string name, method, target, date;
    int64_t unpacked = 0, packed = 0, offset = 0;
    uint32_t crc = 0;
};

struct Listing {
    bool result = false;
    std::vector<Listed> entries;
    std::vector<int> errors;
    TArcType type = atNA;
    int64_t totalUnpacked = -1;
    int totalFiles = -1;
};

Listing ListFile(const std::string& path) {
    Listing run;
    TRirED r;
    r.SetFileSpec({"*"});
    r.SetShowEmptyDirs(true);
    r.OnError = [&](TZipCommon*, const std::string&, const std::string&, const std::string&, int code) {
        run.errors.push_back(code);
    };
    r.OnRead = [&](TZipCommon* s, int64_t offset, int) {
        Listed l;
        l.name = s->EntryName();
        l.method = s->MethodName();
        l.target = static_cast<TRirED*>(s)->EntryComment();
        l.unpacked = s->UnpackedSize();
        l.packed = s->PackedSize();
        l.crc = s->FileCRC();
        l.date = FormatDateTime(s->FileDate());
        l.offset = offset;
        run.entries.push_back(l);
    };
    r.OnTotals = [&](TZipCommon*, int64_t u, int64_t, int, int n) {
        run.totalUnpacked = u;
        run.totalFiles = n;
    };
    r.SetArchiveFile(path);
    run.type = r.ArcType();
    run.result = r.Activate();
    return run;
}

// One line of tar -tvf / bsdtar -tvf: type letter, size (0 for devices), date to the minute, name,
// link target.
struct TarLine {
    char type = '-';
    int64_t size = 0;
    std::string date, name, target;
};

std::vector<TarLine> TarView(const std::vector<std::string>& argv) {
    std::string out;
    testutil::Run(argv, &out);
    std::vector<TarLine> lines;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string perm, owner, size, day, time, links, group;
        // bsdtar puts a link count before the owner and the group in a column of its own.
        const bool bsd = argv[0] == "bsdtar";
        if (!(bsd ? (f >> perm >> links >> owner >> group >> size) : (f >> perm >> owner >> size))) continue;
        TarLine t;
        t.type = perm[0] == 'C' ? '-' : perm[0]; // GNU tar's letter for a type "7" file
        if (size.back() == ',') {                // "major, minor" of a device
            std::string minor;
            f >> minor;
            size = "0";
        }
        if (size.find(',') != std::string::npos) size = "0";
        t.size = std::stoll(size);
        if (!(f >> day >> time)) continue;
        if (day.size() != 10) { // bsdtar: "Dec 16 01:17" or "Dec 16  2026"
            std::string rest;
            f >> rest;
            day = day + " " + time;
            time = rest;
        }
        t.date = day + " " + time;
        std::string rest;
        std::getline(f >> std::ws, rest);
        for (const char* sep : {" -> ", " link to "}) {
            const size_t at = rest.find(sep);
            if (at != std::string::npos) {
                t.target = rest.substr(at + std::strlen(sep));
                rest = rest.substr(0, at);
            }
        }
        t.name = rest;
        lines.push_back(t);
    }
    return lines;
}

char TypeOf(const Listed& l) {
    static const std::map<std::string, char> k = {
        {"Tarred", '-'},     {"<Dir>", 'd'},       {"Symlink", 'l'}, {"Hardlink", 'h'},
        {"CharDevice", 'c'}, {"BlockDevice", 'b'}, {"FIFO", 'p'}};
    auto it = k.find(l.method);
    return it == k.end() ? '?' : it->second;
}

class UnixListing : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(Make({"mkdir", "-p", "src/sub"}), 0);
        testutil::WriteFile(dir / "src/a.txt", std::string("hello\n"));
        testutil::WriteFile(dir / "src/one", std::string("x"));
        testutil::WriteFile(dir / "src/sub/deep.txt", std::string(3000, 'q'));
        const std::string longDir(120, 'L'), longFile(130, 'M');
        ASSERT_EQ(Make({"mkdir", "-p", "src/" + longDir}), 0);
        testutil::WriteFile(dir / ("src/" + longDir + "/" + longFile), std::string("z\n"));
        ASSERT_EQ(Make({"touch", "-d", "@1600000000", "src/a.txt"}), 0);
        ASSERT_EQ(Make({"ln", "-s", "a.txt", "src/link"}), 0);
        ASSERT_EQ(Make({"ln", "src/a.txt", "src/hard"}), 0);
        ASSERT_EQ(Make({"mkfifo", "src/fifo"}), 0);
        ASSERT_EQ(Make({"sh", "-c",
                        "truncate -s 1M sparse && printf abc | dd of=sparse bs=1 seek=500000 conv=notrunc"}),
                  0);
    }
    int Make(const std::vector<std::string>& argv) { return testutil::Run(argv, nullptr, dir.Path()); }
    bool Need(const std::string& tool) {
        if (testutil::HaveTool(tool)) return true;
        ADD_FAILURE() << tool << " missing";
        return false;
    }
    // The listing of `file` must be the oracle's, entry for entry.
    void ExpectLikeTar(const std::string& file, const std::vector<std::string>& oracle) {
        const auto view = TarView(oracle);
        const Listing run = ListFile(dir / file);
        EXPECT_TRUE(run.result) << file;
        EXPECT_TRUE(run.errors.empty()) << file << " error " << (run.errors.empty() ? 0 : run.errors[0]);
        ASSERT_FALSE(view.empty()) << file;
        ASSERT_EQ(run.entries.size(), view.size()) << file;
        for (size_t i = 0; i < view.size(); ++i) {
            const Listed& l = run.entries[i];
            const TarLine& t = view[i];
            EXPECT_EQ(l.name, t.name) << file;
            EXPECT_EQ(l.unpacked, t.size) << file << " " << t.name;
            EXPECT_EQ(TypeOf(l), t.type) << file << " " << t.name;
            EXPECT_EQ(l.target, t.target) << file << " " << t.name;
            if (t.date.size() == 16) {
                EXPECT_EQ(l.date.substr(0, 16), t.date) << file << " " << t.name;
            }
        }
        EXPECT_EQ(run.totalFiles, static_cast<int>(view.size())) << file;
    }
    testutil::ScratchDir dir;
};

// Devices, a type "7" file, pax paths and link paths longer than any header field, and numbers
// that only base-256 can hold, as python's tarfile writes them without needing root.
const char* kTarfileScript = R"(
import io, sys, tarfile
fmt = {'pax': tarfile.PAX_FORMAT, 'gnu': tarfile.GNU_FORMAT}[sys.argv[2]]
with tarfile.open(sys.argv[1], 'w', format=fmt) as t:
    def add(name, type=tarfile.REGTYPE, data=b'', **kw):
        i = tarfile.TarInfo(name); i.type = type; i.size = len(data); i.mtime = 1700000000
        for k, v in kw.items(): setattr(i, k, v)
        t.addfile(i, io.BytesIO(data) if data else None)
    add('dir/', tarfile.DIRTYPE)
    add('dir/' + 'p' * 200 + '/file.txt', data=b'payload')
    add('dir/contiguous', tarfile.CONTTYPE, data=b'seven')
    add('dir/tty', tarfile.CHRTYPE, devmajor=4, devminor=1)
    add('dir/disk', tarfile.BLKTYPE, devmajor=8, devminor=0)
    add('dir/pipe', tarfile.FIFOTYPE)
    add('dir/far', tarfile.SYMTYPE, linkname='t' * 150)
    add('dir/big-ids', data=b'ids', uid=2**31, gid=2**31 + 1)
)";

TEST_F(UnixListing, TarFormatsListAsTarListsThem) {
    struct Case {
        std::string tool;
        std::vector<std::string> make;
        std::string file;
    };
    const std::vector<Case> cases = {
        {"tar", {"tar", "--format=gnu", "-cf", "gnu.tar", "src"}, "gnu.tar"},
        {"tar", {"tar", "--format=posix", "-cf", "posix.tar", "src"}, "posix.tar"},
        // ustar and v7 cannot hold the long names: they are left out, the rest is stored.
        {"tar",
         {"tar", "--format=ustar", "-cf", "ustar.tar", "src/a.txt", "src/sub", "src/link", "src/hard"},
         "ustar.tar"},
        {"tar",
         {"tar", "--format=v7", "-cf", "v7.tar", "src/a.txt", "src/sub", "src/link", "src/hard"},
         "v7.tar"},
        {"bsdtar", {"bsdtar", "-cf", "bsd.tar", "src"}, "bsd.tar"},
        {"python3", {"python3", "-c", kTarfileScript, "pax.tar", "pax"}, "pax.tar"},
        {"python3", {"python3", "-c", kTarfileScript, "gnu-py.tar", "gnu"}, "gnu-py.tar"},
        // Sparse files: the listed size is the file's, not the pieces stored.
        {"tar", {"tar", "-S", "--format=gnu", "-cf", "sparse-gnu.tar", "sparse"}, "sparse-gnu.tar"},
        {"tar", {"tar", "-S", "--format=posix", "-cf", "sparse-pax.tar", "sparse"}, "sparse-pax.tar"},
        {"tar",
         {"tar", "-S", "--format=posix", "--sparse-version=1.0", "-cf", "sparse-1.tar", "sparse"},
         "sparse-1.tar"},
        {"tar", {"tar", "-czf", "tree.tar.gz", "src"}, "tree.tar.gz"},
        {"tar", {"tar", "-czf", "tree.tgz", "src"}, "tree.tgz"},
        {"tar", {"tar", "-cjf", "tree.tar.bz2", "src"}, "tree.tar.bz2"},
        {"compress", {"tar", "-Zcf", "tree.tar.Z", "src"}, "tree.tar.Z"},
    };
    for (const Case& c : cases) {
        if (!Need(c.tool)) continue;
        ASSERT_EQ(Make(c.make), 0) << c.file;
        ExpectLikeTar(c.file, {"tar", "-tvf", dir / c.file});
        if (Need("bsdtar")) ExpectLikeTar(c.file, {"bsdtar", "-tvf", dir / c.file});
    }
}

TEST_F(UnixListing, TarTypesAreWhatTheyAre) {
    if (!Need("python3")) return;
    ASSERT_EQ(Make({"python3", "-c", kTarfileScript, "types.tar", "pax"}), 0);
    const Listing run = ListFile(dir / "types.tar");
    std::map<std::string, std::string> methods;
    for (const Listed& l : run.entries) methods[l.name] = l.method;
    EXPECT_EQ(methods["dir/contiguous"], "Tarred");
    EXPECT_EQ(methods["dir/tty"], "CharDevice");
    EXPECT_EQ(methods["dir/disk"], "BlockDevice");
    EXPECT_EQ(methods["dir/pipe"], "FIFO");
    EXPECT_EQ(methods["dir/far"], "Symlink");
    EXPECT_EQ(methods["dir/" + std::string(200, 'p') + "/file.txt"], "Tarred");
}

// A header after good entries that fails its sum: the entries so far, then "Bad file header".
// Data cut short: the entries so far, then the read error. Both as tar -tvf also fails.
TEST_F(UnixListing, DamagedTarKeepsEntriesSoFar) {
    if (!Need("tar")) return;
    ASSERT_EQ(Make({"tar", "--format=ustar", "-cf", "good.tar", "src/a.txt", "src/one", "src/sub/deep.txt"}),
              0);
    std::vector<uint8_t> bytes = testutil::ReadFile(dir / "good.tar");
    // a.txt: header + 1 block; one: header + 1 block; the third header is at 2048.
    ASSERT_GT(bytes.size(), 2048u + 512u);
    std::vector<uint8_t> damaged = bytes;
    damaged[2048 + 10] ^= 0x55;
    testutil::WriteFile(dir / "damaged.tar", damaged.data(), damaged.size());
    std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + 2048 + 512 + 100);
    testutil::WriteFile(dir / "cut.tar", cut.data(), cut.size());

    struct Case {
        std::string file;
        size_t entries;
        int error;
    };
    for (const Case& c : {Case{"damaged.tar", 2, E_BAD_HEADER}, Case{"cut.tar", 3, E_READ_FILE}}) {
        const Listing run = ListFile(dir / c.file);
        ASSERT_EQ(run.entries.size(), c.entries) << c.file;
        EXPECT_EQ(run.entries[0].name, "src/a.txt");
        ASSERT_EQ(run.errors.size(), 1u) << c.file;
        EXPECT_EQ(run.errors[0], c.error) << c.file;
        EXPECT_NE(testutil::Run({"tar", "-tf", dir / c.file}), 0) << c.file;
    }
}

// gzip -l's sizes; the packed size is the data alone, the unpacked one the trailer's as stored.
TEST_F(UnixListing, GZipSizesNamesAndDates) {
    if (!Need("gzip")) return;
    ASSERT_EQ(Make({"sh", "-c",
                    "gzip -c src/a.txt > a.txt.gz && gzip -nc src/one > one.gz && "
                    "gzip -c src/sub/deep.txt > both.gz && gzip -c src/a.txt >> both.gz && "
                    "cp one.gz one.tgz"}),
              0);
    struct Case {
        std::string file, name;
        int64_t header; // fixed part plus stored name
    };
    for (const Case& c : {Case{"a.txt.gz", "a.txt", 10 + 6}, Case{"one.gz", "one", 10},
                          Case{"both.gz", "deep.txt", 10 + 9}, Case{"one.tgz", "one.tar", 10}}) {
        std::string out;
        testutil::Run({"gzip", "-l", dir / c.file}, &out);
        std::istringstream in(out.substr(out.find('\n') + 1));
        int64_t compressed = 0, uncompressed = 0;
        in >> compressed >> uncompressed;
        const Listing run = ListFile(dir / c.file);
        ASSERT_EQ(run.entries.size(), 1u) << c.file;
        const Listed& l = run.entries[0];
        EXPECT_EQ(l.name, c.name);
        EXPECT_EQ(l.unpacked, uncompressed) << c.file;
        EXPECT_EQ(l.packed, compressed - c.header - 8) << c.file;
        EXPECT_EQ(l.method, "Deflate");
        EXPECT_TRUE(run.errors.empty()) << c.file;
    }
    // A 1-byte file is 1 byte, not raised to its packed size.
    EXPECT_EQ(ListFile(dir / "one.gz").entries[0].unpacked, 1);
    // With gzip -n no time is stored: the archive's own date stands in; otherwise the stored one.
    ASSERT_EQ(Make({"touch", "-d", "@1500000000", "one.gz"}), 0);
    EXPECT_EQ(ListFile(dir / "one.gz").entries[0].date, FormatDateTime(UnixTimeToDateTime(1500000000)));
    EXPECT_EQ(ListFile(dir / "a.txt.gz").entries[0].date, FormatDateTime(UnixTimeToDateTime(1600000000)));
}

// Stored names are hints: the last part only, and a name that is no name gives the archive's.
TEST_F(UnixListing, GZipStoredNameNeverAPath) {
    if (!Need("gzip")) return;
    testutil::WriteFile(dir / "abcdefgh", std::string("data\n"));
    ASSERT_EQ(Make({"sh", "-c", "gzip -c abcdefgh > base.gz"}), 0);
    const std::vector<uint8_t> base = testutil::ReadFile(dir / "base.gz");
    ASSERT_EQ(std::string(base.begin() + 10, base.begin() + 18), "abcdefgh");
    struct Case {
        std::string stored, expected;
    };
    for (const Case& c : {Case{"../../ab", "ab"}, Case{"/etc/pwd", "pwd"},
                          Case{std::string("ab\x01"
                                           "defgh"),
                               "patched"},
                          Case{"abcdefg/", "patched"}, Case{"../../..", "patched"}}) {
        std::vector<uint8_t> bytes = base;
        std::copy(c.stored.begin(), c.stored.end(), bytes.begin() + 10);
        testutil::WriteFile(dir / "patched.gz", bytes.data(), bytes.size());
        const Listing run = ListFile(dir / "patched.gz");
        ASSERT_EQ(run.entries.size(), 1u);
        EXPECT_EQ(run.entries[0].name, c.expected) << c.stored;
    }
}

TEST_F(UnixListing, CompressAndBZip2SizesUnknown) {
    if (!Need("compress") || !Need("bzip2")) return;
    ASSERT_EQ(Make({"sh", "-c",
                    "compress -c src/sub/deep.txt > deep.txt.Z && bzip2 -c src/sub/deep.txt > deep.txt.bz2 "
                    "&& cp deep.txt.bz2 deep.tbz2 && cat deep.txt.bz2 deep.txt.bz2 > two.bz2"}),
              0);
    struct Case {
        std::string file, name, method;
    };
    for (const Case& c :
         {Case{"deep.txt.Z", "deep.txt", "LzwMAGIC"}, Case{"deep.txt.bz2", "deep.txt", "BZ'd"},
          Case{"deep.tbz2", "deep.tar", "BZ'd"}, Case{"two.bz2", "two", "BZ'd"}}) {
        const Listing run = ListFile(dir / c.file);
        ASSERT_EQ(run.entries.size(), 1u) << c.file;
        EXPECT_EQ(run.entries[0].name, c.name);
        EXPECT_EQ(run.entries[0].method, c.method);
        EXPECT_LT(run.entries[0].unpacked, 0) << c.file << ": no size is stored";
        EXPECT_GT(run.entries[0].packed, 0);
        EXPECT_EQ(run.totalUnpacked, 0) << c.file;
        EXPECT_TRUE(run.errors.empty());
    }
}

TEST_F(UnixListing, EncodedFilesNameTheirFiles) {
    if (!Need("uuencode") || !Need("uuenview")) return;
    const std::string deep = "src/sub/deep.txt";
    ASSERT_EQ(
        Make({"sh", "-c",
              "uuencode " + deep + " deep.txt > uu.uue && uuencode -m " + deep +
                  " deep.txt > b64.uue && "
                  "sed 's/^begin 644/begin 600/' uu.uue > m600.uue && sed 's/^begin 644/begin 444/' uu.uue > "
                  "m444.uue && uuencode src/one tiny > tiny.uue && uuenview -x " +
                  deep + " > xx.xxe"}),
        0);
    const std::string mail =
        "From: a@b\nSubject: files\nMIME-Version: 1.0\n"
        "Content-Type: multipart/mixed; boundary=\"XYZ\"\n\n--XYZ\nContent-Type: text/plain\n\n"
        "hello\n--XYZ\nContent-Type: application/octet-stream; name=report.pdf\n"
        "Content-Transfer-Encoding: base64\n\naGVsbG8K\n--XYZ\n"
        "Content-Type: text/plain\nContent-Transfer-Encoding: base64\n"
        "Content-Disposition: attachment;\n filename=\"my notes.txt\"\n\naGVsbG8gd29ybGQK\n"
        "--XYZ\nContent-Type: text/plain\nContent-Transfer-Encoding: Base64\n"
        "Content-Disposition: attachment; filename=plain.txt\n\naGk=\n--XYZ--\n";
    testutil::WriteFile(dir / "mail.eml", mail);
    struct Case {
        std::string file;
        std::vector<std::pair<std::string, int64_t>> files;
        std::string method;
    };
    const std::vector<Case> cases = {
        {"uu.uue", {{"deep.txt", 3000}}, "UUEncode"},
        {"m600.uue", {{"deep.txt", 3000}}, "UUEncode"},
        {"m444.uue", {{"deep.txt", 3000}}, "UUEncode"},
        {"tiny.uue", {{"tiny", 1}}, "UUEncode"},
        {"b64.uue", {{"deep.txt", 3000}}, "Base64"},
        {"xx.xxe", {{"deep.txt", 3000}}, "XXEncode"},
        {"mail.eml", {{"report.pdf", 6}, {"my notes.txt", 12}, {"plain.txt", 2}}, "Base64"},
    };
    for (const Case& c : cases) {
        const Listing run = ListFile(dir / c.file);
        EXPECT_TRUE(run.type == atUUE || run.type == atB64) << c.file;
        ASSERT_EQ(run.entries.size(), c.files.size()) << c.file;
        for (size_t i = 0; i < c.files.size(); ++i) {
            EXPECT_EQ(run.entries[i].name, c.files[i].first) << c.file;
            EXPECT_EQ(run.entries[i].unpacked, c.files[i].second) << c.file;
            EXPECT_EQ(run.entries[i].method, c.method) << c.file;
        }
        EXPECT_TRUE(run.errors.empty()) << c.file;
    }
    // uudecode agrees on the name and size of what it decodes.
    if (Need("uudecode")) {
        ASSERT_EQ(Make({"uudecode", "-o", "decoded", "m444.uue"}), 0);
        EXPECT_EQ(testutil::ReadFile(dir / "decoded").size(), 3000u);
    }
}

TEST_F(UnixListing, EncodedFileWithoutEndIsReported) {
    if (!Need("uuencode")) return;
    ASSERT_EQ(Make({"sh", "-c", "uuencode src/sub/deep.txt deep.txt | head -n 20 > cut.uue"}), 0);
    const Listing run = ListFile(dir / "cut.uue");
    ASSERT_EQ(run.entries.size(), 1u);
    EXPECT_EQ(run.errors, std::vector<int>{E_READ_FILE});
}

// Damage inside the compressed stream of a .tar.gz is reported after the members read before it.
TEST_F(UnixListing, CutTarGzReportsAfterItsMembers) {
    if (!Need("tar")) return;
    testutil::WriteFile(dir / "src/noise.bin", std::string(200000, '\0'));
    ASSERT_EQ(Make({"sh", "-c", "head -c 100000 /dev/urandom > src/rand.bin && tar -czf all.tgz src"}), 0);
    std::vector<uint8_t> bytes = testutil::ReadFile(dir / "all.tgz");
    bytes.resize(bytes.size() / 2);
    testutil::WriteFile(dir / "half.tgz", bytes.data(), bytes.size());
    const Listing run = ListFile(dir / "half.tgz");
    EXPECT_FALSE(run.entries.empty());
    ASSERT_EQ(run.errors.size(), 1u);
    EXPECT_EQ(run.errors[0], E_READ_FILE);
}

} // namespace

namespace {

// kestrafil-cli l lists each of these files natively, links with their targets as tar -tv shows
// them and a size no file stores as "?".
TEST_F(UnixListing, CommandLineListsEveryKind) {
    if (!Need("tar") || !Need("compress") || !Need("uuencode")) return;
    ASSERT_EQ(Make({"sh", "-c",
                    "tar -cf x.tar src && tar -czf x.tar.gz src && cp x.tar.gz x.tgz && "
                    "tar -cjf x.tar.bz2 src && bzip2 -c src/sub/deep.txt > x.bz2 && gzip -c src/sub/deep.txt "
                    "> x.gz && "
                    "compress -c src/sub/deep.txt > x.Z && uuencode src/a.txt a.txt > x.uue"}),
              0);
    testutil::WriteFile(dir / "mail.eml",
                        std::string("MIME-Version: 1.0\nContent-Type: text/plain; name=m.txt\n"
                                    "Content-Transfer-Encoding:base64\n\naGVsbG8K\n"));
    struct Case {
        std::string file, type, line;
    };
    for (const Case& c :
         {Case{"x.tar", "TAR", "src/link -> a.txt"}, Case{"x.tar.gz", "GZip", " link to src/"},
          Case{"x.tgz", "GZip", "src/link -> a.txt"}, Case{"x.tar.bz2", "BZ2", "src/link -> a.txt"},
          Case{"x.bz2", "BZ2", "           ?"}, Case{"x.gz", "GZip", "3000"},
          Case{"x.Z", "GZip", "           ?"}, Case{"x.uue", "UUE", "a.txt"},
          Case{"mail.eml", "Base64", "m.txt"}}) {
        std::string out;
        EXPECT_EQ(testutil::Run({KESTRAFIL_CLI, "l", dir / c.file}, &out), 0) << c.file << "\n" << out;
        EXPECT_NE(out.find("Type: " + c.type + "\n"), std::string::npos) << c.file << "\n" << out;
        EXPECT_NE(out.find(c.line), std::string::npos) << c.file << "\n" << out;
    }
}

} // namespace

namespace {

// No tool here writes pack (1F 1E) or SCO's LZH variant (1F A0) any more: their headers are built
// here. pack keeps the original size big-endian after its magic; the LZH variant keeps none.
TEST_F(UnixListing, PackAndLzhVariantHeaders) {
    struct Case {
        std::string file;
        std::vector<uint8_t> head;
        int64_t unpacked;
        std::string method;
    };
    for (const Case& c : {Case{"old.z", {0x1F, 0x1E, 0x00, 0x01, 0x02, 0x03, 0x08}, 0x010203, "PackMAGIC"},
                          Case{"sco.gz", {0x1F, 0xA0, 0x00, 0x00}, -1, "LzhMAGIC"}}) {
        std::vector<uint8_t> bytes = c.head;
        bytes.resize(40, 0x55);
        testutil::WriteFile(dir / c.file, bytes.data(), bytes.size());
        const Listing run = ListFile(dir / c.file);
        ASSERT_EQ(run.entries.size(), 1u) << c.file;
        EXPECT_EQ(run.entries[0].name, c.file.substr(0, c.file.find('.')));
        EXPECT_EQ(run.entries[0].unpacked, c.unpacked) << c.file;
        EXPECT_EQ(run.entries[0].method, c.method) << c.file;
    }
}

} // namespace
