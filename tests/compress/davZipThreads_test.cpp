// The ZIP writer deflating ahead on worker threads: the archive must not depend on the number of
// threads, must pass other tools, and a failing file or a cancel must behave as on one thread.
#include "compress/davDeflatePipeline.h"
#include "compress/davZip.h"

#include "TestUtil.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

using namespace dav;
namespace fs = std::filesystem;

namespace {

// Text with repeats and random bytes mixed, so both Deflate's matches and its literals are used.
std::string Mixed(size_t size, unsigned seed) {
    std::mt19937 rnd(seed);
    std::string s;
    s.reserve(size);
    while (s.size() < size) {
        if (rnd() % 4 == 0) {
            for (int i = 0; i < 300 && s.size() < size; ++i) s += static_cast<char>(rnd());
        } else {
            s += "row " + std::to_string(rnd() % 5000) + " holds the value " + std::to_string(rnd() % 97) +
                 "\n";
        }
    }
    s.resize(size);
    return s;
}

std::string Inflate(const std::vector<uint8_t>& raw) {
    z_stream zs{};
    EXPECT_EQ(inflateInit2(&zs, -15), Z_OK);
    std::string out;
    std::vector<uint8_t> buf(65536);
    zs.next_in = const_cast<Bytef*>(raw.data());
    zs.avail_in = static_cast<uInt>(raw.size());
    int r = Z_OK;
    while (r == Z_OK) {
        zs.next_out = buf.data();
        zs.avail_out = static_cast<uInt>(buf.size());
        r = inflate(&zs, Z_NO_FLUSH);
        out.append(reinterpret_cast<char*>(buf.data()), buf.size() - zs.avail_out);
        if (r == Z_BUF_ERROR && zs.avail_in == 0) break;
    }
    EXPECT_EQ(r, Z_STREAM_END) << "the joined pieces do not end the Deflate stream";
    EXPECT_EQ(zs.avail_in, 0u) << "bytes after the end of the stream";
    inflateEnd(&zs);
    return out;
}

// A writer that notes which threads read the sources, fails every read of a file whose name
// starts with "bad", and can cancel itself after a number of reads.
class TWatchedZip : public TZip {
  public:
    std::mutex Lock;
    std::set<std::thread::id> Readers;
    std::atomic<int> Reads{0};
    std::atomic<int> ReadsAfterCancel{0};
    std::atomic<bool> CancelSoon{false};
    int CancelAfter = -1;
    // The cancel comes from the run's thread, as a window's button press reaches the run.
    TWatchedZip() {
        OnProgress = [this](TZipCommon*, uint8_t, uint8_t) {
            if (CancelSoon) CancelProcess(true);
        };
    }

  protected:
    int64_t ReadSource(int fd, void* buffer, size_t count) override {
        {
            std::lock_guard<std::mutex> g(Lock);
            Readers.insert(std::this_thread::get_id());
        }
        if (IsCancelled()) ++ReadsAfterCancel;
        if (++Reads == CancelAfter) CancelSoon = true;
        char link[4096];
        const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), link, sizeof link - 1);
        if (n > 0 &&
            fs::path(std::string(link, static_cast<size_t>(n))).filename().string().rfind("bad", 0) == 0) {
            errno = EIO;
            return -1;
        }
        return TZip::ReadSource(fd, buffer, count);
    }
};

struct Outcome {
    std::vector<uint8_t> Archive;
    std::vector<int> Errors;
    std::set<std::thread::id> Readers;
    int Count = 0;
    bool Failed = false;
};

class ZipThreads : public ::testing::Test {
  protected:
    Outcome Write(const std::string& name, int threads, TDeflateType level = dtDeflateN,
                  int cancelAfter = -1) {
        const std::string archive = dir / name;
        TWatchedZip w;
        Outcome o;
        w.CancelAfter = cancelAfter;
        w.OnError = [&](TZipCommon*, const std::string&, const std::string&, const std::string&, int code) {
            o.Errors.push_back(code);
        };
        w.SetArchiveFile(archive);
        w.SetFileSpec({dir / "src/*"});
        w.SetRecurseDirs(true);
        w.SetStoredDirNames(sdRelative);
        w.SetDeflateType(level);
        w.SetThreads(threads);
        o.Count = w.Compress();
        o.Failed = w.RunFailed();
        o.Readers = w.Readers;
        if (fs::exists(archive)) o.Archive = testutil::ReadFile(archive);
        return o;
    }
    testutil::ScratchDir dir;
};

TEST(DeflatePipeline, PiecesJoinIntoOneStreamWhateverTheThreads) {
    testutil::ScratchDir dir;
    const uint64_t bound = TDeflatePipeline::kWholeBound, chunk = TDeflatePipeline::kChunk;
    const std::vector<uint64_t> sizes = {1, bound, bound + 1, 3 * chunk + 4321};
    std::vector<TDeflatePipeline::TSource> sources;
    std::vector<std::string> texts;
    for (size_t i = 0; i < sizes.size(); ++i) {
        texts.push_back(Mixed(static_cast<size_t>(sizes[i]), static_cast<unsigned>(i + 1)));
        sources.push_back({dir / ("f" + std::to_string(i)), sizes[i]});
        testutil::WriteFile(sources.back().Path, texts.back());
    }
    const auto reader = [](int fd, void* b, size_t n) { return static_cast<int64_t>(::read(fd, b, n)); };
    std::vector<std::vector<std::vector<uint8_t>>> first;
    for (int threads : {0, 1, 3}) {
        TDeflatePipeline p(sources, 6, false, threads, reader);
        std::vector<std::vector<std::vector<uint8_t>>> got(sources.size());
        for (size_t s = 0; s < sources.size(); ++s) {
            const size_t pieces = p.PieceCount(s);
            EXPECT_EQ(pieces, sizes[s] <= bound ? 1u : (sizes[s] + chunk - 1) / chunk) << "source " << s;
            std::vector<uint8_t> joined;
            uint32_t crc = 0;
            for (size_t k = 0; k < pieces; ++k) {
                TDeflatePipeline::TPiece piece;
                ASSERT_TRUE(p.Take(s, k, piece, {}));
                ASSERT_TRUE(piece.Ok) << "source " << s << " piece " << k;
                crc =
                    k == 0 ? piece.Crc : static_cast<uint32_t>(crc32_combine(crc, piece.Crc, piece.RawSize));
                joined.insert(joined.end(), piece.Data.begin(), piece.Data.end());
                got[s].emplace_back(piece.Data.begin(), piece.Data.end());
                p.GiveBack(std::move(piece.Data)); // later pieces reuse it: nothing of it may show
            }
            EXPECT_EQ(Inflate(joined), texts[s]) << "source " << s << ", " << threads << " threads";
            EXPECT_EQ(crc, crc32(0, reinterpret_cast<const Bytef*>(texts[s].data()), texts[s].size()));
        }
        if (first.empty())
            first = got;
        else
            EXPECT_EQ(got, first) << threads << " threads deflated otherwise than one";
    }
}

TEST(DeflatePipeline, AFileThatChangedSinceTheScanFailsItsPiece) {
    testutil::ScratchDir dir;
    testutil::WriteFile(dir / "grew", Mixed(5000, 1));
    testutil::WriteFile(dir / "shrank", Mixed(TDeflatePipeline::kWholeBound * 2, 2));
    const auto reader = [](int fd, void* b, size_t n) { return static_cast<int64_t>(::read(fd, b, n)); };
    TDeflatePipeline p(
        {{dir / "grew", 4000}, {dir / "gone", 10}, {dir / "shrank", TDeflatePipeline::kWholeBound * 3}}, 6,
        false, 2, reader);
    TDeflatePipeline::TPiece piece;
    ASSERT_TRUE(p.Take(0, 0, piece, {}));
    EXPECT_FALSE(piece.Ok);
    ASSERT_TRUE(p.Take(1, 0, piece, {}));
    EXPECT_FALSE(piece.Ok);
    // The chunks that lie within the file are fine; the first past its end is not.
    const size_t within = TDeflatePipeline::kWholeBound * 2 / TDeflatePipeline::kChunk;
    for (size_t k = 0; k <= within; ++k) {
        ASSERT_TRUE(p.Take(2, k, piece, {}));
        EXPECT_EQ(piece.Ok, k < within) << "chunk " << k;
    }
    // A piece given up cannot be taken afterwards.
    EXPECT_FALSE(p.Take(0, 0, piece, {}));
}

TEST_F(ZipThreads, ArchivesAreByteIdenticalWithAnyNumberOfThreadsAndPassOtherTools) {
    KESTRAFIL_REQUIRE_TOOL("unzip");
    KESTRAFIL_REQUIRE_TOOL("7z");
    const uint64_t bound = TDeflatePipeline::kWholeBound;
    struct Case {
        const char* name;
        std::vector<uint64_t> sizes;
        TDeflateType level;
    };
    std::vector<uint64_t> many(150);
    for (size_t i = 0; i < many.size(); ++i) many[i] = 1 + i * 97 % 6000;
    const Case cases[] = {
        {"empty file", {0}, dtDeflateN},
        {"exactly the bound", {bound}, dtDeflateN},
        {"one over the bound", {bound + 1}, dtDeflateN},
        {"many small", many, dtDeflateN},
        {"one large", {5 * TDeflatePipeline::kChunk + 777}, dtDeflateN},
        {"mixed, fastest level", {0, 10, bound, 3 * TDeflatePipeline::kChunk}, dtDeflateF},
        {"mixed, best level", {0, 10, bound, 3 * TDeflatePipeline::kChunk}, dtDeflateX},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir / "src");
        fs::create_directories(dir / "src/sub");
        std::map<std::string, std::string> files;
        for (size_t i = 0; i < c.sizes.size(); ++i) {
            const std::string rel = (i % 2 ? "sub/f" : "f") + std::to_string(i) + ".dat";
            files[rel] = Mixed(static_cast<size_t>(c.sizes[i]), static_cast<unsigned>(i + 7));
            testutil::WriteFile(dir / ("src/" + rel), files[rel]);
        }
        ++n;
        const Outcome one = Write("one" + std::to_string(n) + ".zip", 1, c.level);
        const Outcome two = Write("two" + std::to_string(n) + ".zip", 2, c.level);
        const Outcome four = Write("four" + std::to_string(n) + ".zip", 4, c.level);
        ASSERT_FALSE(one.Failed);
        ASSERT_FALSE(one.Archive.empty());
        EXPECT_TRUE(one.Errors.empty());
        EXPECT_EQ(one.Count, static_cast<int>(c.sizes.size()));
        EXPECT_TRUE(two.Archive == one.Archive) << "two threads wrote another archive than one";
        EXPECT_TRUE(four.Archive == one.Archive) << "four threads wrote another archive than one";
        // One thread reads on the run's own thread only; more read on workers.
        EXPECT_EQ(one.Readers, std::set<std::thread::id>{std::this_thread::get_id()});
        const bool deflated = std::any_of(c.sizes.begin(), c.sizes.end(), [](uint64_t s) { return s > 0; });
        const bool workersRead = std::any_of(two.Readers.begin(), two.Readers.end(), [](std::thread::id id) {
            return id != std::this_thread::get_id();
        });
        EXPECT_EQ(workersRead, deflated) << "workers read the files only when there is something to deflate";

        const std::string archive = dir / ("two" + std::to_string(n) + ".zip");
        std::string out;
        EXPECT_EQ(testutil::Run({"unzip", "-tq", archive}, &out), 0) << out;
        EXPECT_EQ(testutil::Run({"7z", "t", archive}, &out), 0) << out;
        const std::string target = dir / ("x" + std::to_string(n));
        ASSERT_EQ(testutil::Run({"unzip", "-q", archive, "-d", target}, &out), 0) << out;
        for (const auto& [rel, text] : files) EXPECT_EQ(testutil::ReadText(target + "/" + rel), text) << rel;
    }
}

TEST_F(ZipThreads, AnUnreadableFileIsReportedAloneAndTheOthersAreWritten) {
    KESTRAFIL_REQUIRE_TOOL("unzip");
    fs::create_directories(dir / "src");
    for (int i = 0; i < 40; ++i)
        testutil::WriteFile(dir / ("src/f" + std::to_string(i) + ".txt"), Mixed(3000 + i * 50, i));
    testutil::WriteFile(dir / "src/bad-small.txt", Mixed(4000, 99));
    testutil::WriteFile(dir / "src/bad-large.bin", Mixed(3 * TDeflatePipeline::kChunk, 98));
    const Outcome one = Write("one.zip", 1);
    const Outcome two = Write("two.zip", 2);
    EXPECT_FALSE(one.Failed);
    EXPECT_EQ(one.Count, 40);
    EXPECT_EQ(one.Errors, (std::vector<int>{E_READ_FILE, E_READ_FILE}));
    EXPECT_EQ(two.Count, one.Count);
    EXPECT_EQ(two.Errors, one.Errors);
    EXPECT_TRUE(two.Archive == one.Archive);
    std::string out;
    EXPECT_EQ(testutil::Run({"unzip", "-tq", dir / "two.zip"}, &out), 0) << out;
    EXPECT_EQ(testutil::Run({"unzip", "-l", dir / "two.zip"}, &out), 0) << out;
    EXPECT_EQ(out.find("bad-"), std::string::npos) << out;
    EXPECT_NE(out.find("f39.txt"), std::string::npos) << out;
}

TEST_F(ZipThreads, ACancelStopsTheWorkersWithinTheirWindow) {
    fs::create_directories(dir / "src");
    std::string large;
    const std::string block = Mixed(TDeflatePipeline::kChunk, 5);
    for (int i = 0; i < 40; ++i) large += block;
    testutil::WriteFile(dir / "src/large.bin", large);
    for (int threads : {1, 2}) {
        SCOPED_TRACE(threads);
        TWatchedZip w;
        std::vector<int> errors;
        w.OnError = [&](TZipCommon*, const std::string&, const std::string&, const std::string&, int code) {
            errors.push_back(code);
        };
        w.CancelAfter = 6;
        w.SetArchiveFile(dir / "cancelled.zip");
        w.SetFileSpec({dir / "src/*"});
        w.SetThreads(threads);
        EXPECT_EQ(w.Compress(), 0);
        EXPECT_TRUE(w.RunFailed());
        EXPECT_FALSE(fs::exists(dir / "cancelled.zip"));
        EXPECT_NE(std::find(errors.begin(), errors.end(), E_CANCELED), errors.end());
        // Each worker finishes at most the chunk it holds: far fewer reads than the 40 chunks.
        EXPECT_LE(w.ReadsAfterCancel.load(), 4 * threads) << w.Reads.load() << " reads in all";
    }
}

} // namespace
