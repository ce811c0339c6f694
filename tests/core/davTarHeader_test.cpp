// The TAR header reader on headers built here byte by byte: no tool writes an 8 GiB size into a
// small file, a long name whose size field lies, or a prefix behind GNU's magic, and these are the
// cases the reader must bound. Archives from the real tools are read in the listing tests.
#include "davTarHeader.h"

#include "FuzzReplay.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

using namespace dav;

namespace {

class MemorySource : public TTarSource {
  public:
    explicit MemorySource(std::vector<uint8_t> b) : bytes_(std::move(b)) {}
    int64_t Read(void* buffer, int64_t count) override {
        const int64_t n = std::min<int64_t>(count, static_cast<int64_t>(bytes_.size() - pos_));
        std::memcpy(buffer, bytes_.data() + pos_, static_cast<size_t>(n));
        pos_ += static_cast<size_t>(n);
        return n;
    }

  private:
    std::vector<uint8_t> bytes_;
    size_t pos_ = 0;
};

struct Header {
    uint8_t b[512] = {};
    Header(const std::string& name, char type, uint64_t size,
           const char* magic = "ustar\0"
                               "00") {
        std::memcpy(b, name.data(), std::min<size_t>(name.size(), 100));
        std::memcpy(b + 100, "0000644", 8);
        std::memcpy(b + 108, "0001750", 8);
        std::memcpy(b + 116, "0001750", 8);
        Octal(124, 12, size);
        std::memcpy(b + 136, "14500000000", 12);
        b[156] = static_cast<uint8_t>(type);
        std::memcpy(b + 257, magic, 8);
    }
    void Octal(size_t at, size_t len, uint64_t v) {
        std::string digits(len - 1, '0');
        for (size_t i = len - 1; i-- > 0; v >>= 3) digits[i] = static_cast<char>('0' + (v & 7));
        std::memcpy(b + at, digits.data(), len - 1);
        b[at + len - 1] = 0;
    }
    void Text(size_t at, const std::string& s) { std::memcpy(b + at, s.data(), s.size()); }
    void Seal() {
        uint32_t sum = 0;
        std::memset(b + 148, ' ', 8);
        for (uint8_t c : b) sum += c;
        char field[8];
        std::snprintf(field, sizeof field, "%06o", sum);
        std::memcpy(b + 148, field, 7);
        b[155] = ' ';
    }
};

void Put(std::vector<uint8_t>& out, Header h) {
    h.Seal();
    out.insert(out.end(), h.b, h.b + 512);
}
void PutData(std::vector<uint8_t>& out, const std::string& data) {
    out.insert(out.end(), data.begin(), data.end());
    out.resize(out.size() + (512 - data.size() % 512) % 512, 0);
}
void PutEnd(std::vector<uint8_t>& out) {
    out.resize(out.size() + 1024, 0);
}

std::string Pax(const std::string& key, const std::string& value) {
    const std::string body = " " + key + "=" + value + "\n";
    size_t len = body.size() + 1;
    while (std::to_string(len).size() + body.size() != len) ++len;
    return std::to_string(len) + body;
}

TEST(TarNumber, OctalAndBase256) {
    struct Case {
        std::string field;
        bool ok;
        int64_t value;
    };
    const std::vector<Case> cases = {
        {std::string("0000644\0", 8), true, 0644},
        {std::string("  644 \0\0", 8), true, 0644}, // leading blanks, ends at a blank
        {std::string("644\0"
                     "9x9\0",
                     8),
         true, 0644},                                  // ends at the first NUL
        {std::string("\0\0\0\0\0\0\0\0", 8), true, 0}, // empty
        {std::string("64x4\0\0\0\0", 8), false, 0},    // no octal digit
        {std::string("6448\0\0\0\0", 8), false, 0},
        {std::string("77777777777\0", 12), true, 077777777777},
        {std::string("\x80\0\0\0\0\0\0\x02\0\0\0\0", 12), true, int64_t(8) << 30},       // 8 GiB
        {std::string("\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff", 12), true, -1}, // before 1970
        {std::string("\x80\x01\0\0\0\0\0\0\0\0\0\0", 12), false, 0},                     // 2^80
    };
    for (const Case& c : cases) {
        int64_t v = 12345;
        EXPECT_EQ(TarNumber(reinterpret_cast<const uint8_t*>(c.field.data()), c.field.size(), v), c.ok)
            << testing::PrintToString(c.field);
        if (c.ok) {
            EXPECT_EQ(v, c.value) << testing::PrintToString(c.field);
        }
    }
}

TEST(TarReader, NamesFromPrefixLongNamesAndPax) {
    std::vector<uint8_t> tar;
    Header withPrefix("file.txt", '0', 3);
    withPrefix.Text(345, "some/folder");
    Put(tar, withPrefix);
    PutData(tar, "abc");
    // GNU keeps times where POSIX keeps the prefix: no prefix is read behind its magic.
    Header gnu("gnu.txt", '0', 0, "ustar  \0");
    gnu.Text(345, "14500000000");
    Put(tar, gnu);
    const std::string longName(300, 'n'), longLink(200, 'k');
    Put(tar, Header("././@LongLink", 'L', longName.size() + 1, "ustar  \0"));
    PutData(tar, longName + '\0');
    Put(tar, Header("././@LongLink", 'K', longLink.size() + 1, "ustar  \0"));
    PutData(tar, longLink + '\0');
    Put(tar, Header(longName.substr(0, 100), '2', 0, "ustar  \0"));
    // A global header's path is a default for nobody here; the next entry's own pax path wins.
    const std::string global = Pax("path", "global-name");
    Put(tar, Header("pax_global_header", 'g', global.size()));
    PutData(tar, global);
    const std::string pax = Pax("path", "pax/" + std::string(250, 'p')) + Pax("linkpath", "target") +
                            Pax("size", "5") + Pax("mtime", "1700000000.25") + Pax("comment", "x");
    Put(tar, Header("PaxHeaders/x", 'x', pax.size()));
    PutData(tar, pax);
    Put(tar, Header("short", '0', 99));
    PutData(tar, "12345");
    Put(tar, Header("contiguous", '7', 0));
    Put(tar, Header("folder/", '5', 1000)); // a folder's size is no data
    Put(tar, Header("after", '6', 0));
    PutEnd(tar);

    MemorySource src(tar);
    TTarReader reader(src);
    TTarEntry e;
    struct Want {
        std::string name, link;
        TTarKind kind;
        uint64_t size;
    };
    const std::vector<Want> wants = {
        {"some/folder/file.txt", "", TTarKind::File, 3},
        {"gnu.txt", "", TTarKind::File, 0},
        {longName, longLink, TTarKind::SymLink, 0},
        {"pax/" + std::string(250, 'p'), "target", TTarKind::File, 5},
        {"contiguous", "", TTarKind::File, 0},
        {"folder/", "", TTarKind::Directory, 0},
        {"after", "", TTarKind::Fifo, 0},
    };
    uint64_t last = 0;
    for (const Want& w : wants) {
        ASSERT_EQ(reader.Next(e), TTarStatus::Entry) << w.name;
        EXPECT_EQ(e.Name, w.name);
        EXPECT_EQ(e.LinkName, w.link) << w.name;
        EXPECT_EQ(e.Kind, w.kind) << w.name;
        EXPECT_EQ(e.Size, w.size) << w.name;
        EXPECT_GT(reader.Position(), last) << w.name;
        last = reader.Position();
        if (w.size == 5) {
            EXPECT_EQ(e.MTime, 1700000000);
        }
    }
    EXPECT_EQ(reader.Next(e), TTarStatus::End);
    EXPECT_EQ(reader.Next(e), TTarStatus::End);
}

TEST(TarReader, SizesThatLieStopTheWalk) {
    struct Case {
        const char* why;
        std::vector<uint8_t> tar;
        size_t entries;
        TTarStatus end;
    };
    std::vector<Case> cases;
    {
        // Base-256 says 8 GiB of data; the file holds one block.
        std::vector<uint8_t> t;
        Header h("huge", '0', 0);
        const uint8_t size[12] = {0x80, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0};
        std::memcpy(h.b + 124, size, 12);
        Put(t, h);
        PutData(t, "x");
        cases.push_back({"8 GiB size", t, 1, TTarStatus::Truncated});
    }
    {
        // A long name bigger than any name: refused before anything is allocated for it.
        std::vector<uint8_t> t;
        Put(t, Header("./@LongLink", 'L', uint64_t(1) << 33));
        PutData(t, "n");
        cases.push_back({"long name of 8 GiB", t, 0, TTarStatus::Damaged});
    }
    {
        // A long name whose data is cut short by the end of the file.
        std::vector<uint8_t> t;
        Put(t, Header("./@LongLink", 'L', 4000));
        PutData(t, "n");
        cases.push_back({"long name past the end", t, 0, TTarStatus::Damaged});
    }
    {
        std::vector<uint8_t> t;
        Put(t, Header("ok", '0', 2));
        PutData(t, "ok");
        Header bad("bad", '0', 0);
        bad.Seal();
        bad.b[0] = 'B'; // changed after the sum
        t.insert(t.end(), bad.b, bad.b + 512);
        PutEnd(t);
        cases.push_back({"sum fails after an entry", t, 1, TTarStatus::Damaged});
    }
    {
        std::vector<uint8_t> t;
        Header h("bad-size", '0', 0);
        h.Text(124, "00000009999");
        Put(t, h);
        cases.push_back({"size not octal", t, 0, TTarStatus::Damaged});
    }
    {
        std::vector<uint8_t> t;
        Put(t, Header("ok", '0', 0));
        t.resize(t.size() + 100, 'x');
        cases.push_back({"half a block", t, 1, TTarStatus::Truncated});
    }
    {
        std::vector<uint8_t> t;
        Put(t, Header("no-end-blocks", '0', 1));
        PutData(t, "1");
        cases.push_back({"no end blocks", t, 1, TTarStatus::End});
    }
    {
        // A pax header with nonsense records: nothing of it is taken, the entry still is.
        std::vector<uint8_t> t;
        const std::string junk = "99999 path=x\n3 \n0 =\nabc";
        Put(t, Header("PaxHeaders/j", 'x', junk.size()));
        PutData(t, junk);
        Put(t, Header("plain", '0', 0));
        PutEnd(t);
        cases.push_back({"malformed pax", t, 1, TTarStatus::End});
    }
    for (const Case& c : cases) {
        MemorySource src(c.tar);
        TTarReader reader(src);
        TTarEntry e;
        size_t n = 0;
        TTarStatus s;
        while ((s = reader.Next(e)) == TTarStatus::Entry) {
            ++n;
            ASSERT_LE(n, 10u) << c.why;
        }
        EXPECT_EQ(n, c.entries) << c.why;
        EXPECT_EQ(s, c.end) << c.why;
        if (c.entries == 1 && std::string(c.why) == "malformed pax") {
            EXPECT_EQ(e.Name, "plain");
        }
    }
}

TEST(TarReader, DataIsReadUpToItsSize) {
    std::vector<uint8_t> tar;
    Put(tar, Header("a", '0', 5));
    PutData(tar, "hello");
    Put(tar, Header("b", '0', 600));
    PutData(tar, std::string(600, 'b'));
    PutEnd(tar);
    MemorySource src(tar);
    TTarReader reader(src);
    TTarEntry e;
    ASSERT_EQ(reader.Next(e), TTarStatus::Entry);
    char buf[16] = {};
    EXPECT_EQ(reader.ReadData(buf, sizeof buf), 5);
    EXPECT_EQ(std::string(buf, 5), "hello");
    EXPECT_EQ(reader.ReadData(buf, sizeof buf), 0);
    ASSERT_EQ(reader.Next(e), TTarStatus::Entry);
    EXPECT_EQ(e.Name, "b");
    EXPECT_EQ(reader.ReadData(buf, 4), 4); // the rest is passed over by Next
    EXPECT_EQ(reader.Next(e), TTarStatus::End);
}

} // namespace

// The fuzzer's corpus and reproducers (fuzz/corpus/tarheader, fuzz/regressions/tarheader): every
// input walks to an end, one block or more per entry.
namespace {
class TarHeaderCorpus : public testing::TestWithParam<std::filesystem::path> {};
} // namespace

TEST_P(TarHeaderCorpus, WalksForwardToAnEnd) {
    std::ifstream in(GetParam(), std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t size = bytes.size();
    MemorySource src(std::move(bytes));
    TTarReader reader(src);
    TTarEntry e;
    uint64_t last = 0;
    while (reader.Next(e) == TTarStatus::Entry) {
        ASSERT_GT(reader.Position(), last);
        ASSERT_LE(reader.Position(), size);
        last = reader.Position();
    }
}

INSTANTIATE_TEST_SUITE_P(TarHeader, TarHeaderCorpus,
                         testing::ValuesIn(testutil::FuzzReplayFiles("tarheader")), testutil::FuzzReplayName);
