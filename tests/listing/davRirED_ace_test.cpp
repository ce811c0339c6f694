// ACE directories. The only ACE tool here (unace 1.2) reads none of the samples, so the samples'
// listings are held against the bytes themselves: every stored entry's data, found from its
// listed header, has the CRC the header stores. The cases the samples lack (a damaged header after
// entries, an encrypted entry) are small ACE archives of stored entries built below byte by byte.
#include "davRirED.h"

#include "InteropSamples.h"
#include "TestUtil.h"

#include <gtest/gtest.h>

using namespace dav;

namespace {

// One entry as OnRead saw it; offset is the value OnRead passes, which the sample test treats as
// the file position where the entry's header begins.
struct Listed {
    std::string name, method;
    int64_t packed = 0, unpacked = 0, offset = 0;
    uint32_t crc = 0;
    bool encrypted = false;
};

// Entries in the order OnRead fired, plus every code OnError reported, so a test can check both
// what was listed and that a damage was reported.
struct Listing {
    std::vector<Listed> entries;
    std::vector<int> errors;
};

// The callbacks capture l by reference and fire only inside Activate, so l is complete once
// Activate returns; shown empty dirs make directory entries such as "t/" appear in the listing.
Listing ListAce(const std::string& path) {
    Listing l;
    TRirED r;
    r.SetFileSpec({"*"});
    r.SetShowEmptyDirs(true);
    r.OnError = [&](TZipCommon*, const std::string&, const std::string&, const std::string&, int code) {
        l.errors.push_back(code);
    };
    r.OnRead = [&](TZipCommon* s, int64_t offset, int) {
        l.entries.push_back({s->EntryName(), s->MethodName(), s->PackedSize(), s->UnpackedSize(), offset,
                             s->FileCRC(), s->Encrypted()});
    };
    r.SetArchiveFile(path);
    r.Activate();
    return l;
}

// Little-endian, low byte first: 0x1234 appends 0x34 and then 0x12.
void Put16(std::string& s, uint16_t v) {
    s += static_cast<char>(v & 0xFF);
    s += static_cast<char>(v >> 8);
}
// Two Put16 halves, low half first, so the four bytes come out least significant first.
void Put32(std::string& s, uint32_t v) {
    Put16(s, static_cast<uint16_t>(v));
    Put16(s, static_cast<uint16_t>(v >> 16));
}
// The header CRC: the low half of the running CRC-32 register over the header after its size.
std::string Block(const std::string& body) {
    // The size field is 16 bits wide, so a body must stay under 65536 bytes for its size to be
    // written whole.
    std::string b;
    Put16(b, static_cast<uint16_t>(Crc32Update(0xFFFFFFFFu, body.data(), body.size()) & 0xFFFF));
    Put16(b, static_cast<uint16_t>(body.size()));
    return b + body;
}

// The flags default to 0x0001; the encrypted case passes 0x4001, which differs only by 0x4000.
struct AceFile {
    std::string name, data;
    uint16_t flags = 0x0001;
};

// A main header block is followed, for each file, by a header block and then the file's bytes
// unchanged. So packed and unpacked sizes are both the data length, and an entry's data begins
// right after its header block.
std::string BuildAce(const std::vector<AceFile>& files) {
    // The length 14 is given explicitly because the literal begins with NUL bytes, at which a
    // plain const char* constructor would stop.
    std::string main("\x00\x00\x00**ACE**\x14\x14\x02\x00", 14);
    Put32(main, 0x5A2E6C21);
    main.append(8, '\0');
    std::string out = Block(main);
    for (const AceFile& f : files) {
        std::string h("\x01", 1);
        Put16(h, f.flags);
        Put32(h, static_cast<uint32_t>(f.data.size()));
        Put32(h, static_cast<uint32_t>(f.data.size()));
        Put32(h, 0x5A2E6C21);
        Put32(h, 0x20);
        // This is the same CRC form that the sample test compares with the listed CRC.
        Put32(h, Crc32Update(0xFFFFFFFFu, f.data.data(), f.data.size()));
        h += std::string("\x00\x03\x0A\x00\x00\x00", 6); // stored
        // The name goes inside the block, so the header CRC covers it. The body before the name is
        // 1+2+4*5+6+2 = 31 bytes, so the name starts 4+31 = 35 bytes into the header block.
        Put16(h, static_cast<uint16_t>(f.name.size()));
        out += Block(h + f.name) + f.data;
    }
    return out;
}

} // namespace

// Each sample must list the expected names without errors. Each stored file's data, located from
// its header, must then hash to the listed CRC.
TEST(AceListing, SamplesListWhatTheirBytesHold) {
    KESTRAFIL_REQUIRE_INTEROP();
    struct Case {
        const char* sample;
        std::vector<std::string> names;
    } cases[] = {
        {"ace/plain.ace", {"ace.txt"}},
        {"ace/patool.ace", {"t/", "t/t.txt"}},
        {"ace/nested-dirs.ace", {"derp/", "derp/b00/", "derp/b00/ace.txt"}},
    };
    for (const Case& c : cases) {
        const std::string path = testutil::Interop().PathOf(c.sample);
        const Listing l = ListAce(path);
        EXPECT_EQ(l.errors, std::vector<int>{}) << c.sample;
        std::vector<std::string> names;
        for (const Listed& e : l.entries) names.push_back(e.name);
        EXPECT_EQ(names, c.names) << c.sample;
        const std::vector<uint8_t> bytes = testutil::ReadFile(path);
        for (const Listed& e : l.entries) {
            // Directory entries carry no data to hash.
            if (e.name.back() == '/') continue;
            // Only stored data can be hashed straight from the archive bytes.
            ASSERT_EQ(e.method, "Stored") << e.name;
            const size_t header = static_cast<size_t>(e.offset);
            // The header size at header+2 and header+3 must lie inside the file before it is read.
            ASSERT_LE(header + 4, bytes.size());
            // For example, a header at 100 whose size bytes are 0x2A 0x00 puts the data at
            // 100+4+42 = 146.
            const size_t data = header + 4 + (bytes[header + 2] | (bytes[header + 3] << 8));
            ASSERT_LE(data + static_cast<size_t>(e.packed), bytes.size()) << e.name;
            EXPECT_EQ(e.packed, e.unpacked) << e.name;
            EXPECT_EQ(Crc32Update(0xFFFFFFFFu, bytes.data() + data, static_cast<size_t>(e.packed)), e.crc)
                << e.name;
        }
    }
}

// The two entries differ only in their flags, so the encrypted mark must come from the 0x4000
// part.
TEST(AceListing, EncryptedEntriesAreMarked) {
    testutil::ScratchDir dir;
    testutil::WriteFile(dir / "e.ace", BuildAce({{"open.txt", "abc"}, {"locked.txt", "xyz", 0x4001}}));
    const Listing l = ListAce(dir / "e.ace");
    EXPECT_EQ(l.errors, std::vector<int>{});
    ASSERT_EQ(l.entries.size(), 2u);
    EXPECT_FALSE(l.entries[0].encrypted);
    EXPECT_TRUE(l.entries[1].encrypted);
    EXPECT_EQ(l.entries[1].name, "locked.txt");
}

// Three good entries are listed first to find where the third header sits. That header is then
// broken three ways, and each way must still list the first two entries and report exactly one
// E_BAD_HEADER.
TEST(AceListing, ADamagedHeaderAfterEntriesListsThemAndSaysSo) {
    testutil::ScratchDir dir;
    const std::string good = BuildAce({{"one.txt", "1"}, {"two.txt", "22"}, {"three.txt", "333"}});
    const Listing whole = ListAce((testutil::WriteFile(dir / "good.ace", good), dir / "good.ace"));
    ASSERT_EQ(whole.entries.size(), 3u);
    ASSERT_EQ(whole.errors, std::vector<int>{});
    // The offset is where the third header block starts: bytes +0..1 hold its CRC, +2..3 its size,
    // and +35 begins the name.
    const size_t third = static_cast<size_t>(whole.entries[2].offset);
    struct Case {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"a flipped name byte",
         good.substr(0, third + 36) + char(good[third + 36] ^ 1) + good.substr(third + 37)},
        {"a header size past the end", good.substr(0, third + 2) + "\xF0\x7F" + good.substr(third + 4)},
        {"cut inside the header", good.substr(0, third + 10)},
    };
    // Every case overwrites the same bad.ace, so each listing sees only its own damage.
    for (const Case& c : cases) {
        testutil::WriteFile(dir / "bad.ace", c.bytes);
        const Listing l = ListAce(dir / "bad.ace");
        ASSERT_EQ(l.entries.size(), 2u) << c.what;
        EXPECT_EQ(l.entries[1].name, "two.txt") << c.what;
        EXPECT_EQ(l.errors, std::vector<int>{E_BAD_HEADER}) << c.what;
    }
}
