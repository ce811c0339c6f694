// Cabinets through the engine: its own directory reader for the listing, its own inflater for the
// MSZIP folders of a cabinet outside a set and libmspack for the other data, the driver for output
// paths and verdicts. Cabinets are made at test time by gcab (stored and MSZIP); what gcab will not
// write (hostile stored names, several MSZIP folders, small blocks, damage) is built below byte by
// byte.
#include "davRirED.h"
#include "davUnCab.h"

#include "InteropSamples.h"
#include "TestUtil.h"
#include "TreeSnapshot.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <random>

#include <sys/stat.h>

using namespace dav;
namespace fs = std::filesystem;

namespace {

struct Listing {
    std::vector<std::string> names;
    std::vector<int64_t> sizes;
    std::vector<std::string> methods;
    std::vector<int> errors;
};

Listing ListCab(const std::string& path, const TOnNextVolume& onNext = nullptr) {
    Listing l;
    TRirED r;
    r.SetFileSpec({"*"});
    r.OnNextVolume = onNext;
    r.OnError = [&](TZipCommon*, const std::string&, const std::string&, const std::string&, int code) {
        l.errors.push_back(code);
    };
    r.OnRead = [&](TZipCommon* s, int64_t, int) {
        l.names.push_back(s->EntryName());
        l.sizes.push_back(s->UnpackedSize());
        l.methods.push_back(s->MethodName());
    };
    r.SetArchiveFile(path);
    r.Activate();
    return l;
}

struct Extraction {
    int count = 0;
    std::vector<int> errors;
    std::vector<std::string> passed;
};

Extraction ExtractCab(const std::string& archive, const std::string& target, bool test = false,
                      const TOnNextVolume& onNext = nullptr) {
    Extraction x;
    TUnCab u;
    u.SetArchiveFile(archive);
    u.SetFileSpec({"*"});
    u.SetExtractDir(target);
    u.OnNextVolume = onNext;
    u.OnError = [&](TZipCommon*, const std::string&, const std::string&, const std::string&, int code) {
        x.errors.push_back(code);
    };
    u.OnEnd = [&](TZipCommon*, const std::string& name, bool pass) {
        if (pass) x.passed.push_back(name);
    };
    x.count = test ? u.TestEntries() : u.Extract();
    return x;
}

void Put16(std::string& s, uint16_t v) {
    s += static_cast<char>(v & 0xFF);
    s += static_cast<char>(v >> 8);
}
void Put32(std::string& s, uint32_t v) {
    Put16(s, static_cast<uint16_t>(v));
    Put16(s, static_cast<uint16_t>(v >> 16));
}

// One stored folder holding the files' data back to back in one block (checksum 0: none).
// Each file dated 14 January 2025 13:33:02 unless dates gives its DOS date.
std::string BuildStoredCab(const std::vector<std::pair<std::string, std::string>>& files,
                           const std::vector<uint32_t>& dates = {}) {
    std::string entries, data;
    for (size_t i = 0; i < files.size(); ++i) {
        const auto& [name, bytes] = files[i];
        const uint32_t date = i < dates.size() ? dates[i] : 0x5A2E6C21u;
        Put32(entries, static_cast<uint32_t>(bytes.size()));
        Put32(entries, static_cast<uint32_t>(data.size()));
        Put16(entries, 0); // folder 0
        Put16(entries, static_cast<uint16_t>(date >> 16));
        Put16(entries, static_cast<uint16_t>(date));
        Put16(entries, 0x20);
        entries += name + '\0';
        data += bytes;
    }
    const uint32_t filesAt = 36 + 8;
    const uint32_t dataAt = filesAt + static_cast<uint32_t>(entries.size());
    std::string block;
    Put32(block, 0);
    Put16(block, static_cast<uint16_t>(data.size()));
    Put16(block, static_cast<uint16_t>(data.size()));
    block += data;
    std::string cab = "MSCF";
    Put32(cab, 0);
    Put32(cab, dataAt + static_cast<uint32_t>(block.size()));
    Put32(cab, 0);
    Put32(cab, filesAt);
    Put32(cab, 0);
    cab += '\x03';
    cab += '\x01';
    Put16(cab, 1);
    Put16(cab, static_cast<uint16_t>(files.size()));
    Put16(cab, 0);
    Put16(cab, 0);
    Put16(cab, 0);
    Put32(cab, dataAt); // the folder: its data, one block, stored
    Put16(cab, 1);
    Put16(cab, 0);
    return cab + entries + block;
}

// A data block's checksum, written out here rather than taken from the engine, so that a wrong one
// there shows against the library's check: 32-bit little-endian words, the last 1 to 3 bytes taken
// highest first.
uint32_t BlockSum(const std::string& b, uint32_t seed) {
    uint32_t sum = seed;
    size_t i = 0;
    const auto at = [&](size_t k) { return uint32_t(static_cast<uint8_t>(b[k])); };
    for (; i + 4 <= b.size(); i += 4) sum ^= at(i) | at(i + 1) << 8 | at(i + 2) << 16 | at(i + 3) << 24;
    uint32_t tail = 0;
    switch (b.size() % 4) {
    case 3:
        tail |= at(i++) << 16;
        [[fallthrough]];
    case 2:
        tail |= at(i++) << 8;
        [[fallthrough]];
    case 1:
        tail |= at(i++);
    }
    return sum ^ tail;
}

struct CabFile {
    std::string name, data;
    uint16_t folder = 0;
    uint16_t attribs = 0x20;
};

struct MszipLayout {
    size_t block = 32768; // uncompressed bytes a block holds
    bool sums = true;     // checksums, or 0 (none)
    uint8_t dataReserve = 0;
};

// Each folder's files back to back, cut into blocks, each "CK" and a raw Deflate stream whose window
// is the 32 KiB of the folder before it. The reserve before each block's data is zero bytes.
std::string BuildMszipCab(const std::vector<CabFile>& files, const MszipLayout& layout = {}) {
    size_t folders = 0;
    for (const CabFile& f : files) folders = std::max<size_t>(folders, f.folder + 1u);
    std::vector<std::string> plain(folders);
    std::string entries;
    for (const CabFile& f : files) {
        Put32(entries, static_cast<uint32_t>(f.data.size()));
        Put32(entries, static_cast<uint32_t>(plain[f.folder].size()));
        Put16(entries, f.folder);
        Put16(entries, 0x5A2E); // 14 January 2025
        Put16(entries, 0x6C21);
        Put16(entries, f.attribs);
        entries += f.name + '\0';
        plain[f.folder] += f.data;
    }
    std::vector<std::string> data(folders);
    std::vector<uint16_t> blocks(folders);
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
    for (size_t i = 0; i < folders; ++i) {
        const std::string& p = plain[i];
        for (size_t at = 0; at < p.size(); at += layout.block, ++blocks[i]) {
            const size_t n = std::min(layout.block, p.size() - at);
            EXPECT_EQ(deflateReset(&z), Z_OK);
            const size_t window = std::min<size_t>(at, 32768);
            if (window > 0) {
                EXPECT_EQ(deflateSetDictionary(&z, reinterpret_cast<const Bytef*>(p.data() + at - window),
                                               static_cast<uInt>(window)),
                          Z_OK);
            }
            std::string packed(deflateBound(&z, static_cast<uLong>(n)) + 16, '\0');
            z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(p.data() + at));
            z.avail_in = static_cast<uInt>(n);
            z.next_out = reinterpret_cast<Bytef*>(packed.data());
            z.avail_out = static_cast<uInt>(packed.size());
            EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
            packed.resize(packed.size() - z.avail_out);
            packed.insert(0, "CK");
            std::string sizes;
            Put16(sizes, static_cast<uint16_t>(packed.size()));
            Put16(sizes, static_cast<uint16_t>(n));
            Put32(data[i], layout.sums ? BlockSum(sizes, BlockSum(packed, 0)) : 0);
            data[i] += sizes + std::string(layout.dataReserve, '\0') + packed;
        }
    }
    deflateEnd(&z);
    const uint32_t head = 36 + (layout.dataReserve ? 4 : 0);
    const uint32_t filesAt = head + 8 * static_cast<uint32_t>(folders);
    uint32_t dataAt = filesAt + static_cast<uint32_t>(entries.size());
    std::string folderEntries;
    for (size_t i = 0; i < folders; ++i) {
        Put32(folderEntries, dataAt);
        Put16(folderEntries, blocks[i]);
        Put16(folderEntries, 1); // MSZIP
        dataAt += static_cast<uint32_t>(data[i].size());
    }
    std::string cab = "MSCF";
    Put32(cab, 0);
    Put32(cab, dataAt);
    Put32(cab, 0);
    Put32(cab, filesAt);
    Put32(cab, 0);
    cab += '\x03';
    cab += '\x01';
    Put16(cab, static_cast<uint16_t>(folders));
    Put16(cab, static_cast<uint16_t>(files.size()));
    Put16(cab, layout.dataReserve ? 4 : 0);
    Put16(cab, 0);
    Put16(cab, 0);
    if (layout.dataReserve) {
        Put16(cab, 0);
        cab += '\0';
        cab += static_cast<char>(layout.dataReserve);
    }
    cab += folderEntries + entries;
    for (const std::string& d : data) cab += d;
    return cab;
}

// What a run leaves: the tree (bytes, times, modes), and the reports and verdicts in one list, so
// their order is compared too.
struct Outcome {
    int count = 0;
    testutil::TreeSnapshot tree;
    std::map<std::string, unsigned> modes;
    std::vector<std::string> reports;
    bool operator==(const Outcome&) const = default;
};

std::string Show(const Outcome& o) {
    std::string s = "count " + std::to_string(o.count) + ", " + std::to_string(o.tree.size()) + " paths\n";
    for (const auto& r : o.reports) s += r + "\n";
    for (const auto& [path, mode] : o.modes) s += path + " " + std::to_string(mode) + "\n";
    return s;
}

Outcome RunCab(const std::string& archive, const std::string& target, bool ownInflater, bool test,
               const std::string& mask, int threads = 2) {
    Outcome o;
    fs::remove_all(target);
    fs::create_directories(target);
    TUnCab u;
    u.SetInflateMszip(ownInflater);
    u.SetThreads(threads);
    u.SetArchiveFile(archive);
    u.SetFileSpec({mask});
    u.SetExtractDir(target);
    u.OnError = [&](TZipCommon*, const std::string& a, const std::string& b, const std::string&, int code) {
        o.reports.push_back("error " + fs::path(a).filename().string() + "|" + b + "|" +
                            std::to_string(code));
    };
    u.OnEnd = [&](TZipCommon*, const std::string& name, bool pass) {
        o.reports.push_back(fs::path(name).filename().string() + (pass ? " ok" : " failed"));
    };
    o.count = test ? u.TestEntries() : u.Extract();
    o.tree = testutil::SnapshotTree(target, true);
    for (auto& [path, entry] : o.tree) {
        if (entry.kind == 'd') entry.mtimeNs = 0; // a folder's time is the time of its last file
        struct stat st;
        if (::lstat((target + "/" + path).c_str(), &st) == 0) o.modes[path] = st.st_mode & 07777;
    }
    return o;
}

std::string Text(size_t n, unsigned seed) {
    return testutil::WordText(n, seed, "w", 300, 9);
}

} // namespace

TEST(CabGcab, ListsExtractsAndTestsWhatGcabWrote) {
    KESTRAFIL_REQUIRE_TOOL("gcab");
    for (bool zip : {false, true}) {
        testutil::ScratchDir dir;
        std::mt19937 rng(7);
        std::string noise(70000, '\0');
        for (char& c : noise) c = static_cast<char>(rng() % 7 + 'a');
        fs::create_directories(dir / "in/sub");
        testutil::WriteFile(dir / "in/a.txt", "hello cabinet\n");
        testutil::WriteFile(dir / "in/sub/b.bin", noise);
        testutil::WriteFile(dir / "in/empty", "");
        std::vector<std::string> argv = {"gcab", "-c"};
        if (zip) argv.push_back("-z");
        argv.insert(argv.end(), {dir / "t.cab", "a.txt", "sub/b.bin", "empty"});
        std::string out;
        ASSERT_EQ(testutil::Run(argv, &out, dir / "in"), 0) << out;

        const Listing l = ListCab(dir / "t.cab");
        EXPECT_EQ(l.errors, std::vector<int>{});
        EXPECT_EQ(l.names, (std::vector<std::string>{"a.txt", "sub/b.bin", "empty"}));
        EXPECT_EQ(l.sizes, (std::vector<int64_t>{14, 70000, 0}));
        EXPECT_EQ(l.methods, std::vector<std::string>(3, zip ? "MsZIP" : "Stored"));

        const Extraction x = ExtractCab(dir / "t.cab", dir / "out");
        EXPECT_EQ(x.errors, std::vector<int>{});
        EXPECT_EQ(x.count, 3);
        EXPECT_EQ(testutil::ReadText(dir / "out/a.txt"), "hello cabinet\n");
        EXPECT_EQ(testutil::ReadText(dir / "out/sub/b.bin"), noise);
        EXPECT_TRUE(fs::exists(dir / "out/empty"));

        // A flipped bit in the data fails the test run of that file, by the block checksum.
        std::vector<uint8_t> bytes = testutil::ReadFile(dir / "t.cab");
        bytes[bytes.size() - 200] ^= 0x10;
        testutil::WriteFile(dir / "bad.cab", bytes.data(), bytes.size());
        const Extraction t = ExtractCab(dir / "bad.cab", dir / "t", true);
        EXPECT_FALSE(t.errors.empty()) << (zip ? "MSZIP" : "stored");
        EXPECT_TRUE(fs::is_empty(dir / "t"));
    }
}

TEST(CabDamage, ABadFileEntryAfterEntriesListsThemAndSaysSo) {
    testutil::ScratchDir dir;
    const std::string cab = BuildStoredCab({{"one.txt", "1"}, {"two.txt", "22"}, {"three.txt", "333"}});
    // The second entry starts 36 + 8 + 16 + 8 bytes in: cut the cabinet inside it.
    testutil::WriteFile(dir / "cut.cab", cab.substr(0, 36 + 8 + 24 + 10));
    const Listing l = ListCab(dir / "cut.cab");
    EXPECT_EQ(l.names, std::vector<std::string>{"one.txt"});
    EXPECT_EQ(l.errors, std::vector<int>{E_BAD_HEADER});
    // A folder count the file cannot hold is a damaged header, with nothing listed.
    std::string many = cab;
    many[26] = '\xFF';
    testutil::WriteFile(dir / "many.cab", many);
    const Listing m = ListCab(dir / "many.cab");
    EXPECT_EQ(m.names, std::vector<std::string>{});
    EXPECT_EQ(m.errors, std::vector<int>{E_BAD_HEADER});
}

// The second entry's fixed part and name, with the cabinet ending at or inside them: a name is at
// most 255 bytes and its zero, and may end at the very end of the file.
TEST(CabDamage, TheLastEntryCutOrItsNameUnended) {
    const std::string name255(255, 'n'), name256(256, 'n');
    const struct {
        std::string second; // the second entry's name
        int cut;            // bytes kept of the second entry, -1 for all of it and nothing after
        bool listed;
    } cases[] = {
        {"two.txt", -1, true},
        {name255, -1, true},
        {name256, -1, false},
        {name255 + "x", 16 + 300, false},
        {"two.txt", 16 + 3, false}, // the name never ends
        {"two.txt", 16, false},     // no name byte at all
        {"two.txt", 15, false},     // the fixed part cut short
        {"", -1, false},            // an empty name
    };
    testutil::ScratchDir dir;
    for (const auto& c : cases) {
        const std::string cab = BuildStoredCab({{"one.txt", "1"}, {c.second, "22"}});
        const size_t second = 36 + 8 + 16 + 8;
        const size_t keep = second + (c.cut < 0 ? 16 + c.second.size() + 1 : size_t(c.cut));
        testutil::WriteFile(dir / "t.cab", cab.substr(0, keep));
        const Listing l = ListCab(dir / "t.cab");
        std::vector<std::string> names = {"one.txt"};
        std::vector<int> errors = {E_BAD_HEADER};
        if (c.listed) names.push_back(c.second), errors.clear();
        EXPECT_EQ(l.names, names) << c.second.size() << " " << c.cut;
        EXPECT_EQ(l.errors, errors) << c.second.size() << " " << c.cut;
    }
}

// Each file gets its own entry's time, also where the dates of neighbouring entries repeat or
// change back (the last one converted is kept).
TEST(CabDates, EachFileHasItsEntrysTime) {
    const uint32_t jan = 0x5A2E6C21, june = 0x5CCF8000, old = 0x00210000; // 2025, 2026, 1980
    const std::vector<uint32_t> dates = {jan, jan, june, jan, old, old, june};
    std::vector<std::pair<std::string, std::string>> files;
    for (size_t i = 0; i < dates.size(); ++i) files.push_back({"f" + std::to_string(i), std::to_string(i)});
    testutil::ScratchDir dir;
    testutil::WriteFile(dir / "t.cab", BuildStoredCab(files, dates));
    const Extraction x = ExtractCab(dir / "t.cab", dir / "out");
    EXPECT_EQ(x.errors, std::vector<int>{});
    for (size_t i = 0; i < dates.size(); ++i) {
        struct stat st {};
        ASSERT_EQ(::stat((dir / ("out/f" + std::to_string(i))).c_str(), &st), 0) << i;
        EXPECT_EQ(st.st_mtime, DateTimeToUnixTime(DosDateToDateTime(dates[i]))) << i;
    }
}

TEST(CabNames, HostileNamesStayInsideTheTarget) {
    testutil::ScratchDir dir;
    testutil::WriteFile(dir / "evil.cab", BuildStoredCab({{"..\\..\\escape1.txt", "one"},
                                                          {"/tmp/../escape2.txt", "two"},
                                                          {"sub\\..\\..\\escape3.txt", "three"}}));
    const std::string target = dir / "a/b/out";
    const Extraction x = ExtractCab(dir / "evil.cab", target);
    EXPECT_EQ(x.errors, std::vector<int>{});
    EXPECT_EQ(x.count, 3);
    for (const char* outside : {"a/b/escape1.txt", "a/escape1.txt", "escape1.txt", "escape2.txt",
                                "a/b/escape3.txt", "a/escape3.txt"})
        EXPECT_FALSE(fs::exists(dir / outside)) << outside;
    EXPECT_EQ(testutil::ReadText(target + "/escape1.txt"), "one");
    EXPECT_EQ(testutil::ReadText(target + "/tmp/escape2.txt"), "two");
    EXPECT_EQ(testutil::ReadText(target + "/sub/escape3.txt"), "three");
}

TEST(CabSets, EachLaterCabinetIsAskedForThroughTheVolumeEvent) {
    KESTRAFIL_REQUIRE_INTEROP();
    const std::string first = testutil::Interop().PathOf("cab/set/cabd_multi_basic_pt1.cab");
    const std::vector<std::string> want = {"cabd_multi_basic_pt2.cab", "cabd_multi_basic_pt3.cab",
                                           "cabd_multi_basic_pt4.cab", "cabd_multi_basic_pt5.cab"};
    for (bool extract : {false, true}) {
        std::vector<std::string> asked;
        std::vector<int> numbers;
        const TOnNextVolume onNext = [&](TZipCommon*, std::string& name, int number, bool exists, bool&) {
            EXPECT_TRUE(exists) << name;
            asked.push_back(fs::path(name).filename());
            numbers.push_back(number);
        };
        testutil::ScratchDir dir;
        if (extract) {
            const Extraction x = ExtractCab(first, dir / "out", false, onNext);
            EXPECT_EQ(x.errors, std::vector<int>{});
            EXPECT_EQ(x.count, 3);
        } else {
            const Listing l = ListCab(first, onNext);
            EXPECT_EQ(l.errors, std::vector<int>{});
            EXPECT_EQ(l.names, (std::vector<std::string>{"test1.txt", "test2.txt", "test3.txt"}));
        }
        EXPECT_EQ(asked, want) << (extract ? "extraction" : "listing");
        EXPECT_EQ(numbers, (std::vector<int>{1, 2, 3, 4}));
    }
}

TEST(CabGcab, ACabinetBehindExecutableCodeIsFound) {
    KESTRAFIL_REQUIRE_TOOL("gcab");
    testutil::ScratchDir dir;
    fs::create_directories(dir / "in");
    testutil::WriteFile(dir / "in/a.txt", "behind a stub\n");
    std::string out;
    ASSERT_EQ(testutil::Run({"gcab", "-c", "-z", dir / "t.cab", "a.txt"}, &out, dir / "in"), 0) << out;
    // A stand-in for a self-extractor: "MZ" and code the cabinet's offsets do not count.
    const std::vector<uint8_t> cab = testutil::ReadFile(dir / "t.cab");
    std::string exe = "MZ" + std::string(3000, '\0');
    exe.append(cab.begin(), cab.end());
    testutil::WriteFile(dir / "t.exe", exe);
    const Listing l = ListCab(dir / "t.exe");
    EXPECT_EQ(l.errors, std::vector<int>{});
    EXPECT_EQ(l.names, std::vector<std::string>{"a.txt"});
    const Extraction x = ExtractCab(dir / "t.exe", dir / "x");
    EXPECT_EQ(x.errors, std::vector<int>{});
    EXPECT_EQ(testutil::ReadText(dir / "x/a.txt"), "behind a stub\n");
}

// The engine's inflater against the library's on the same cabinets, whole and damaged: the same
// files (times, modes, and the bytes of every file that passed), the same verdicts and reports in
// the same order, the same counts, extracting and testing. Where the library fails a file whose
// own blocks are whole, because it read on into the next, damaged, block, the engine passes it.
// Every file the engine passes holds what went in, and files written on a second thread come out as
// those written on the calling one.
TEST(CabMszip, TheEngineInflatesAsTheLibraryDoes) {
    std::mt19937 rng(11);
    std::string noise(5000, '\0');
    for (char& c : noise) c = static_cast<char>(rng());
    const std::vector<CabFile> files = {
        {"a.txt", Text(3000, 1)},
        {"sub\\big.txt", Text(90000, 2)}, // across blocks
        {"empty", ""},
        {"ro.txt", Text(700, 3), 0, 0x21}, // read-only
        {"noise.bin", noise},
        {"b\\second.txt", Text(40000, 4), 1}, // a second folder
        {"b\\third.txt", Text(100, 5), 1},
        {"late.txt", Text(2000, 6)}, // back in the first folder, after the second
    };
    const auto pathOf = [](const CabFile& f) {
        std::string path = f.name;
        std::replace(path.begin(), path.end(), '\\', '/');
        return path;
    };
    const std::string whole = BuildMszipCab(files);
    const auto le16 = [](const std::string& c, size_t at) {
        return GetLE16(reinterpret_cast<const uint8_t*>(c.data()) + at);
    };
    const auto le32 = [](const std::string& c, size_t at) {
        return GetLE32(reinterpret_cast<const uint8_t*>(c.data()) + at);
    };
    // Where block `index` of the first folder starts (its entry is at 36, the second folder's at 44).
    const auto blockAt = [&](const std::string& cab, int index) {
        size_t at = le32(cab, 36);
        for (int i = 0; i < index; ++i) at += 8 + le16(cab, at + 4);
        return at;
    };
    // Block 1 of the first folder with its checksum cleared, so that only the change is seen.
    const auto block1 = [&](const std::function<void(std::string&, size_t)>& change) {
        std::string cab = whole;
        const size_t at = blockAt(cab, 1);
        std::memset(cab.data() + at, 0, 4);
        change(cab, at);
        return cab;
    };
    const auto patched = [&](size_t at, int delta) {
        std::string cab = whole;
        cab[at] = static_cast<char>(cab[at] + delta);
        return cab;
    };
    const struct {
        const char* what;
        std::string cab;
        std::string mask = "*";
        std::vector<std::string> readAhead = {}; // failed by the library for reading on
        // The library takes every block but a folder's last for 32 KiB: the engine is only checked
        // against what went in.
        bool againstLibrary = true;
    } cases[] = {
        {"32 KiB blocks", whole},
        {"small blocks: the window spans many", BuildMszipCab(files, {1000}), "*", {}, false},
        {"odd block sizes, no checksums", BuildMszipCab(files, {4097, false}), "*", {}, false},
        {"a reserve before each block's data", BuildMszipCab(files, {32768, true, 4})},
        {"a selection that starts inside a folder", whole, "*t*.txt"},
        {"a selection of the last file alone", whole, "late.txt"},
        {"a checksum that does not match", patched(blockAt(whole, 1), 0x40), "*", {"a.txt"}},
        {"a block that is not MSZIP", block1([](std::string& c, size_t at) { c[at + 8] = 'X'; })},
        {"a block larger than 32 KiB",
         block1([](std::string& c, size_t at) { c[at + 7] = '\x81'; }),
         "*",
         {"a.txt"}},
        {"a block that inflates to more than it says", block1([](std::string& c, size_t at) {
             c[at + 6] = '\xFF';
             c[at + 7] = '\x7F';
         })},
        {"a block cut short", block1([&](std::string& c, size_t at) {
             const uint16_t packed = le16(c, at + 4) - 100;
             c[at + 4] = static_cast<char>(packed & 0xFF);
             c[at + 5] = static_cast<char>(packed >> 8);
         })},
        {"the cabinet cut inside the second folder", whole.substr(0, le32(whole, 44) + 100)},
        {"the cabinet cut inside a block's header", whole.substr(0, blockAt(whole, 2) + 5)},
        {"a folder of fewer blocks than its files need", patched(40, -1)},
        {"a folder of more blocks than it has", patched(48, 1), "*", {"second.txt", "third.txt"}},
    };
    testutil::ScratchDir dir;
    for (const auto& c : cases) {
        testutil::WriteFile(dir / "t.cab", c.cab);
        for (bool test : {false, true}) {
            const std::string what = std::string(c.what) + (test ? ", testing" : ", extracting");
            const Outcome engine = RunCab(dir / "t.cab", dir / "own", true, test, c.mask);
            // Files written behind, on a second thread, come out as those written on this one.
            const Outcome oneThread = RunCab(dir / "t.cab", dir / "one", true, test, c.mask, 1);
            EXPECT_EQ(engine, oneThread)
                << what << "\none thread: " << Show(oneThread) << "two: " << Show(engine);
            for (const CabFile& f : files) {
                const std::string name = fs::path(pathOf(f)).filename();
                if (test || std::find(engine.reports.begin(), engine.reports.end(), name + " ok") ==
                                engine.reports.end())
                    continue;
                const auto it = engine.tree.find(pathOf(f));
                ASSERT_NE(it, engine.tree.end()) << what << ": " << name;
                EXPECT_EQ(std::string(it->second.bytes.begin(), it->second.bytes.end()), f.data)
                    << what << ": " << name;
            }
            if (!c.againstLibrary) {
                EXPECT_EQ(engine.count, static_cast<int>(files.size())) << what << "\n" << Show(engine);
                continue;
            }
            Outcome expected = RunCab(dir / "t.cab", dir / "lib", false, test, c.mask);
            for (const std::string& name : c.readAhead) {
                const auto failed =
                    std::find(expected.reports.begin(), expected.reports.end(), name + " failed");
                ASSERT_NE(failed, expected.reports.end()) << what << ": the library passes " << name;
                *failed = name + " ok";
                std::erase_if(expected.reports,
                              [&](const std::string& r) { return r.rfind("error " + name + "|", 0) == 0; });
                ++expected.count;
                // Its bytes are what went in, as the engine gives them.
                for (const CabFile& f : files)
                    if (fs::path(pathOf(f)).filename() == name && expected.tree.count(pathOf(f))) {
                        expected.tree[pathOf(f)].bytes.assign(f.data.begin(), f.data.end());
                        expected.tree[pathOf(f)].size = f.data.size();
                    }
            }
            // What a failed file holds is as much as was decoded before the damage; not compared.
            for (const CabFile& f : files) {
                const std::string name = fs::path(pathOf(f)).filename();
                const auto mine = engine.tree.find(pathOf(f));
                const auto theirs = expected.tree.find(pathOf(f));
                if (mine != engine.tree.end() && theirs != expected.tree.end() &&
                    std::find(expected.reports.begin(), expected.reports.end(), name + " failed") !=
                        expected.reports.end())
                    theirs->second = mine->second;
            }
            std::string changes;
            for (const std::string& line : testutil::TreeChanges(expected.tree, engine.tree))
                changes += line + "\n";
            EXPECT_EQ(engine, expected)
                << what << "\nlibrary: " << Show(expected) << "engine: " << Show(engine) << changes;
        }
    }
}
