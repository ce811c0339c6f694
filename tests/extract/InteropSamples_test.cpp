// The interop samples of the formats the engine reads today, ZIP, JAR, RAR and cabinets, each held against an
// independent reader installed here: kestrafil-cli lists the entries the reader lists (names,
// sizes, count), extracts and tests them cleanly, and its files are byte for byte the reader's.
// Entries in a method the engine does not decode yet are refused with 25326 (Unsupported
// compression method) and leave no file behind; the others are extracted all the same. Where no
// reader here decodes a sample, the content its source suite gives stands in for the reader's.
#include "InteropSamples.h"
#include "TestUtil.h"
#include "TreeSnapshot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>

namespace fs = std::filesystem;

namespace {

enum class Reader { SevenZip, Unzip, Cabextract };
// Who writes the files ours are held against: the reader, or unar where the reader lists a format
// it cannot decode (7z here has no RAR decoder).
enum class Writer { Reader, Unar, Bsdtar };

struct Row {
    const char* sample; // as PROVENANCE.tsv names it
    Reader reader = Reader::SevenZip;
    Writer writer = Writer::Reader;
    const char* password = nullptr;
    // The reader's names of the methods whose entries the engine must refuse, matched against the
    // start of the reader's method name, ignoring case.
    std::vector<std::string> refused = {};
    // The names the engine must give, in order, where the reader is no judge of them.
    std::vector<std::string> names = {};
    // Entries whose local header disagrees with the directory: reported (25249), still extracted.
    std::vector<std::string> mismatched = {};
    // A folder of the samples holding the entries' content, where the reader cannot decode them.
    const char* expected = nullptr;
};

// 7z is the reader unless a row says otherwise: its -slt listing has one field a line, and it is
// the one reader here that decodes WinZip AES, LZMA, XZ, Zstandard and PPMd.
const Row kRows[] = {
    // The central names are CP437 (host FAT), with Unicode Path fields (0x7075, UTF-8) on entries 2
    // to 4. A field stands only when its CRC-32 is that of the stored name: for entries 2 and 3 it
    // is not, so their CP437 names stand (0x94 is ö, 0x84 is ä); for entry 4 it is, so its UTF-8
    // name stands. The local headers say "File N - xx.txt". 7z prints the CP437 bytes raw and
    // unzip -Z converts them to Latin-1, so the names are spelled out here; sizes, count and bytes
    // are still 7z's, paired by order.
    {.sample = "zip/7075-utf8-paths.zip",
     .names = {"File 1.txt", "File 2 - \xC3\xB6.txt", "File 3 - \xC3\xA4.txt", "File 4 - \xC3\xA5.txt"},
     // The local headers of entries 2 and 3 carry Unicode path fields that give the same names;
     // entry 4's gives none, so its local name is another.
     .mismatched = {"File 4 - \xC3\xA5.txt"}},
    // unzip cannot decode WinZip AES.
    {.sample = "zip/winzip-aes128.zip", .password = "password"},
    {.sample = "zip/winzip-aes256.zip", .password = "password"},
    {.sample = "zip/zipcrypto-data.zip", .password = "12345678"},
    {.sample = "zip/libarchive.jar"},
    // 1 KiB in front of the archive that its offsets do not count: 7z refuses to open it, unzip
    // finds the archive and warns of the extra bytes.
    {.sample = "zip/prefixed-sfx.zip", .reader = Reader::Unzip},
    {.sample = "zip/comment-stored.zip"},
    {.sample = "zip/zip64a.zip"},
    {.sample = "zip/zip64b.zip"},
    {.sample = "zip/length-at-end.zip"},
    {.sample = "zip/winzip-ppmd.zipx"},
    {.sample = "zip/winzip-bzip2.zipx"},
    {.sample = "zip/winzip-lzma.zipx"},
    {.sample = "zip/winzip-xz.zipx"},
    {.sample = "zip/winzip-zstd.zipx"},
    {.sample = "zip/shrunk.zip"},
    {.sample = "zip/imploded-4k-2trees.zip"},
    {.sample = "zip/imploded-8k-3trees.zip"},
    {.sample = "zip/shrink-zip2.zip"},
    // 7z lists Reduce but cannot decode it (nor can any tool here): the content is the source
    // suite's own, whose size and CRC-32 are those the entry's header gives.
    {.sample = "zip/reduce-zip2.zip", .expected = "zip/reduce-zip2.zip.expected"},
    {.sample = "zip/implode-zip2.zip"},
    // RAR 2.9 to 5, solid, with recovery records and sub-blocks, and two volume sets whose members
    // span volumes: the set is opened at its first volume and the rest are found beside it.
    {.sample = "rar/rar29-patool.rar", .writer = Writer::Unar},
    {.sample = "rar/rar29-subblock.rar", .writer = Writer::Unar},
    {.sample = "rar/rar3-testfile.rar", .writer = Writer::Unar},
    {.sample = "rar/rar3-solid.rar", .writer = Writer::Unar},
    {.sample = "rar/rar3-rr.rar", .writer = Writer::Unar},
    {.sample = "rar/rar5-testfile.rar", .writer = Writer::Unar},
    {.sample = "rar/rar5-stored.rar", .writer = Writer::Unar},
    {.sample = "rar/rar5-compressed.rar", .writer = Writer::Unar},
    {.sample = "rar/rar5-multiple-files.rar", .writer = Writer::Unar},
    {.sample = "rar/rar5-multiple-files-solid.rar", .writer = Writer::Unar},
    // unar gives up on this one ("attempted to read more data than was available"); bsdtar's files
    // carry the CRCs the headers store, which the test run checks of ours as well.
    {.sample = "rar/rar5-solid.rar", .writer = Writer::Bsdtar},
    {.sample = "rar/rar5-win32.rar", .writer = Writer::Unar},
    {.sample = "rar/rar4-volumes/test.part1.rar", .writer = Writer::Unar},
    {.sample = "rar/rar5-volumes/test.part01.rar", .writer = Writer::Unar},
    // Stored, MSZIP, LZX and Quantum folders, folder names, UTF-8 names, and a set of five
    // cabinets whose files continue from one to the next.
    {.sample = "cab/mszip.cab", .reader = Reader::Cabextract},
    {.sample = "cab/lzx.cab", .reader = Reader::Cabextract},
    {.sample = "cab/mszip-lzx-quantum.cab", .reader = Reader::Cabextract},
    {.sample = "cab/dirs.cab", .reader = Reader::Cabextract},
    {.sample = "cab/utf8-names.cab", .reader = Reader::Cabextract},
    {.sample = "cab/set/cabd_multi_basic_pt1.cab", .reader = Reader::Cabextract},
};

void PrintTo(const Row& row, std::ostream* os) {
    *os << row.sample;
}

struct Entry {
    std::string name; // a folder's ends with '/'
    int64_t size = -1;
    int64_t packed = -1;
    std::string method;
    bool traditional = false; // traditional encryption, whose 12-byte header readers count as packed
};

bool StartsWithNoCase(const std::string& s, const std::string& prefix) {
    return s.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), s.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) ==
                      std::tolower(static_cast<unsigned char>(b));
           });
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::stringstream in(text);
    std::string line;
    while (std::getline(in, line))
        if (!line.empty()) lines.push_back(line);
    return lines;
}

int64_t Number(const std::string& s) {
    return s.empty() ? -1 : std::stoll(s);
}

std::vector<Entry> ListWith7z(const std::string& archive, const std::string& password, std::string& raw) {
    if (testutil::Run({"7z", "l", "-slt", "-p" + password, archive}, &raw) != 0) return {};
    std::vector<Entry> entries;
    Entry e;
    bool inEntries = false, folder = false;
    auto flush = [&] {
        if (e.name.empty()) return;
        if (folder) e.name += '/';
        entries.push_back(e);
        e = {};
        folder = false;
    };
    for (const auto& line : Lines(raw + "\n")) {
        if (line == "----------") {
            inEntries = true;
            continue;
        }
        const size_t eq = line.find(" = ");
        if (!inEntries || eq == std::string::npos) continue;
        const std::string key = line.substr(0, eq), value = line.substr(eq + 3);
        if (key == "Path") {
            flush();
            e.name = value;
        } else if (key == "Folder") {
            folder = value == "+";
        } else if (key == "Size") {
            e.size = Number(value);
        } else if (key == "Packed Size") {
            e.packed = Number(value);
        } else if (key == "Method") {
            e.method = value;
            e.traditional = value.find("ZipCrypto") != std::string::npos;
        }
    }
    flush();
    return entries;
}

std::vector<Entry> ListWithUnzip(const std::string& archive, std::string& raw) {
    // unzip warns of leading bytes with status 1 and lists all the same.
    if (testutil::Run({"unzip", "-Zl", archive}, &raw) > 1) return {};
    // -rwxr-xr-x  3.0 unx       23 tx       23 stor 12-Nov-06 06:29 build.sh
    static const std::regex kLine(
        R"(^\S+\s+\d+\.\d+\s+\S+\s+(\d+)\s+([tTbB])[xXlL-]\s+(\d+)\s+(\S+)\s+\S+\s+\S+ (.*)$)");
    std::vector<Entry> entries;
    std::smatch m;
    for (const auto& line : Lines(raw))
        if (std::regex_match(line, m, kLine)) {
            Entry e{m[5], Number(m[1]), Number(m[3]), m[4],
                    std::isupper(static_cast<unsigned char>(m[2].str()[0])) != 0};
            entries.push_back(e);
        }
    return entries;
}

// A cabinet keeps no packed size per file: the engine shows the file's size for both.
std::vector<Entry> ListWithCabextract(const std::string& archive, std::string& raw) {
    if (testutil::Run({"cabextract", "-l", archive}, &raw) != 0) return {};
    //        76 | 12.03.1997 11:13:52 | test1.txt
    static const std::regex kLine(R"(^\s*(\d+) \| \S+ \S+ \| (.*)$)");
    std::vector<Entry> entries;
    std::smatch m;
    for (const auto& line : Lines(raw))
        if (std::regex_match(line, m, kLine))
            entries.push_back({m[2], Number(m[1]), Number(m[1]), "", false});
    return entries;
}

std::string TsvUnescape(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 1 < s.size()) {
            const char c = s[++i];
            out += c == 't' ? '\t' : c == 'n' ? '\n' : c;
        } else {
            out += s[i];
        }
    }
    return out;
}

// The E records of `l --tsv`; any line that is no record goes to stray.
std::vector<Entry> ListWithEngine(const std::string& output, std::vector<std::string>& stray) {
    std::vector<Entry> entries;
    for (const auto& line : Lines(output)) {
        std::vector<std::string> f;
        std::stringstream in(line);
        std::string field;
        while (std::getline(in, field, '\t')) f.push_back(field);
        if (f.size() >= 4 && f[0] == "E")
            entries.push_back({TsvUnescape(f[1]), Number(f[2]), Number(f[3]), f.size() > 5 ? f[5] : ""});
        else if (f.empty() || (f[0] != "A" && f[0] != "S"))
            stray.push_back(line);
    }
    return entries;
}

// Whether an error line's file is the entry: the CLI names the output path or the stored name.
bool Names(const std::string& file, const std::string& entry) {
    return file == entry || (file.size() > entry.size() &&
                             file.compare(file.size() - entry.size(), entry.size(), entry) == 0 &&
                             file[file.size() - entry.size() - 1] == '/');
}

// Every line of a run's output that verdicts does not take must be one 25326 error for a refused
// entry or one 25249 report for an entry whose local header disagrees, and each of those entries
// must have its line.
void ExpectOnlyReports(const std::string& run, const std::vector<std::string>& lines,
                       const std::vector<std::string>& refused, const std::vector<std::string>& mismatched) {
    // The file, then the message and its number.
    static const std::regex kError(R"(^kestrafil-cli: (.*?): (.*) \((\d+)\)$)");
    struct Expected {
        const std::vector<std::string>& names;
        const char* code;
        const char* text;
        std::vector<bool> claimed;
    } expected[] = {{refused, "25326", "Unsupported compression method", {}},
                    {mismatched, "25249", "Inconsistant local header", {}}};
    for (auto& e : expected) e.claimed.assign(e.names.size(), false);
    std::smatch m;
    for (const auto& line : lines) {
        bool ok = false;
        if (std::regex_match(line, m, kError))
            for (auto& e : expected)
                for (size_t i = 0; i < e.names.size() && !ok && m[3] == e.code; ++i)
                    if (!e.claimed[i] && Names(m[1], e.names[i]) && m[2].str().rfind(e.text, 0) == 0)
                        e.claimed[i] = ok = true;
        EXPECT_TRUE(ok) << run << ": unexpected output: " << line;
    }
    for (const auto& e : expected)
        for (size_t i = 0; i < e.names.size(); ++i)
            EXPECT_TRUE(e.claimed[i])
                << run << ": no \"" << e.text << " (" << e.code << ")\" for " << e.names[i];
}

std::string ParamName(const testing::TestParamInfo<Row>& info) {
    std::string name = fs::path(info.param.sample).filename().string();
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return name;
}

class InteropZip : public ::testing::TestWithParam<Row> {};

} // namespace

TEST_P(InteropZip, ListsExtractsAndTestsAsTheReaderDoes) {
    KESTRAFIL_REQUIRE_INTEROP();
    const Row& row = GetParam();
    const testutil::InteropFolder& interop = testutil::Interop();
    const std::string archive = interop.PathOf(row.sample);
    const std::string password = row.password ? row.password : "";
    testutil::ScratchDir dir;

    // ---- the reader's view
    std::string raw;
    const std::vector<Entry> reference = row.reader == Reader::SevenZip ? ListWith7z(archive, password, raw)
                                         : row.reader == Reader::Unzip  ? ListWithUnzip(archive, raw)
                                                                        : ListWithCabextract(archive, raw);
    ASSERT_FALSE(reference.empty()) << "the reader lists nothing:\n" << raw;
    if (!row.names.empty()) {
        ASSERT_EQ(row.names.size(), reference.size()) << raw;
    }
    std::vector<std::string> names, refusedNames;
    std::set<size_t> refused;
    for (size_t i = 0; i < reference.size(); ++i) {
        names.push_back(row.names.empty() ? reference[i].name : row.names[i]);
        for (const auto& method : row.refused)
            if (StartsWithNoCase(reference[i].method, method)) refused.insert(i);
        if (refused.count(i)) refusedNames.push_back(names[i]);
    }
    if (!row.refused.empty()) {
        ASSERT_FALSE(refused.empty()) << "no entry in a refused method:\n" << raw;
    }

    const std::string theirs = row.expected ? interop.PathOf(row.expected) : dir / "theirs";
    if (!row.expected) {
        const int readerStatus = testutil::Run(
            row.writer == Writer::Unar
                ? std::vector<std::string>{"unar", "-q", "-f", "-D", "-o", theirs, archive}
            : row.writer == Writer::Bsdtar
                ? std::vector<std::string>{"sh", "-c", "mkdir -p \"$1\" && bsdtar -xf \"$2\" -C \"$1\"", "sh",
                                           theirs, archive}
            : row.reader == Reader::Cabextract
                ? std::vector<std::string>{"cabextract", "-q", "-d", theirs, archive}
            : row.reader == Reader::SevenZip
                ? std::vector<std::string>{"7z", "x", "-y", "-p" + password, "-o" + theirs, archive}
                : std::vector<std::string>{"unzip", "-qo", "-P", password, "-d", theirs, archive},
            &raw);
        // unzip's status 1 is a warning (the leading bytes); a refused method may be one the
        // reader cannot decode either, and its entries are not compared.
        if (refused.empty()) {
            EXPECT_LE(readerStatus, row.reader == Reader::Unzip ? 1 : 0) << raw;
        }
    }
    // The reader's files under the names the engine must give, less the refused entries.
    testutil::TreeSnapshot expected;
    for (auto& [path, entry] : testutil::SnapshotTree(theirs, false)) {
        std::string name = path;
        for (size_t i = 0; i < reference.size(); ++i) {
            std::string listed = reference[i].name;
            if (!listed.empty() && listed.back() == '/') listed.pop_back();
            if (listed != path) continue;
            if (refused.count(i))
                name.clear();
            else
                name = names[i].back() == '/' ? names[i].substr(0, names[i].size() - 1) : names[i];
        }
        if (!name.empty()) expected[name] = entry;
    }

    // ---- the listing
    std::string out;
    EXPECT_EQ(testutil::Run({KESTRAFIL_CLI, "l", "--tsv", archive}, &out), 0) << out;
    std::vector<std::string> stray;
    const std::vector<Entry> listed = ListWithEngine(out, stray);
    EXPECT_EQ(stray, std::vector<std::string>{}) << "the listing is not clean";
    EXPECT_EQ(listed.size(), reference.size()) << out;
    for (size_t i = 0; i < std::min(listed.size(), reference.size()); ++i) {
        EXPECT_EQ(listed[i].name, names[i]) << "entry " << i;
        EXPECT_EQ(listed[i].size, reference[i].size) << names[i];
        // The engine's packed size leaves out the traditional cipher's 12-byte header.
        EXPECT_EQ(listed[i].packed, reference[i].packed - (reference[i].traditional ? 12 : 0)) << names[i];
    }

    // ---- the extraction
    const std::string ours = dir / "ours";
    std::vector<std::string> x = {KESTRAFIL_CLI, "x", "-y", "-o", ours};
    if (row.password) x.insert(x.end(), {"-p", password});
    x.push_back(archive);
    const int status = refused.empty() && row.mismatched.empty() ? 0 : 1;
    EXPECT_EQ(testutil::Run(x, &out), status) << out;
    ExpectOnlyReports("x", Lines(out), refusedNames, row.mismatched);
    // What the reader wrote, less the refused entries: no file stands for those, not even empty.
    EXPECT_EQ(testutil::TreeChanges(expected, testutil::SnapshotTree(ours, false)),
              std::vector<std::string>{})
        << "changes from the reader's extraction to ours";

    // ---- the test
    std::vector<std::string> t = {KESTRAFIL_CLI, "t"};
    if (row.password) t.insert(t.end(), {"-p", password});
    t.push_back(archive);
    EXPECT_EQ(testutil::Run(t, &out), status) << out;
    std::map<std::string, std::string> verdicts;
    std::vector<std::string> rest;
    for (const auto& line : Lines(out)) {
        const size_t tab = line.find('\t');
        if (tab != std::string::npos && line.rfind("kestrafil-cli: ", 0) != 0)
            verdicts[line.substr(0, tab)] = line.substr(tab + 1);
        else
            rest.push_back(line);
    }
    ExpectOnlyReports("t", rest, refusedNames, row.mismatched);
    for (size_t i = 0; i < names.size(); ++i) {
        const auto it = verdicts.find(names[i]);
        const bool folder = names[i].back() == '/';
        if (folder && it == verdicts.end()) continue;
        const std::string want = refused.count(i) ? "FAIL\t25326 Unsupported compression method" : "OK";
        EXPECT_EQ(it == verdicts.end() ? "(no verdict)" : it->second, want) << names[i];
        if (it != verdicts.end()) verdicts.erase(it);
    }
    for (const auto& [name, verdict] : verdicts)
        ADD_FAILURE() << "a verdict for no listed entry: " << name << "\t" << verdict;
}

INSTANTIATE_TEST_SUITE_P(Samples, InteropZip, ::testing::ValuesIn(kRows), ParamName);

// A ZIP or JAR sample added to the folder gets a row, and every row is a listed sample whose
// password and refused method agree with what PROVENANCE.tsv says of it.
TEST(InteropZipTable, AgreesWithProvenance) {
    KESTRAFIL_REQUIRE_INTEROP();
    std::set<std::string> listed;
    for (const auto& s : testutil::Interop().samples) {
        if (s.format != "zip" && s.format != "jar" && s.format != "rar" && s.format != "cab" &&
            s.format != "cab-set")
            continue;
        if (s.outcome == "volume") continue; // read through the set's first volume
        listed.insert(s.path);
        const Row* row = nullptr;
        for (const auto& r : kRows)
            if (s.path == r.sample) row = &r;
        if (!row) {
            ADD_FAILURE() << s.path << " has no row";
            continue;
        }
        EXPECT_EQ(row->password ? row->password : "", s.password) << s.path;
        const std::string unsupported = "unsupported-method:";
        // Methods the folder's notes call unsupported that the engine decodes since: their rows
        // hold the extraction against the reader's instead.
        static const std::set<std::string> kDecodedSince = {"LZMA", "XZ", "Zstd"};
        if (s.outcome.rfind(unsupported, 0) == 0 &&
            kDecodedSince.count(s.outcome.substr(unsupported.size()))) {
            EXPECT_TRUE(row->refused.empty()) << s.path << " is decoded now";
        } else if (s.outcome.rfind(unsupported, 0) == 0) {
            const std::string method = s.outcome.substr(unsupported.size());
            EXPECT_TRUE(std::any_of(row->refused.begin(), row->refused.end(),
                                    [&](const std::string& r) {
                                        return r.size() == method.size() && StartsWithNoCase(r, method);
                                    }))
                << s.path << " must refuse " << method;
        } else {
            EXPECT_TRUE(s.outcome == "ok" || s.outcome == "password")
                << s.path << ": no check for " << s.outcome;
        }
    }
    for (const auto& r : kRows)
        EXPECT_TRUE(listed.count(r.sample)) << r.sample << " is not in PROVENANCE.tsv";
}

// Where the samples are looked for, and when their absence skips or fails.
TEST(InteropFolderRules, FoundSkippedOrFailed) {
    // sha256 of "sample bytes"
    const std::string kDigest = "8e13f6c598de092f99affe5c64d3aca48f4b4e0bea6e396bc257c40482674e3a";
    enum Place { Nowhere, Parent, Grandparent, Elsewhere };
    enum Sample { Intact, Missing, Changed };
    struct Case {
        const char* name;
        Place place;
        bool ci;
        bool env; // KESTRAFIL_INTEROP names <scratch>/elsewhere/interop
        Sample sample;
        Place found; // Nowhere: not usable
        bool fatal;
    } cases[] = {
        {"beside the project", Parent, false, false, Intact, Parent, false},
        {"further up, under CI", Grandparent, true, false, Intact, Grandparent, false},
        {"absent", Nowhere, false, false, Intact, Nowhere, false},
        {"absent under CI", Nowhere, true, false, Intact, Nowhere, true},
        {"named by KESTRAFIL_INTEROP", Elsewhere, false, true, Intact, Elsewhere, false},
        {"KESTRAFIL_INTEROP names nothing", Parent, false, true, Intact, Nowhere, true},
        {"a listed sample missing", Parent, false, false, Missing, Nowhere, true},
        {"a sample changed", Parent, false, false, Changed, Nowhere, true},
    };
    for (const auto& c : cases) {
        testutil::ScratchDir dir;
        const fs::path top = dir.Path();
        const fs::path project = top / "up/mid/project";
        const std::map<Place, fs::path> where = {{Parent, top / "up/mid/shared/interop"},
                                                 {Grandparent, top / "up/shared/interop"},
                                                 {Elsewhere, top / "elsewhere/interop"}};
        fs::create_directories(project);
        // A folder where the environment points wins over one above the project.
        std::vector<Place> made = {c.place};
        if (c.place == Elsewhere) made.push_back(Parent);
        for (Place p : made) {
            if (p == Nowhere) continue;
            fs::create_directories(where.at(p) / "zip");
            testutil::WriteFile((where.at(p) / "PROVENANCE.tsv").string(),
                                "# comment line\nzip/a.zip\tzip\tok\t-\tsrc\t0\tsrc/a.zip\traw\tnotes\t" +
                                    kDigest + "\n");
            if (c.sample != Missing)
                testutil::WriteFile((where.at(p) / "zip/a.zip").string(),
                                    c.sample == Changed ? "sample bytez" : "sample bytes");
        }
        testutil::EnvGuard ci("CI", c.ci ? "true" : nullptr);
        testutil::EnvGuard env("KESTRAFIL_INTEROP", c.env ? (top / "elsewhere/interop").c_str() : nullptr);
        const testutil::InteropFolder f = testutil::LocateInterop(project.string());
        EXPECT_EQ(f.problem.empty(), c.found != Nowhere) << c.name << ": " << f.problem;
        EXPECT_EQ(f.fatal, c.fatal) << c.name << ": " << f.problem;
        if (c.place == Nowhere) {
            EXPECT_NE(f.problem.find("absent"), std::string::npos) << c.name << ": " << f.problem;
        }
        if (c.found != Nowhere) {
            std::error_code ec;
            EXPECT_TRUE(fs::equivalent(f.root, where.at(c.found), ec)) << c.name << ": " << f.root;
            ASSERT_EQ(f.samples.size(), 1u) << c.name;
            EXPECT_EQ(f.samples[0].path, "zip/a.zip");
            EXPECT_EQ(f.samples[0].outcome, "ok");
            EXPECT_EQ(f.samples[0].password, "");
            EXPECT_NE(f.Find("zip/a.zip"), nullptr);
        }
    }
}
