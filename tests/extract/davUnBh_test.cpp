// BH extraction through the engine. No tool here writes BH and no sample of it is at hand, so the
// archives are built below byte by byte around streams from real encoders: zlib's raw Deflate,
// libbzip2, jlha's -lh5- and -lh6- (BH's LZH methods 1 and 3 share their parameters), and the
// traditional ZIP cipher as the ZIP writer uses it (its output is checked against zip and unzip in
// the ZIP tests).
#include "davCrypt.h"
#include "davFormats.h"
#include "davUnBh.h"

#include "TestUtil.h"

#include <gtest/gtest.h>

#include <bzlib.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>

using namespace dav;
namespace fs = std::filesystem;

namespace {

void Put16(std::string& s, uint16_t v) {
    s += static_cast<char>(v & 0xFF);
    s += static_cast<char>(v >> 8);
}
void Put32(std::string& s, uint32_t v) {
    Put16(s, static_cast<uint16_t>(v));
    Put16(s, static_cast<uint16_t>(v >> 16));
}

std::string RawDeflate(const std::string& in) {
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::string out(deflateBound(&z, in.size()), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

std::string BZip2(const std::string& in) {
    std::string out(in.size() + in.size() / 100 + 700, '\0');
    unsigned len = static_cast<unsigned>(out.size());
    EXPECT_EQ(BZ2_bzBuffToBuffCompress(out.data(), &len, const_cast<char*>(in.data()),
                                       static_cast<unsigned>(in.size()), 9, 0, 0),
              BZ_OK);
    out.resize(len);
    return out;
}

// The packed data of one file as jlha packs it with -lh5- (BH method 1) or -lh6- (method 3), taken
// from a level-0 archive: the header's size byte, the method id at 2, the packed size at 7.
std::string JlhaPacked(const std::string& data, uint8_t method) {
    testutil::ScratchDir dir;
    testutil::WriteFile(dir / "f", data);
    std::string said;
    EXPECT_EQ(testutil::Run({"jlha", method == 1 ? "c0o5q" : "c0o6q", dir / "a.lzh", "f"}, &said, dir.Path()),
              0)
        << said;
    const std::string lzh = testutil::ReadText(dir / "a.lzh");
    if (lzh.size() < 22) return {};
    EXPECT_EQ(lzh.substr(2, 5), method == 1 ? "-lh5-" : "-lh6-");
    const size_t start = 2 + uint8_t(lzh[0]);
    const uint32_t packed =
        uint8_t(lzh[7]) | uint8_t(lzh[8]) << 8 | uint8_t(lzh[9]) << 16 | uint32_t(uint8_t(lzh[10])) << 24;
    EXPECT_LE(start + packed, lzh.size());
    return lzh.substr(start, packed);
}

struct Entry {
    Entry(std::string n, uint8_t m, std::string d, std::string pw = "", uint8_t v = 3, uint16_t attr = 0x20)
        : name(std::move(n)), method(m), data(std::move(d)), password(std::move(pw)), version(v),
          attributes(attr) {}
    std::string name;
    uint8_t method;
    std::string data; // original bytes
    std::string password;
    uint8_t version;
    uint16_t attributes;
};

// One header: 37 bytes, the name, no extra field, then the data as the method packs them.
std::string BuildBh(const std::vector<Entry>& entries) {
    std::string out;
    for (const Entry& e : entries) {
        const uint32_t crc = Crc32(e.data.data(), e.data.size());
        std::string packed = e.method == 0                    ? e.data
                             : e.method == 12                 ? BZip2(e.data)
                             : e.method == 1 || e.method == 3 ? JlhaPacked(e.data, e.method)
                                                              : RawDeflate(e.data);
        if (!e.password.empty()) {
            TZipCrypto crypto(GetSeeds(skData));
            const auto header = MakeEncryptionHeader(crypto, e.password, crc, GetSeeds(skData));
            // BH before version 3 left stored data as they were.
            if (!(e.version < 3 && e.method == 0)) {
                if (e.version < 3) crypto.SetupPassword(e.password, GetSeeds(skData));
                crypto.Encipher(reinterpret_cast<uint8_t*>(packed.data()), packed.size());
            }
            packed = std::string(header.begin(), header.end()) + packed;
        }
        out += "BH";
        out += '\x05';
        out += '\x07';
        Put16(out, static_cast<uint16_t>(37 + e.name.size()));
        out += '\x25';
        out += static_cast<char>(e.version);
        out += static_cast<char>(e.version);
        out += static_cast<char>(e.password.empty() ? 0 : 1);
        out += static_cast<char>(e.method);
        Put32(out, 0x5A2E6C21); // 14 January 2025
        Put32(out, static_cast<uint32_t>(packed.size()));
        Put32(out, static_cast<uint32_t>(e.data.size()));
        Put32(out, crc);
        Put16(out, e.attributes);
        Put32(out, 0);
        Put16(out, static_cast<uint16_t>(e.name.size()));
        Put16(out, 0);
        out += e.name + packed;
    }
    return out;
}

struct Outcome {
    int count = 0;
    std::vector<int> errors;
    std::vector<std::string> passed;
};

Outcome ExtractBh(const std::string& archive, const std::string& target, const std::string& password = "",
                  bool test = false) {
    Outcome x;
    TUnBh u;
    u.SetArchiveFile(archive);
    u.SetFileSpec({"*"});
    u.SetExtractDir(target);
    u.SetCreateStoredDirs(true);
    u.SetConfirmOverwrites(false);
    u.SetPassword(password);
    u.OnError = [&](TZipCommon*, const std::string&, const std::string&, const std::string&, int code) {
        x.errors.push_back(code);
    };
    u.OnEnd = [&](TZipCommon*, const std::string& name, bool pass) {
        if (pass) x.passed.push_back(name);
    };
    x.count = test ? u.TestEntries() : u.Extract();
    return x;
}

std::string Text(size_t lines) {
    std::string s;
    for (size_t i = 0; i < lines; ++i) s += "entry " + std::to_string(i * 31 % 977) + " of the text\n";
    return s;
}

TEST(UnBh, EveryMethodAndTheCipherExtractAsWritten) {
    const std::string text = Text(5000);
    const std::vector<Entry> entries = {
        {"stored.txt", 0, text.substr(0, 3000)},
        {"deflate2.txt", 2, text},
        {"deflate8.txt", 8, text.substr(100)},
        {"bzip2.txt", 12, text},
        {"empty.txt", 0, ""},
        {"sub\\inner.txt", 2, text.substr(0, 777)},
        {"crypt-stored.txt", 0, text.substr(0, 500), "pw"},
        {"crypt-deflate.txt", 8, text, "pw"},
        {"crypt-bzip2.txt", 12, text.substr(9), "pw"},
        {"old-stored.txt", 0, text.substr(0, 400), "pw", 2},
        {"old-deflate.txt", 2, text.substr(0, 4000), "pw", 2},
    };
    testutil::ScratchDir dir;
    const std::string archive = BuildBh(entries);
    testutil::WriteFile(dir / "a.bh", archive);

    const Outcome x = ExtractBh(dir / "a.bh", dir / "out", "pw");
    EXPECT_TRUE(x.errors.empty()) << x.errors.front();
    EXPECT_EQ(x.count, static_cast<int>(entries.size()));
    for (const Entry& e : entries) {
        std::string path = e.name;
        std::replace(path.begin(), path.end(), '\\', '/');
        EXPECT_EQ(testutil::ReadText(dir / ("out/" + path)), e.data) << e.name;
    }
    const Outcome t = ExtractBh(dir / "a.bh", dir / "unused", "pw", true);
    EXPECT_EQ(t.passed.size(), entries.size());
    EXPECT_TRUE(testutil::ListDir(dir / "unused").empty());
}

TEST(UnBh, LzhMethodsFromJlhaStreams) {
    KESTRAFIL_REQUIRE_TOOL("jlha");
    // Text and noise past 8 KiB, so that matches reach far back in both windows.
    std::string mixed = Text(3000);
    uint32_t seed = 7;
    for (int i = 0; i < 40000; ++i) mixed += static_cast<char>((seed = seed * 1103515245 + 12345) >> 24);
    mixed += Text(2000);
    const std::vector<Entry> entries = {
        {"lzh1.txt", 1, mixed},
        {"lzh3.txt", 3, mixed.substr(17)},
        {"crypt-lzh1.txt", 1, Text(4000), "pw"},
        {"crypt-lzh3.txt", 3, mixed, "pw"},
    };
    testutil::ScratchDir dir;
    testutil::WriteFile(dir / "a.bh", BuildBh(entries));
    const Outcome x = ExtractBh(dir / "a.bh", dir / "out", "pw");
    EXPECT_TRUE(x.errors.empty()) << x.errors.front();
    EXPECT_EQ(x.count, static_cast<int>(entries.size()));
    for (const Entry& e : entries) EXPECT_EQ(testutil::ReadText(dir / ("out/" + e.name)), e.data) << e.name;
    const Outcome t = ExtractBh(dir / "a.bh", dir / "unused", "pw", true);
    EXPECT_EQ(t.passed.size(), entries.size());

    // The same streams read as the other method's parameters fail: the method number is honoured.
    std::vector<Entry> swapped = {{"lzh1.txt", 1, mixed}};
    std::string archive = BuildBh(swapped);
    archive[10] = 3; // the method byte
    testutil::WriteFile(dir / "swapped.bh", archive);
    const Outcome s = ExtractBh(dir / "swapped.bh", dir / "swapped", "", true);
    EXPECT_TRUE(s.passed.empty());
}

TEST(UnBh, EntriesThatCannotBeDecodedLeaveExistingFilesAlone) {
    const std::string text = Text(200);
    struct Case {
        const char* what;
        Entry entry;
        std::string password;
        int error;
    };
    const Case cases[] = {
        {"a wrong password", {"f.txt", 2, text, "right"}, "wrong", E_EVENT_NOT_ASSIGNED},
        {"no password", {"f.txt", 0, text, "right"}, "", E_EVENT_NOT_ASSIGNED},
        {"an unknown method", {"f.txt", 9, text}, "", E_UNSUPPORTED_METHOD},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testutil::ScratchDir dir;
        testutil::WriteFile(dir / "a.bh", BuildBh({c.entry, {"after.txt", 0, "still here"}}));
        fs::create_directories(dir / "out");
        testutil::WriteFile(dir / "out/f.txt", "keep me");
        const Outcome x = ExtractBh(dir / "a.bh", dir / "out", c.password);
        EXPECT_EQ(testutil::ReadText(dir / "out/f.txt"), "keep me");
        EXPECT_NE(std::count(x.errors.begin(), x.errors.end(), c.error), 0);
        EXPECT_EQ(testutil::ReadText(dir / "out/after.txt"), "still here");
        EXPECT_EQ(x.count, 1);
    }
}

TEST(UnBh, FoldersAndHostileNames) {
    testutil::ScratchDir dir;
    testutil::WriteFile(dir / "a.bh", BuildBh({{"folder\\", 0, "", "", 3, 0x10},
                                               {"..\\..\\up.txt", 0, "up"},
                                               {"\\abs.txt", 0, "abs"},
                                               {"C:\\drive.txt", 0, "drive"}}));
    const Outcome x = ExtractBh(dir / "a.bh", dir / "t/out");
    EXPECT_TRUE(x.errors.empty());
    EXPECT_TRUE(fs::is_directory(dir / "t/out/folder"));
    EXPECT_TRUE(fs::is_empty(dir / "t/out/folder"));
    EXPECT_EQ(testutil::ReadText(dir / "t/out/up.txt"), "up");
    EXPECT_EQ(testutil::ReadText(dir / "t/out/abs.txt"), "abs");
    EXPECT_EQ(testutil::ReadText(dir / "t/out/drive.txt"), "drive");
    EXPECT_FALSE(testutil::Exists(dir / "up.txt"));
    EXPECT_FALSE(testutil::Exists(dir / "t/up.txt"));
}

TEST(UnBh, DamagedArchivesStopCleanly) {
    const std::string text = Text(3000);
    const std::string good = BuildBh({{"a.txt", 2, text}, {"b.txt", 12, text}});
    struct Case {
        const char* what;
        std::string bytes;
    };
    std::string flipped = good;
    flipped[37 + 5 + 40] ^= 0x5A;
    std::string badSecond = good;
    badSecond[good.find("BH\x05\x07", 1) + 3] = 6;
    std::string lying = good;
    lying[19] = lying[20] = lying[21] = lying[22] = '\xFF'; // an original size of 4 GiB
    for (const Case& c : {Case{"cut", good.substr(0, good.size() - 300)}, Case{"flipped", flipped},
                          Case{"a lying size", lying}, Case{"a bad second header", badSecond}}) {
        SCOPED_TRACE(c.what);
        testutil::ScratchDir dir;
        testutil::WriteFile(dir / "a.bh", c.bytes);
        const Outcome x = ExtractBh(dir / "a.bh", dir / "out");
        EXPECT_FALSE(x.errors.empty());
        EXPECT_LT(x.passed.size(), 2u);
        for (const auto& f : fs::recursive_directory_iterator(dir / "out"))
            EXPECT_LE(f.file_size(), text.size()) << f.path();
    }
}

TEST(UnBh, TheFormatTableExtractsBh) {
    EXPECT_NE(dynamic_cast<TUnBh*>(MakeExtractor(atBh).get()), nullptr);
    EXPECT_NE(dynamic_cast<TUnBh*>(MakeExtractor(atBhExe).get()), nullptr);
}

} // namespace
