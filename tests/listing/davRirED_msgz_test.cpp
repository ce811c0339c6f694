// MsGZ directories. No tool here writes the format and no sample of it is known, so the archive
// is built below byte by byte: a 54-byte lead whose value at 41 starts the record chain, the
// chain, then the entry headers, the first 5 bytes before where the chain ends.
#include "davRirED.h"

#include "TestUtil.h"

#include <gtest/gtest.h>

using namespace dav;

namespace {

void Put16(std::string& s, size_t at, uint16_t v) {
    s[at] = static_cast<char>(v & 0xFF);
    s[at + 1] = static_cast<char>(v >> 8);
}
void Put32(std::string& s, size_t at, uint32_t v) {
    Put16(s, at, static_cast<uint16_t>(v));
    Put16(s, at + 2, static_cast<uint16_t>(v >> 16));
}

std::string Header(uint32_t original, uint32_t packed, uint16_t distance, const std::string& name) {
    std::string h(29, '\0');
    Put32(h, 2, original);
    Put32(h, 6, packed);
    Put32(h, 10, 54);
    Put16(h, 14, 0x5A2E);
    Put16(h, 16, 0x6C21);
    Put16(h, 18, 0x20);
    Put16(h, 22, distance);
    h[28] = static_cast<char>(name.size());
    return h + name;
}

std::string BuildMsGz() {
    std::string f(65, '\0');
    f[0] = '\x13', f[1] = '\x5D', f[2] = '\x65', f[3] = '\x8C';
    Put32(f, 41, 54); // the chain starts at 54
    Put16(f, 56, 16); // and steps to 70, whose step (the first header's bytes 7 and 8) is 0
    const std::string second = Header(3, 3, 0, "b.txt");
    return f + Header(10, 5, static_cast<uint16_t>(29 + 5), "a.txt") + second;
}

struct Listing {
    std::vector<std::string> names;
    std::vector<int64_t> sizes, packed;
    std::vector<int> errors;
};

Listing ListMsGz(const std::string& path) {
    Listing l;
    TRirED r;
    r.SetFileSpec({"*"});
    r.OnError = [&](TZipCommon*, const std::string&, const std::string&, const std::string&, int code) {
        l.errors.push_back(code);
    };
    r.OnRead = [&](TZipCommon* s, int64_t, int) {
        l.names.push_back(s->EntryName());
        l.sizes.push_back(s->UnpackedSize());
        l.packed.push_back(s->PackedSize());
    };
    r.SetArchiveFile(path);
    r.Activate();
    return l;
}

} // namespace

TEST(MsGzListing, ListsTheHeadersTheChainLeadsTo) {
    testutil::ScratchDir dir;
    testutil::WriteFile(dir / "m.bin", BuildMsGz());
    const Listing l = ListMsGz(dir / "m.bin");
    EXPECT_EQ(l.errors, std::vector<int>{});
    EXPECT_EQ(l.names, (std::vector<std::string>{"a.txt", "b.txt"}));
    EXPECT_EQ(l.sizes, (std::vector<int64_t>{10, 3}));
    EXPECT_EQ(l.packed, (std::vector<int64_t>{5, 3}));
}

TEST(MsGzListing, AHeaderCutShortAfterEntriesListsThemAndSaysSo) {
    testutil::ScratchDir dir;
    const std::string whole = BuildMsGz();
    // Cut inside the second header: the first is listed, then 25114.
    testutil::WriteFile(dir / "cut.bin", whole.substr(0, whole.size() - 20));
    const Listing l = ListMsGz(dir / "cut.bin");
    EXPECT_EQ(l.names, std::vector<std::string>{"a.txt"});
    EXPECT_EQ(l.errors, std::vector<int>{E_BAD_HEADER});
}
