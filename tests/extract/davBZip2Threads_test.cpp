// .bz2 decoding block by block on threads, held against the one-decoder route byte for byte and
// error for error. Fixtures come from bzip2, pbzip2 and our own writer; the damaged ones are cut or
// flipped copies of them.
#include "compress/davBZip.h"
#include "davConsts.h"
#include "davStreams.h"
#include "davUnBZip.h"

#include "TestUtil.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <random>

using namespace dav;

namespace {

struct Decoded {
    std::vector<char> bytes;
    int error = 0;
    int64_t trailing = 0;
    int streams = 0;
    bool fellBack = false;
};

Decoded DecodeFile(const std::string& path, int threads, int64_t chunk = 100003) {
    Decoded d;
    TFileStream32 in(path, fmOpenRead | fmShareDenyNone);
    EXPECT_TRUE(in.IsOpen()) << path;
    TBZip2Source source(in, threads);
    std::vector<char> buf(static_cast<size_t>(chunk));
    for (int64_t n; (n = source.Read(buf.data(), chunk)) > 0;)
        d.bytes.insert(d.bytes.end(), buf.data(), buf.data() + n);
    d.error = source.ErrorCode();
    d.trailing = source.TrailingBytes();
    d.streams = source.Streams();
    d.fellBack = source.FellBack();
    return d;
}

int ThreadCount() {
    int n = 0;
    if (DIR* d = ::opendir("/proc/self/task")) {
        while (const dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') ++n;
        ::closedir(d);
    }
    return n;
}

// Text-like data that bzip2 packs into many blocks: words from a small vocabulary, with a long run
// of one byte in the middle so that the run-length stage is crossed too.
std::string MixedText(size_t size) {
    static const char* const kWords[] = {"archive ", "block ",  "stream ", "marker ", "quoven ", "dale ",
                                         "bits ",    "orders ", "flat\n",  "thread ", "crc32 ",  "tar "};
    std::mt19937 rng(7);
    std::string s;
    while (s.size() < size) {
        s += kWords[rng() % 12];
        if (s.size() > size / 2 && s.size() < size / 2 + 16) s.append(5000, 'z');
        if (rng() % 50 == 0) s += std::to_string(rng());
    }
    return s;
}

class BZip2Threads : public ::testing::Test {
  protected:
    testutil::ScratchDir dir;
    std::string P(const std::string& name) { return dir / name; }
    int Sh(const std::string& script) { return testutil::Run({"sh", "-c", script}, nullptr, dir.Path()); }
    void Write(const std::string& name, const std::string& data) { testutil::WriteFile(P(name), data); }
    void OurWriter(const std::string& from, const std::string& to, int level) {
        const int in = ::open(P(from).c_str(), O_RDONLY);
        const int out = ::open(P(to).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        uint32_t crc = 0;
        int64_t size = 0;
        EXPECT_TRUE(BZip2Fd(in, out, level, crc, size, nullptr, 2));
        ::close(in);
        ::close(out);
    }
};

} // namespace

// Every phase of both markers is found, the first at or after `from`; 47 matching bits are not a
// marker, and one running past the end of the data is not either.
TEST(BZip2Markers, FoundAtEveryBitAndOnlyWhole) {
    struct Case {
        uint64_t magic;
        bool eos;
    };
    for (const Case c : {Case{0x314159265359ull, false}, Case{0x177245385090ull, true}}) {
        for (int phase = 0; phase < 8; ++phase) {
            std::vector<uint8_t> data(40, 0);
            const int64_t at = 8 * 9 + phase;
            for (int i = 0; i < 48; ++i)
                if ((c.magic >> (47 - i)) & 1) data[size_t((at + i) / 8)] |= uint8_t(0x80 >> ((at + i) % 8));
            bool eos = !c.eos;
            EXPECT_EQ(FindBZip2Marker(data.data(), data.size(), 0, eos), at) << phase;
            EXPECT_EQ(eos, c.eos);
            EXPECT_EQ(FindBZip2Marker(data.data(), data.size(), at, eos), at) << phase;
            EXPECT_EQ(FindBZip2Marker(data.data(), data.size(), at + 1, eos), -1) << phase;
            // Cut one bit short of the marker's end: the data holds no marker.
            const size_t cut = size_t((at + 47) / 8);
            EXPECT_EQ(FindBZip2Marker(data.data(), cut, 0, eos), -1) << phase;
            // Its last bit flipped: 47 bits match, not enough.
            data[size_t((at + 47) / 8)] ^= uint8_t(0x80 >> ((at + 47) % 8));
            EXPECT_EQ(FindBZip2Marker(data.data(), data.size(), 0, eos), -1) << phase;
        }
    }
    // Two markers: the one after `from` is found, whichever kind comes first.
    std::vector<uint8_t> two = {0x00, 0x31, 0x41, 0x59, 0x26, 0x53, 0x59,
                                0x0B, 0xB9, 0x22, 0x9C, 0x28, 0x48, 0x00};
    bool eos = true;
    EXPECT_EQ(FindBZip2Marker(two.data(), two.size(), 0, eos), 8);
    EXPECT_FALSE(eos);
    EXPECT_EQ(FindBZip2Marker(two.data(), two.size(), 9, eos), 57); // 0x177245385090 shifted by one
    EXPECT_TRUE(eos);
}

// Whole, concatenated, cut, flipped and trailing-garbage files give the same bytes, error, trailing
// count and stream count on threads as on the one decoder; the good many-block files never leave
// the block route, the damaged ones hand over to the one decoder.
TEST_F(BZip2Threads, SameAsOneDecoder) {
    KESTRAFIL_REQUIRE_TOOL("bzip2");
    Write("text", MixedText(1500000));
    Write("small", "one block only\n");
    ASSERT_EQ(
        Sh("bzip2 -1 -c text > l1.bz2 && bzip2 -9 -c text > l9.bz2 && bzip2 -c small > small.bz2 && "
           "bzip2 -c /dev/null > empty.bz2 && cat l1.bz2 empty.bz2 small.bz2 > concat.bz2 && "
           "cat l1.bz2 > trail.bz2 && printf 'not a stream' >> trail.bz2 && "
           "cat small.bz2 > trailz.bz2 && printf 'BZ' >> trailz.bz2 && "
           "cat l1.bz2 > header.bz2 && printf 'BZh9' >> header.bz2 && "
           "cat l1.bz2 > badnext.bz2 && printf 'BZh91AY&SYgarbage' >> badnext.bz2 && "
           "printf 'BZh0' > nolevel.bz2 && printf 'BZ' > short.bz2 && "
           "head -c 300000 /dev/zero > zeros && cat text >> zeros && head -c 12000000 /dev/zero >> zeros && "
           "bzip2 -9 -c zeros > zeros.bz2"),
        0);
    OurWriter("text", "ours.bz2", 1);
    const auto l1 = testutil::ReadFile(P("l1.bz2"));
    ASSERT_GT(l1.size(), 100000u);
    // Cut at a stream's end mark, inside its CRC, in the middle and just after the header.
    for (size_t cut : {l1.size() - 2, l1.size() - 8, l1.size() / 2, size_t(20)})
        testutil::WriteFile(P("cut" + std::to_string(cut) + ".bz2"), l1.data(), cut);
    // A flipped byte early, in the middle and in the last block; a flipped bit in the combined CRC.
    for (size_t at : {size_t(100), l1.size() / 2, l1.size() - 100}) {
        auto bad = l1;
        bad[at] ^= 0x10;
        testutil::WriteFile(P("flip" + std::to_string(at) + ".bz2"), bad.data(), bad.size());
    }
    {
        auto bad = l1;
        bad[bad.size() - 2] ^= 0x01;
        testutil::WriteFile(P("crc.bz2"), bad.data(), bad.size());
    }
    const std::string text = testutil::ReadText(P("text"));

    struct Case {
        std::string name;
        int error;     // E_* or 0
        bool fellBack; // the one decoder took over
        bool isText;   // the whole output is the text
    };
    std::vector<Case> cases = {
        {"l1.bz2", 0, false, true},
        {"l9.bz2", 0, false, true},
        {"ours.bz2", 0, false, true},
        {"small.bz2", 0, false, false},
        {"empty.bz2", 0, false, false},
        {"concat.bz2", 0, false, false},
        {"trail.bz2", 0, false, true},
        {"trailz.bz2", 0, false, false},
        {"header.bz2", E_READ_FILE, true, true},
        {"badnext.bz2", E_READ_FILE, true, true},
        {"nolevel.bz2", E_BAD_HEADER, true, false},
        {"short.bz2", E_BAD_HEADER, true, false},
        {"zeros.bz2", 0, false, false},
        {"crc.bz2", E_DECOMPRESS, true, false},
    };
    for (size_t cut : {l1.size() - 2, l1.size() - 8, l1.size() / 2, size_t(20)})
        cases.push_back({"cut" + std::to_string(cut) + ".bz2", E_READ_FILE, true, false});
    for (size_t at : {size_t(100), l1.size() / 2, l1.size() - 100})
        cases.push_back({"flip" + std::to_string(at) + ".bz2", E_DECOMPRESS, true, false});
    if (testutil::HaveTool("pbzip2")) {
        ASSERT_EQ(Sh("pbzip2 -1 -p2 -c text > pb.bz2"), 0);
        cases.push_back({"pb.bz2", 0, false, true});
    } else if (testutil::UnderCi()) {
        ADD_FAILURE() << "pbzip2 is not installed (scripts/setup.sh installs it)";
    }

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Decoded one = DecodeFile(P(c.name), 0);
        for (int threads : {-1, 1, 3}) {
            SCOPED_TRACE(threads);
            const Decoded many = DecodeFile(P(c.name), threads, threads == 3 ? 4096 : 100003);
            EXPECT_EQ(many.error, c.error);
            EXPECT_EQ(one.error, c.error);
            EXPECT_TRUE(many.bytes == one.bytes) << many.bytes.size() << " vs " << one.bytes.size();
            EXPECT_EQ(many.trailing, one.trailing);
            EXPECT_EQ(many.streams, one.streams);
            EXPECT_EQ(many.fellBack, c.fellBack);
            if (c.isText) {
                EXPECT_TRUE(std::string(many.bytes.begin(), many.bytes.end()) == text);
            }
        }
        if (c.error == 0) {
            std::string oracle;
            testutil::Run({"sh", "-c", "bzip2 -dc " + c.name + " 2>/dev/null"}, &oracle, dir.Path());
            EXPECT_TRUE(oracle == std::string(one.bytes.begin(), one.bytes.end()));
        }
    }
}

// A peek at the first bytes decodes one block on the caller's thread; reading on starts the pool,
// and dropping the source midway leaves no thread behind.
TEST_F(BZip2Threads, PeekStartsNoThreadAndNoneOutlivesTheSource) {
    KESTRAFIL_REQUIRE_TOOL("bzip2");
    Write("text", MixedText(1500000));
    ASSERT_EQ(Sh("bzip2 -1 -c text > l1.bz2"), 0);
    const int before = ThreadCount();
    TFileStream32 in(P("l1.bz2"), fmOpenRead | fmShareDenyNone);
    {
        TBZip2Source source(in, 2);
        char block[512];
        ASSERT_EQ(source.Read(block, 512), 512);
        EXPECT_EQ(ThreadCount(), before);
        std::vector<char> buf(300000);
        ASSERT_GT(source.Read(buf.data(), int64_t(buf.size())), 0);
        ASSERT_GT(source.Read(buf.data(), int64_t(buf.size())), 0);
        EXPECT_EQ(ThreadCount(), before + 2);
    }
    EXPECT_EQ(ThreadCount(), before);
}
