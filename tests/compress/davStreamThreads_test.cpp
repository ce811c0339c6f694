// The GZip and BZip2 streams compressed on several threads (the plain writers and the TAR ones):
// the same bytes with any number of threads, taken by gzip, bzip2, GNU tar and this program's own
// reader, hardly larger than the tools' own output, and a cancel or a failed output ends the run
// with no thread left and no temporary file behind.
#include "TestUtil.h"

#include "compress/davBZip.h"
#include "compress/davDeflatePipeline.h"
#include "compress/davGZip.h"
#include "compress/davTar.h"
#include "davConsts.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <random>

namespace fs = std::filesystem;

namespace {

// Text-like bytes that compress about as real files do, with runs and zero stretches between.
std::string Mixed(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s;
    s.reserve(n + 64);
    while (s.size() < n) {
        switch (gen() % 6) {
        case 0:
            s.append(gen() % 300, '\0');
            break;
        case 1:
            s.append(4, static_cast<char>('a' + gen() % 26)); // runs of four grow under bzip2's first stage
            break;
        default:
            for (int i = 0, len = 3 + static_cast<int>(gen() % 9); i < len; ++i)
                s.push_back(static_cast<char>('a' + gen() % 16));
            s.push_back(gen() % 8 ? ' ' : '\n');
        }
    }
    s.resize(n);
    return s;
}

size_t ThreadsNow() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) ++n;
    return n;
}

std::string Shell(const std::string& cmd, int* rc = nullptr) {
    std::string out;
    const int r = testutil::Run({"sh", "-c", cmd}, &out);
    if (rc) *rc = r;
    return out;
}

class StreamThreads : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* tool : {"gzip", "bzip2", "tar", "cmp"}) KESTRAFIL_REQUIRE_TOOL(tool);
    }
    testutil::ScratchDir dir;
};

// A 5 MiB file: several Deflate chunks, and at block size 1 over fifty bzip2 streams.
TEST_F(StreamThreads, PlainFilesAreTheSameWithAnyThreadsAndHardlyLargerThanTheTools) {
    const std::string src = dir / "data.bin";
    testutil::WriteFile(src, Mixed((5u << 20) + 777, 1));
    struct Case {
        const char* tool;
        int level; // gzip level, or bzip2 block size
        std::function<std::unique_ptr<dav::TStreamFileWriter>(int level)> make;
    };
    const Case cases[] = {
        {"gzip", 6, [](int) { return std::make_unique<dav::TGZip>(); }},
        {"gzip", 1,
         [](int) {
             auto w = std::make_unique<dav::TGZip>();
             w->SetDeflateType(dav::dtDeflateF);
             return w;
         }},
        {"bzip2", 9,
         [](int level) {
             auto w = std::make_unique<dav::TBZip>();
             w->SetCompressLevel(level);
             return w;
         }},
        {"bzip2", 1,
         [](int level) {
             auto w = std::make_unique<dav::TBZip>();
             w->SetCompressLevel(level);
             return w;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.tool) + " -" + std::to_string(c.level));
        std::vector<uint8_t> first;
        for (int threads : {1, 2, 3}) {
            SCOPED_TRACE(threads);
            const std::string packed =
                dir / (std::string("out-") + std::to_string(c.level) + "-" + std::to_string(threads) +
                       (c.tool == std::string("gzip") ? ".gz" : ".bz2"));
            auto w = c.make(c.level);
            w->SetArchiveFile(packed);
            w->SetFileSpec({src});
            w->SetThreads(threads);
            ASSERT_EQ(w->Compress(), 1);
            const std::vector<uint8_t> bytes = testutil::ReadFile(packed);
            ASSERT_FALSE(bytes.empty());
            if (first.empty())
                first = bytes;
            else
                EXPECT_TRUE(bytes == first) << "differs from one thread's output";
            std::string out;
            EXPECT_EQ(testutil::Run({c.tool, "-t", packed}, &out), 0) << out;
            EXPECT_EQ(Shell(std::string(c.tool) + " -dc '" + packed + "' | cmp - '" + src + "'"), "");
        }
        const std::string peer = dir / "peer";
        Shell(std::string(c.tool) + " -" + std::to_string(c.level) + " -c '" + src + "' > '" + peer + "'");
        const auto peerSize = static_cast<double>(fs::file_size(peer));
        ASSERT_GT(peerSize, 0);
        EXPECT_LE(static_cast<double>(first.size()), peerSize * 1.01)
            << first.size() << " against " << peerSize;
    }
}

// A tree of many small files and two large ones as .tar.gz and .tar.bz2: the same archive with any
// number of threads; gzip, bzip2 and GNU tar take it, and this program's reader lists and tests it.
TEST_F(StreamThreads, CompressedTarsAreTheSameWithAnyThreadsAndEveryReaderTakesThem) {
    fs::create_directories(dir / "tree/small");
    for (int i = 0; i < 60; ++i)
        testutil::WriteFile(dir / ("tree/small/f" + std::to_string(i) + ".txt"), Mixed(100 + i * 97, i + 7));
    testutil::WriteFile(dir / "tree/large.bin", Mixed(3u << 20, 2));
    testutil::WriteFile(dir / "tree/zeros.bin", std::string(1500000, '\0'));
    struct Case {
        const char* name;
        const char* tool;
        std::function<std::unique_ptr<dav::TTarStreamed>()> make;
    };
    const Case cases[] = {
        {"t.tar.gz", "gzip", [] { return std::make_unique<dav::TTarGZ>(); }},
        {"t.tar.bz2", "bzip2",
         [] {
             auto w = std::make_unique<dav::TTarBZ>();
             w->SetCompressLevel(2); // several streams from a small tree
             return w;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> first;
        for (int threads : {1, 2, 4}) {
            SCOPED_TRACE(threads);
            const std::string out = dir / (std::string(c.tool) + "-" + std::to_string(threads));
            fs::create_directories(out);
            const std::string archive = out + "/" + c.name;
            auto w = c.make();
            w->SetArchiveFile(archive);
            w->SetRecurseDirs(true);
            w->SetDefaultDir(dir.Path());
            w->SetStoredDirNames(dav::sdExplorer_UserDefineDefaultDir);
            w->SetFileSpec({dir / "tree/*"});
            w->SetDateAttribute(dav::daFileDate);
            w->SetThreads(threads);
            ASSERT_GT(w->Compress(), 0);
            EXPECT_EQ(testutil::ListDir(out), std::vector<std::string>{c.name}) << "a temporary file is left";
            // The gzip member's MTIME is the time of the run; everything after it must agree.
            std::vector<uint8_t> bytes = testutil::ReadFile(archive);
            if (c.tool == std::string("gzip") && bytes.size() > 8)
                std::fill(bytes.begin() + 4, bytes.begin() + 8, 0);
            if (first.empty())
                first = bytes;
            else
                EXPECT_TRUE(bytes == first) << "differs from one thread's output";
            int rc = 0;
            const std::string log = Shell(std::string(c.tool) + " -t '" + archive + "' 2>&1", &rc);
            EXPECT_EQ(rc, 0) << log;
            const std::string x = out + "/x";
            fs::create_directories(x);
            EXPECT_EQ(Shell("tar -xf '" + archive + "' -C '" + x + "' 2>&1", &rc), "");
            EXPECT_EQ(Shell("diff -r '" + (dir / "tree") + "' '" + x + "/tree' 2>&1"), "");
            const std::string tested = Shell(std::string(KESTRAFIL_CLI) + " t '" + archive + "' 2>&1", &rc);
            EXPECT_EQ(rc, 0) << tested;
            EXPECT_NE(tested.find("tree/large.bin\tOK"), std::string::npos) << tested;
            const std::string listing = Shell(std::string(KESTRAFIL_CLI) + " l --tsv '" + archive + "'");
            EXPECT_NE(listing.find("tree/zeros.bin\t1500000"), std::string::npos) << listing;
        }
    }
}

// The compression step is where the threads are: a cancel or an output that fails there ends the
// run with its message, the archive not made, no temporary file left and every worker gone.
template <class TBase> class TFailingPack : public TBase {
  public:
    bool CancelFirst = false;
    bool FullDisk = false;

  protected:
    bool Pack(int inFd, int outFd, const std::string& name, int64_t mtime) override {
        if (CancelFirst) this->CancelProcess(true);
        int full = FullDisk ? ::open("/dev/full", O_WRONLY | O_CLOEXEC) : -1;
        if (FullDisk && full < 0) return false;
        const bool ok = TBase::Pack(inFd, FullDisk ? full : outFd, name, mtime);
        const int err = errno;
        if (full >= 0) ::close(full);
        errno = err;
        return ok;
    }
};

TEST_F(StreamThreads, ACancelOrAFailedOutputLeavesNoThreadAndNoFile) {
    fs::create_directories(dir / "tree");
    testutil::WriteFile(dir / "tree/large.bin", Mixed(6u << 20, 3));
    struct Case {
        const char* what;
        bool gz;
        bool cancel;
        int code;
    };
    const Case cases[] = {
        {"gz cancelled", true, true, dav::E_CANCELED},
        {"bz2 cancelled", false, true, dav::E_CANCELED},
        {"gz disk full", true, false, dav::E_DISK_FULL},
        {"bz2 disk full", false, false, dav::E_DISK_FULL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dir / "out");
        fs::create_directories(dir / "out");
        std::unique_ptr<dav::TTarStreamed> w;
        if (c.gz) {
            auto p = std::make_unique<TFailingPack<dav::TTarGZ>>();
            p->CancelFirst = c.cancel;
            p->FullDisk = !c.cancel;
            w = std::move(p);
        } else {
            auto p = std::make_unique<TFailingPack<dav::TTarBZ>>();
            p->CancelFirst = c.cancel;
            p->FullDisk = !c.cancel;
            w = std::move(p);
        }
        std::vector<int> codes;
        w->OnError = [&](dav::TZipCommon*, const std::string&, const std::string&, const std::string&,
                         int code) { codes.push_back(code); };
        w->SetArchiveFile(dir / "out/t.tar.x");
        w->SetRecurseDirs(true);
        w->SetFileSpec({dir / "tree/*"});
        w->SetThreads(2);
        const size_t before = ThreadsNow();
        EXPECT_EQ(w->Compress(), 0);
        EXPECT_TRUE(w->RunFailed());
        EXPECT_NE(std::find(codes.begin(), codes.end(), c.code), codes.end());
        EXPECT_EQ(ThreadsNow(), before);
        EXPECT_TRUE(testutil::ListDir(dir / "out").empty());
    }
}

} // namespace
