// RAR through the engine: its own header walk for the listing and the volume chain, libarchive
// for the data, the driver for everything a user sees. No tool here writes RAR, so the cases the
// interop samples lack (Unicode names, hostile names, an encrypted entry) are small RAR 4 archives
// of stored entries built below, byte by byte.
#include "davRirED.h"
#include "davUnRar.h"

#include "InteropSamples.h"
#include "TestUtil.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace dav;
namespace fs = std::filesystem;

namespace {

struct RarFile {
    std::string nameField; // as stored: with flag 0x200, the plain name, a zero byte, the packed UTF-16
    std::string data;
    uint16_t flags = 0x8000;
};

void Put16(std::string& s, uint16_t v) {
    s += static_cast<char>(v & 0xFF);
    s += static_cast<char>(v >> 8);
}
void Put32(std::string& s, uint32_t v) {
    Put16(s, static_cast<uint16_t>(v));
    Put16(s, static_cast<uint16_t>(v >> 16));
}
// Fills in the header CRC: the low half of the CRC-32 of everything after it.
std::string Sealed(std::string block) {
    const uint32_t crc = Crc32(block.data() + 2, block.size() - 2);
    block[0] = static_cast<char>(crc & 0xFF);
    block[1] = static_cast<char>((crc >> 8) & 0xFF);
    return block;
}

// A RAR 4 archive of stored entries from a Windows host.
std::string BuildRar4(const std::vector<RarFile>& files) {
    std::string out("Rar!\x1A\x07\x00", 7);
    std::string main("\0\0\x73\0\0", 5);
    Put16(main, 13);
    main.append(6, '\0');
    out += Sealed(main);
    for (const RarFile& f : files) {
        std::string h("\0\0\x74", 3);
        Put16(h, f.flags);
        Put16(h, static_cast<uint16_t>(32 + f.nameField.size()));
        Put32(h, static_cast<uint32_t>(f.data.size()));
        Put32(h, static_cast<uint32_t>(f.data.size()));
        h += '\x02';
        Put32(h, Crc32(f.data.data(), f.data.size()));
        Put32(h, 0x5A2E6C21); // 14 January 2025 13:33:02
        h += '\x14';
        h += '\x30';
        Put16(h, static_cast<uint16_t>(f.nameField.size()));
        Put32(h, 0x20);
        h += f.nameField;
        out += Sealed(h) + f.data;
    }
    std::string end("\0\0\x7B\0\0", 5);
    Put16(end, 7);
    return out + Sealed(end);
}

struct Listing {
    std::vector<std::string> names;
    std::vector<bool> encrypted;
    std::vector<int64_t> offsets;
    std::vector<int> errors;
    int files = -1;
};

Listing ListRar(const std::string& path, const TOnNextVolume& onNext = nullptr) {
    Listing l;
    TRirED r;
    r.SetFileSpec({"*"});
    r.SetShowEmptyDirs(true);
    r.OnNextVolume = onNext;
    r.OnError = [&](TZipCommon*, const std::string&, const std::string&, const std::string&, int code) {
        l.errors.push_back(code);
    };
    r.OnRead = [&](TZipCommon* s, int64_t offset, int) {
        l.names.push_back(s->EntryName());
        l.encrypted.push_back(s->Encrypted());
        l.offsets.push_back(offset);
    };
    r.OnTotals = [&](TZipCommon*, int64_t, int64_t, int, int n) { l.files = n; };
    r.SetArchiveFile(path);
    r.Activate();
    return l;
}

struct Extraction {
    int count = 0;
    std::vector<std::pair<int, std::string>> errors; // code, file
    std::vector<std::string> passed;
    int passwordAsks = 0;
};

Extraction ExtractRar(const std::string& archive, const std::string& target, bool test = false) {
    Extraction x;
    TUnRar u;
    u.SetArchiveFile(archive);
    u.SetFileSpec({"*"});
    u.SetExtractDir(target);
    u.SetOverwriteMode(omOverwrite);
    u.OnError = [&](TZipCommon*, const std::string& file, const std::string&, const std::string&, int code) {
        x.errors.emplace_back(code, file);
    };
    u.OnEnd = [&](TZipCommon*, const std::string& name, bool pass) {
        if (pass) x.passed.push_back(name);
    };
    u.OnGetPassword = [&](TZipCommon*, const std::string&, std::string&, TSeedKeyRecord&, TSeedKeyRecord&,
                          bool& again) {
        ++x.passwordAsks;
        again = false;
    };
    x.count = test ? u.TestEntries() : u.Extract();
    return x;
}

} // namespace

TEST(RarNames, UnicodeNamesAreTakenAsUnicode) {
    // Each packed name against its plain twin: op 2 stores whole UTF-16 units, op 1 bytes in the
    // high byte's page, op 3 copies a run of the plain name's bytes.
    struct Case {
        std::string field, expected;
    } cases[] = {
        {std::string("??.txt\0\x00\xA0\xE5\x65\x2C\x67\x2E\x74\x00\x78\x74", 18),
         "\xE6\x97\xA5\xE6\x9C\xAC.txt"},
        {std::string("???.txt\0\x04\x57\x1F\x40\x38\x02", 14), "\xD0\x9F\xD1\x80\xD0\xB8.txt"},
        // No zero byte: the whole field is UTF-8.
        {"caf\xC3\xA9.txt", "caf\xC3\xA9.txt"},
    };
    for (const Case& c : cases) {
        testutil::ScratchDir dir;
        const std::string path = dir / "u.rar";
        testutil::WriteFile(path, BuildRar4({{c.field, "hello", 0x8000 | 0x200}}));
        const Listing l = ListRar(path);
        EXPECT_EQ(l.errors, std::vector<int>{});
        EXPECT_EQ(l.names, std::vector<std::string>{c.expected});
        const Extraction x = ExtractRar(path, dir / "out");
        EXPECT_EQ(x.count, 1);
        EXPECT_EQ(testutil::ReadText(dir / ("out/" + c.expected)), "hello");
    }
}

TEST(RarNames, HostileNamesStayInsideTheTarget) {
    testutil::ScratchDir dir;
    const std::string path = dir / "evil.rar";
    testutil::WriteFile(path, BuildRar4({{"..\\..\\escape1.txt", "one"},
                                         {"/tmp/../escape2.txt", "two"},
                                         {"sub\\..\\..\\escape3.txt", "three"}}));
    const std::string target = dir / "a/b/out";
    const Extraction x = ExtractRar(path, target);
    EXPECT_EQ(x.count, 3);
    for (const char* outside : {"a/b/escape1.txt", "a/escape1.txt", "escape1.txt", "escape2.txt",
                                "a/b/escape3.txt", "a/escape3.txt"})
        EXPECT_FALSE(fs::exists(dir / outside)) << outside;
    EXPECT_EQ(testutil::ReadText(target + "/escape1.txt"), "one");
    EXPECT_EQ(testutil::ReadText(target + "/tmp/escape2.txt"), "two");
    EXPECT_EQ(testutil::ReadText(target + "/sub/escape3.txt"), "three");
}

TEST(RarEncryption, EncryptedEntriesAreListedAndRefusedByName) {
    testutil::ScratchDir dir;
    const std::string path = dir / "locked.rar";
    // The data of the locked entry is not real ciphertext: it must never reach the output.
    testutil::WriteFile(path, BuildRar4({{"open.txt", "plain"},
                                         {"locked.txt", "0123456789abcdef", 0x8004},
                                         {"after.txt", "later"}}));
    const Listing l = ListRar(path);
    EXPECT_EQ(l.names, (std::vector<std::string>{"open.txt", "locked.txt", "after.txt"}));
    EXPECT_EQ(l.encrypted, (std::vector<bool>{false, true, false}));
    for (bool test : {false, true}) {
        const std::string out = dir / (test ? "t" : "x");
        const Extraction x = ExtractRar(path, out, test);
        EXPECT_EQ(x.errors, (std::vector<std::pair<int, std::string>>{{25327, "locked.txt"}}));
        EXPECT_EQ(x.passwordAsks, 0);
        EXPECT_FALSE(fs::exists(out + "/locked.txt"));
        EXPECT_EQ(x.passed.size(), 2u);
        if (!test) {
            EXPECT_EQ(testutil::ReadText(out + "/after.txt"), "later");
        }
    }
}

TEST(RarDamage, ABadHeaderAfterEntriesListsThemAndSaysSo) {
    KESTRAFIL_REQUIRE_INTEROP();
    // A flipped byte in the third entry's header: the first two are listed, then 25114.
    for (const char* sample : {"rar/rar5-multiple-files.rar", "rar/rar5-win32.rar"}) {
        const std::string original = testutil::Interop().PathOf(sample);
        const Listing good = ListRar(original);
        ASSERT_GE(good.offsets.size(), 3u) << sample;
        std::vector<uint8_t> bytes = testutil::ReadFile(original);
        bytes[static_cast<size_t>(good.offsets[2]) + 9] ^= 0x40;
        testutil::ScratchDir dir;
        const std::string damaged = dir / "damaged.rar";
        testutil::WriteFile(damaged, bytes.data(), bytes.size());
        const Listing l = ListRar(damaged);
        EXPECT_EQ(l.names, std::vector<std::string>(good.names.begin(), good.names.begin() + 2)) << sample;
        EXPECT_EQ(l.errors, std::vector<int>{E_BAD_HEADER}) << sample;
        // Cut inside the same header: the same verdict.
        testutil::WriteFile(damaged, bytes.data(), static_cast<size_t>(good.offsets[2]) + 6);
        const Listing cut = ListRar(damaged);
        EXPECT_EQ(cut.names.size(), 2u) << sample;
        EXPECT_EQ(cut.errors, std::vector<int>{E_BAD_HEADER}) << sample;
    }
}

TEST(RarVolumes, EachLaterVolumeIsAskedForThroughTheVolumeEvent) {
    KESTRAFIL_REQUIRE_INTEROP();
    struct Case {
        const char* first;
        std::vector<std::string> asked;
    } cases[] = {
        {"rar/rar5-volumes/test.part01.rar",
         {"test.part02.rar", "test.part03.rar", "test.part04.rar", "test.part05.rar", "test.part06.rar",
          "test.part07.rar", "test.part08.rar"}},
        {"rar/rar4-volumes/test.part1.rar",
         {"test.part2.rar", "test.part3.rar", "test.part4.rar", "test.part5.rar", "test.part6.rar"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> asked;
        std::vector<int> numbers;
        const Listing l = ListRar(testutil::Interop().PathOf(c.first),
                                  [&](TZipCommon*, std::string& name, int number, bool exists, bool&) {
                                      EXPECT_TRUE(exists) << name;
                                      asked.push_back(fs::path(name).filename());
                                      numbers.push_back(number);
                                  });
        EXPECT_EQ(asked, c.asked) << c.first;
        for (size_t i = 0; i < numbers.size(); ++i) EXPECT_EQ(numbers[i], static_cast<int>(i) + 1);
        EXPECT_EQ(l.errors, std::vector<int>{}) << c.first;
        EXPECT_EQ(l.files, 2) << c.first;

        // Declining the third volume ends the listing there, with what was read so far.
        int calls = 0;
        const Listing declined =
            ListRar(testutil::Interop().PathOf(c.first),
                    [&](TZipCommon*, std::string&, int, bool, bool& cancel) { cancel = ++calls == 2; });
        EXPECT_EQ(calls, 2) << c.first;
        EXPECT_EQ(declined.errors, std::vector<int>{E_CANCELED}) << c.first;
    }
}
