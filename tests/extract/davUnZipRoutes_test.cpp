// The fast routes of ZIP extraction against the plain ones on the same archives: Deflate decoded
// whole in memory or streamed through ISA-L against zlib streaming, AES keys derived ahead on a
// second thread against keys derived in turn. Both routes must give the same files, verdicts and
// error reports.
#include "davAES.h"
#include "davDecoders.h"
#include "davUnZIP.h"

#include "TestUtil.h"
#include "TreeSnapshot.h"
#include "ZipBuilder.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <map>
#include <random>

using namespace dav;
namespace fs = std::filesystem;

namespace {

uint32_t Crc(const std::string& s) {
    return static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
}

std::string Text(size_t n, unsigned seed) {
    return testutil::WordText(n, seed, "word", 50, 9);
}

std::string Noise(size_t n, unsigned seed) {
    std::mt19937 rnd(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(rnd());
    return s;
}

// What a run leaves: the extracted tree, the error reports and the verdicts, in order.
struct Result {
    testutil::TreeSnapshot tree;
    std::vector<std::string> errors;
    std::vector<std::string> verdicts;
    int count = 0;
    bool operator==(const Result&) const = default;
};

Result Extract(TUnZip& z, const std::string& archive, const std::string& target, bool test) {
    Result r;
    fs::remove_all(target);
    z.OnError = [&](TZipCommon*, const std::string& a, const std::string& b, const std::string&, int code) {
        r.errors.push_back(a + "|" + b + "|" + std::to_string(code));
    };
    z.OnEnd = [&](TZipCommon*, const std::string& name, bool pass) {
        r.verdicts.push_back(name + (pass ? " ok" : " failed"));
    };
    z.SetFileSpec({"*"});
    z.SetArchiveFile(archive);
    if (!test) z.SetExtractDir(target);
    r.count = test ? z.TestEntries() : z.Extract();
    if (!test) r.tree = testutil::SnapshotTree(target, false);
    return r;
}

std::string Show(const Result& r) {
    std::string s = "count " + std::to_string(r.count) + "\n";
    for (const auto& e : r.errors) s += "error " + e + "\n";
    for (const auto& v : r.verdicts) s += v + "\n";
    return s;
}

// Deflate through zlib's stream alone, whatever the entry's size: the route the others must match.
class TZlibUnZip : public TUnZip {
  public:
    TZlibUnZip() {
        const std::span<const TDecoderRow> rows = TUnZip::Decoders();
        rows_.assign(rows.begin(), rows.end());
        for (TDecoderRow& r : rows_)
            if (r.Method == 8) r.Decode = DecodeInflateStreaming;
    }

  protected:
    std::span<const TDecoderRow> Decoders() const override { return rows_; }

  private:
    std::vector<TDecoderRow> rows_;
};

class LimitGuard {
  public:
    explicit LimitGuard(int64_t limit) : saved_(InflateWholeLimit()) { SetInflateWholeLimit(limit); }
    ~LimitGuard() { SetInflateWholeLimit(saved_); }

  private:
    int64_t saved_;
};

} // namespace

// Deflate streams at the edges of the in-memory bound, and damaged ones, in one archive: no tool
// writes a stream cut short or sizes that lie on demand, so the entries are built here.
TEST(ZipRoutes, InflateWholeAndStreamingAgree) {
    constexpr int64_t kBound = 4096;
    testutil::ScratchDir dir;
    struct Case {
        const char* name;
        std::string plain;
        std::function<void(testutil::ZipEntrySpec&)> damage; // null: as written
        bool whole;                                          // within the bound
        bool fails;
    };
    const std::string half = Text(kBound / 2, 5);
    std::vector<Case> cases = {
        {"empty.txt", "", nullptr, true, false},
        {"at-bound.txt", Text(kBound, 1), nullptr, true, false},
        {"over-bound.txt", Text(kBound + 1, 2), nullptr, false, false},
        // Incompressible: the packed size passes the bound while the plain one does not.
        {"packed-over.bin", Noise(kBound - 2, 3), nullptr, false, false},
        {"flipped.txt", half, [](auto& e) { e.data[e.data.size() / 2] ^= 0x5a; }, true, true},
        {"cut.txt", half, [](auto& e) { e.data.resize(e.data.size() / 2); }, true, true},
        {"says-longer.txt", half, [](auto& e) { e.uncompressedSize = uint32_t(kBound / 2 + 10); }, true,
         true},
        {"says-shorter.txt", half, [](auto& e) { e.uncompressedSize = uint32_t(kBound / 2 - 10); }, true,
         true},
        // Bytes after the end of the stream are not the stream's: both routes leave them.
        {"trailing.txt", half, [](auto& e) { e.data += "xyz"; }, true, false},
        {"wrong-crc.txt", half, [](auto& e) { e.crc = 0x12345678u; }, true, true},
        {"after.txt", Text(3000, 6), nullptr, true, false},
    };
    std::vector<testutil::ZipEntrySpec> entries;
    int64_t whole = 0;
    for (const Case& c : cases) {
        testutil::ZipEntrySpec e = testutil::ZipEntry(c.name);
        e.data = testutil::RawDeflate(c.plain);
        e.method = 8;
        e.crc = Crc(c.plain);
        e.uncompressedSize = static_cast<uint32_t>(c.plain.size());
        if (c.damage) c.damage(e);
        const bool fits = int64_t(e.data.size()) <= kBound && int64_t(*e.uncompressedSize) <= kBound;
        EXPECT_EQ(fits, c.whole) << c.name << ": the case no longer sits on its side of the bound";
        whole += fits;
        entries.push_back(e);
    }
    const auto bytes = testutil::BuildZip(entries);
    testutil::WriteFile(dir / "edges.zip", bytes.data(), bytes.size());

    for (const bool test : {false, true}) {
        Result streamed, inMemory, zlib;
        {
            LimitGuard g(0);
            TUnZip z;
            streamed = Extract(z, dir / "edges.zip", dir / "out", test);
            TZlibUnZip reference;
            zlib = Extract(reference, dir / "edges.zip", dir / "out", test);
        }
        EXPECT_EQ(streamed, zlib) << "ISA-L:\n" << Show(streamed) << "zlib:\n" << Show(zlib);
        {
            LimitGuard g(kBound);
            const int64_t before = InflateWholeAttempts();
            TUnZip z;
            inMemory = Extract(z, dir / "edges.zip", dir / "out", test);
            EXPECT_EQ(InflateWholeAttempts() - before, whole);
        }
        EXPECT_EQ(inMemory, streamed) << "in memory:\n" << Show(inMemory) << "streamed:\n" << Show(streamed);
        // The sound entries pass whichever route, and the damaged ones fail, each on its own.
        ASSERT_EQ(streamed.verdicts.size(), cases.size()) << Show(streamed);
        for (size_t i = 0; i < cases.size(); ++i)
            EXPECT_TRUE(streamed.verdicts[i].ends_with(std::string(cases[i].name) +
                                                       (cases[i].fails ? " failed" : " ok")))
                << streamed.verdicts[i];
        if (!test) {
            EXPECT_EQ(streamed.tree.at("at-bound.txt").bytes,
                      std::vector<uint8_t>(cases[1].plain.begin(), cases[1].plain.end()));
            EXPECT_EQ(streamed.tree.at("after.txt").size, 3000u);
        }
    }
}

// PBKDF2 from the cached HMAC states, derived on the second thread, against OpenSSL's own.
TEST(ZipRoutes, KeysAheadThreadedMatchOpenSsl) {
    constexpr size_t kCount = 6;
    std::vector<std::promise<void>> claimed(kCount);
    const auto saltFor = [](size_t i, uint8_t* salt) {
        for (int k = 0; k < 16; ++k) salt[k] = static_cast<uint8_t>(i * 31 + k);
    };
    TAesKeyAhead ahead("secret", kCount, [&](size_t index, int& strength, uint8_t* salt) {
        strength = index == 4 ? 0 : 1 + int(index % 3); // entry 4 is not AES
        saltFor(index, salt);
        claimed[index].set_value();
        return true;
    });
    for (size_t i = 1; i < kCount; ++i) {
        // Once the worker holds the entry, Take waits for it rather than leaving it to the caller.
        claimed[i].get_future().wait();
        const int strength = 1 + int(i % 3);
        uint8_t salt[16];
        saltFor(i, salt);
        std::array<uint8_t, 66> got{}, want{};
        const int len = 2 * AesKeyLength(strength) + 2;
        ASSERT_EQ(
            PKCS5_PBKDF2_HMAC("secret", 6, salt, AesSaltLength(strength), 1000, EVP_sha1(), len, want.data()),
            1);
        if (i == 4) {
            EXPECT_FALSE(ahead.Take(i, "secret", strength, salt, got.data()));
            continue;
        }
        if (i == 3) {
            // Another password or salt than the one derived: the caller derives it itself.
            salt[0] ^= 1;
            EXPECT_FALSE(ahead.Take(i, "secret", strength, salt, got.data()));
            continue;
        }
        ASSERT_TRUE(ahead.Take(i, "secret", strength, salt, got.data())) << i;
        EXPECT_EQ(got, want) << i;
        EXPECT_FALSE(ahead.Take(i, "secret", strength, salt, got.data())) << "taken twice";
    }
    EXPECT_EQ(ahead.Taken(), 3u);
}

// A tree of small AES entries, one of them damaged, extracted and tested with keys derived ahead
// and without: the same files, the same verdicts, the same reports.
TEST(ZipRoutes, AesThreadedMatchesSingleThreaded) {
    KESTRAFIL_REQUIRE_TOOL("7z");
    testutil::ScratchDir dir;
    fs::create_directories(dir / "src/a");
    for (int i = 0; i < 40; ++i)
        testutil::WriteFile(dir / ("src/a/f" + std::to_string(i) + ".txt"), Text(100 + 97 * i, i));
    for (const char* strength : {"AES128", "AES256"}) {
        const std::string archive = dir / (std::string(strength) + ".zip");
        ASSERT_EQ(testutil::Run({"7z", "a", "-tzip", std::string("-mem=") + strength, "-ppw", archive, "."},
                                nullptr, dir / "src/a"),
                  0);
        // One entry's ciphertext changed: its authentication fails, the others go on.
        auto bytes = testutil::ReadFile(archive);
        const size_t dataAt = 30 + GetLE16(&bytes[26]) + GetLE16(&bytes[28]) + 20;
        bytes[dataAt] ^= 1;
        testutil::WriteFile(archive, bytes.data(), bytes.size());
        for (const bool test : {false, true}) {
            for (const char* password : {"pw", "wrong"}) {
                TUnZip one, two;
                one.SetThreads(1);
                one.SetPassword(password);
                two.SetPassword(password);
                const Result single = Extract(one, archive, dir / "out", test);
                const Result threaded = Extract(two, archive, dir / "out", test);
                EXPECT_EQ(threaded, single) << strength << " " << password << "\nthreaded:\n"
                                            << Show(threaded) << "single:\n"
                                            << Show(single);
                EXPECT_EQ(one.KeysAheadTaken(), 0u);
                if (std::string(password) == "pw") {
                    // The damaged entry fails alone.
                    EXPECT_EQ(std::count_if(single.verdicts.begin(), single.verdicts.end(),
                                            [](const std::string& v) { return v.ends_with(" failed"); }),
                              1)
                        << Show(single);
                    EXPECT_EQ(single.verdicts.size(), 40u) << Show(single);
                }
            }
        }
        // Cancelled at the fifth entry: the run stops there on both routes, the worker with it.
        Result cancelled[2];
        for (int threads : {1, 2}) {
            TUnZip z;
            z.SetThreads(threads);
            z.SetPassword("pw");
            z.OnBegin = [&z](TZipCommon*, const std::string&, int n, bool&) {
                if (n == 5) z.CancelProcess(true);
            };
            cancelled[threads - 1] = Extract(z, archive, dir / "out", false);
        }
        EXPECT_EQ(cancelled[1], cancelled[0]) << Show(cancelled[1]) << Show(cancelled[0]);
        EXPECT_LE(cancelled[0].verdicts.size(), 5u) << Show(cancelled[0]);
    }
}

namespace {

size_t ThreadCount() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& t : fs::directory_iterator("/proc/self/task")) ++n;
    return n;
}

} // namespace

// Deflate entries beyond the in-memory bound, inflated through ISA-L on one thread and on a second
// one while the caller checks and writes, against zlib streaming on one thread. The entries span several of
// the pipeline's buffers; the damaged ones are built here because no tool writes them.
TEST(ZipRoutes, InflateAheadMatchesStreaming) {
    testutil::ScratchDir dir;
    const std::string big = Text(3 << 20, 11) + Noise(1 << 20, 12) + Text((2 << 20) + 777, 13);
    struct Case {
        const char* name;
        std::function<void(testutil::ZipEntrySpec&)> damage;
        bool fails;
    };
    const std::vector<Case> cases = {
        {"sound.bin", nullptr, false},
        {"flipped.bin", [](auto& e) { e.data[e.data.size() / 2] ^= 0x5a; }, true},
        {"cut.bin", [](auto& e) { e.data.resize(e.data.size() * 2 / 3); }, true},
        {"says-longer.bin", [&](auto& e) { e.uncompressedSize = uint32_t(big.size() + 10); }, true},
        {"says-shorter.bin", [&](auto& e) { e.uncompressedSize = uint32_t(big.size() - (1 << 20)); }, true},
        {"wrong-crc.bin", [](auto& e) { *e.crc ^= 1; }, true},
        {"trailing.bin", [](auto& e) { e.data += "xyz"; }, false},
        {"small.txt", nullptr, false},
    };
    const std::string packed = testutil::RawDeflate(big);
    std::vector<testutil::ZipEntrySpec> entries;
    for (const Case& c : cases) {
        const std::string plain = std::string(c.name) == "small.txt" ? Text(3000, 14) : big;
        testutil::ZipEntrySpec e = testutil::ZipEntry(c.name);
        e.data = plain == big ? packed : testutil::RawDeflate(plain);
        e.method = 8;
        e.crc = Crc(plain);
        e.uncompressedSize = static_cast<uint32_t>(plain.size());
        if (c.damage) c.damage(e);
        entries.push_back(e);
    }
    const auto bytes = testutil::BuildZip(entries);
    testutil::WriteFile(dir / "large.zip", bytes.data(), bytes.size());

    LimitGuard g(4096);
    for (const bool test : {false, true}) {
        Result single, threaded;
        TUnZip one, two;
        one.SetThreads(1);
        int64_t before = InflateAheadRuns();
        single = Extract(one, dir / "large.zip", dir / "out", test);
        EXPECT_EQ(InflateAheadRuns(), before);
        before = InflateAheadRuns();
        const size_t threads = ThreadCount();
        threaded = Extract(two, dir / "large.zip", dir / "out", test);
        EXPECT_EQ(InflateAheadRuns() - before, int64_t(cases.size() - 1))
            << "the small entry stays in memory";
        EXPECT_EQ(ThreadCount(), threads);
        EXPECT_EQ(threaded, single) << "threaded:\n" << Show(threaded) << "single:\n" << Show(single);
        TZlibUnZip reference;
        reference.SetThreads(1);
        const Result zlib = Extract(reference, dir / "large.zip", dir / "out", test);
        EXPECT_EQ(single, zlib) << "ISA-L:\n" << Show(single) << "zlib:\n" << Show(zlib);
        ASSERT_EQ(single.verdicts.size(), cases.size()) << Show(single);
        for (size_t i = 0; i < cases.size(); ++i)
            EXPECT_TRUE(single.verdicts[i].ends_with(std::string(cases[i].name) +
                                                     (cases[i].fails ? " failed" : " ok")))
                << single.verdicts[i];
        if (!test) {
            EXPECT_TRUE(threaded.tree.at("sound.bin").bytes == std::vector<uint8_t>(big.begin(), big.end()));
        }
    }
}

// Cancelled while a large entry is being written: the run stops within that entry, the second
// thread is gone when Extract returns, and the entries after it are never begun.
TEST(ZipRoutes, InflateAheadCancelMidEntry) {
    testutil::ScratchDir dir;
    const std::string big = Text(6 << 20, 21);
    std::vector<testutil::ZipEntrySpec> entries;
    for (const char* name : {"one.txt", "two.txt"}) {
        testutil::ZipEntrySpec e = testutil::ZipEntry(name);
        e.data = testutil::RawDeflate(big);
        e.method = 8;
        e.crc = Crc(big);
        e.uncompressedSize = static_cast<uint32_t>(big.size());
        entries.push_back(e);
    }
    const auto bytes = testutil::BuildZip(entries);
    testutil::WriteFile(dir / "cancel.zip", bytes.data(), bytes.size());

    LimitGuard g(4096);
    for (const bool test : {false, true}) {
        for (const int threads : {1, 2}) {
            TUnZip z;
            z.SetThreads(threads);
            int progress = 0;
            z.OnProgress = [&](TZipCommon*, uint8_t, uint8_t) {
                if (++progress == 2) z.CancelProcess(true);
            };
            const size_t before = ThreadCount();
            const Result r = Extract(z, dir / "cancel.zip", dir / "out", test);
            EXPECT_EQ(ThreadCount(), before) << threads;
            EXPECT_EQ(progress, 2) << "no progress after the cancel, " << threads << " threads";
            EXPECT_TRUE(std::none_of(r.verdicts.begin(), r.verdicts.end(), [](const std::string& v) {
                return v.find("two.txt") != std::string::npos;
            })) << Show(r);
            EXPECT_TRUE(std::none_of(r.verdicts.begin(), r.verdicts.end(), [](const std::string& v) {
                return v.ends_with(" ok");
            })) << Show(r);
        }
    }
}

// Large enciphered Deflate entries: the deciphering source sits in front of ISA-L as it sat in front
// of zlib. Made by the real tools with each cipher, then one byte of the large entry's data changed.
TEST(ZipRoutes, EncipheredLargeEntriesMatchZlib) {
    testutil::ScratchDir dir;
    fs::create_directories(dir / "src");
    const std::string big = Text(2 << 20, 31) + Noise(300000, 32) + Text(1 << 20, 33);
    testutil::WriteFile(dir / "src/big.bin", big);
    testutil::WriteFile(dir / "src/small.txt", Text(2000, 34));
    struct Maker {
        const char* tool;
        std::vector<std::string> args; // the archive's name follows, then the files
    };
    const Maker makers[] = {
        {"zip", {"zip", "-q", "-P", "pw"}},
        {"7z", {"7z", "a", "-tzip", "-mem=AES256", "-ppw"}},
    };
    LimitGuard g(4096);
    for (const Maker& m : makers) {
        KESTRAFIL_REQUIRE_TOOL(m.tool);
        const std::string sound = dir / (std::string(m.tool) + ".zip");
        std::vector<std::string> args = m.args;
        args.insert(args.end(), {sound, "big.bin", "small.txt"});
        ASSERT_EQ(testutil::Run(args, nullptr, dir / "src"), 0);
        auto bytes = testutil::ReadFile(sound);
        bytes[bytes.size() / 2] ^= 0x10; // within big.bin's data, which is most of the archive
        const std::string damaged = dir / (std::string(m.tool) + "-damaged.zip");
        testutil::WriteFile(damaged, bytes.data(), bytes.size());
        for (const std::string& archive : {sound, damaged}) {
            for (const bool test : {false, true}) {
                for (const char* password : {"pw", "wrong"}) {
                    SCOPED_TRACE(archive + (test ? " test " : " extract ") + password);
                    TZlibUnZip reference;
                    reference.SetThreads(1);
                    reference.SetPassword(password);
                    const Result zlib = Extract(reference, archive, dir / "out", test);
                    for (const int threads : {1, 2}) {
                        TUnZip z;
                        z.SetThreads(threads);
                        z.SetPassword(password);
                        const int64_t before = InflateAheadRuns();
                        const Result isal = Extract(z, archive, dir / "out", test);
                        // The same reports and verdicts everywhere, and the same files from a sound
                        // archive. A damaged stream's partial file may be one piece shorter: ISA-L
                        // reads the next block's header before the output asks for it, so it can meet
                        // the damage a read earlier than zlib.
                        EXPECT_EQ(isal.errors, zlib.errors) << threads << " threads";
                        EXPECT_EQ(isal.verdicts, zlib.verdicts) << threads << " threads";
                        EXPECT_EQ(isal.count, zlib.count) << threads << " threads";
                        if (archive == sound) {
                            EXPECT_EQ(isal, zlib) << threads << " threads, ISA-L:\n"
                                                  << Show(isal) << "zlib:\n"
                                                  << Show(zlib);
                        }
                        if (threads == 2 && std::string(password) == "pw") {
                            EXPECT_EQ(InflateAheadRuns() - before, 1) << "big.bin takes the second thread";
                        }
                    }
                    const bool allPass = std::all_of(zlib.verdicts.begin(), zlib.verdicts.end(),
                                                     [](const std::string& v) { return v.ends_with(" ok"); });
                    EXPECT_EQ(allPass, archive == sound && std::string(password) == "pw") << Show(zlib);
                    if (!test && archive == sound && std::string(password) == "pw") {
                        EXPECT_TRUE(zlib.tree.at("big.bin").bytes ==
                                    std::vector<uint8_t>(big.begin(), big.end()));
                    }
                }
            }
        }
    }
}
