// Archive-type detection on archives made by the real tools at test time, on byte fixtures built
// from header layouts for formats no tool here writes, and on the interop samples when present.
#include "davBase.h"

#include "InteropSamples.h"
#include "TestUtil.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

using namespace dav;

namespace {

struct Detected {
    TArcType type;
    int64_t offset;
    uint8_t flags;
};

Detected Detect(const std::string& path) {
    TZipCommon c;
    c.SetArchiveFile(path);
    return {c.ArcType(), c.ArchiveOffset(), c.ZipLayoutFlags()};
}

// Where a one-volume ZIP's central directory starts, read from its end record.
int64_t CentralDirOf(const std::vector<uint8_t>& zip) {
    for (size_t i = zip.size() - 22 + 1; i-- > 0;)
        if (GetLE32(&zip[i]) == kSigEnd) return GetLE32(&zip[i + 16]);
    return -1;
}

std::vector<uint8_t> Bytes(std::initializer_list<int> head, size_t padTo = 64) {
    std::vector<uint8_t> v;
    for (int b : head) v.push_back(static_cast<uint8_t>(b));
    v.resize(std::max(v.size(), padTo), 0);
    return v;
}

std::vector<uint8_t> Text(const std::string& s, size_t padTo = 64) {
    std::vector<uint8_t> v(s.begin(), s.end());
    v.resize(std::max(v.size(), padTo), 0);
    return v;
}

void Put(const std::string& path, const std::vector<uint8_t>& v) {
    testutil::WriteFile(path, v.data(), v.size());
}

class DavDetect : public ::testing::Test {
  protected:
    void SetUp() override {
        testutil::WriteFile(dir / "a.txt", std::string(3000, 'a') + "\nline two\n");
        testutil::WriteFile(dir / "b.txt", "second file\n");
    }
    int Run(const std::vector<std::string>& argv) { return testutil::Run(argv, nullptr, dir.Path()); }
    bool Need(const char* tool) {
        if (testutil::HaveTool(tool)) return true;
        ADD_FAILURE() << tool << " is not installed (the set-up script installs it)";
        return false;
    }
    testutil::ScratchDir dir;
};

} // namespace

TEST_F(DavDetect, ArchivesMadeByTheRealTools) {
    struct Case {
        const char* tool;
        std::vector<std::string> make;
        const char* file;
        TArcType type;
        int64_t offset; // -2: the central directory's start
    } cases[] = {
        {"zip", {"zip", "-q", "plain.zip", "a.txt", "b.txt"}, "plain.zip", atZip, -2},
        {"zip", {"zip", "-q", "-P", "pw", "enc.zip", "a.txt"}, "enc.zip", atZip, -2},
        {"7z", {"7z", "a", "-tzip", "-mem=AES256", "-pPW", "aes.zip", "a.txt"}, "aes.zip", atZip, -2},
        {"arj", {"arj", "a", "-y", "x.arj", "a.txt"}, "x.arj", atArj, 0},
        {"arc", {"arc", "a", "x.arc", "a.txt"}, "x.arc", atArc, 0},
        {"jlha", {"jlha", "a", "x.lzh", "a.txt"}, "x.lzh", atLha, 0},
        {"gcab", {"gcab", "-c", "x.cab", "a.txt"}, "x.cab", atCab, 0},
        {"gzip", {"gzip", "-k", "a.txt"}, "a.txt.gz", atGZip, 0},
        {"bzip2", {"bzip2", "-k", "b.txt"}, "b.txt.bz2", atBz2, 0},
        {"tar", {"tar", "cf", "x.tar", "a.txt", "b.txt"}, "x.tar", atTar, 0},
        {"compress", {"compress", "-c", "-f", "a.txt"}, nullptr, atGZip, 0},
    };
    for (const auto& c : cases) {
        if (!Need(c.tool)) continue;
        std::string file = c.file ? c.file : "";
        if (!c.file) {
            // compress writes to standard output with -c; capture it.
            std::string out;
            testutil::Run(c.make, &out, dir.Path());
            file = "a.txt.Z";
            testutil::WriteFile(dir / file, out);
        } else {
            ASSERT_EQ(Run(c.make), 0) << c.tool;
        }
        const Detected d = Detect(dir / file);
        EXPECT_EQ(d.type, c.type) << file << " was " << ArcTypeDisplayName(d.type);
        const int64_t offset = c.offset == -2 ? CentralDirOf(testutil::ReadFile(dir / file)) : c.offset;
        EXPECT_EQ(d.offset, offset) << file;
    }
}

TEST_F(DavDetect, ZipVariants) {
    if (!Need("zip")) return;
    ASSERT_EQ(Run({"zip", "-q", "plain.zip", "a.txt", "b.txt"}), 0);
    const auto zip = testutil::ReadFile(dir / "plain.zip");
    const int64_t cd = CentralDirOf(zip);

    Detected d = Detect(dir / "plain.zip");
    EXPECT_EQ(d.flags, TZipCommon::kFlagLocal | TZipCommon::kFlagCentral | TZipCommon::kFlagEnd);

    // The same bytes named .jar.
    Put(dir / "same.JAR", zip);
    EXPECT_EQ(Detect(dir / "same.JAR").type, atJar);

    // Behind 100 zero bytes: the directory is found counting back from the end record.
    std::vector<uint8_t> padded(100, 0);
    padded.insert(padded.end(), zip.begin(), zip.end());
    Put(dir / "padded.zip", padded);
    d = Detect(dir / "padded.zip");
    EXPECT_EQ(d.type, atZip);
    EXPECT_EQ(d.offset, cd + 100);
    // The offsets do not count the padding; once adjusted by it, the local headers are found.
    EXPECT_TRUE(d.flags & TZipCommon::kFlagLocal);

    // An archive with no entries is its end record alone, and still a ZIP.
    Put(dir / "empty.zip", Bytes({'P', 'K', 5, 6}, 22));
    d = Detect(dir / "empty.zip");
    EXPECT_EQ(d.type, atZip);
    EXPECT_EQ(d.offset, 0);

    // An end record whose directory is not there falls back to the first local header.
    auto moved = zip;
    PutLE32(&moved[moved.size() - 22 + 12], GetLE32(&moved[moved.size() - 22 + 12]) + 7);
    PutLE32(&moved[moved.size() - 22 + 16], 5);
    Put(dir / "moved.zip", moved);
    d = Detect(dir / "moved.zip");
    EXPECT_EQ(d.type, atZip);
    EXPECT_EQ(d.offset, 0);
}

TEST_F(DavDetect, SplitSetsAndSelfExtractors) {
    if (!Need("zip")) return;
    std::string big;
    for (int i = 0; i < 20000; ++i) big += std::to_string(i * 7919 % 10007) + " ";
    testutil::WriteFile(dir / "big.txt", big);
    ASSERT_EQ(Run({"zip", "-q", "-0", "-s", "64k", "split.zip", "big.txt"}), 0);
    ASSERT_TRUE(testutil::Exists(dir / "split.z01"));
    const Detected split = Detect(dir / "split.zip");
    EXPECT_EQ(split.type, atZipMV);
    EXPECT_EQ(split.offset, CentralDirOf(testutil::ReadFile(dir / "split.zip")));
    // The first volume holds no directory: the set is opened through its last volume.
    EXPECT_EQ(Detect(dir / "split.z01").type, atUnsupported);

    // A zip appended to an ELF program and fixed with zip -A.
    ASSERT_EQ(Run({"zip", "-q", "inner.zip", "a.txt", "b.txt"}), 0);
    auto exe = testutil::ReadFile("/bin/true");
    const auto inner = testutil::ReadFile(dir / "inner.zip");
    exe.insert(exe.end(), inner.begin(), inner.end());
    Put(dir / "sfx", exe);
    ASSERT_EQ(Run({"zip", "-q", "-A", "sfx"}), 0);
    const Detected d = Detect(dir / "sfx");
    EXPECT_EQ(d.type, atZipExe);
    EXPECT_EQ(d.offset, CentralDirOf(testutil::ReadFile(dir / "sfx")));
    EXPECT_TRUE(d.flags & TZipCommon::kFlagExecutable);
    EXPECT_TRUE(d.flags & TZipCommon::kFlagLocal);
}

TEST_F(DavDetect, EncodedMail) {
    if (Need("uuencode")) {
        std::string out;
        ASSERT_EQ(testutil::Run({"uuencode", dir / "a.txt", "a.txt"}, &out), 0);
        testutil::WriteFile(dir / "a.uue", "Some words before the data\n" + out);
        EXPECT_EQ(Detect(dir / "a.uue").type, atUUE);
    }
    testutil::WriteFile(dir / "mail.eml",
                        "From: someone\nMIME-Version: 1.0\nContent-Type: application/octet-stream\n"
                        "content-transfer-encoding: base64\n\nSGVsbG8gd29ybGQK\n");
    EXPECT_EQ(Detect(dir / "mail.eml").type, atB64);
    testutil::WriteFile(dir / "plain.txt", "just a text\nwith lines\nbeginning nothing\n");
    EXPECT_EQ(Detect(dir / "plain.txt").type, atNA);
}

TEST_F(DavDetect, ByteFixturesForFormatsWithoutTools) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        TArcType type;
        int64_t offset;
    } cases[] = {
        {"nineteen", Text("PK\x03\x04 nineteen b", 19), atNA, -1},
        {"zoo", Text("ZOO 2.10 Archive.\x1a\0\xdc\xa7\xc4\xfd"), atZoo, 0},
        {"ha", Bytes({'H', 'A', 1, 0, 0x20}), atHA, 0},
        {"bh", Bytes({'B', 'H', 5, 7, 0x10}), atBh, 0},
        {"ace", Text(std::string("\x12\x34\x56\x78\x01\x02\x03**ACE**", 14)), atAce, 0},
        {"rar", Text("Rar!\x1a\x07"), atRar, 0},
        {"rar5", Text("Rar!\x1a\x07\x01"), atRar, 0},
        {"msgz", Bytes({0x13, 0x5D, 0x65, 0x8C}), atMsGZ, 0},
        {"pak", Bytes({0x1A, 0x0A, 'F'}), atPak, 0},
        {"arc-squeezed", Bytes({0x1A, 0x04, 'F'}), atArc, 0},
        {"pkg5", Text("PKG5xxxx"), atUnknown, -1},
    };
    for (const auto& c : cases) {
        Put(dir / c.name, c.bytes);
        const Detected d = Detect(dir / c.name);
        EXPECT_EQ(d.type, c.type) << c.name << " was " << ArcTypeDisplayName(d.type);
        EXPECT_EQ(d.offset, c.offset) << c.name;
    }
}

TEST_F(DavDetect, ArchivesInsideOtherData) {
    // LHA behind a 128-byte header that starts with a zero byte.
    std::vector<uint8_t> lha(128, 0);
    const auto lzhHeader = Text(std::string("\x20\x00-lh0-", 7) + std::string(200, 'x'));
    lha.insert(lha.end(), lzhHeader.begin(), lzhHeader.end());
    Put(dir / "macbin.lzh", lha);
    Detected d = Detect(dir / "macbin.lzh");
    EXPECT_EQ(d.type, atLha);
    EXPECT_EQ(d.offset, 128);

    // A DOS stub whose image ends where a RAR archive begins.
    std::vector<uint8_t> exe = Bytes({'M', 'Z', 0x40, 0x00, 0x01, 0x00}, 64);
    const auto rar = Text("Rar!\x1a\x07");
    exe.insert(exe.end(), rar.begin(), rar.end());
    Put(dir / "rarsfx.exe", exe);
    d = Detect(dir / "rarsfx.exe");
    EXPECT_EQ(d.type, atRarExe);
    EXPECT_EQ(d.offset, 64);

    // ARJ found by the embedded scan: two headers in a row after 2000 bytes of stub.
    std::vector<uint8_t> arjExe = Bytes({'M', 'Z'}, 2000);
    std::vector<uint8_t> arj = {0x60, 0xEA, 4, 0, 'h', 'd', 'r', '!', 1, 2, 3, 4, 0, 0, 0x60, 0xEA, 0, 0};
    arjExe.insert(arjExe.end(), arj.begin(), arj.end());
    arjExe.resize(4000, 0);
    Put(dir / "arjsfx.exe", arjExe);
    d = Detect(dir / "arjsfx.exe");
    EXPECT_EQ(d.type, atArjExe);
    EXPECT_EQ(d.offset, 2000);

    // A ZIP found only by the scan, its directory before offset 10000: not a self-extractor.
    if (testutil::HaveTool("zip")) {
        ASSERT_EQ(Run({"zip", "-q", "small.zip", "b.txt"}), 0);
        auto small = testutil::ReadFile(dir / "small.zip");
        std::vector<uint8_t> stub = Bytes({'M', 'Z'}, 2000);
        stub.insert(stub.end(), small.begin(), small.end());
        // Break the end record so that only the scan can find the archive.
        stub[stub.size() - 22 + 2] = 'X';
        Put(dir / "scan.exe", stub);
        EXPECT_EQ(Detect(dir / "scan.exe").type, atUnsupported);
    }
}

TEST_F(DavDetect, EncipheredHeaders) {
    if (!Need("zip")) return;
    ASSERT_EQ(Run({"zip", "-q", "-0", "h.zip", "b.txt"}), 0);
    auto z = testutil::ReadFile(dir / "h.zip");
    // Turn every header into its enciphered form, as the engine's writer does.
    const TSeedKeyRecord seeds = GetSeeds(skHeader);
    const size_t end = z.size() - 22;
    const size_t cd = GetLE32(&z[end + 16]);
    const uint16_t localName = GetLE16(&z[26]);
    const uint16_t centralName = GetLE16(&z[cd + 28]);
    z[1] = z[cd + 1] = z[end + 1] = 'L';
    HeaderEncipher(&z[4], 26, &z[30], localName, seeds);
    HeaderEncipher(&z[cd + 4], 42, &z[cd + 46], centralName, seeds);
    HeaderEncipher(&z[end + 4], 18, nullptr, 0, seeds);
    Put(dir / "enc-headers.zip", z);

    const Detected d = Detect(dir / "enc-headers.zip");
    EXPECT_EQ(d.type, atZip);
    EXPECT_EQ(d.offset, static_cast<int64_t>(cd));
    EXPECT_TRUE(d.flags & TZipCommon::kFlagCentral);
    EXPECT_TRUE(d.flags & TZipCommon::kFlagLocal);
}

TEST_F(DavDetect, SettersAndUnreadableFiles) {
    TZipCommon c;
    int errors = 0;
    c.OnError = [&](TZipCommon*, const std::string&, const std::string&, const std::string&, int code) {
        EXPECT_EQ(code, E_OPEN_FILE);
        ++errors;
    };
    c.SetArchiveFile(dir / "missing.zip");
    EXPECT_EQ(c.ArcType(), atNA);
    EXPECT_EQ(c.ArchiveFile(), "");
    c.SetArchiveFile(dir.Path()); // a folder is no archive
    EXPECT_EQ(c.ArcType(), atNA);

    testutil::WriteFile(dir / "noread.zip", std::string(100, 'x'));
    // Root reads everything; a file opened through /proc's write-only node cannot be read.
    c.SetArchiveFile("/proc/sysrq-trigger");
    EXPECT_TRUE(c.ArcType() == atNA || c.ArcType() == atFileOpenErr);

    if (testutil::HaveTool("zip")) {
        ASSERT_EQ(Run({"zip", "-q", "p.zip", "a.txt"}), 0);
        c.SetArchiveFile(dir / "p.zip");
        EXPECT_EQ(c.ArcType(), atZip);
        c.SetArcType(atTar); // re-detects from the file
        EXPECT_EQ(c.ArcType(), atZip);
    }
    TZipCommon bare;
    bare.SetArcType(atRar);
    EXPECT_EQ(bare.ArcType(), atRar);
}

TEST(DavDetectInterop, SamplesFromOtherProjects) {
    KESTRAFIL_REQUIRE_INTEROP();
    const std::string root = testutil::Interop().root;
    const std::vector<std::pair<std::string, std::vector<TArcType>>> folders = {
        {"ace", {atAce}}, {"arc", {atArc, atPak}},
        {"arj", {atArj}}, {"cab", {atCab}},
        {"ha", {atHA}},   {"lha", {atLha, atLhaExe}},
        {"rar", {atRar}}, {"zip", {atZip, atJar, atZipMV, atUnsupported}},
        {"zoo", {atZoo}},
    };
    for (const auto& [folder, allowed] : folders) {
        for (const auto& name : testutil::ListDir(root + "/" + folder)) {
            const std::string path = root + "/" + folder + "/" + name;
            if (!FileExists(path)) continue;
            const TArcType t = Detect(path).type;
            EXPECT_NE(std::find(allowed.begin(), allowed.end(), t), allowed.end())
                << folder << "/" << name << " was " << ArcTypeDisplayName(t);
        }
    }
}
