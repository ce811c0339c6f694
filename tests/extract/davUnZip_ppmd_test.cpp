#include "davPpmd.h"
#include "davUnZIP.h"

#include "TestUtil.h"
#include "ZipBuilder.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <random>
#include <thread>

#include <sys/resource.h>
#include <unistd.h>

using namespace dav;

namespace {

// Words, numbers and low-entropy binary: small, yet enough to fill a 1 MB model.
std::string Mixed(size_t size, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s;
    while (s.size() < size) {
        if (rng() % 3) {
            for (int w = 0; w < 300; ++w) s += "w" + std::to_string(rng() % 5000) + (rng() % 9 ? " " : ".\n");
        } else {
            for (int i = 0; i < 1200; ++i) s += static_cast<char>(rng() & 0x3F);
        }
    }
    s.resize(size);
    return s;
}

struct Outcome {
    int passed = 0;
    std::vector<int> errors;
    std::vector<std::string> details;
};

Outcome Unzip(const std::string& archive, const std::string& target, const std::string& password = {}) {
    TUnZip z;
    z.SetFileSpec({"*"});
    Outcome o;
    z.OnError = [&](TZipCommon*, const std::string&, const std::string& detail, const std::string&,
                    int code) {
        o.errors.push_back(code);
        o.details.push_back(detail);
    };
    z.OnEnd = [&](TZipCommon*, const std::string&, bool pass) { o.passed += pass; };
    z.SetArchiveFile(archive);
    if (!password.empty()) z.SetPassword(password);
    if (target.empty()) {
        z.TestEntries();
    } else {
        z.SetExtractDir(target);
        z.Extract();
    }
    return o;
}

// The offset and size of the first entry's data in a ZIP that a tool wrote.
std::pair<size_t, size_t> FirstData(const std::vector<uint8_t>& a) {
    const size_t at = 30 + (a[26] | a[27] << 8) + (a[28] | a[29] << 8);
    const size_t size = a[18] | a[19] << 8 | a[20] << 16 | size_t(a[21]) << 24;
    return {at, size};
}

// An entry holding the encoder's output: no tool writes PPMd entries from a given stream, or with
// a memory larger than its input needs (7-Zip shrinks the model to the file).
void WriteOwnZip(const std::string& path, const std::string& data, const TPpmdParams& params) {
    std::vector<uint8_t> packed;
    ASSERT_EQ(PpmdCompress(reinterpret_cast<const uint8_t*>(data.data()), data.size(), params, packed), psOk);
    testutil::ZipEntrySpec e = testutil::ZipEntry("p.bin");
    e.method = 98;
    e.data.assign(packed.begin(), packed.end());
    e.crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(data.data()), uInt(data.size())));
    e.uncompressedSize = static_cast<uint32_t>(data.size());
    const std::vector<uint8_t> zip = testutil::BuildZip({e});
    testutil::WriteFile(path, zip.data(), zip.size());
}

class ZipPpmd : public ::testing::Test {
  protected:
    void SetUp() override {
        text = Mixed(150000, 1);
        testutil::WriteFile(dir / "text.txt", text);
    }
    testutil::ScratchDir dir;
    std::string text;
};

} // namespace

TEST_F(ZipPpmd, SevenZipEntriesExtractTestAndListByteForByte) {
    struct Case {
        const char* name;
        std::vector<std::string> options;
        const char* password;
    };
    const Case cases[] = {
        {"o2m1", {"-mm=PPMd:o=2:mem=1m"}, nullptr},
        {"o6m16", {"-mm=PPMd:o=6:mem=16m"}, nullptr},
        {"o16m256", {"-mm=PPMd:o=16:mem=256m"}, nullptr}, // 7-Zip shrinks the memory to the file
        {"o16m1", {"-mm=PPMd:o=16:mem=1m"}, nullptr},     // the model fills and restarts
        {"zipcrypto", {"-mm=PPMd:o=6:mem=16m", "-mem=ZipCrypto", "-ppw"}, "pw"},
        {"aes256", {"-mm=PPMd:o=8:mem=16m", "-mem=AES256", "-ppw"}, "pw"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string zip = dir / (std::string(c.name) + ".zip");
        std::vector<std::string> argv = {"7z", "a", "-tzip"};
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        argv.insert(argv.end(), {zip, dir / "text.txt"});
        ASSERT_EQ(testutil::Run(argv), 0);

        std::string listing;
        ASSERT_EQ(testutil::Run({KESTRAFIL_CLI, "l", "--tsv", zip}, &listing), 0);
        EXPECT_NE(listing.find("\tPPMDi1\t"), std::string::npos) << listing;

        const std::string pw = c.password ? c.password : "";
        std::vector<std::string> x = {KESTRAFIL_CLI, "x", "-y", "-o", dir / c.name};
        std::vector<std::string> e = {KESTRAFIL_CLI, "e", "-y", "-o", dir / (std::string(c.name) + "e")};
        std::vector<std::string> t = {KESTRAFIL_CLI, "t"};
        for (auto* v : {&x, &e, &t}) {
            if (!pw.empty()) v->insert(v->end(), {"-p", pw});
            v->push_back(zip);
        }
        std::string out;
        EXPECT_EQ(testutil::Run(x, &out), 0) << out;
        EXPECT_EQ(testutil::Run(e, &out), 0) << out;
        EXPECT_EQ(testutil::Run(t, &out), 0) << out;
        EXPECT_EQ(testutil::ReadText(dir / (std::string(c.name) + "/text.txt")), text);
        EXPECT_EQ(testutil::ReadText(dir / (std::string(c.name) + "e/text.txt")), text);
    }
}

TEST_F(ZipPpmd, DamagedEntryFailsItsTestAsSevenZipsDoes) {
    const std::string zip = dir / "good.zip";
    ASSERT_EQ(testutil::Run({"7z", "a", "-tzip", "-mm=PPMd:o=6:mem=16m", zip, dir / "text.txt"}), 0);
    const std::vector<uint8_t> good = testutil::ReadFile(zip);
    const auto [at, size] = FirstData(good);
    ASSERT_LE(at + size, good.size());
    // One byte in the middle of the coded data, and the stream cut short (sizes kept: the entry
    // claims more data than the decoder finds before its end mark can come).
    struct Case {
        const char* what;
        size_t offset;
        uint8_t xorWith;
    };
    for (const Case c : {Case{"flipped", at + size / 2, 0x5A}, Case{"zeroed tail", at + size - 40, 0xFF}}) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> bad = good;
        bad[c.offset] ^= c.xorWith;
        if (std::string(c.what) == "zeroed tail")
            for (size_t i = c.offset; i < at + size; ++i) bad[i] = 0;
        const std::string path = dir / "bad.zip";
        testutil::WriteFile(path, bad.data(), bad.size());
        EXPECT_NE(testutil::Run({"7z", "t", path}), 0);
        const Outcome o = Unzip(path, "");
        EXPECT_EQ(o.passed, 0);
        ASSERT_FALSE(o.errors.empty());
        // The entry's message names the cause: damaged coded data almost never reach an end mark
        // exactly at the entry's size.
        EXPECT_EQ(o.errors[0], E_DECOMPRESS);
        EXPECT_EQ(o.details[0].rfind("Corrupt data", 0), 0u) << o.details[0];
    }
}

TEST_F(ZipPpmd, EncoderOutputPassesSevenZipTest) {
    // 7-Zip decodes what the encoder wrote: both restorations (the cut-off one included, which
    // 7-Zip's ZIP writer never picks) with memories that fill, the largest memory, empty input.
    struct Case {
        TPpmdParams params;
        size_t size;
    };
    for (const Case c : {Case{{16, 1, 1}, 200000}, Case{{16, 1, 0}, 200000}, Case{{4, 1, 1}, 120000},
                         Case{{6, 256, 1}, 50000}, Case{{16, 64, 0}, 0}}) {
        SCOPED_TRACE(c.params.Word());
        const std::string data = Mixed(c.size, 7);
        const std::string path = dir / "ours.zip";
        WriteOwnZip(path, data, c.params);
        std::string out;
        EXPECT_EQ(testutil::Run({"7z", "x", "-y", "-o" + dir / "7z", path}, &out), 0) << out;
        EXPECT_EQ(testutil::ReadText(dir / "7z/p.bin"), data);
        EXPECT_EQ(Unzip(path, "").passed, 1);
    }
}

TEST_F(ZipPpmd, TwoExtractionsOnTwoThreadsAtOnce) {
    const std::string other = Mixed(150000, 2);
    testutil::WriteFile(dir / "other.txt", other);
    ASSERT_EQ(testutil::Run({"7z", "a", "-tzip", "-mm=PPMd:o=16:mem=1m", dir / "a.zip", dir / "text.txt"}),
              0);
    ASSERT_EQ(testutil::Run({"7z", "a", "-tzip", "-mm=PPMd:o=6:mem=16m", dir / "b.zip", dir / "other.txt"}),
              0);
    Outcome a, b;
    std::thread ta([&] { a = Unzip(dir / "a.zip", dir / "outa"); });
    std::thread tb([&] { b = Unzip(dir / "b.zip", dir / "outb"); });
    ta.join();
    tb.join();
    EXPECT_EQ(a.passed, 1);
    EXPECT_EQ(b.passed, 1);
    EXPECT_TRUE(a.errors.empty() && b.errors.empty());
    EXPECT_EQ(testutil::ReadText(dir / "outa/text.txt"), text);
    EXPECT_EQ(testutil::ReadText(dir / "outb/other.txt"), other);
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
namespace {
// Runs in a child: room for the run, not for a 256 MB model; exits 0 when the entry failed for
// want of memory and said so.
void ExtractWithoutRoom(const std::string& zip) {
    long size = 0, resident = 0;
    if (FILE* f = fopen("/proc/self/statm", "r")) {
        if (fscanf(f, "%ld %ld", &size, &resident) != 2) size = 0;
        fclose(f);
    }
    struct rlimit limit;
    limit.rlim_cur = limit.rlim_max = size_t(size) * size_t(sysconf(_SC_PAGESIZE)) + (size_t(128) << 20);
    setrlimit(RLIMIT_AS, &limit);
    const Outcome o = Unzip(zip, "");
    const bool said = o.passed == 0 && !o.errors.empty() && o.errors[0] == E_OUT_OF_MEMORY;
    std::_Exit(said ? 0 : 1);
}
} // namespace

TEST_F(ZipPpmd, ModelMemoryThatCannotBeHadIsReportedAsSuch) {
    // The sanitizers reserve address space of their own, so the limit is only set in plain builds.
    const std::string zip = dir / "big.zip";
    WriteOwnZip(zip, text, {6, 256, 0});
    EXPECT_EXIT(ExtractWithoutRoom(zip), ::testing::ExitedWithCode(0), "");
}
#endif

TEST_F(ZipPpmd, LargerMixedInputAgreesWithSevenZipBothWays) {
    // 800 KB through 1 MB models: many restarts and cut-offs, each of which must land
    // where the other side's lands.
    const std::string big = Mixed(800000, 5);
    testutil::WriteFile(dir / "big.bin", big);
    ASSERT_EQ(testutil::Run({"7z", "a", "-tzip", "-mm=PPMd:o=8:mem=1m", dir / "theirs.zip", dir / "big.bin"}),
              0);
    const Outcome o = Unzip(dir / "theirs.zip", dir / "x");
    EXPECT_EQ(o.passed, 1);
    EXPECT_TRUE(testutil::ReadText(dir / "x/big.bin") == big);

    WriteOwnZip(dir / "ours.zip", big, {16, 1, 1});
    std::string out;
    EXPECT_EQ(testutil::Run({"7z", "t", dir / "ours.zip"}, &out), 0) << out;
}
