// Listing of the header-chain formats (LHA, ARJ, ARC/PAK, ZOO, BH, HA): archives made here by
// their own tools and the interop samples, each compared with what lsar (and lhasa for LHA)
// shows; then the damaged cases, most of them real archives cut or patched in the test.
#include "davRirED.h"

#include "InteropSamples.h"
#include "TestUtil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>

using namespace dav;

namespace {

// One OnRead report: a snapshot of the lister's current-entry accessors, taken inside the
// callback, plus the offset passed with the report.
struct Listed {
    std::string name, method, date, volume;
    int64_t unpacked = 0, packed = 0, offset = 0;
    uint32_t crc = 0;
    bool encrypted = false;
};

// Everything one ListArchive run gathers. Entries and error codes are kept in the order reported.
// The totals stay at -1 when OnTotals never fires, which is how callers tell "no totals" from
// "zero files".
struct Listing {
    bool result = false;
    std::vector<Listed> entries;
    std::vector<int> errors;
    int totalFiles = -1;
    int64_t totalPacked = -1;
};

// Lists one archive into a Listing. The filter "*" and shown empty folders let every entry and
// folder arrive through OnRead. The handlers capture run by reference and are attached before
// SetArchiveFile and Activate, so one call collects entries, error codes and totals together.
// Activate's return value becomes result even when errors were reported.
Listing ListArchive(const std::string& path) {
    TRirED r;
    r.SetFileSpec({"*"});
    r.SetShowEmptyDirs(true);
    Listing run;
    r.OnError = [&](TZipCommon*, const std::string&, const std::string&, const std::string&, int code) {
        run.errors.push_back(code);
    };
    r.OnRead = [&](TZipCommon* s, int64_t offset, int) {
        // A walk in a loop would list without end: fail instead of hanging.
        if (run.entries.size() > 10000) s->CancelProcess(true);
        Listed l;
        l.name = s->EntryName();
        l.method = s->MethodName();
        // FormatDateTime's text is compared with lsar's first 19 characters and with kStampText,
        // so both must use that same layout.
        l.date = FormatDateTime(s->FileDate());
        l.volume = s->VolumeName();
        l.unpacked = s->UnpackedSize();
        l.packed = s->PackedSize();
        l.offset = offset;
        l.crc = s->FileCRC();
        l.encrypted = s->Encrypted();
        run.entries.push_back(l);
    };
    r.OnTotals = [&](TZipCommon*, int64_t, int64_t packed, int, int n) {
        run.totalFiles = n;
        run.totalPacked = packed;
    };
    r.SetArchiveFile(path);
    run.result = r.Activate();
    return run;
}

// Joins the names with a ';' after each one, so two entries give "a;b;" and an empty listing gives
// "". The tests compare whole listings as one string and print it on failure.
std::string Names(const Listing& run) {
    std::string s;
    for (const Listed& l : run.entries) s += l.name + ";";
    return s;
}

// ---------------------------------------------------------------- oracles

struct OracleEntry {
    std::string name, date;
    // A packed value of -1 means lsar gave no XADCompressedSize for the entry; ExpectSameAsLsar
    // then skips the packed check.
    int64_t size = 0, packed = -1;
    bool dir = false;
};

// Reads the quoted value after the first `": "` on a line, stopping at the next unescaped quote. A
// backslash is dropped and the character after it is kept as it is, so `"XADFileName": "a\"b",`
// gives a"b.
std::string JsonString(const std::string& line) {
    const size_t colon = line.find("\": \"");
    std::string out;
    for (size_t i = colon + 4; i < line.size() && line[i] != '"'; ++i) {
        if (line[i] == '\\' && i + 1 < line.size()) ++i;
        out += line[i];
    }
    return out;
}

int64_t JsonNumber(const std::string& line) {
    // stoll stops at the trailing comma, so `"XADFileSize": 3000,` gives 3000.
    return std::stoll(line.substr(line.find("\": ") + 3));
}

// lsar -j's entries, in their order; its dates are read in UTC, as the tests' time zone is.
std::vector<OracleEntry> Lsar(const std::string& path) {
    // TZ is set only while lsar runs, so its printed dates are in UTC, as the fixture's ZoneGuard
    // makes ours.
    testutil::EnvGuard zone("TZ", "UTC");
    std::string out;
    EXPECT_EQ(testutil::Run({"lsar", "-j", path}, &out), 0) << out;
    std::vector<OracleEntry> entries;
    std::istringstream in(out);
    std::string line;
    // The parse relies on lsar -j's indentation. An entry object opens with exactly four spaces
    // and "{", and closes with "}" or "},". Lines outside an object are skipped, so top-level keys
    // never reach e.
    bool inside = false;
    OracleEntry e;
    while (std::getline(in, line)) {
        if (line == "    {") {
            inside = true;
            e = OracleEntry{};
        } else if (inside && (line == "    }," || line == "    }")) {
            inside = false;
            entries.push_back(e);
        } else if (!inside) {
            continue;
        } else if (line.find("\"XADFileName\"") != std::string::npos) {
            e.name = JsonString(line);
        } else if (line.find("\"XADLastModificationDate\"") != std::string::npos) {
            // Only the first 19 characters are kept, the length of a text like kStampText;
            // anything after them is dropped before comparing.
            e.date = JsonString(line).substr(0, 19);
        } else if (line.find("\"XADFileSize\"") != std::string::npos) {
            e.size = JsonNumber(line);
        } else if (line.find("\"XADCompressedSize\"") != std::string::npos) {
            e.packed = JsonNumber(line);
        } else if (line.find("\"XADIsDirectory\": 1") != std::string::npos) {
            e.dir = true;
        }
    }
    return entries;
}

// lhasa v's rows: name (lower case for DOS archives), packed and original sizes.
struct LhasaRow {
    std::string name;
    int64_t packed = 0, size = 0;
};

std::vector<LhasaRow> Lhasa(const std::string& path) {
    std::string out;
    EXPECT_EQ(testutil::Run({"lhasa", "v", path}, &out), 0) << out;
    std::vector<LhasaRow> rows;
    std::istringstream in(out);
    std::string line;
    // Counts the dashed rules: entry rows lie between the first and the second, so the header
    // above and the totals below are skipped.
    int rule = 0;
    while (std::getline(in, line)) {
        if (line.rfind("----------", 0) == 0) {
            ++rule;
            continue;
        }
        if (rule != 1) continue;
        // PERMSSN [UID/GID] PACKED SIZE RATIO METHOD CRC STAMP(3 words) NAME
        std::istringstream f(line.substr(line.find(']') != std::string::npos ? line.find(']') + 1 : 11));
        std::vector<std::string> w;
        std::string word;
        while (f >> word) w.push_back(word);
        LhasaRow row;
        // When the first word holds a '/', it is a uid/gid pair and is skipped. After that come
        // packed, size, ratio, method, CRC and three stamp words, so the name is word at+8. A name
        // with spaces keeps only its first word.
        const size_t at = !w.empty() && w[0].find('/') != std::string::npos ? 1 : 0;
        // Rows with too few words for a name are skipped rather than parsed.
        if (w.size() <= at + 8) continue;
        row.packed = std::stoll(w[at]);
        row.size = std::stoll(w[at + 1]);
        row.name = w[at + 8];
        rows.push_back(row);
    }
    return rows;
}

// Drops trailing slashes but never empties the name: "sub/deep/" gives "sub/deep" and "/" stays
// "/". lsar prints folder names without the slash our listing adds.
std::string Trimmed(std::string name) {
    while (name.size() > 1 && name.back() == '/') name.pop_back();
    return name;
}

std::string Lower(std::string s) {
    // The cast to unsigned char keeps bytes above 0x7F out of tolower's negative, undefined range.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Chooses which of lsar's fields are compared. Names, sizes and the folder flag are always
// compared; packed size and date can be turned off per sample.
struct Agreement {
    bool packed = true; // the oracle's packed size is the data alone
    bool date = true;
};

// Pairs our entries with lsar's by position, so both listings must come in the same order. Our
// folder flag is a trailing '/' in the name. Folders skip the size, packed and date checks.
void ExpectSameAsLsar(const std::string& path, const Listing& run, Agreement a = {}) {
    const std::vector<OracleEntry> oracle = Lsar(path);
    ASSERT_EQ(run.entries.size(), oracle.size()) << path << ": " << Names(run);
    for (size_t i = 0; i < oracle.size(); ++i) {
        const Listed& l = run.entries[i];
        const OracleEntry& o = oracle[i];
        EXPECT_EQ(Trimmed(l.name), o.name) << path;
        EXPECT_EQ(l.name.back() == '/', o.dir) << path << ": " << l.name;
        if (o.dir) continue;
        EXPECT_EQ(l.unpacked, o.size) << path << ": " << l.name;
        if (a.packed && o.packed >= 0) {
            EXPECT_EQ(l.packed, o.packed) << path << ": " << l.name;
        }
        if (a.date) {
            EXPECT_EQ(l.date, o.date) << path << ": " << l.name;
        }
    }
}

void ExpectSameAsLhasa(const std::string& path, const Listing& run) {
    const std::vector<LhasaRow> rows = Lhasa(path);
    ASSERT_EQ(run.entries.size(), rows.size()) << path;
    for (size_t i = 0; i < rows.size(); ++i) {
        // Compared case-blind because lhasa shows DOS archives' names in lower case.
        EXPECT_EQ(Lower(run.entries[i].name), Lower(rows[i].name)) << path;
        // Folder rows carry no sizes worth comparing, so only their names are checked.
        if (run.entries[i].name.back() == '/') continue;
        EXPECT_EQ(run.entries[i].packed, rows[i].packed) << path << ": " << rows[i].name;
        EXPECT_EQ(run.entries[i].unpacked, rows[i].size) << path << ": " << rows[i].name;
    }
}

bool Tool(const char* name) {
    // A missing tool is recorded as a non-fatal failure and false is returned, so the caller skips
    // just that comparison or case.
    if (testutil::HaveTool(name)) return true;
    ADD_FAILURE() << name << " is not installed (scripts/setup.sh installs it)";
    return false;
}

// ---------------------------------------------------------------- byte fixtures

struct Bytes {
    // Builds fixtures in little-endian order. Each writer returns *this so that fields chain in
    // file order.
    std::vector<uint8_t> b;
    Bytes& u8(unsigned v) {
        b.push_back(static_cast<uint8_t>(v));
        return *this;
    }
    // Low byte first: u16(0x1234) appends 0x34 then 0x12. u8 keeps only the low 8 bits of what it
    // is given.
    Bytes& u16(unsigned v) { return u8(v & 0xFF).u8(v >> 8); }
    // Two u16 calls, low half first: u32(0x11223344) appends 44 33 22 11.
    Bytes& u32(uint32_t v) { return u16(v & 0xFFFF).u16(v >> 16); }
    Bytes& str(const std::string& s) {
        b.insert(b.end(), s.begin(), s.end());
        return *this;
    }
    Bytes& zeros(size_t n) {
        b.insert(b.end(), n, 0);
        return *this;
    }
    void Save(const std::string& path) const { testutil::WriteFile(path, b.data(), b.size()); }
};

// 2020-02-29 23:59:58 UTC, the stamp the fixtures store.
constexpr uint32_t kUnixStamp = 0x5E5AFAFE;
// The text FormatDateTime gives for kUnixStamp under the UTC zone the fixture sets.
constexpr const char* kStampText = "2020-02-29 23:59:58";

void SaveBytes(const std::string& path, std::vector<uint8_t> bytes) {
    testutil::WriteFile(path, bytes.data(), bytes.size());
}

// Each test gets the UTC zone for its lifetime, so stored times list the same on every host. It
// also gets a scratch folder in which the tools run and the fixtures are written.
class OldFormats : public testing::Test {
  protected:
    testutil::ZoneGuard zone_{"UTC"};
    testutil::ScratchDir dir_;

    // A folder of files for the tools: one that packs well, one that does not, one in a folder.
    void MakeTree() {
        std::string text;
        // 400 lines cycling through 17 variants, so the text compresses well.
        for (int i = 0; i < 400; ++i) text += "line " + std::to_string(i % 17) + " of the text\n";
        testutil::WriteFile(dir_ / "big.txt", text);
        std::string noise;
        uint32_t x = 12345;
        // 3000 bytes from the top byte of a linear congruential sequence, so packing saves little.
        // Several tests below expect noise.bin's 3000.
        for (int i = 0; i < 3000; ++i) noise += static_cast<char>((x = x * 1103515245 + 12345) >> 24);
        testutil::WriteFile(dir_ / "noise.bin", noise);
        // Gives the tools that are passed "sub" a folder chain sub/deep with one file in it.
        std::filesystem::create_directories(dir_ / "sub/deep");
        testutil::WriteFile(dir_ / "sub/deep/f.txt", std::string("deep\n"));
    }
    int Make(const std::vector<std::string>& argv) {
        std::string out;
        // Runs in the scratch folder, so the archive and member names in argv are relative to it.
        // A non-zero code is recorded with the tool's output and still returned for the caller's
        // ASSERT.
        const int rc = testutil::Run(argv, &out, dir_.Path());
        EXPECT_EQ(rc, 0) << argv[0] << ": " << out;
        return rc;
    }
};

} // namespace

// ---------------------------------------------------------------- tool-made archives

TEST_F(OldFormats, ArchivesMadeByTheirToolsListAsTheOraclesShow) {
    MakeTree();
    struct Case {
        const char* tool;
        std::vector<std::string> make;
        const char* file;
        // Set only for LHA archives, the only ones lhasa also reads.
        bool lhasa;
    } cases[] = {
        {"jlha", {"jlha", "c0z", "l0.lzh", "big.txt", "noise.bin", "sub"}, "l0.lzh", true},
        {"jlha", {"jlha", "c1o5", "l1.lzh", "big.txt", "noise.bin", "sub"}, "l1.lzh", true},
        {"jlha", {"jlha", "c2o5", "l2.lzh", "big.txt", "noise.bin", "sub"}, "l2.lzh", true},
        {"jlha", {"jlha", "c2o6", "l2o6.lzh", "big.txt", "noise.bin"}, "l2o6.lzh", true},
        {"jlha", {"jlha", "c1o7", "l1o7.lzh", "big.txt", "noise.bin", "sub"}, "l1o7.lzh", true},
        {"arj", {"arj", "a", "-y", "-m0", "m0.arj", "big.txt", "noise.bin"}, "m0.arj", false},
        {"arj", {"arj", "a", "-y", "-m1", "m1.arj", "big.txt", "sub/deep/f.txt"}, "m1.arj", false},
        {"arj", {"arj", "a", "-y", "-m4", "m4.arj", "big.txt", "noise.bin"}, "m4.arj", false},
        {"arc", {"arc", "a", "t.arc", "big.txt", "noise.bin"}, "t.arc", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        // A missing tool skips its case only; the other formats are still checked.
        if (!Tool(c.tool)) continue;
        ASSERT_EQ(Make(c.make), 0);
        const Listing run = ListArchive(dir_ / c.file);
        EXPECT_TRUE(run.result);
        // gtest builds the message only when the check fails, so at(0) is reached only when the
        // list has an element.
        EXPECT_TRUE(run.errors.empty()) << run.errors.size() << " errors, first " << run.errors.at(0);
        ASSERT_FALSE(run.entries.empty());
        if (Tool("lsar")) ExpectSameAsLsar(dir_ / c.file, run);
        if (c.lhasa && Tool("lhasa")) ExpectSameAsLhasa(dir_ / c.file, run);
    }
}

// Splits a set into volumes of about 30k with -m0. The 70000-byte random blob is stored, so its
// packed and unpacked sizes must both equal 70000 after being summed over the volumes.
TEST_F(OldFormats, ArjVolumeSetListsEachEntryOnceWithItsWholeSizes) {
    if (!Tool("arj")) return;
    MakeTree();
    std::string blob;
    uint32_t x = 99;
    for (int i = 0; i < 70000; ++i) blob += static_cast<char>((x = x * 1103515245 + 12345) >> 24);
    testutil::WriteFile(dir_ / "blob.bin", blob);
    ASSERT_EQ(Make({"arj", "a", "-y", "-m0", "-v30k", "set.arj", "big.txt", "blob.bin", "noise.bin"}), 0);
    // set.a02 holds the third volume, after set.arj and set.a01.
    ASSERT_TRUE(testutil::Exists(dir_ / "set.a02")) << "the blob spans three volumes";
    const Listing run = ListArchive(dir_ / "set.arj");
    EXPECT_TRUE(run.errors.empty());
    ASSERT_EQ(Names(run), "big.txt;blob.bin;noise.bin;");
    const Listed& b = run.entries[1];
    EXPECT_EQ(b.unpacked, 70000);
    EXPECT_EQ(b.packed, 70000);
    // The blob is listed once, under the volume where its first part lies; noise.bin is found in
    // the last volume.
    EXPECT_EQ(b.volume, dir_ / "set.arj");
    EXPECT_EQ(run.entries[2].volume, dir_ / "set.a02");
    EXPECT_EQ(run.entries[2].unpacked, 3000);
    // arj's own listing of the set agrees on what is in it.
    std::string out;
    ASSERT_EQ(testutil::Run({"arj", "l", "-v", "-y", dir_ / "set.arj"}, &out, dir_.Path()), 0) << out;
    // It shows each volume's part of the blob: they add up to the whole.
    int64_t parts = 0;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line))
        if (line.rfind("blob.bin", 0) == 0) parts += std::stoll(line.substr(8));
    EXPECT_EQ(parts, b.unpacked) << out;

    // Without its second volume the set ends with the cut entry, saying why.
    std::filesystem::remove(dir_ / "set.a01");
    const Listing cut = ListArchive(dir_ / "set.arj");
    EXPECT_EQ(Names(cut), "big.txt;blob.bin;");
    EXPECT_NE(std::find(cut.errors.begin(), cut.errors.end(), E_OPEN_FILE), cut.errors.end());
}

// ---------------------------------------------------------------- interop samples

namespace {

struct SampleRow {
    const char* path;
    // Whether lsar can read the sample; when false, only our own checks run.
    bool lsar;       // lsar reads it
    Agreement with;  // what of lsar's view is compared
    const char* why; // when something is not compared
};

// Every interop sample of the formats IsOurFormat accepts must have a row here; the end of
// InteropSamplesListAsLsarAndLhasaShow checks this. A row with a partial Agreement names in why
// what lsar shows differently.
const SampleRow kSamples[] = {
    {"lha/lh1-lharc113.lzh", true, {}, ""},
    {"lha/lh2-unlha32.lzh", true, {true, false}, "lsar reads this writer's Unix time as a DOS one"},
    {"lha/lh3-unlha32.lzh", true, {true, false}, "lsar reads this writer's Unix time as a DOS one"},
    {"lha/lh4-amiga.lzh", true, {}, ""},
    {"lha/lh5-lha213.lzh", true, {}, ""},
    {"lha/lh6-unix-level2.lzh", true, {}, ""},
    {"lha/lh7-unix-level1.lzh", true, {}, ""},
    {"lha/subdir-level2.lzh", true, {}, ""},
    {"lha/subdir-lha213.lzh", true, {}, ""},
    {"lha/level3-os2.lzh", true, {true, false}, "lsar shows the OS/2 extended header's access time"},
    {"lha/sfx-lha213.exe", false, {}, "lsar does not find the archive in this self-extractor"},
    {"lha/lz5-larc.lzs", true, {}, ""},
    {"lha/dotdot.lzh", true, {}, ""},
    {"lha/abspath.lzh", true, {}, ""},
    {"arj/bla.arj", true, {}, ""},
    {"arj/bla-unix.arj", true, {}, ""},
    {"arj/patool.arj", true, {}, ""},
    {"arc/packed.arc", true, {}, ""},
    {"arc/squeezed.arc", true, {}, ""},
    {"arc/squashed.arc", true, {}, ""},
    {"arc/subdir.arc", true, {}, ""},
    {"arc/patool.arc", true, {}, ""},
    {"zoo/patool.zoo", true, {}, ""},
    {"ha/cpy.ha", false, {}, "no tool here reads HA"},
    {"ha/asc.ha", false, {}, "no tool here reads HA"},
    {"ha/hsc.ha", false, {}, "no tool here reads HA"},
    {"ha/dirs.ha", false, {}, "no tool here reads HA"},
};

// The interop formats this file lists; samples of other formats need no row in kSamples.
bool IsOurFormat(const std::string& format) {
    return format == "lha" || format == "arj" || format == "arc" || format == "zoo" || format == "ha";
}

} // namespace

TEST_F(OldFormats, InteropSamplesListAsLsarAndLhasaShow) {
    KESTRAFIL_REQUIRE_INTEROP();
    const testutil::InteropFolder& folder = testutil::Interop();
    for (const SampleRow& row : kSamples) {
        SCOPED_TRACE(row.path);
        // A null result means the row names a file not recorded in the sample folder's provenance
        // list.
        const testutil::InteropSample* sample = folder.Find(row.path);
        ASSERT_NE(sample, nullptr) << "not in PROVENANCE.tsv";
        const std::string path = folder.PathOf(row.path);
        const Listing run = ListArchive(path);
        EXPECT_TRUE(run.result);
        // As above, at(0) is only evaluated when the check fails, that is, when there is an error.
        EXPECT_TRUE(run.errors.empty()) << "error " << run.errors.at(0);
        ASSERT_FALSE(run.entries.empty());
        if (row.lsar && Tool("lsar")) ExpectSameAsLsar(path, run, row.with);
        // lhasa shows hostile names with their dangerous parts taken off.
        if (sample->format == "lha" && sample->outcome != "traversal" && Tool("lhasa"))
            ExpectSameAsLhasa(path, run);
    }
    // Every sample of these formats has its row.
    for (const testutil::InteropSample& s : folder.samples) {
        // Only samples of the formats handled here must appear in kSamples.
        if (!IsOurFormat(s.format)) continue;
        const bool listed = std::any_of(std::begin(kSamples), std::end(kSamples),
                                        [&](const SampleRow& r) { return s.path == r.path; });
        EXPECT_TRUE(listed) << s.path << " has no row";
    }
}

TEST_F(OldFormats, HaSamplesAgreeAcrossMethodsAndTheirStoredBytesMatchTheirCrcs) {
    KESTRAFIL_REQUIRE_INTEROP();
    const testutil::InteropFolder& folder = testutil::Interop();
    // No tool here reads HA: the three archives of one tree, stored, ASC and HSC, must list the
    // same names, sizes, CRCs and dates, and the stored one's data must have those CRCs.
    const Listing cpy = ListArchive(folder.PathOf("ha/cpy.ha"));
    // The stored archive is the reference; its six entries are what the ASC and HSC archives must
    // repeat, entry by entry.
    ASSERT_EQ(cpy.entries.size(), 6u) << Names(cpy);
    for (const char* other : {"ha/asc.ha", "ha/hsc.ha"}) {
        const Listing run = ListArchive(folder.PathOf(other));
        ASSERT_EQ(run.entries.size(), cpy.entries.size()) << other;
        for (size_t i = 0; i < run.entries.size(); ++i) {
            EXPECT_EQ(run.entries[i].name, cpy.entries[i].name) << other;
            EXPECT_EQ(run.entries[i].unpacked, cpy.entries[i].unpacked) << other;
            EXPECT_EQ(run.entries[i].crc, cpy.entries[i].crc) << other;
            EXPECT_EQ(run.entries[i].date, cpy.entries[i].date) << other;
        }
    }
    // The stored archive's raw bytes, used to find each entry's data and check its CRC.
    const std::vector<uint8_t> bytes = testutil::ReadFile(folder.PathOf("ha/cpy.ha"));
    for (const Listed& l : cpy.entries) {
        // In a stored archive nothing is compressed, so packed and unpacked sizes must match.
        EXPECT_EQ(l.packed, l.unpacked) << l.name;
        // The data starts a few bytes after the header (its texts and system data).
        bool found = false;
        // Tries each start in the 600 bytes after the header's offset for a window of unpacked
        // bytes whose CRC32 equals the listed one. The window is never allowed past the end of the
        // file.
        for (int64_t at = l.offset; !found && at < l.offset + 600 && at + l.unpacked <= int64_t(bytes.size());
             ++at)
            found = Crc32(bytes.data() + at, static_cast<size_t>(l.unpacked)) == l.crc;
        EXPECT_TRUE(found) << l.name;
    }
    const Listing dirs = ListArchive(folder.PathOf("ha/dirs.ha"));
    int folders = 0;
    // A trailing '/' marks a folder; the dirs sample must give 4 of them.
    for (const Listed& l : dirs.entries) folders += l.name.back() == '/';
    EXPECT_EQ(folders, 4) << Names(dirs);
}

// ---------------------------------------------------------------- damaged archives

namespace {

// Makes a copy with the second entry's header cut (truncated) or overwritten.
enum class Damage { Truncate, Overwrite, SizePastEnd };

} // namespace

// For each tool, a two-entry archive is damaged at its second header in three ways. Every time,
// the first entry must still be listed, exactly one E_BAD_HEADER reported, totals counted as 1,
// and Activate still report success.
TEST_F(OldFormats, DamageAfterTheFirstEntryKeepsItAndReportsBadHeader) {
    MakeTree();
    struct Case {
        const char* tool;
        std::vector<std::string> make;
        const char* file;
        // sizeAt is the packed-size field's distance from a header's start in that format, used by
        // SizePastEnd.
        int sizeAt; // offset of the packed size in a header, -1 when not patched
    } cases[] = {
        {"jlha", {"jlha", "c0z", "l0.lzh", "big.txt", "noise.bin"}, "l0.lzh", 7},
        {"jlha", {"jlha", "c1o5", "l1.lzh", "big.txt", "noise.bin"}, "l1.lzh", 7},
        {"jlha", {"jlha", "c2o5", "l2.lzh", "big.txt", "noise.bin"}, "l2.lzh", 7},
        {"arj", {"arj", "a", "-y", "-m1", "a.arj", "big.txt", "noise.bin"}, "a.arj", 16},
        {"arc", {"arc", "a", "t.arc", "big.txt", "noise.bin"}, "t.arc", 15},
    };
    for (const Case& c : cases) {
        if (!Tool(c.tool)) continue;
        ASSERT_EQ(Make(c.make), 0);
        const std::vector<uint8_t> good = testutil::ReadFile(dir_ / c.file);
        const Listing whole = ListArchive(dir_ / c.file);
        // The second entry's offset, taken from the intact listing, is where Truncate and
        // Overwrite strike.
        ASSERT_EQ(whole.entries.size(), 2u) << c.file;
        const auto second = static_cast<size_t>(whole.entries[1].offset);
        for (Damage d : {Damage::Truncate, Damage::Overwrite, Damage::SizePastEnd}) {
            SCOPED_TRACE(std::string(c.file) + " damage " + std::to_string(int(d)));
            std::vector<uint8_t> bad = good;
            // Keeps only 9 bytes of the second header.
            if (d == Damage::Truncate) bad.resize(second + 9);
            if (d == Damage::Overwrite)
                std::fill(bad.begin() + long(second), bad.begin() + long(second) + 8, 'X');
            if (d == Damage::SizePastEnd) {
                const size_t at = static_cast<size_t>(whole.entries[0].offset) + size_t(c.sizeAt);
                // Writes F0 F0 F0 7F little-endian into the first entry's packed size, giving
                // 0x7FF0F0F0. That is positive as a signed 32-bit value but points the next header
                // far past the end of the file.
                bad[at] = bad[at + 1] = bad[at + 2] = 0xF0;
                bad[at + 3] = 0x7F;
            }
            SaveBytes(dir_ / "bad", bad);
            const Listing run = ListArchive(dir_ / "bad");
            EXPECT_TRUE(run.result);
            ASSERT_EQ(run.entries.size(), 1u) << Names(run);
            EXPECT_EQ(run.entries[0].name, "big.txt");
            EXPECT_EQ(run.errors, std::vector<int>{E_BAD_HEADER});
            EXPECT_EQ(run.totalFiles, 1);
        }
    }
}

// Repoints the second ZOO entry's next-entry field at the first entry, at itself, or 100 bytes
// past the end. Each time the walk must list both entries once and stop with a single E_BAD_HEADER
// instead of going round again.
TEST_F(OldFormats, ZooChainThatLoopsOrGoesBackEndsWithBadHeader) {
    KESTRAFIL_REQUIRE_INTEROP();
    const std::vector<uint8_t> good = testutil::ReadFile(testutil::Interop().PathOf("zoo/patool.zoo"));
    const Listing whole = ListArchive(testutil::Interop().PathOf("zoo/patool.zoo"));
    ASSERT_EQ(whole.entries.size(), 2u);
    const auto first = static_cast<uint32_t>(whole.entries[0].offset);
    const auto second = static_cast<uint32_t>(whole.entries[1].offset);
    for (uint32_t target : {first, second, uint32_t(good.size() + 100)}) {
        SCOPED_TRACE(target);
        std::vector<uint8_t> bad = good;
        // The four bytes are copied in the host's byte order.
        std::memcpy(bad.data() + second + 6, &target, 4); // the second entry's next position
        SaveBytes(dir_ / "loop.zoo", bad);
        const Listing run = ListArchive(dir_ / "loop.zoo");
        EXPECT_EQ(Names(run), "t.txt;t2.txt;");
        EXPECT_EQ(run.errors, std::vector<int>{E_BAD_HEADER});
    }
    // A deleted entry is not listed.
    std::vector<uint8_t> deleted = good;
    // Sets the byte at 30 past the first entry's start to 1. The test expects that entry to be
    // hidden, leaving t2.txt and no error.
    deleted[first + 30] = 1;
    SaveBytes(dir_ / "deleted.zoo", deleted);
    const Listing run = ListArchive(dir_ / "deleted.zoo");
    EXPECT_EQ(Names(run), "t2.txt;");
    EXPECT_TRUE(run.errors.empty());
}

TEST_F(OldFormats, ArjExtendedHeadersAreWalkedOver) {
    if (!Tool("arj")) return;
    MakeTree();
    ASSERT_EQ(Make({"arj", "a", "-y", "-m1", "x.arj", "big.txt", "noise.bin"}), 0);
    const Listing plain = ListArchive(dir_ / "x.arj");
    ASSERT_EQ(plain.entries.size(), 2u);
    // arj writes none, so one is put after the first entry's header: its size, its bytes and
    // their CRC, then the zero size that ends the chain.
    std::vector<uint8_t> b = testutil::ReadFile(dir_ / "x.arj");
    // The first entry's header. Its two bytes at +2 hold the basic header's size, little-endian.
    const auto at = static_cast<size_t>(plain.entries[0].offset);
    const size_t basic = b[at + 2] | (b[at + 3] << 8);
    // After the 4 bytes of id and size, the basic header, and its 4-byte CRC comes the first
    // extended header's size field.
    const size_t ext = at + 4 + basic + 4;
    // Both bytes must be zero, that is, arj left no extended header here and the size field ends
    // the chain.
    ASSERT_EQ(b[ext] | b[ext + 1], 0);
    // A block with a size of 6, its six bytes, and four bytes in the CRC's place. The zero size
    // already in the file then ends the chain.
    const uint8_t block[] = {6, 0, 'x', 't', 'r', 'a', '.', '.', 1, 2, 3, 4};
    b.insert(b.begin() + long(ext), std::begin(block), std::end(block));
    SaveBytes(dir_ / "ext.arj", b);
    const Listing run = ListArchive(dir_ / "ext.arj");
    EXPECT_TRUE(run.errors.empty());
    // Same names, the first entry's packed size and the second entry's CRC show the block was
    // skipped and the walk still found the next header.
    ASSERT_EQ(Names(run), Names(plain));
    EXPECT_EQ(run.entries[0].packed, plain.entries[0].packed);
    EXPECT_EQ(run.entries[1].crc, plain.entries[1].crc);
}

// ---------------------------------------------------------------- byte-built headers

namespace {

// A level-2 LHA header; ext holds the extended headers, each as (type, data).
Bytes LhaLevel2(const char* method, uint32_t packed, uint32_t original, uint8_t os,
                const std::vector<std::pair<uint8_t, std::string>>& ext) {
    // Each extended header is its type, its data, then the size of the one after it: that one's
    // data plus 3 for its type byte and two size bytes. The last one gets 0.
    Bytes body;
    for (size_t i = 0; i < ext.size(); ++i) {
        body.u8(ext[i].first).str(ext[i].second);
        body.u16(i + 1 < ext.size() ? unsigned(ext[i + 1].second.size() + 3) : 0u);
    }
    Bytes h;
    // The 26 fixed bytes are: size 2, method 5, packed, original and stamp 4 each, attribute 1,
    // level 1, CRC 2, OS 1, and the first extended size 2. Adding the extended headers gives the
    // header's total size.
    const unsigned total = unsigned(26 + body.b.size());
    // Attribute 0x20, level 2, CRC 0x1234, then the caller's OS id byte.
    h.u16(total).str(method).u32(packed).u32(original).u32(kUnixStamp).u8(0x20).u8(2).u16(0x1234).u8(os);
    // The size of the first extended header, or 0 when there is none.
    h.u16(ext.empty() ? 0u : unsigned(ext[0].second.size() + 3));
    h.b.insert(h.b.end(), body.b.begin(), body.b.end());
    // Zero bytes stand for the entry's packed data, so the next header starts right after them.
    h.zeros(packed);
    return h;
}

} // namespace

TEST_F(OldFormats, LhaHeadersBuiltByHand) {
    // No tool writes these: a level-2 header whose folder comes before its name, one with other
    // extended headers before the name, DOS and Java OS ids (both keep Unix times at level 2),
    // and a level-0 entry packed larger than it is.
    Bytes a;
    // The folder's parts are separated by 0xFF bytes, which the expected listing shows as '/'. The
    // folder header comes before the name header, yet the result is dir/sub/n.txt.
    const std::string folder = std::string("dir") + char(0xFF) + "sub" + char(0xFF);
    auto e1 = LhaLevel2("-lh0-", 3, 3, 'M', {{0x02, folder}, {0x01, "n.txt"}});
    // Headers of types 0x00 and 0x40 come before the name, so the name must be found wherever it
    // lies in the chain.
    auto e2 = LhaLevel2("-lh5-", 2, 9, 'J', {{0x00, "\x11\x22"}, {0x40, "\x20\x00"}, {0x01, "second.txt"}});
    Bytes l0;
    // Level-0 header: size 22 plus the 5-byte name, then a byte of 0, method, packed 9, original
    // 4, a DOS stamp, attribute 0x20, level 0, name length and name, and the CRC 0x55. Its packed
    // size is larger than its original size, and the date is expected below as 2020-01-01
    // 00:00:00.
    l0.u8(22 + 5)
        .u8(0)
        .str("-lh5-")
        .u32(9)
        .u32(4)
        .u32(0x50210000)
        .u8(0x20)
        .u8(0)
        .u8(5)
        .str("small")
        .u16(0x55);
    // Nine bytes of data to match the packed size of 9.
    l0.zeros(9);
    for (auto* part : {&e1, &e2, &l0}) a.b.insert(a.b.end(), part->b.begin(), part->b.end());
    // A header size of zero ends the archive.
    a.u8(0);
    a.Save(dir_ / "hand.lzh");
    const Listing run = ListArchive(dir_ / "hand.lzh");
    EXPECT_TRUE(run.errors.empty());
    ASSERT_EQ(Names(run), "dir/sub/n.txt;second.txt;small;");
    // Level-2 entries hold a Unix time, so both read as kStampText whatever their OS id.
    EXPECT_EQ(run.entries[0].date, kStampText);
    EXPECT_EQ(run.entries[1].date, kStampText);
    EXPECT_EQ(run.entries[1].packed, 2);
    EXPECT_EQ(run.entries[2].packed, 9);
    EXPECT_EQ(run.entries[2].unpacked, 4);
    EXPECT_EQ(run.entries[2].date, "2020-01-01 00:00:00");
    if (Tool("lsar")) ExpectSameAsLsar(dir_ / "hand.lzh", run);

    // The same archive behind a 128-byte block that starts with a zero byte lists the same.
    Bytes lead;
    // 128 zero bytes before the first header; the listing must still find the same three entries.
    lead.zeros(128);
    lead.b.insert(lead.b.end(), a.b.begin(), a.b.end());
    lead.Save(dir_ / "lead.lzh");
    EXPECT_EQ(Names(ListArchive(dir_ / "lead.lzh")), Names(run));
}

TEST_F(OldFormats, ArcFolderEndsAndTheOuterEntriesFollow) {
    // arc cannot write folders: an ARC 6 folder with one entry, its end mark, then an outer entry.
    auto entry = [](uint8_t method, const std::string& name, const std::string& data,
                    uint32_t packedOverride = 0) {
        Bytes h;
        std::string n = name;
        // Pads with NULs or cuts to exactly 13 bytes, the name field's width.
        n.resize(13, '\0');
        h.u8(0x1A).u8(method).str(n).u32(packedOverride ? packedOverride : uint32_t(data.size()));
        h.u16(0x5021).u16(0x0000).u16(0xBEEF).u32(uint32_t(data.size())).str(data);
        return h;
    };
    Bytes inner = entry(2, "A.TXT", "hello");
    // The end mark 0x1A 31 closes the folder's contents.
    inner.u8(0x1A).u8(31);
    // Method 30 makes SUB a folder whose packed size covers the inner entry and its end mark.
    // Skipping that size would jump straight to B.TXT and lose SUB/A.TXT.
    Bytes a = entry(30, "SUB", "", uint32_t(inner.b.size()));
    a.b.insert(a.b.end(), inner.b.begin(), inner.b.end());
    Bytes outer = entry(2, "B.TXT", "world!");
    a.b.insert(a.b.end(), outer.b.begin(), outer.b.end());
    // 0x1A followed by method 0 ends the archive.
    a.u8(0x1A).u8(0);
    a.Save(dir_ / "sub.arc");
    const Listing run = ListArchive(dir_ / "sub.arc");
    EXPECT_TRUE(run.errors.empty());
    EXPECT_EQ(Names(run), "SUB/;SUB/A.TXT;B.TXT;");
    // The folder is counted in the totals along with the two files.
    EXPECT_EQ(run.totalFiles, 3);
}

TEST_F(OldFormats, ZooLongNamesAndFoldersAreUsed) {
    // The ZOO writer is not installed: a type-2 entry with a long name and a folder.
    Bytes z;
    // Archive header: text, two zero bytes, the tag, the first entry at 42 with its negation, then
    // 2 and 1. It is padded with zeros to 42 bytes.
    z.str("ZOO 2.10 Archive.\x1A").zeros(2).u32(0xFDC4A7DC).u32(42).u32(uint32_t(-42)).u8(2).u8(1);
    z.zeros(42 - z.b.size());
    const std::string lname = "A long file name.text", dname = "folder/inner";
    // An entry here takes 58 fixed bytes, the two names and 4 trailing zeros, so the next entry
    // starts at 42 plus that sum. The data starts 58 bytes further, after the 58-byte end entry.
    const uint32_t second = uint32_t(42 + 58 + lname.size() + dname.size() + 4);
    z.u32(0xFDC4A7DC).u8(2).u8(0).u32(second).u32(second + 58).u16(0x5021).u16(0).u16(0xABCD);
    // Original and packed sizes are 4, the length of "data" stored at the end.
    z.u32(4).u32(4).u8(2).u8(1).u8(0).u8(0).u32(0).u16(0);
    std::string shortName = "ALONGF~1.TXT";
    shortName.resize(13, '\0');
    // The variable part's length: 2 name-length bytes, both names and the 4 trailing bytes.
    z.str(shortName).u16(unsigned(2 + lname.size() + dname.size() + 4)).u8(127).u16(0);
    z.u8(uint8_t(lname.size())).u8(uint8_t(dname.size())).str(lname).str(dname).zeros(4);
    // The empty entry that ends the chain, then the data.
    z.u32(0xFDC4A7DC).u8(2).u8(0).u32(0).zeros(48).str("data");
    z.Save(dir_ / "long.zoo");
    const Listing run = ListArchive(dir_ / "long.zoo");
    EXPECT_TRUE(run.errors.empty());
    // The long name and the folder are used, not the 8.3 short name.
    ASSERT_EQ(Names(run), "folder/inner/A long file name.text;");
    EXPECT_EQ(run.entries[0].date, "2020-01-01 00:00:00");
    EXPECT_EQ(run.entries[0].crc, 0xABCDu);
    if (Tool("lsar")) ExpectSameAsLsar(dir_ / "long.zoo", run);
}

TEST_F(OldFormats, HaDateIsTheHeadersTimeStamp) {
    // One stored HA entry in a folder; the date must come from the header, not the clock.
    Bytes h;
    // "HA", an entry count of 1, then the entry: a byte 0x20, packed and original sizes of 3, and
    // the CRC32 of "abc".
    h.str("HA").u16(1).u8(0x20).u32(3).u32(3).u32(Crc32(reinterpret_cast<const uint8_t*>("abc"), 3));
    // The folder "dir" ends in 0xFF (listed as '/') and a NUL; the name ends in a NUL. A length of
    // 1 and one byte of 0x20 follow before the three data bytes.
    h.u32(kUnixStamp).str("dir").u8(0xFF).u8(0).str("f.txt").u8(0).u8(1).u8(0x20).str("abc");
    h.Save(dir_ / "one.ha");
    const Listing run = ListArchive(dir_ / "one.ha");
    EXPECT_TRUE(run.errors.empty());
    ASSERT_EQ(Names(run), "dir/f.txt;");
    EXPECT_EQ(run.entries[0].date, kStampText);
    EXPECT_EQ(run.entries[0].unpacked, 3);
    // Cut inside its data, the entry still shows, and the archive is said to be damaged.
    h.b.pop_back();
    h.Save(dir_ / "cut.ha");
    const Listing cut = ListArchive(dir_ / "cut.ha");
    EXPECT_EQ(Names(cut), "dir/f.txt;");
    EXPECT_EQ(cut.errors, std::vector<int>{E_BAD_HEADER});
}

TEST_F(OldFormats, BhEntriesBuiltByHand) {
    // No BH writer or sample here: a stored entry, an encrypted one (12 bytes of cipher header in
    // its packed size) and a folder, then the end mark.
    auto entry = [](const std::string& name, uint8_t flags, uint8_t method, uint32_t packed,
                    uint32_t original, uint16_t attr) {
        Bytes h;
        h.str("BH").u8(5).u8(7).u16(unsigned(37 + name.size())).u8(37).u8(3).u8(2).u8(flags).u8(method);
        h.u32(0x50210000).u32(packed).u32(original).u32(0xCAFEF00D).u16(attr).u32(0);
        h.u16(unsigned(name.size())).u16(0).str(name).zeros(packed);
        return h;
    };
    Bytes a = entry("plain.txt", 0, 0, 5, 5, 0x20);
    // The encrypted entry sets flags 1 with method 2 and packs 16 bytes: 12 of cipher header and 4
    // of data. Its backslash must list as '/', and the folder is marked by attribute 0x10.
    for (const Bytes& b : {entry("sec\\ret.txt", 1, 2, 12 + 4, 9, 0x20), entry("folder", 0, 0, 0, 0, 0x10)})
        a.b.insert(a.b.end(), b.b.begin(), b.b.end());
    // The end mark: the four leading bytes of a header followed by zeros.
    a.str("BH").u8(5).u8(7).zeros(33);
    a.Save(dir_ / "t.bh");
    const Listing run = ListArchive(dir_ / "t.bh");
    EXPECT_TRUE(run.errors.empty());
    ASSERT_EQ(Names(run), "plain.txt;sec/ret.txt;folder/;");
    // The 12 cipher-header bytes are taken off the packed size: 16 gives 4.
    EXPECT_EQ(run.entries[1].packed, 4);
    EXPECT_EQ(run.entries[1].unpacked, 9);
    EXPECT_TRUE(run.entries[1].encrypted);
    EXPECT_EQ(run.entries[0].crc, 0xCAFEF00Du);
    EXPECT_EQ(run.entries[0].date, "2020-01-01 00:00:00");
    // The folder is numbered and counted like the files, though its sizes are not.
    EXPECT_EQ(run.totalFiles, 3);
    // Packed totals add the data of the files only: 5 from plain.txt and 4 from the encrypted
    // entry.
    EXPECT_EQ(run.totalPacked, 5 + 4);
}

TEST_F(OldFormats, CommandLineListsThemAndSaysWhenOneIsCut) {
    if (!Tool("arj")) return;
    MakeTree();
    ASSERT_EQ(Make({"arj", "a", "-y", "-m1", "c.arj", "big.txt", "noise.bin"}), 0);
    std::string out;
    // In TSV output, "A" lines give the archive's format, "E" lines each entry's name and size,
    // and "S" lines the summary with its entry count.
    EXPECT_EQ(testutil::Run({KESTRAFIL_CLI, "l", "--tsv", dir_ / "c.arj"}, &out), 0) << out;
    EXPECT_NE(out.find("A\tARJ\t0\n"), std::string::npos) << out;
    EXPECT_NE(out.find("E\tbig.txt\t"), std::string::npos) << out;
    EXPECT_NE(out.find("E\tnoise.bin\t3000\t"), std::string::npos) << out;
    EXPECT_NE(out.find("S\t2\t"), std::string::npos) << out;

    std::vector<uint8_t> cut = testutil::ReadFile(dir_ / "c.arj");
    // Keeps only 6 bytes of the second header; at(1) throws if the intact archive does not list
    // two entries.
    cut.resize(static_cast<size_t>(ListArchive(dir_ / "c.arj").entries.at(1).offset) + 6);
    SaveBytes(dir_ / "cut.arj", cut);
    // A cut archive makes the command exit with 1 after listing what it could read, big.txt, and
    // printing the code in parentheses.
    EXPECT_EQ(testutil::Run({KESTRAFIL_CLI, "l", dir_ / "cut.arj"}, &out), 1) << out;
    EXPECT_NE(out.find("big.txt"), std::string::npos) << out;
    EXPECT_EQ(out.find("noise.bin"), std::string::npos) << out;
    EXPECT_NE(out.find("(25114)"), std::string::npos) << out;
}

TEST_F(OldFormats, ArjSelfExtractorListsAsItsArchive) {
    if (!Tool("arj")) return;
    MakeTree();
    // lsar does not read arj's self-extractors: the plain archive of the same files is the oracle.
    ASSERT_EQ(Make({"arj", "a", "-y", "-m1", "plain.arj", "big.txt", "noise.bin"}), 0);
    // -je makes arj write a self-extractor holding the same two files.
    ASSERT_EQ(Make({"arj", "a", "-y", "-m1", "-je", "sfx.exe", "big.txt", "noise.bin"}), 0);
    const Listing plain = ListArchive(dir_ / "plain.arj");
    const Listing sfx = ListArchive(dir_ / "sfx.exe");
    EXPECT_TRUE(sfx.errors.empty());
    ASSERT_EQ(Names(sfx), Names(plain));
    for (size_t i = 0; i < sfx.entries.size(); ++i) {
        EXPECT_EQ(sfx.entries[i].unpacked, plain.entries[i].unpacked);
        EXPECT_EQ(sfx.entries[i].packed, plain.entries[i].packed);
        EXPECT_EQ(sfx.entries[i].crc, plain.entries[i].crc);
        // Each entry lies further into the self-extractor than into the plain archive, by the size
        // of the program in front of the archive.
        EXPECT_GT(sfx.entries[i].offset, plain.entries[i].offset) << "behind the stub";
    }
}
