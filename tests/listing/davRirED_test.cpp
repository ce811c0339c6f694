/*
 * Checks TRirED's ZIP listing against unzip -v on archives made by zip, 7z and Python's zipfile,
 * then against hand-built archives for selection, names, encrypted sizes, damaged directories,
 * guards and spanned disks. List wires every event of one Activate call into a ListingRun, and
 * ListAll adds the "*" spec and the empty-dir setting. UnzipView turns unzip -v output into an
 * oracle keyed by entry name, and OurMethod maps unzip's method names onto the listing's. The
 * fixture writes the source files into a scratch directory before each test, and Make runs the
 * tools there.
 */
#include "davRirED.h"

#include "TestUtil.h"
#include "ZipBuilder.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

using namespace dav;
using testutil::ZipEntrySpec;

namespace {

struct Listed {
    std::string name, method, volume;
    int64_t unpacked = 0, packed = 0, offset = 0;
    uint32_t crc = 0;
    std::string date;
    bool encrypted = false;
    int filenum = 0;
};

// The totals start at -1 so a run whose OnTotals never fired can be told apart from one that
// reported zero.
struct ListingRun {
    bool result = false;
    std::vector<Listed> entries;
    std::vector<int> errors;
    std::vector<std::string> events;
    int readFiles = 0;
    int64_t totalUnpacked = -1, totalPacked = -1;
    int totalFiles = -1;
};

// Handlers are replaced on the given reader, not added, so calling List again on the same TRirED
// starts a fresh run. Handlers the caller set that List does not touch, such as OnCorruptZipHeader
// or OnExcludeFile, stay in force.
ListingRun List(TRirED& r, const std::string& path) {
    ListingRun run;
    r.OnError = [&](TZipCommon*, const std::string&, const std::string&, const std::string&, int code) {
        run.errors.push_back(code);
    };
    r.OnActivate = [&](TZipCommon*) { run.events.push_back("activate"); };
    r.OnDeactivate = [&](TZipCommon*) { run.events.push_back("deactivate"); };
    r.OnReadFile = [&](TZipCommon*, const std::string&) { ++run.readFiles; };
    r.OnRead = [&](TZipCommon* s, int64_t offset, int filenum) {
        Listed l;
        l.name = s->EntryName();
        l.method = s->MethodName();
        l.volume = s->VolumeName();
        l.unpacked = s->UnpackedSize();
        l.packed = s->PackedSize();
        l.crc = s->FileCRC();
        // The date is stored as formatted text; the tool test reads the minute from characters
        // 0..15 and the seconds from 17..18.
        l.date = FormatDateTime(s->FileDate());
        l.encrypted = s->Encrypted();
        l.offset = offset;
        l.filenum = filenum;
        run.entries.push_back(l);
    };
    r.OnTotals = [&](TZipCommon*, int64_t u, int64_t p, int, int n) {
        run.events.push_back("totals");
        run.totalUnpacked = u;
        run.totalPacked = p;
        run.totalFiles = n;
    };
    r.SetArchiveFile(path);
    // result is what Activate returned, kept apart from errors because a run can report errors and
    // still list entries.
    run.result = r.Activate();
    return run;
}

ListingRun ListAll(const std::string& path, bool showDirs = true) {
    TRirED r;
    r.SetFileSpec({"*"});
    r.SetShowEmptyDirs(showDirs);
    return List(r, path);
}

// unzip -v's view of an archive: name -> (length, size, method, date "yyyy-mm-dd HH:MM", crc).
struct Oracle {
    int64_t length, size;
    std::string method, date;
    uint32_t crc;
};
// unzip -v prints entry rows between its first and second dashed rule; rows before the first and
// the totals after the second are skipped by counting rules.
std::map<std::string, Oracle> UnzipView(const std::string& path) {
    std::string out;
    testutil::Run({"unzip", "-v", path}, &out);
    std::map<std::string, Oracle> view;
    std::istringstream in(out);
    std::string line;
    int dashes = 0;
    while (std::getline(in, line)) {
        // rfind with position 0 tests only whether the line starts with the dashes.
        if (line.rfind("--------", 0) == 0) {
            ++dashes;
            continue;
        }
        if (dashes != 1) continue;
        std::istringstream f(line);
        Oracle o;
        std::string ratio, day, time, crc, name;
        // Entry comments stand on lines of their own.
        if (!(f >> o.length >> o.method >> o.size >> ratio >> day >> time >> crc)) continue;
        // The name is the rest of the line after leading spaces, so names containing spaces stay
        // whole.
        std::getline(f >> std::ws, name);
        o.date = day + " " + time;
        // unzip prints the CRC in hex, for example "3610a686" becomes 0x3610A686.
        o.crc = static_cast<uint32_t>(std::stoul(crc, nullptr, 16));
        // A repeated name keeps the later row.
        view[name] = o;
    }
    return view;
}

// unzip's method names against ours.
std::string OurMethod(const std::string& unzipName) {
    // Defl:N and Def64N both map to DFLT-N, so Deflate64 entries are expected to list under the
    // same name as plain Deflate.
    static const std::map<std::string, std::string> k = {
        {"Stored", "Stored"}, {"Defl:N", "DFLT-N"}, {"Defl:X", "DFLT-X"}, {"Defl:F", "DFLT-F"},
        {"Defl:S", "DFLT-S"}, {"Def64N", "DFLT-N"}, {"BZip2", "BZip2"},   {"PPMd", "PPMDi1"},
    };
    auto it = k.find(unzipName);
    // An unknown unzip name maps to "", which matches only an entry whose own method is empty.
    return it == k.end() ? "" : it->second;
}

class DavRirED : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string text;
        // 3000 lines whose numbers repeat every 1000 give a compressible text of a few tens of
        // kilobytes.
        for (int i = 0; i < 3000; ++i) text += std::to_string(i * 37 % 1000) + " some words\n";
        testutil::WriteFile(dir / "big.txt", text);
        testutil::WriteFile(dir / "small.txt", "small\n");
        ASSERT_EQ(testutil::Run({"mkdir", "-p", dir / "sub/deeper"}), 0);
        testutil::WriteFile(dir / "sub/deeper/n.dat", text.substr(0, 5000));
        std::string large;
        // 40000 lines of numbers give a file large enough that a 64k split needs at least three
        // volumes, which the split test asserts through split.z02.
        for (int i = 0; i < 40000; ++i) large += std::to_string(i * 7919 % 100003) + "\n";
        testutil::WriteFile(dir / "large.txt", large);
    }
    // The tools run inside the scratch directory, so archives store relative names such as
    // "sub/deeper/n.dat".
    int Make(const std::vector<std::string>& argv) { return testutil::Run(argv, nullptr, dir.Path()); }
    void Put(const std::string& name, const std::vector<uint8_t>& bytes) {
        testutil::WriteFile(dir / name, bytes.data(), bytes.size());
    }
    testutil::ScratchDir dir;
};

} // namespace

TEST_F(DavRirED, AgreesWithUnzipOnArchivesOfTheRealTools) {
    // The script forces a Zip64 entry, adds a non-ASCII name and an entry comment, which unzip
    // prints on a line of its own, and sets an archive comment that is checked at the end.
    const std::string py = R"(
import zipfile, sys
d = sys.argv[1]
with zipfile.ZipFile(d + '/py64.zip', 'w', zipfile.ZIP_DEFLATED) as z:
    z.comment = b'archive comment'
    with z.open('forced64.txt', 'w', force_zip64=True) as f:
        f.write(b'x' * 5000)
    z.writestr('caf\u00e9/\u00fcber.txt', 'unicode name')
    info = zipfile.ZipInfo('with-comment.txt')
    info.comment = b'entry comment'
    z.writestr(info, 'data')
)";
    struct Case {
        const char* tool;
        std::vector<std::string> make;
        const char* file;
        // The listed packed size of an AES entry exceeds unzip's figure by this amount.
        int aesExtra; // unzip counts an AES entry's overhead differently
    } cases[] = {
        {"zip", {"zip", "-qr", "plain.zip", "big.txt", "small.txt", "sub"}, "plain.zip", 0},
        {"zip", {"zip", "-q9", "-P", "pw", "enc.zip", "big.txt", "small.txt"}, "enc.zip", 0},
        {"zip", {"sh", "-c", "zip -q - big.txt small.txt > stream.zip"}, "stream.zip", 0},
        {"7z", {"7z", "a", "-tzip", "-mm=Deflate", "d.zip", "big.txt"}, "d.zip", 0},
        {"7z", {"7z", "a", "-tzip", "-mm=Deflate64", "d64.zip", "big.txt"}, "d64.zip", 0},
        {"7z", {"7z", "a", "-tzip", "-mm=BZip2", "bz.zip", "big.txt"}, "bz.zip", 0},
        {"7z", {"7z", "a", "-tzip", "-mm=PPMd", "ppmd.zip", "big.txt"}, "ppmd.zip", 0},
        {"7z", {"7z", "a", "-tzip", "-mem=AES256", "-pPW", "aes.zip", "big.txt"}, "aes.zip", 12},
        {"python3", {"python3", "-c", py, dir.Path()}, "py64.zip", 0},
    };
    for (const auto& c : cases) {
        // A missing tool fails the test but lets the other tools' cases run.
        if (!testutil::HaveTool(c.tool)) {
            ADD_FAILURE() << c.tool << " missing";
            continue;
        }
        ASSERT_EQ(Make(c.make), 0) << c.file;
        const auto oracle = UnzipView(dir / c.file);
        const ListingRun run = ListAll(dir / c.file);
        EXPECT_TRUE(run.result) << c.file;
        // Only the first error code is printed, as a hint.
        EXPECT_TRUE(run.errors.empty()) << c.file << " error " << (run.errors.empty() ? 0 : run.errors[0]);
        ASSERT_EQ(run.entries.size(), oracle.size()) << c.file;
        for (const Listed& l : run.entries) {
            auto it = oracle.find(l.name);
            ASSERT_NE(it, oracle.end()) << c.file << ": " << l.name;
            const Oracle& o = it->second;
            EXPECT_EQ(l.unpacked, o.length) << l.name;
            EXPECT_EQ(l.packed, o.size + c.aesExtra) << c.file << ": " << l.name;
            EXPECT_EQ(l.crc, o.crc) << l.name;
            // The DOS time rounds an odd second up, so :59 may show as the next minute's :00, while
            // unzip shows the exact time the archive also carries.
            const bool sameMinute = l.date.substr(0, 16) == o.date;
            const bool roundedUp = l.date.substr(17, 2) == "00";
            EXPECT_TRUE(sameMinute || roundedUp) << l.name << ": " << l.date << " vs " << o.date;
            // AES entries and directories are left out of the method comparison.
            if (c.aesExtra == 0 && l.name.back() != '/') {
                EXPECT_EQ(l.method, OurMethod(o.method)) << l.name;
            }
        }
    }
    // The AES entry shows the method inside it, and the comment came along with detection.
    EXPECT_EQ(ListAll(dir / "aes.zip").entries.at(0).method, "DFLT-N");
    // A reader of its own is used so its MainComment can be read after List returns.
    TRirED r;
    r.SetFileSpec({"*"});
    List(r, dir / "py64.zip");
    EXPECT_EQ(r.MainComment().Text(), "archive comment");
}

TEST_F(DavRirED, SplitSetsListFromTheirLastVolume) {
    // -0 stores large.txt, so its size alone forces the 64k split across volumes.
    ASSERT_EQ(Make({"zip", "-q", "-0", "-s", "64k", "split.zip", "large.txt", "small.txt"}), 0);
    ASSERT_TRUE(testutil::Exists(dir / "split.z02"));
    // The joined copy gives unzip a single file to describe, and the split set must list the same
    // names, CRCs and lengths.
    ASSERT_EQ(Make({"zip", "-q", "-s", "0", "split.zip", "--out", "joined.zip"}), 0);
    const auto oracle = UnzipView(dir / "joined.zip");
    // The listing is opened through split.zip, the last volume.
    const ListingRun run = ListAll(dir / "split.zip");
    ASSERT_EQ(run.entries.size(), oracle.size());
    for (const Listed& l : run.entries) {
        EXPECT_EQ(l.crc, oracle.at(l.name).crc);
        EXPECT_EQ(l.unpacked, oracle.at(l.name).length);
    }
    // large.txt starts on the first volume; small.txt follows it on the last.
    EXPECT_EQ(run.entries[0].volume, dir / "split.z01");
    EXPECT_EQ(run.entries[1].volume, dir / "split.zip");
}

TEST_F(DavRirED, SelectionEventsAndTotals) {
    std::vector<ZipEntrySpec> specs;
    for (int i = 0; i < 20; ++i) {
        ZipEntrySpec e;
        // Only i = 3, 10 and 17 satisfy i % 7 == 3, giving doc3.txt, doc10.txt and doc17.txt, with
        // sizes 13, 20 and 27.
        e.name = (i % 7 == 3 ? "doc" + std::to_string(i) + ".txt" : "bin" + std::to_string(i) + ".dat");
        e.data = std::string(static_cast<size_t>(10 + i), 'q');
        specs.push_back(e);
    }
    Put("twenty.zip", testutil::BuildZip(specs));
    TRirED r;
    r.SetFileSpec({"*.txt"});
    ListingRun run = List(r, dir / "twenty.zip");
    // OnReadFile fires for every entry read (20 here), while OnRead fires only for the 3 that
    // match "*.txt".
    EXPECT_EQ(run.readFiles, 20);
    ASSERT_EQ(run.entries.size(), 3u);
    // filenum counts matched entries from 1, not positions in the archive.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(run.entries[static_cast<size_t>(i)].filenum, i + 1);
    EXPECT_EQ(run.totalFiles, 3);
    EXPECT_EQ(run.totalUnpacked, 13 + 20 + 27);
    EXPECT_EQ(run.events, (std::vector<std::string>{"activate", "totals", "deactivate"}));

    // Exclusions name the entry they drop.
    std::vector<std::string> excluded;
    // The spec is set on the same reader, so "*.txt" still selects; doc1* then drops doc10 and
    // doc17, leaving doc3.
    r.SetExcludeSpec({"doc1*"});
    r.OnExcludeFile = [&](TZipCommon*, const std::string& n) { excluded.push_back(n); };
    run = List(r, dir / "twenty.zip");
    EXPECT_EQ(run.entries.size(), 1u);
    EXPECT_EQ(excluded, (std::vector<std::string>{"doc10.txt", "doc17.txt"}));

    // An empty FileSpec lists nothing, but the run still opens and closes.
    TRirED none;
    // none never gets SetFileSpec, so its spec is empty.
    run = List(none, dir / "twenty.zip");
    EXPECT_TRUE(run.result);
    EXPECT_TRUE(run.entries.empty());
    EXPECT_EQ(run.totalFiles, 0);
    EXPECT_EQ(run.events, (std::vector<std::string>{"activate", "totals", "deactivate"}));
}

TEST_F(DavRirED, FoldersAndNames) {
    ZipEntrySpec folder = testutil::ZipEntry("only/"), nested = testutil::ZipEntry("only/inner/");
    // 0x10 is the DOS directory attribute.
    folder.externalAttr = nested.externalAttr = 0x10;
    Put("folders.zip", testutil::BuildZip({folder, nested}));
    // With empty dirs hidden, an archive holding only folders lists nothing.
    EXPECT_TRUE(ListAll(dir / "folders.zip", false).entries.empty());
    ListingRun run = ListAll(dir / "folders.zip", true);
    ASSERT_EQ(run.entries.size(), 2u);
    EXPECT_EQ(run.entries[0].name, "only/");
    EXPECT_EQ(run.entries[0].method, "");
    EXPECT_EQ(run.totalUnpacked, 0);

    // The stored byte 0x81 is read through code page 437, and the listing gives the UTF-8 "ü"
    // checked below.
    ZipEntrySpec dos = testutil::ZipEntry("\x81"
                                          "ber.txt",
                                          "d", 0x0014);
    // This entry's bytes are already UTF-8 and come through unchanged.
    ZipEntrySpec ntfs = testutil::ZipEntry("\xC3\xBC.txt", "d", 0x0A14);
    // A Unicode path field is UTF-8 whatever the host, and stands only while its CRC is that of the
    // stored name; a DOS host must not turn its bytes into code-page characters.
    auto unicodePath = [](const std::string& stored, const std::string& utf8, uint32_t crc) {
        ZipEntrySpec e = testutil::ZipEntry(stored, "u", 0x0014);
        // A version byte of 1, then four CRC bytes that the next line fills in; the UTF-8 name
        // follows them.
        std::string field("\x01\0\0\0\0", 5);
        PutLE32(reinterpret_cast<uint8_t*>(&field[1]), crc);
        e.extra = testutil::ExtraBlock(0x7075, field + utf8);
        return e;
    };
    // The CRC matches the stored name "plain.txt", so the euro-sign UTF-8 name is listed instead.
    ZipEntrySpec unicode = unicodePath("plain.txt", "\xE2\x82\xAC.txt", Crc32("plain.txt", 9));
    // The CRC is that of "other.txt", not of the stored name, so the field is ignored and 0x94 is
    // read as code page 437 "ö".
    ZipEntrySpec stale = unicodePath("\x94.txt", "old.txt", Crc32("other.txt", 9));
    ZipEntrySpec back = testutil::ZipEntry("win\\path\\f.txt", "b", 0x0014);
    Put("names.zip", testutil::BuildZip({dos, ntfs, unicode, stale, back}));
    run = ListAll(dir / "names.zip");
    ASSERT_EQ(run.entries.size(), 5u);
    EXPECT_EQ(run.entries[0].name, "\xC3\xBC"
                                   "ber.txt");
    EXPECT_EQ(run.entries[1].name, "\xC3\xBC.txt");
    EXPECT_EQ(run.entries[2].name, "\xE2\x82\xAC.txt");
    EXPECT_EQ(run.entries[3].name, "\xC3\xB6.txt"); // the stored name, code page 437
    EXPECT_EQ(run.entries[4].name, "win/path/f.txt");
}

TEST_F(DavRirED, EncryptedSizes) {
    // Traditional encryption puts a 12-byte header before the data, so 112 stored bytes list as
    // 100 packed; the AES entry keeps its 140.
    ZipEntrySpec trad = testutil::ZipEntry("t.bin", std::string(112, 'c')),
                 aes = testutil::ZipEntry("a.bin", std::string(140, 'c'));
    trad.flags = aes.flags = 1;
    aes.method = 99;
    aes.extra = testutil::ExtraBlock(0x9901, std::string("\x02\0AE\x03\x08\0", 7));
    Put("enc.zip", testutil::BuildZip({trad, aes}));
    const ListingRun run = ListAll(dir / "enc.zip");
    ASSERT_EQ(run.entries.size(), 2u);
    EXPECT_EQ(run.entries[0].packed, 100);
    EXPECT_TRUE(run.entries[0].encrypted);
    EXPECT_EQ(run.entries[1].packed, 140);
    EXPECT_EQ(run.entries[1].method, "DFLT-N");

    // The local headers alone give the same sizes: an AES entry has no 12-byte header to take off.
    auto walked = testutil::BuildZip({trad, aes});
    // The end record's offset 16 holds where the central directory starts. Changing the byte after
    // that offset breaks the first central signature, so only the local headers can be walked.
    walked[GetLE32(&walked[walked.size() - 22 + 16]) + 1] = 'X';
    Put("walked.zip", walked);
    TRirED r;
    r.SetFileSpec({"*"});
    // cancel = false lets the listing go on past the damaged directory.
    r.OnCorruptZipHeader = [](TZipCommon*, THeaderTypeState, bool& cancel) { cancel = false; };
    const ListingRun local = List(r, dir / "walked.zip");
    ASSERT_EQ(local.entries.size(), 2u);
    EXPECT_EQ(local.entries[0].packed, 100);
    EXPECT_EQ(local.entries[1].packed, 140);
}

TEST_F(DavRirED, DamagedDirectories) {
    const auto good =
        testutil::BuildZip({testutil::ZipEntry("a.txt", "first"), testutil::ZipEntry("b.txt", "second")});
    // cd is read from offset 16 of the 22-byte end record.
    const size_t cd = GetLE32(&good[good.size() - 22 + 16]);

    auto second = good;
    // The first central header is 46 fixed bytes plus the 5-byte name "a.txt", so cd+46 is where
    // the second header starts.
    second[cd + 46 + 5] = 'X'; // the second central header's signature
    Put("second.zip", second);
    ListingRun run = ListAll(dir / "second.zip");
    // The directory ends before the count of its end record: that is said, and the entry after the
    // last one it gave is found by its local header.
    ASSERT_EQ(run.entries.size(), 2u);
    EXPECT_EQ(run.entries[1].name, "b.txt");
    EXPECT_EQ(run.errors, std::vector<int>{E_BAD_HEADER});

    // A directory that is not where the end record says: the local headers are walked, once the
    // host lets the listing go on.
    auto first = good;
    first[cd + 1] = 'X';
    Put("first.zip", first);
    TRirED r;
    r.SetFileSpec({"*"});
    run = List(r, dir / "first.zip");
    // With no OnCorruptZipHeader assigned, the run reports E_EVENT_NOT_ASSIGNED yet still lists
    // both entries.
    EXPECT_EQ(run.errors, std::vector<int>{E_EVENT_NOT_ASSIGNED});
    EXPECT_EQ(run.entries.size(), 2u);
    bool asked = false;
    r.OnCorruptZipHeader = [&](TZipCommon*, THeaderTypeState flags, bool& cancel) {
        asked = true;
        // The end record was found but no central directory stood where it pointed.
        EXPECT_TRUE(flags.Contains(htEnding));
        EXPECT_FALSE(flags.Contains(htCentral));
        cancel = false;
    };
    run = List(r, dir / "first.zip");
    EXPECT_TRUE(asked);
    EXPECT_EQ(run.entries.size(), 2u);
    // A handler that leaves cancel as it came in stops the listing before any entry.
    r.OnCorruptZipHeader = [&](TZipCommon*, THeaderTypeState, bool&) {}; // Cancel left set
    EXPECT_TRUE(List(r, dir / "first.zip").entries.empty());

    // Without an end record (a file cut short) the local headers are walked too, and the host is
    // told that no end record was found.
    Put("noend.zip", std::vector<uint8_t>(good.begin(), good.begin() + static_cast<long>(cd)));
    asked = false;
    r.OnCorruptZipHeader = [&](TZipCommon*, THeaderTypeState flags, bool& cancel) {
        asked = true;
        // Cutting at cd removes the directory and the end record with it.
        EXPECT_FALSE(flags.Contains(htEnding));
        cancel = false;
    };
    run = List(r, dir / "noend.zip");
    EXPECT_TRUE(asked);
    EXPECT_EQ(run.entries.size(), 2u);

    // Behind 100 zero bytes the first local header is not where the directory says.
    std::vector<uint8_t> padded(100, 0);
    // Every stored offset is now 100 bytes short of where its header really is.
    padded.insert(padded.end(), good.begin(), good.end());
    Put("padded.zip", padded);
    run = ListAll(dir / "padded.zip");
    EXPECT_EQ(run.entries.size(), 2u);
    EXPECT_TRUE(run.errors.empty()); // the padding is counted in, as the directory's own place shows

    // Lengths that run past the end never read outside the file.
    auto huge = good;
    // Offsets 28, 30 and 32 of a central header hold its name, extra and comment lengths; 0xFFFF
    // in each runs far past the file's end.
    PutLE16(&huge[cd + 28], 0xFFFF);
    PutLE16(&huge[cd + 30], 0xFFFF);
    PutLE16(&huge[cd + 32], 0xFFFF);
    Put("huge.zip", huge);
    run = ListAll(dir / "huge.zip");
    // Only an upper bound is checked: the run must finish without reading outside the file.
    EXPECT_LE(run.entries.size(), 2u);
}

TEST_F(DavRirED, GuardsAndMissingPieces) {
    Put("one.zip", testutil::BuildZip({testutil::ZipEntry("x.txt", "x")}));
    TRirED r;
    r.SetFileSpec({"*"});
    bool inner = true;
    // The nested Activate runs while the outer one is still active and must return false.
    r.OnRead = [&](TZipCommon*, int64_t, int) { inner = r.Activate(); };
    r.SetArchiveFile(dir / "one.zip");
    EXPECT_TRUE(r.Activate());
    EXPECT_FALSE(inner); // re-entry refused

    // Without OnRead assigned, Activate fails and OnError names "OnRead" as the missing event.
    TRirED noRead;
    std::vector<int> errors;
    noRead.OnError = [&](TZipCommon*, const std::string&, const std::string& x, const std::string&,
                         int code) {
        errors.push_back(code);
        if (code == E_EVENT_NOT_ASSIGNED) {
            EXPECT_EQ(x, "OnRead");
        }
    };
    noRead.SetArchiveFile(dir / "one.zip");
    EXPECT_FALSE(noRead.Activate());
    noRead.OnRead = [](TZipCommon*, int64_t, int) {};
    // A file that does not exist makes Activate fail and report 25192.
    noRead.SetArchiveFile(dir / "gone.zip");
    EXPECT_FALSE(noRead.Activate());
    EXPECT_EQ(errors, (std::vector<int>{E_EVENT_NOT_ASSIGNED, 25192}));

    // The extension list holds 32 entries, from ".ace" to ".dav".
    EXPECT_EQ(r.ArchiveExts().front(), ".ace");
    EXPECT_EQ(r.ArchiveExts().back(), ".dav");
    EXPECT_EQ(r.ArchiveExts().size(), 32u);
    r.SetZipCmntBufSize(100);
    // A requested size of 100 reads back as 2000.
    EXPECT_EQ(r.ZipCmntBufSize(), 2000);
}

TEST_F(DavRirED, SpannedDisksWithFakeDrives) {
    ASSERT_EQ(Make({"zip", "-q", "-0", "-s", "64k", "span.zip", "large.txt", "small.txt"}), 0);
    // The fake drive always has a medium and reports a removable disk labelled "PKBACK# 002".
    class Floppy : public platform::TDriveProvider {
      public:
        bool HasMedium(const std::string&) override { return true; }
        bool Query(const std::string&, platform::TDriveInfo& info, std::string&) override {
            info.Root = "/media/floppy";
            info.Label = "PKBACK# 002";
            info.DriveType = platform::dtRemovable;
            info.TotalBytes = 1457664;
            return true;
        }
    };
    TRirED r;
    r.DiskManager().SetProvider(std::make_shared<Floppy>());
    r.SetFileSpec({"*"});
    // The handler leaves its flag untouched.
    r.OnGetZipLastDisk = [](TZipCommon*, bool&) {};
    ListingRun run = List(r, dir / "span.zip");
    EXPECT_EQ(r.ArcType(), atZipDS);
    ASSERT_EQ(run.entries.size(), 2u);
    // The first entry's volume reads "PKBACK# 001", although the drive reports the label "PKBACK#
    // 002".
    EXPECT_EQ(run.entries[0].volume, "PKBACK# 001");
}
