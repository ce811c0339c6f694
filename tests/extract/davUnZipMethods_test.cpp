// The ZIP methods beyond Deflate and BZip2: LZMA entries made by 7z, XZ and Zstandard streams made
// by their own tools, the legacy samples, hand-made legacy streams for what no tool here writes,
// bombs, damage and methods that stay unsupported.
#include "davUnZIP.h"

#include "InteropSamples.h"
#include "TestUtil.h"
#include "ZipBuilder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

using namespace dav;
namespace fs = std::filesystem;

namespace {

// Text with repeats and bytes without, so every coder has both kinds to work on.
std::string Mixed(size_t size, uint32_t seed) {
    std::string s;
    uint32_t x = seed;
    while (s.size() < size) {
        s += "entry " + std::to_string(x % 977) + " of the mixed content, said again and again\n";
        for (int i = 0; i < 40; ++i) {
            x = x * 1103515245u + 12345u;
            s += char(x >> 24);
        }
    }
    s.resize(size);
    return s;
}

std::string Str(const std::vector<uint8_t>& v) {
    return {v.begin(), v.end()};
}

// Runs kestrafil-cli; the exit status, with stdout and stderr in out.
int Cli(const std::vector<std::string>& args, std::string& out) {
    std::vector<std::string> argv = {KESTRAFIL_CLI};
    argv.insert(argv.end(), args.begin(), args.end());
    return testutil::Run(argv, &out);
}

// The local and central sizes of a ZIP's only entry, set to another uncompressed size.
void SetUnpackedSize(std::vector<uint8_t>& zip, uint32_t size) {
    PutLE32(&zip[22], size);
    for (size_t i = 0; i + 46 <= zip.size(); ++i)
        if (GetLE32(&zip[i]) == 0x02014b50) PutLE32(&zip[i + 24], size);
}

// A ZIP entry around a stream another tool made; the ZIP writers here do not write these methods.
std::vector<uint8_t> Wrap(const std::string& name, const std::string& stream, uint16_t method,
                          const std::string& content, uint16_t flags = 0) {
    testutil::ZipEntrySpec e = testutil::ZipEntry(name, stream);
    e.method = method;
    e.flags = flags;
    e.crc = Crc32(content.data(), content.size());
    e.uncompressedSize = uint32_t(content.size());
    return testutil::BuildZip({e});
}

// The output of a compressor run on a file.
std::string Compress(const std::vector<std::string>& argv, const std::string& file) {
    std::vector<std::string> a = argv;
    a.push_back(file);
    std::string out;
    EXPECT_EQ(testutil::Run(a, &out), 0) << out;
    return out;
}

// Extracts with x into dir/out and checks the one file against content; t must say OK too.
void ExpectExtracts(const std::string& archive, const std::string& name, const std::string& content,
                    const testutil::ScratchDir& dir, const std::string& what) {
    std::string out;
    EXPECT_EQ(Cli({"x", "-y", "-o", dir / "out", archive}, out), 0) << what << ": " << out;
    EXPECT_TRUE(testutil::Exists(dir / ("out/" + name))) << what;
    if (testutil::Exists(dir / ("out/" + name))) {
        EXPECT_TRUE(Str(testutil::ReadFile(dir / ("out/" + name))) == content) << what;
    }
    EXPECT_EQ(Cli({"t", archive}, out), 0) << what << ": " << out;
    EXPECT_EQ(out, name + "\tOK\n") << what;
    fs::remove_all(dir / "out");
}

// Bits least significant first, as the legacy methods read them.
struct TBitWriter {
    std::string bytes;
    int used = 8;
    void Put(uint32_t value, int n) {
        for (int i = 0; i < n; ++i) {
            if (used == 8) {
                bytes += '\0';
                used = 0;
            }
            if ((value >> i) & 1) bytes.back() = char(bytes.back() | (1 << used));
            ++used;
        }
    }
};

} // namespace

// 7z writes LZMA with the end mark by default (flags bit 1) and leaves it out with eos=off; it
// writes XZ entries too. All of them decode.
TEST(ZipMethods, LzmaAndXzEntriesFrom7z) {
    KESTRAFIL_REQUIRE_TOOL("7z");
    testutil::ScratchDir dir;
    const std::string content = Mixed(300000, 7);
    testutil::WriteFile(dir / "data.bin", content);
    struct Case {
        const char* option;
        uint16_t method;
        bool endMark;
    } cases[] = {{"LZMA", 14, true}, {"LZMA:eos=off", 14, false}, {"XZ", 95, false}};
    for (const Case& c : cases) {
        const std::string zip = dir / "a.zip";
        fs::remove(zip);
        std::string out;
        ASSERT_EQ(
            testutil::Run({"7z", "a", "-tzip", std::string("-mm=") + c.option, zip, dir / "data.bin"}, &out),
            0)
            << out;
        const std::vector<uint8_t> bytes = testutil::ReadFile(zip);
        ASSERT_EQ(GetLE16(&bytes[8]), c.method) << c.option;
        ASSERT_EQ((GetLE16(&bytes[6]) & 2) != 0, c.endMark) << c.option << ": not the case it claims";
        ExpectExtracts(zip, "data.bin", content, dir, c.option);
    }
}

TEST(ZipMethods, XzAndZstdStreamsFromTheirTools) {
    KESTRAFIL_REQUIRE_TOOL("xz");
    KESTRAFIL_REQUIRE_TOOL("zstd");
    testutil::ScratchDir dir;
    const std::string content = Mixed(200000, 11);
    testutil::WriteFile(dir / "data.bin", content);
    testutil::WriteFile(dir / "half1", content.substr(0, 70000));
    testutil::WriteFile(dir / "half2", content.substr(70000));
    struct Case {
        const char* what;
        uint16_t method;
        std::string stream;
    } cases[] = {
        {"xz", 95, Compress({"xz", "-c", "-6"}, dir / "data.bin")},
        {"xz in blocks of 32 KiB", 95, Compress({"xz", "-c", "--block-size=32KiB"}, dir / "data.bin")},
        {"xz, two streams", 95,
         Compress({"xz", "-c"}, dir / "half1") + Compress({"xz", "-c"}, dir / "half2")},
        {"zstd", 93, Compress({"zstd", "-q", "-c", "-19"}, dir / "data.bin")},
        {"zstd, two frames", 93,
         Compress({"zstd", "-q", "-c"}, dir / "half1") + Compress({"zstd", "-q", "-c"}, dir / "half2")},
    };
    for (const auto& c : cases) {
        const std::vector<uint8_t> zip = Wrap("data.bin", c.stream, c.method, content);
        testutil::WriteFile(dir / "a.zip", zip.data(), zip.size());
        ExpectExtracts(dir / "a.zip", "data.bin", content, dir, c.what);
    }
}

// A small entry that decodes to far more than its header says stops at the declared size, and an
// entry that says more than its data hold fails; neither leaves more than the declared bytes.
TEST(ZipMethods, DeclaredSizeBoundsTheOutput) {
    KESTRAFIL_REQUIRE_TOOL("xz");
    KESTRAFIL_REQUIRE_TOOL("zstd");
    KESTRAFIL_REQUIRE_TOOL("7z");
    testutil::ScratchDir dir;
    const std::string zeros(32 << 20, '\0');
    testutil::WriteFile(dir / "zeros", zeros);
    std::string out;
    ASSERT_EQ(testutil::Run({"7z", "a", "-tzip", "-mm=LZMA", dir / "lzma.zip", dir / "zeros"}, &out), 0)
        << out;
    const std::vector<uint8_t> lzma = testutil::ReadFile(dir / "lzma.zip");
    const std::string xz = Compress({"xz", "-c"}, dir / "zeros"),
                      zstd = Compress({"zstd", "-q", "-c"}, dir / "zeros");
    ASSERT_LT(xz.size(), 1u << 20);
    ASSERT_LT(zstd.size(), 1u << 20);
    const std::string head = zeros.substr(0, 4096);
    for (const uint32_t size : {4096u, uint32_t(zeros.size()) + 1}) {
        struct Case {
            const char* what;
            std::vector<uint8_t> zip;
        } cases[] = {
            {"lzma", lzma}, {"xz", Wrap("zeros", xz, 95, head)}, {"zstd", Wrap("zeros", zstd, 93, head)}};
        for (auto& c : cases) {
            SetUnpackedSize(c.zip, size);
            testutil::WriteFile(dir / "bomb.zip", c.zip.data(), c.zip.size());
            EXPECT_EQ(Cli({"x", "-y", "-o", dir / "out", dir / "bomb.zip"}, out), 1) << c.what << " " << size;
            EXPECT_NE(out.find("(25153)"), std::string::npos) << c.what << " " << size << ": " << out;
            EXPECT_LE(fs::file_size(dir / "out/zeros"), size) << c.what;
            fs::remove_all(dir / "out");
        }
    }
}

// A copy with one byte of its compressed data changed fails `t` exactly as it fails `7z t`.
TEST(ZipMethods, DamagedCopyFailsTestAsSevenZipDoes) {
    KESTRAFIL_REQUIRE_INTEROP();
    KESTRAFIL_REQUIRE_TOOL("7z");
    testutil::ScratchDir dir;
    testutil::WriteFile(dir / "data.bin", Mixed(100000, 3));
    std::string out;
    ASSERT_EQ(testutil::Run({"7z", "a", "-tzip", "-mm=LZMA", dir / "lzma.zip", dir / "data.bin"}, &out), 0)
        << out;
    const std::string xz = Compress({"xz", "-c"}, dir / "data.bin"),
                      zstd = Compress({"zstd", "-q", "-c"}, dir / "data.bin");
    const std::string content = Mixed(100000, 3);
    const std::vector<uint8_t> xzZip = Wrap("data.bin", xz, 95, content),
                               zstdZip = Wrap("data.bin", zstd, 93, content);
    testutil::WriteFile(dir / "xz.zip", xzZip.data(), xzZip.size());
    testutil::WriteFile(dir / "zstd.zip", zstdZip.data(), zstdZip.size());
    const testutil::InteropFolder& interop = testutil::Interop();
    const std::string archives[] = {dir / "lzma.zip",
                                    dir / "xz.zip",
                                    dir / "zstd.zip",
                                    interop.PathOf("zip/shrunk.zip"),
                                    interop.PathOf("zip/shrink-zip2.zip"),
                                    interop.PathOf("zip/imploded-4k-2trees.zip"),
                                    interop.PathOf("zip/imploded-8k-3trees.zip"),
                                    interop.PathOf("zip/implode-zip2.zip")};
    for (const std::string& archive : archives) {
        std::vector<uint8_t> bytes = testutil::ReadFile(archive);
        // The first entry's data start after its local header, name and extra field.
        const size_t data = 30 + GetLE16(&bytes[26]) + GetLE16(&bytes[28]);
        const size_t packed = GetLE32(&bytes[18]);
        ASSERT_GT(packed, 40u) << archive;
        bytes[data + packed / 2] ^= 0x5A;
        testutil::WriteFile(dir / "damaged.zip", bytes.data(), bytes.size());
        const int theirs = testutil::Run({"7z", "t", dir / "damaged.zip"}, &out);
        const int ours = Cli({"t", dir / "damaged.zip"}, out);
        EXPECT_NE(theirs, 0) << archive << ": 7z takes the damaged copy";
        EXPECT_EQ(ours, 1) << archive << ": " << out;
        EXPECT_NE(out.find("\tFAIL\t"), std::string::npos) << archive << ": " << out;
    }
}

// Methods nothing here decodes are listed by name and refused before their file is opened: an
// existing file of that name keeps its bytes, and the entries around them still extract.
TEST(ZipMethods, UnsupportedMethodsAreNamedAndWriteNothing) {
    testutil::ScratchDir dir;
    testutil::ZipEntrySpec jpeg = testutil::ZipEntry("photo.jpg", "not really a packed JPEG");
    jpeg.method = 96;
    testutil::ZipEntrySpec wav = testutil::ZipEntry("tune.wav", "not really WavPack");
    wav.method = 97;
    const std::vector<uint8_t> zip =
        testutil::BuildZip({jpeg, testutil::ZipEntry("plain.txt", "plain\n"), wav});
    testutil::WriteFile(dir / "a.zip", zip.data(), zip.size());

    std::string out;
    ASSERT_EQ(Cli({"l", "--tsv", dir / "a.zip"}, out), 0) << out;
    EXPECT_NE(out.find("photo.jpg\t24\t24\t0\tJPEG\t"), std::string::npos) << out;
    EXPECT_NE(out.find("tune.wav\t18\t18\t0\tWavPack\t"), std::string::npos) << out;

    fs::create_directories(dir / "out");
    testutil::WriteFile(dir / "out/photo.jpg", "the user's own file");
    EXPECT_EQ(Cli({"x", "-y", "-o", dir / "out", dir / "a.zip"}, out), 1) << out;
    EXPECT_NE(out.find("photo.jpg: Unsupported compression method: JPEG (25326)"), std::string::npos) << out;
    EXPECT_NE(out.find("tune.wav: Unsupported compression method: WavPack (25326)"), std::string::npos)
        << out;
    EXPECT_EQ(testutil::ReadText(dir / "out/photo.jpg"), "the user's own file");
    EXPECT_FALSE(testutil::Exists(dir / "out/tune.wav"));
    EXPECT_EQ(testutil::ReadText(dir / "out/plain.txt"), "plain\n");
}

// Streams no tool here writes, built bit by bit to the method's definition: each either decodes to
// the bytes the definition gives, or fails with the message that names its fault.
TEST(ZipMethods, HandMadeLegacyStreams) {
    auto reduce = [](const std::vector<std::pair<int, std::string>>& sets,
                     const std::vector<uint8_t>& codes) {
        // Follower sets for 255 down to 0, then the coded bytes: literals when the set is empty.
        TBitWriter w;
        for (int c = 255; c >= 0; --c) {
            std::string followers;
            for (const auto& [ch, f] : sets)
                if (ch == c) followers = f;
            w.Put(uint32_t(followers.size()), 6);
            for (char f : followers) w.Put(uint8_t(f), 8);
        }
        for (uint8_t b : codes) w.Put(b, 8);
        return w;
    };
    struct Case {
        const char* what;
        uint16_t method, flags;
        std::string stream;
        std::string content; // the decoded bytes, or the declared bytes when the stream must fail
        const char* verdict;
    };
    std::vector<Case> cases;
    // Factor 4, a match 4096 back after one byte: all of it lies before the first byte, so zeros.
    cases.push_back({"reduce-4, distance 4096 at the start", 5, 0,
                     reduce({}, {'x', 0x90, 0xF5, 0xFF, 'y'}).bytes, "x" + std::string(8, '\0') + "y", "OK"});
    cases.push_back({"reduce-1, a match 3 back", 2, 0, reduce({}, {'a', 'b', 'c', 0x90, 0x01, 0x02}).bytes,
                     "abcabca", "OK"});
    {
        // Factor 2: a length field of all ones takes the next byte as more length.
        std::string ab = "ab";
        for (int i = 0; i < 34; ++i) ab += "ab";
        cases.push_back({"reduce-2, an extra length byte", 3, 0,
                         reduce({}, {'a', 'b', 0x90, 0x3F, 0x02, 0x01}).bytes, ab, "OK"});
    }
    cases.push_back(
        {"reduce-3, 0x90 0x00 is a literal 0x90", 4, 0, reduce({}, {'q', 0x90, 0x00}).bytes, "q\x90", "OK"});
    {
        // 'h' from the set of byte 0 (bit 0, index 0 of two), 'i' from the set of 'h' (index 0 of
        // one), '!' a literal since the set of 'i' is empty.
        TBitWriter w = reduce({{0, "hi"}, {'h', "i"}}, {});
        w.Put(0, 1);
        w.Put(0, 1);
        w.Put(0, 1);
        w.Put(0, 1);
        w.Put('!', 8);
        cases.push_back({"reduce-1, follower sets", 2, 0, w.bytes, "hi!", "OK"});
    }
    {
        TBitWriter w;
        w.Put(40, 6); // a set of 40 followers has no room
        w.bytes += std::string(64, 'z');
        cases.push_back({"reduce, a set of 40", 5, 0, w.bytes, "zzzz", "FAIL\t25153 "});
    }
    cases.push_back(
        {"reduce, a stream that ends short", 2, 0, reduce({}, {'a', 'b'}).bytes, "abcd", "FAIL\t25176 "});
    {
        TBitWriter w;
        w.Put(300, 9); // the first code must be a byte
        w.Put(0, 9);
        cases.push_back({"shrink, first code no byte", 1, 0, w.bytes, "ab", "FAIL\t25116 Bad block"});
    }
    {
        TBitWriter w;
        w.Put('a', 9);
        w.Put(256, 9);
        w.Put(3, 9); // only 1 and 2 follow 256
        w.Put('b', 9);
        cases.push_back({"shrink, sub-code 3", 1, 0, w.bytes, "ab", "FAIL\t25116 Bad block"});
    }
    {
        TBitWriter w;
        w.Put('a', 9);
        int bits = 9;
        for (int i = 0; i < 5; ++i) w.Put(256, bits), w.Put(1, bits), ++bits; // 14 bits is one too many
        w.Put('b', 14);
        cases.push_back({"shrink, codes wider than 13 bits", 1, 0, w.bytes, "ab", "FAIL\t25116 Bad block"});
    }
    auto shrink = [](std::initializer_list<uint32_t> codes) {
        TBitWriter w;
        for (uint32_t code : codes) w.Put(code, 9);
        return w.bytes;
    };
    // 257 is "ab", and 258 comes before it exists: the previous string "b" and its first byte.
    cases.push_back({"shrink, KwKwK", 1, 0, shrink({'a', 'b', 258}), "abbb", "OK"});
    // 257 "ab", 258 "ba", 259 "aba". The partial clear frees the leaves 258 and 259 and keeps 257,
    // the prefix of 259; then 258 is "abc" (257 and c), 259 "ca", 260 "abcc", and 261 comes
    // before it exists: "ca" and its first byte.
    cases.push_back({"shrink, a partial clear and freed codes used again", 1, 0,
                     shrink({'a', 'b', 257, 257, 256, 2, 'c', 258, 259, 261}), "abababcabccacac", "OK"});
    // The clear frees 257, the previous code, and the next entry takes 257 with itself as prefix:
    // a string without end, which no sound stream uses.
    cases.push_back({"shrink, a code that is its own prefix", 1, 0, shrink({'a', 'b', 257, 256, 2, 'c', 257}),
                     "ababcxx", "FAIL\t25116 Bad block"});
    // 257 "ab", 258 "bc", 259 "cd", 260 "da", 261 "abc". The clear frees 258 to 261, 259 the
    // previous code among them; 258 is then made on 259 while 259 is free, and 259 is made again
    // as "abz". 258 is now "abz" and "a", longer than when it was made, so the string a code
    // stands for is the one its prefixes stand for when it is sent.
    cases.push_back({"shrink, a prefix made again after its code", 1, 0,
                     shrink({'a', 'b', 'c', 'd', 257, 259, 256, 2, 257, 'z', 258}), "abcdabcdabzabza", "OK"});
    {
        TBitWriter w;
        w.Put('a', 9);
        w.Put('b', 9);
        cases.push_back({"shrink, a stream that ends short", 1, 0, w.bytes, "abc", "FAIL\t25176 "});
    }
    {
        // A length tree whose runs add up to 65 codes, one more than it has.
        TBitWriter w;
        w.Put(4, 8);
        for (int i = 0; i < 4; ++i) w.Put(0xF5, 8); // 16 codes of 6 bits, four times
        w.Put(0x05, 8);                             // and one more
        w.bytes += std::string(16, '\0');
        cases.push_back(
            {"implode, a tree with a code too many", 6, 0, w.bytes, "abc", "FAIL\t25116 Bad block"});
    }
    {
        // 63 codes of 6 bits leave one code of the 64 unused: no complete tree.
        TBitWriter w;
        w.Put(3, 8);
        for (uint32_t b : {0xF5u, 0xF5u, 0xF5u, 0xE5u}) w.Put(b, 8);
        w.Put(0, 8);
        w.Put(0x05, 8);
        w.bytes += std::string(16, '\0');
        cases.push_back({"implode, an incomplete tree", 6, 0, w.bytes, "abc", "FAIL\t25116 Bad block"});
    }
    {
        // 4 KiB, two trees, all 64 lengths and distances 6 bits long: a literal, then a match 4096
        // back (distance code 63, low bits 63) of length code 1 plus 2: zeros, as nothing came before.
        TBitWriter w;
        for (int tree = 0; tree < 2; ++tree) {
            w.Put(3, 8);
            for (int i = 0; i < 4; ++i) w.Put(0xF5, 8);
        }
        w.Put(1, 1);
        w.Put('k', 8);
        w.Put(0, 1);
        w.Put(63, 6);
        // Shannon-Fano codes are inverted canonical codes, first bit first: symbol s of 64 codes
        // of 6 bits is ~s, most significant bit first.
        auto code6 = [&](uint32_t s) {
            for (int b = 5; b >= 0; --b) w.Put(((~s) >> b) & 1, 1);
        };
        code6(63);
        code6(1);
        w.Put(1, 1);
        w.Put('!', 8);
        cases.push_back({"implode, a match before the first byte", 6, 0, w.bytes,
                         "k" + std::string(3, '\0') + "!", "OK"});
    }

    testutil::ScratchDir dir;
    for (const Case& c : cases) {
        testutil::ZipEntrySpec e = testutil::ZipEntry("e.bin", c.stream);
        e.method = c.method;
        e.flags = c.flags;
        e.crc = Crc32(c.content.data(), c.content.size());
        e.uncompressedSize = uint32_t(c.content.size());
        const std::vector<uint8_t> zip = testutil::BuildZip({e});
        testutil::WriteFile(dir / "a.zip", zip.data(), zip.size());
        std::string out;
        const bool ok = std::string(c.verdict) == "OK";
        EXPECT_EQ(Cli({"t", dir / "a.zip"}, out), ok ? 0 : 1) << c.what << ": " << out;
        EXPECT_NE(out.find("e.bin\t" + std::string(c.verdict)), std::string::npos) << c.what << ": " << out;
        if (!ok) continue;
        EXPECT_EQ(Cli({"x", "-y", "-o", dir / "out", dir / "a.zip"}, out), 0) << c.what << ": " << out;
        EXPECT_EQ(testutil::ReadText(dir / "out/e.bin"), c.content) << c.what;
    }
}

// Every decoder keeps its state in its own call: two runs on two threads, each over entries of
// the legacy methods, pass every time.
TEST(ZipMethods, TwoExtractionsOnTwoThreadsAtOnce) {
    KESTRAFIL_REQUIRE_INTEROP();
    const testutil::InteropFolder& interop = testutil::Interop();
    const std::string samples[2][3] = {
        {"zip/shrink-zip2.zip", "zip/imploded-8k-3trees.zip", "zip/reduce-zip2.zip"},
        {"zip/implode-zip2.zip", "zip/shrunk.zip", "zip/imploded-4k-2trees.zip"}};
    std::atomic<int> failures{0}, passes{0};
    auto work = [&](int t) {
        for (int round = 0; round < 30; ++round)
            for (const std::string& s : samples[t]) {
                TUnZip z;
                z.SetArchiveFile(interop.PathOf(s));
                z.SetFileSpec({"*"});
                z.OnError = [&](TZipCommon*, const std::string&, const std::string&, const std::string&,
                                int) { ++failures; };
                z.OnEnd = [&](TZipCommon*, const std::string&, bool pass) { ++(pass ? passes : failures); };
                z.TestEntries();
            }
    };
    std::thread a(work, 0), b(work, 1);
    a.join();
    b.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(passes.load(), 30 * (1 + 1 + 1 + 1 + 2 + 1));
}
