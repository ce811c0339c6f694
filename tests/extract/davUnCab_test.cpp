// Cabinets through the engine: its own directory reader for the listing, libmspack for the data,
// the driver for output paths and verdicts. Cabinets are made at test time by gcab (stored and
// MSZIP); the one case gcab will not write, hostile stored names, is a small stored cabinet built
// below byte by byte.
#include "davRirED.h"
#include "davUnCab.h"

#include "InteropSamples.h"
#include "TestUtil.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <random>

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
std::string BuildStoredCab(const std::vector<std::pair<std::string, std::string>>& files) {
    std::string entries, data;
    for (const auto& [name, bytes] : files) {
        Put32(entries, static_cast<uint32_t>(bytes.size()));
        Put32(entries, static_cast<uint32_t>(data.size()));
        Put16(entries, 0);      // folder 0
        Put16(entries, 0x5A2E); // 14 January 2025
        Put16(entries, 0x6C21);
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
