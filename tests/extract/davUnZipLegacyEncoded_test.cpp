// Shrunk and imploded entries written by the tests' encoder: unzip and 7z must take them as they
// are, and ours must give the same bytes back. The data are chosen to reach the edges of each
// method: nothing, one byte, long runs, the full shrink table and its partial clears, the longest
// and the farthest implode matches.
#include "LegacyZipEncoder.h"
#include "TestUtil.h"
#include "ZipBuilder.h"
#include "davBase.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <random>

using namespace dav;
namespace fs = std::filesystem;

namespace {

std::string RandomBytes(size_t size, uint32_t seed) {
    std::mt19937 rng(seed);
    std::string s(size, '\0');
    for (char& c : s) c = char(rng() & 0xFF);
    return s;
}

// Words from a small vocabulary with numbers among them, and stretches of random bytes.
std::string Mixed(size_t size, uint32_t seed) {
    std::mt19937 rng(seed);
    static const char* const words[] = {"archive", "entry", "folder", "header", "method", "shrink",
                                        "implode", "table", "tree",   "window", "the",    "of"};
    std::string s;
    while (s.size() < size) {
        if (rng() % 16 == 0) {
            s += RandomBytes(rng() % 300, rng());
            continue;
        }
        s += words[rng() % std::size(words)];
        s += (rng() % 5 == 0) ? " " + std::to_string(rng() % 100000) + "\n" : " ";
    }
    s.resize(size);
    return s;
}

struct DataCase {
    const char* name;
    std::string data;
};

std::vector<DataCase> EdgeData() {
    std::string blocks; // random blocks said again right after: matches exactly 4 KiB and 8 KiB back
    const std::string b4 = RandomBytes(4096, 5), b8 = RandomBytes(8192, 6);
    blocks = b4 + b4 + b4 + b8 + b8 + b8;
    return {
        {"empty", ""},
        {"one", "Q"},
        {"run", std::string(200000, 'z')},
        {"random", RandomBytes(150000, 1)},
        {"mixed", Mixed(400000, 2)},
        {"blocks", blocks},
    };
}

int Cli(const std::vector<std::string>& args, std::string& out) {
    std::vector<std::string> argv = {KESTRAFIL_CLI};
    argv.insert(argv.end(), args.begin(), args.end());
    return testutil::Run(argv, &out);
}

struct MethodCase {
    const char* what;
    std::function<testutil::ZipEntrySpec(const DataCase&)> entry;
};

// A ZIP of every edge case in one method; unzip -t, 7z t and our t pass it, and our x writes
// every entry's bytes back.
void ExpectRoundTrip(const MethodCase& m) {
    testutil::ScratchDir dir;
    const std::vector<DataCase> cases = EdgeData();
    std::vector<testutil::ZipEntrySpec> entries;
    for (const DataCase& c : cases) entries.push_back(m.entry(c));
    const std::vector<uint8_t> zip = testutil::BuildZip(entries);
    const std::string path = dir / "legacy.zip";
    testutil::WriteFile(path, zip.data(), zip.size());

    std::string out;
    EXPECT_EQ(testutil::Run({"unzip", "-t", path}, &out), 0) << m.what << ": " << out;
    EXPECT_NE(out.find("No errors detected"), std::string::npos) << m.what << ": " << out;
    EXPECT_EQ(testutil::Run({"7z", "t", path}, &out), 0) << m.what << ": " << out;
    EXPECT_NE(out.find("Everything is Ok"), std::string::npos) << m.what << ": " << out;

    EXPECT_EQ(Cli({"t", path}, out), 0) << m.what << ": " << out;
    for (const DataCase& c : cases)
        EXPECT_NE(out.find(std::string(c.name) + "\tOK\n"), std::string::npos)
            << m.what << " " << c.name << ": " << out;
    ASSERT_EQ(Cli({"x", "-y", "-o", dir / "out", path}, out), 0) << m.what << ": " << out;
    for (const DataCase& c : cases) {
        const std::vector<uint8_t> got = testutil::ReadFile(dir / ("out/" + std::string(c.name)));
        EXPECT_TRUE(std::string(got.begin(), got.end()) == c.data) << m.what << " " << c.name;
    }
}

} // namespace

TEST(LegacyEncoded, ShrunkEntriesRoundTrip) {
    KESTRAFIL_REQUIRE_TOOL("unzip");
    KESTRAFIL_REQUIRE_TOOL("7z");
    ExpectRoundTrip({"shrink", [](const DataCase& c) { return legacyzip::ShrunkEntry(c.name, c.data); }});
}

TEST(LegacyEncoded, ImplodedEntriesRoundTrip) {
    KESTRAFIL_REQUIRE_TOOL("unzip");
    KESTRAFIL_REQUIRE_TOOL("7z");
    for (const bool big : {false, true})
        for (const bool literalTree : {false, true}) {
            const std::string what = std::string("implode ") + (big ? "8K" : "4K") +
                                     (literalTree ? " with" : " without") + " literal tree";
            ExpectRoundTrip({what.c_str(), [&](const DataCase& c) {
                                 return legacyzip::ImplodedEntry(c.name, c.data, big, literalTree);
                             }});
        }
}

// The edge data reach the cases they are there for; otherwise the round trips above prove less
// than they claim.
TEST(LegacyEncoded, EdgeDataReachTheirCases) {
    const std::vector<DataCase> cases = EdgeData();
    auto find = [&](const char* name) {
        for (const DataCase& c : cases)
            if (std::string(c.name) == name) return c.data;
        return std::string();
    };
    legacyzip::ShrinkStats s;
    legacyzip::Shrink(find("random"), &s);
    EXPECT_GE(s.Clears, 2) << "random data fill the table more than once";
    EXPECT_GT(s.Reused, 0) << "codes freed by a partial clear are sent again";
    EXPECT_EQ(s.Widenings, 4) << "9 to 13 bits";
    legacyzip::Shrink(find("mixed"), &s);
    EXPECT_GE(s.Clears, 1);
    EXPECT_GT(s.Reused, 0);
    legacyzip::Shrink(find("run"), &s);
    EXPECT_GT(s.NotYetMade, 400) << "a run is sent in codes made one step before";
    EXPECT_EQ(s.Clears, 0);

    for (const bool big : {false, true})
        for (const bool literalTree : {false, true}) {
            legacyzip::ImplodeStats st;
            legacyzip::Implode(find("run"), big, literalTree, &st);
            EXPECT_GT(st.LongestMatches, 600) << big << literalTree;
            legacyzip::Implode(find("blocks"), big, literalTree, &st);
            EXPECT_GE(st.FarthestMatches, 2) << big << literalTree;
            legacyzip::Implode(find("mixed"), big, literalTree, &st);
            EXPECT_GT(st.ShortestMatches, 0) << big << literalTree;
            EXPECT_GT(st.Literals, 0) << big << literalTree;
        }
}

// The bytes of a tiny shrunk stream, worked out by hand: they pin the bit order and the first free
// code, which the tools' acceptance checks only as a whole.
TEST(LegacyEncoded, TinyStreamsByHand) {
    // Shrink "abab": 'a', 'b', then 257 = "ab"; 9-bit codes, least significant bit first.
    uint64_t bits = 'a' | (uint64_t('b') << 9) | (uint64_t(257) << 18);
    std::string want;
    for (int i = 0; i < 4; ++i) want += char((bits >> (8 * i)) & 0xFF);
    EXPECT_EQ(legacyzip::Shrink("abab"), want);
}
