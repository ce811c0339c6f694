// ARC/PAK and ZOO extraction. ARC archives are made at test time by arc (stored, crunched,
// squashed), with nomarch as their oracle, and come from the interop samples (packed, squeezed, a
// folder), with unar as theirs. No ZOO writer is installed: ZOO archives are built here byte by byte,
// their LZW data by the small encoder below, and unar, which reads ZOO, vouches for each fixture.
#include "davArcDecoders.h"
#include "davUnArc.h"
#include "davUnZoo.h"

#include "InteropSamples.h"
#include "TestUtil.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <random>

using namespace dav;
namespace fs = std::filesystem;

namespace {

struct Extraction {
    int count = 0;
    std::vector<int> errors;
    std::vector<std::string> passed;
    std::vector<std::string> details; // each error's extra text
};

template <class T> Extraction Extract(const fs::path& archive, const fs::path& target, bool test = false) {
    Extraction x;
    T u;
    u.SetArchiveFile(archive.string());
    u.SetFileSpec({"*"});
    u.SetExtractDir(target.string());
    u.SetConfirmOverwrites(false);
    u.SetOverwriteMode(omOverwrite);
    u.OnError = [&](TZipCommon*, const std::string&, const std::string& extra, const std::string&, int code) {
        x.errors.push_back(code);
        x.details.push_back(extra);
    };
    u.OnEnd = [&](TZipCommon*, const std::string& name, bool pass) {
        if (pass) x.passed.push_back(name);
    };
    x.count = test ? u.TestEntries() : u.Extract();
    return x;
}

// Every file under root, by its path below root, with its bytes.
std::map<std::string, std::string> Tree(const fs::path& root) {
    std::map<std::string, std::string> files;
    if (!fs::exists(root)) return files;
    for (const auto& it : fs::recursive_directory_iterator(root))
        if (it.is_regular_file())
            files[fs::relative(it.path(), root).generic_string()] = testutil::ReadText(it.path().string());
    return files;
}

// Names what differs between two trees, not their whole contents.
void ExpectSameTree(const std::map<std::string, std::string>& ours,
                    const std::map<std::string, std::string>& theirs) {
    std::string onlyOurs, onlyTheirs;
    for (const auto& [k, v] : ours) {
        const auto it = theirs.find(k);
        if (it == theirs.end())
            onlyOurs += k + " ";
        else
            EXPECT_TRUE(it->second == v)
                << k << ": " << v.size() << " bytes here, " << it->second.size() << " there";
    }
    for (const auto& [k, v] : theirs)
        if (!ours.count(k)) onlyTheirs += k + " ";
    EXPECT_EQ(onlyOurs, "");
    EXPECT_EQ(onlyTheirs, "");
}

// nomarch extracts into the folder it runs in.
std::map<std::string, std::string> NomarchTree(const fs::path& archive, const fs::path& out) {
    fs::create_directories(out);
    std::string log;
    EXPECT_EQ(testutil::Run({"nomarch", archive.string()}, &log, out.string()), 0) << log;
    return Tree(out);
}

std::map<std::string, std::string> UnarTree(const fs::path& archive, const fs::path& out) {
    std::string log;
    EXPECT_EQ(testutil::Run({"unar", "-q", "-f", "-D", "-o", out.string(), archive.string()}, &log), 0)
        << log;
    return Tree(out);
}

struct Bytes {
    std::string b;
    Bytes& u8(unsigned v) {
        b += char(v & 0xFF);
        return *this;
    }
    Bytes& u16(unsigned v) { return u8(v).u8(v >> 8); }
    Bytes& u32(uint32_t v) { return u16(v & 0xFFFF).u16(v >> 16); }
    Bytes& str(const std::string& s) {
        b += s;
        return *this;
    }
    Bytes& zeros(size_t n) {
        b.append(n, '\0');
        return *this;
    }
};

uint16_t Crc16(const std::string& s) {
    uint16_t crc = 0;
    for (unsigned char c : s) {
        crc ^= c;
        for (int k = 0; k < 8; ++k) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
    }
    return crc;
}

// ZOO's LZW as its writer makes it: a clear code first, codes low bit first, 9 bits growing to
// 13 as the reader's table fills, the end code last.
std::string ZooLzw(const std::string& data) {
    std::string out;
    uint32_t acc = 0;
    int have = 0, bits = 9, maxCode = 512, readerFree = 258, sent = 0;
    auto put = [&](int code) {
        acc |= uint32_t(code) << have;
        have += bits;
        while (have >= 8) {
            out += char(acc & 0xFF);
            acc >>= 8;
            have -= 8;
        }
        // The reader adds an entry for every code after the first that follows a clear.
        if (code < 256 || code > 257) {
            if (sent++ > 0 && readerFree < 8192 && ++readerFree >= maxCode && bits < 13) {
                ++bits;
                maxCode <<= 1;
            }
        }
    };
    put(256);
    std::map<std::pair<int, uint8_t>, int> table;
    int next = 258, w = -1;
    for (unsigned char c : data) {
        if (w < 0) {
            w = c;
            continue;
        }
        const auto it = table.find({w, c});
        if (it != table.end()) {
            w = it->second;
            continue;
        }
        put(w);
        if (next < 8192) table[{w, c}] = next++;
        w = c;
    }
    if (w >= 0) put(w);
    put(257);
    if (have > 0) out += char(acc & 0xFF);
    return out;
}

// ARC's crunch (methods 5 to 7) as its writer makes it: 12-bit codes naming the slots of a table
// that a hash fills, the single bytes first; two codes in three bytes, high bits first.
std::string Crunch(const std::string& data, bool newHash) {
    struct Slot {
        bool used = false;
        uint16_t pred = 0, next = 0;
        uint8_t foll = 0;
    };
    std::vector<Slot> t(4096);
    auto hash = [&](unsigned pred, unsigned foll) {
        const uint32_t key = (pred + foll) & 0xFFFF;
        if (newHash) return (key * 15073u) & 0x0FFF;
        const uint64_t k = (key | 0x0800) & 0xFFFF;
        return unsigned((k * k) >> 6) & 0x0FFF;
    };
    auto add = [&](unsigned pred, unsigned foll) {
        unsigned at = hash(pred, foll);
        if (t[at].used) {
            while (t[at].next) at = t[at].next;
            unsigned probe = (at + 101) & 0x0FFF;
            while (t[probe].used) probe = (probe + 1) & 0x0FFF;
            t[at].next = uint16_t(probe);
            at = probe;
        }
        t[at] = {true, uint16_t(pred), 0, uint8_t(foll)};
    };
    auto find = [&](unsigned pred, unsigned foll) -> int {
        for (unsigned at = hash(pred, foll); t[at].used; at = t[at].next) {
            if (t[at].pred == pred && t[at].foll == foll) return int(at);
            if (!t[at].next) break;
        }
        return -1;
    };
    for (unsigned c = 0; c < 256; ++c) add(0xFFFF, c);
    std::vector<int> codes;
    int left = 4096 - 256, w = -1;
    for (unsigned char c : data) {
        if (w < 0) {
            w = find(0xFFFF, c);
            continue;
        }
        const int f = find(unsigned(w), c);
        if (f >= 0) {
            w = f;
            continue;
        }
        codes.push_back(w);
        if (left > 0) {
            add(unsigned(w), c);
            --left;
        }
        w = find(0xFFFF, c);
    }
    if (w >= 0) codes.push_back(w);
    std::string out;
    for (size_t i = 0; i < codes.size(); i += 2) {
        const int a = codes[i], b = i + 1 < codes.size() ? codes[i + 1] : 0;
        out += char(a >> 4);
        out += char(((a & 0x0F) << 4) | (b >> 8));
        if (i + 1 < codes.size()) out += char(b & 0xFF);
    }
    return out;
}

struct ZooMember {
    std::string name{}, data{};
    int method = 0; // 0 stored, 1 LZW, 2 LZH (given in packed)
    bool deleted = false;
    std::string longName{}, folder{};
    std::string packed{}; // empty: made from data by the method
};

// A ZOO archive of type-2 entries: the archive header, the entries' chain, an empty entry that ends
// it, then the data in order.
std::string MakeZoo(const std::vector<ZooMember>& members) {
    Bytes z;
    z.str("ZOO 2.10 Archive.\x1A").zeros(2).u32(0xFDC4A7DC).u32(42).u32(uint32_t(-42)).u8(2).u8(1);
    z.zeros(42 - z.b.size());
    std::vector<std::string> packed;
    size_t headers = 0;
    for (const ZooMember& m : members) {
        packed.push_back(!m.packed.empty() ? m.packed : m.method == 1 ? ZooLzw(m.data) : m.data);
        headers += 58 + (m.longName.size() + m.folder.size() > 0 ? m.longName.size() + m.folder.size() : 0);
    }
    uint32_t pos = 42, data = uint32_t(42 + headers + 58);
    for (size_t i = 0; i < members.size(); ++i) {
        const ZooMember& m = members[i];
        const size_t var = m.longName.size() + m.folder.size();
        const uint32_t next = uint32_t(pos + 58 + var);
        z.u32(0xFDC4A7DC).u8(2).u8(uint8_t(m.method)).u32(next).u32(data).u16(0x5021).u16(0x6000);
        z.u16(Crc16(m.data)).u32(uint32_t(m.data.size())).u32(uint32_t(packed[i].size()));
        z.u8(2).u8(1).u8(m.deleted ? 1 : 0).u8(0).u32(0).u16(0);
        std::string shortName = m.name;
        shortName.resize(13, '\0');
        z.str(shortName).u16(var ? unsigned(2 + var) : 0).u8(127).u16(0);
        z.u8(uint8_t(m.longName.size())).u8(uint8_t(m.folder.size())).str(m.longName).str(m.folder);
        pos = next;
        data += uint32_t(packed[i].size());
    }
    z.u32(0xFDC4A7DC).u8(2).u8(0).u32(0).zeros(48);
    for (const std::string& p : packed) z.str(p);
    return z.b;
}

std::string Text(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    static const char* const words[] = {"archive ", "old ", "zoo ", "data ", "aaaaaaa", "\n", "the "};
    std::string s;
    while (s.size() < n) s += words[rng() % 7];
    s.resize(n);
    return s;
}

class UnArcZoo : public testing::Test {
  protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "kestrafil-arczoo-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    void Save(const std::string& name, const std::string& bytes) {
        testutil::WriteFile((dir_ / name).string(), bytes);
    }
    fs::path dir_;
};

} // namespace

TEST_F(UnArcZoo, ArchivesMadeByArcExtractAsNomarchExtractsThem) {
    KESTRAFIL_REQUIRE_TOOL("arc");
    // nomarch, not unar: unar crashes on some of these archives, depending on their time stamps.
    KESTRAFIL_REQUIRE_TOOL("nomarch");
    const fs::path src = dir_ / "src";
    fs::create_directories(src);
    std::mt19937 rng(7);
    std::string noise(5000, '\0'), runs;
    for (char& c : noise) c = char(rng());
    while (runs.size() < 30000) runs.append(1 + rng() % 300, "\x90\x41\x00B"[rng() % 4]);
    testutil::WriteFile((src / "text.txt").string(), Text(120000, 1));
    testutil::WriteFile((src / "noise.bin").string(), noise);
    testutil::WriteFile((src / "runs.bin").string(), runs);
    testutil::WriteFile((src / "empty.txt").string(), "");
    // Crunched (8) and stored (2), then squashed (9).
    for (const std::vector<std::string>& cmd : {std::vector<std::string>{"arc", "a", "../t.arc"},
                                                std::vector<std::string>{"arc", "aq", "../q.arc"}}) {
        std::vector<std::string> argv = cmd;
        for (const char* f : {"text.txt", "noise.bin", "runs.bin", "empty.txt"}) argv.push_back(f);
        ASSERT_EQ(testutil::Run(argv, nullptr, src.string()), 0);
    }
    for (const char* name : {"t.arc", "q.arc"}) {
        SCOPED_TRACE(name);
        const Extraction test = Extract<TUnArc>(dir_ / name, dir_ / "none", true);
        EXPECT_TRUE(test.errors.empty());
        EXPECT_EQ(test.passed.size(), 4u);
        const Extraction x = Extract<TUnArc>(dir_ / name, dir_ / "ours" / name);
        EXPECT_TRUE(x.errors.empty());
        EXPECT_EQ(x.count, 4);
        const auto ours = Tree(dir_ / "ours" / name);
        ExpectSameTree(ours, NomarchTree(dir_ / name, dir_ / "nomarch" / name));
        EXPECT_EQ(ours, Tree(src));
    }
    std::string listing;
    testutil::Run({"arc", "v", (dir_ / "t.arc").string()}, &listing);
    EXPECT_NE(listing.find("Crunched"), std::string::npos) << listing;
}

TEST_F(UnArcZoo, InteropArcSamplesExtractAsUnarExtractsThem) {
    KESTRAFIL_REQUIRE_INTEROP();
    KESTRAFIL_REQUIRE_TOOL("unar");
    // Packed, squeezed, squashed, and a folder whose members are extracted into it.
    for (const char* sample :
         {"arc/packed.arc", "arc/squeezed.arc", "arc/squashed.arc", "arc/subdir.arc", "arc/patool.arc"}) {
        SCOPED_TRACE(sample);
        const fs::path path = testutil::Interop().PathOf(sample);
        const fs::path ours = dir_ / "ours" / fs::path(sample).filename();
        const Extraction x = Extract<TUnArc>(path, ours);
        EXPECT_TRUE(x.errors.empty());
        EXPECT_GT(x.count, 0);
        const auto tree = Tree(ours);
        ExpectSameTree(tree, UnarTree(path, dir_ / "unar" / fs::path(sample).filename()));
        if (std::string(sample) == "arc/subdir.arc") {
            bool nested = false;
            for (const auto& [name, bytes] : tree) nested |= name.find('/') != std::string::npos;
            EXPECT_TRUE(nested) << "the folder's members were not extracted into it";
        }
        EXPECT_EQ(int(Extract<TUnArc>(path, dir_ / "none", true).passed.size()), x.count);
    }
}

TEST_F(UnArcZoo, OldCrunchedEntriesDecodeAsUnarDecodesThem) {
    KESTRAFIL_REQUIRE_TOOL("unar");
    // No tool here writes methods 5 to 7 (ARC 4 and 5.0 did): the encoder above makes them, and
    // unar, which reads them, vouches for the archive. The text has no 0x90, so the run-length
    // stage of 6 and 7 passes it through.
    Bytes a;
    std::map<std::string, std::string> want;
    for (const int method : {5, 6, 7}) {
        const std::string text = Text(9000 + 500 * size_t(method), unsigned(method));
        const std::string data = Crunch(text, method == 7);
        std::string n = "M" + std::to_string(method) + ".TXT";
        want[n] = text;
        n.resize(13, '\0');
        a.u8(0x1A).u8(unsigned(method)).str(n).u32(uint32_t(data.size())).u16(0x5021).u16(0);
        a.u16(Crc16(text)).u32(uint32_t(text.size())).str(data);
    }
    a.u8(0x1A).u8(0);
    Save("old.arc", a.b);
    const Extraction x = Extract<TUnArc>(dir_ / "old.arc", dir_ / "ours");
    EXPECT_TRUE(x.errors.empty());
    EXPECT_EQ(x.passed.size(), 3u);
    EXPECT_EQ(Tree(dir_ / "ours"), want);
    ExpectSameTree(Tree(dir_ / "ours"), UnarTree(dir_ / "old.arc", dir_ / "unar"));
}

TEST_F(UnArcZoo, ArcMethodOneHasAShortHeaderAndFoldersHoldTheirMembers) {
    // Neither arc nor any tool here writes method 1 or an ARC 6 folder.
    auto entry = [](uint8_t method, const std::string& name, const std::string& data, uint32_t packed) {
        Bytes h;
        std::string n = name;
        n.resize(13, '\0');
        h.u8(0x1A).u8(method).str(n).u32(packed).u16(0x5021).u16(0).u16(Crc16(data));
        if (method != 1) h.u32(uint32_t(data.size()));
        return h.str(method == 30 ? "" : data);
    };
    Bytes inner = entry(2, "A.TXT", "inside the folder", 17);
    inner.u8(0x1A).u8(31);
    Bytes a = entry(1, "OLD.TXT", "method one", 10);
    a.str(entry(30, "SUB", "", uint32_t(inner.b.size())).b).str(inner.b);
    a.str(entry(2, "B.TXT", "after", 5).b).u8(0x1A).u8(0);
    Save("f.arc", a.b);
    const Extraction x = Extract<TUnArc>(dir_ / "f.arc", dir_ / "out");
    EXPECT_TRUE(x.errors.empty());
    const std::map<std::string, std::string> want{
        {"OLD.TXT", "method one"}, {"SUB/A.TXT", "inside the folder"}, {"B.TXT", "after"}};
    EXPECT_EQ(Tree(dir_ / "out"), want);
}

TEST_F(UnArcZoo, UndecodableArcEntriesLeaveAnExistingFileAlone) {
    // A squeeze tree of 257 nodes, a method-8 stream of 13-bit codes and PAK's methods 10 and 11
    // (no tool here writes them, and no sample of either is at hand; they are refused by name): each
    // is refused with its message, and the file already at the output keeps its bytes.
    struct Case {
        uint8_t method;
        std::string data;
        int message;
        std::string detail;
    } cases[] = {
        {4, std::string("\x01\x01", 2) + std::string(40, '\0'), 25152, ""},
        {8, std::string("\x0D") + std::string(40, 'x'), 25134, ""},
        {10, std::string(40, 'x'), E_UNSUPPORTED_METHOD, "Crushed"},
        {11, std::string(40, 'x'), E_UNSUPPORTED_METHOD, "Distill"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.method));
        Bytes a;
        std::string n = "KEEP.TXT";
        n.resize(13, '\0');
        a.u8(0x1A).u8(c.method).str(n).u32(uint32_t(c.data.size())).u16(0).u16(0).u16(0).u32(100);
        a.str(c.data).u8(0x1A).u8(0);
        Save("bad.arc", a.b);
        fs::create_directories(dir_ / "out");
        testutil::WriteFile((dir_ / "out" / "KEEP.TXT").string(), "precious");
        const Extraction x = Extract<TUnArc>(dir_ / "bad.arc", dir_ / "out");
        EXPECT_EQ(x.count, 0);
        EXPECT_EQ(x.errors, std::vector<int>{c.message});
        if (!c.detail.empty()) {
            ASSERT_EQ(x.details.size(), 1u);
            EXPECT_EQ(x.details[0], c.detail);
        }
        EXPECT_EQ(testutil::ReadText((dir_ / "out" / "KEEP.TXT").string()), "precious");
    }
}

TEST_F(UnArcZoo, DamagedArcDataStopsAtItsEndAndAtTheOriginalSize) {
    KESTRAFIL_REQUIRE_TOOL("arc");
    const std::string text = Text(50000, 3);
    testutil::WriteFile((dir_ / "t.txt").string(), text);
    ASSERT_EQ(testutil::Run({"arc", "aq", "q.arc", "t.txt"}, nullptr, dir_.string()), 0);
    const std::string good = testutil::ReadText((dir_ / "q.arc").string());
    // The original size raised to 4 GiB - 1 with the data cut: decoding ends with the input.
    std::string big = good.substr(0, good.size() / 2);
    big[25] = big[26] = big[27] = big[28] = '\xFF';
    Save("big.arc", big);
    const Extraction x = Extract<TUnArc>(dir_ / "big.arc", dir_ / "out");
    EXPECT_FALSE(x.errors.empty());
    EXPECT_LT(fs::file_size(dir_ / "out" / "t.txt"), text.size());
    // The original size lowered: the output is cut there, and the CRC then fails.
    std::string small = good;
    small[25] = char(0x10);
    small[26] = small[27] = small[28] = 0;
    Save("small.arc", small);
    const Extraction y = Extract<TUnArc>(dir_ / "small.arc", dir_ / "out2");
    EXPECT_EQ(y.errors, std::vector<int>{E_CRC});
    EXPECT_EQ(testutil::ReadText((dir_ / "out2" / "t.txt").string()), text.substr(0, 16));
    // Flipped bytes through the data never crash or hang.
    std::mt19937 rng(5);
    for (int i = 0; i < 40; ++i) {
        std::string bad = good;
        for (int k = 0; k < 4; ++k) bad[29 + rng() % (good.size() - 31)] ^= char(1 + rng() % 255);
        Save("flip.arc", bad);
        Extract<TUnArc>(dir_ / "flip.arc", dir_ / "flip", true);
    }
}

TEST_F(UnArcZoo, ZooArchivesExtractAsUnarExtractsThem) {
    KESTRAFIL_REQUIRE_TOOL("unar");
    const std::string text = Text(60000, 9);
    Save("t.zoo", MakeZoo({{"stored.txt", "stored bytes\n", 0},
                           {"lzw.txt", text, 1},
                           {"gone.txt", "deleted", 0, true},
                           {"short.txt", Text(3000, 4), 1, false, "A long name.text", "sub/dir"},
                           {"empty.txt", "", 1}}));
    const Extraction x = Extract<TUnZoo>(dir_ / "t.zoo", dir_ / "ours");
    EXPECT_TRUE(x.errors.empty());
    EXPECT_EQ(x.count, 4);
    const auto ours = Tree(dir_ / "ours");
    EXPECT_EQ(ours.count("gone.txt"), 0u);
    EXPECT_EQ(ours.count("sub/dir/A long name.text"), 1u);
    EXPECT_EQ(ours.at("lzw.txt"), text);
    // unar extracts the deleted entry too; everything else must match it.
    auto theirs = UnarTree(dir_ / "t.zoo", dir_ / "unar");
    EXPECT_EQ(theirs.erase("gone.txt"), 1u);
    ExpectSameTree(ours, theirs);
    EXPECT_EQ(Extract<TUnZoo>(dir_ / "t.zoo", dir_ / "none", true).passed.size(), 4u);
}

TEST_F(UnArcZoo, InteropZooSampleExtracts) {
    KESTRAFIL_REQUIRE_INTEROP();
    KESTRAFIL_REQUIRE_TOOL("unar");
    const fs::path path = testutil::Interop().PathOf("zoo/patool.zoo");
    const Extraction x = Extract<TUnZoo>(path, dir_ / "ours");
    EXPECT_TRUE(x.errors.empty());
    EXPECT_EQ(x.count, 2);
    ExpectSameTree(Tree(dir_ / "ours"), UnarTree(path, dir_ / "unar"));
}

TEST_F(UnArcZoo, ZooLzhEntriesDecodeAndUnknownMethodsAreRefusedBeforeOutput) {
    KESTRAFIL_REQUIRE_TOOL("jlha");
    KESTRAFIL_REQUIRE_TOOL("unar");
    // ZOO's -lh5- data is LHA's: jlha makes it in a level-0 archive, whose header gives its place.
    const std::string text = Text(40000, 6);
    testutil::WriteFile((dir_ / "l.txt").string(), text);
    ASSERT_EQ(testutil::Run({"jlha", "c0o5", "l.lzh", "l.txt"}, nullptr, dir_.string()), 0);
    const std::string lzh = testutil::ReadText((dir_ / "l.lzh").string());
    ASSERT_EQ(lzh.substr(2, 5), "-lh5-");
    const uint32_t packed =
        uint32_t(uint8_t(lzh[7]) | uint8_t(lzh[8]) << 8 | uint8_t(lzh[9]) << 16 | uint8_t(lzh[10]) << 24);
    const std::string data = lzh.substr(2 + uint8_t(lzh[0]), packed);
    Save("lzh.zoo", MakeZoo({{"l.txt", text, 2, false, "", "", data}}));
    const Extraction x = Extract<TUnZoo>(dir_ / "lzh.zoo", dir_ / "ours");
    EXPECT_TRUE(x.errors.empty());
    ExpectSameTree(Tree(dir_ / "ours"), UnarTree(dir_ / "lzh.zoo", dir_ / "unar"));
    EXPECT_EQ(testutil::ReadText((dir_ / "ours" / "l.txt").string()), text);

    Save("m9.zoo", MakeZoo({{"KEEP.TXT", "some data", 9, false, "", "", "not decoded"}}));
    fs::create_directories(dir_ / "out");
    testutil::WriteFile((dir_ / "out" / "KEEP.TXT").string(), "precious");
    const Extraction y = Extract<TUnZoo>(dir_ / "m9.zoo", dir_ / "out");
    EXPECT_EQ(y.errors, std::vector<int>{E_UNSUPPORTED_METHOD});
    EXPECT_EQ(testutil::ReadText((dir_ / "out" / "KEEP.TXT").string()), "precious");
}

TEST_F(UnArcZoo, HostileNamesStayInsideTheTarget) {
    const fs::path target = dir_ / "a" / "b" / "out";
    fs::create_directories(target);
    Save("h.zoo", MakeZoo({{"x", "one", 0, false, "up.txt", "../.."},
                           {"y", "two", 0, false, "abs.txt", "/tmp/.."},
                           {"..", "three", 0}}));
    Extract<TUnZoo>(dir_ / "h.zoo", target);
    EXPECT_EQ(Tree(target).size(), 2u);
    // ARC: a folder named "..", holding an entry whose own name climbs with backslashes.
    auto entry = [](uint8_t method, const std::string& name, const std::string& data, uint32_t packed) {
        Bytes h;
        std::string n = name;
        n.resize(13, '\0');
        h.u8(0x1A)
            .u8(method)
            .str(n)
            .u32(packed)
            .u16(0x5021)
            .u16(0)
            .u16(Crc16(data))
            .u32(uint32_t(data.size()));
        return h.str(method == 30 ? "" : data);
    };
    Bytes inner = entry(2, "..\\..\\C.TXT", "four", 4);
    inner.u8(0x1A).u8(31);
    Bytes a = entry(30, "..", "", uint32_t(inner.b.size()));
    a.str(inner.b).u8(0x1A).u8(0);
    Save("h.arc", a.b);
    const fs::path arcTarget = target / "arc";
    fs::create_directories(arcTarget);
    Extract<TUnArc>(dir_ / "h.arc", arcTarget);
    EXPECT_EQ(Tree(arcTarget).size(), 1u);
    for (const auto& it : fs::recursive_directory_iterator(dir_)) {
        const std::string ext = it.path().extension().string();
        if (!it.is_regular_file() || ext == ".zoo" || ext == ".arc") continue;
        EXPECT_EQ(it.path().string().rfind(target.string() + "/", 0), 0u) << it.path();
    }
}

TEST_F(UnArcZoo, ZooDataIsReadWhereItsHeaderSaysAndALoopingChainEnds) {
    // The data of the second entry placed before the first's: each is read at its own position.
    const std::string a = Text(2000, 1), b = Text(1500, 2);
    std::string zoo = MakeZoo({{"a.txt", a, 1}, {"b.txt", b, 1}});
    const std::string pa = ZooLzw(a), pb = ZooLzw(b);
    const size_t dataStart = zoo.size() - pa.size() - pb.size();
    zoo = zoo.substr(0, dataStart) + pb + pa;
    auto put32 = [&](size_t at, uint32_t v) {
        for (int k = 0; k < 4; ++k) zoo[at + k] = char(v >> (8 * k));
    };
    put32(42 + 10, uint32_t(dataStart + pb.size()));
    put32(42 + 58 + 10, uint32_t(dataStart));
    Save("moved.zoo", zoo);
    Extraction x = Extract<TUnZoo>(dir_ / "moved.zoo", dir_ / "moved");
    EXPECT_TRUE(x.errors.empty());
    const std::map<std::string, std::string> want{{"a.txt", a}, {"b.txt", b}};
    EXPECT_EQ(Tree(dir_ / "moved"), want);
    // The second entry's next position pointing back at the first: two entries, then 25114.
    put32(42 + 58 + 6, 42);
    Save("loop.zoo", zoo);
    x = Extract<TUnZoo>(dir_ / "loop.zoo", dir_ / "loop");
    EXPECT_EQ(x.count, 2);
    EXPECT_EQ(x.errors, std::vector<int>{E_BAD_HEADER});
}

TEST(ArcZooDecoders, ZooLzwStringsLongerThanAFixedStackDecode) {
    // A run of one byte makes strings as long as the table grows: far beyond a few thousand bytes.
    const std::string run(3'000'000, 'a');
    const std::string packed = ZooLzw(run);
    size_t at = 0;
    arczoo::TInput in(
        [&](uint8_t* b, int64_t n) {
            const size_t k = std::min<size_t>(size_t(n), packed.size() - at);
            std::memcpy(b, packed.data() + at, k);
            at += k;
            return int64_t(k);
        },
        int64_t(packed.size()));
    std::string out;
    arczoo::TOutput sink(
        [&](const uint8_t* d, size_t n) {
            out.append(reinterpret_cast<const char*>(d), n);
            return true;
        },
        int64_t(run.size()));
    EXPECT_EQ(arczoo::DecodeZooLzw(in, sink), arczoo::TResult::Ok);
    EXPECT_EQ(out, run);
}
