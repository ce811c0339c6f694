#include "davBase.h"
#include "davCrypt.h"

#include "TestUtil.h"
#include "ZipBuilder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>

using namespace dav;

namespace {

struct ZipEntryView {
    TCentralFileHeader central;
    std::vector<uint8_t> data; // the entry's stored bytes, encryption header included
};

// The first entry of a one-file archive, located through its central directory.
ZipEntryView FirstEntry(const std::vector<uint8_t>& zip) {
    ZipEntryView v;
    TEndOfCentralDir end;
    end.Parse(&zip[zip.size() - TEndOfCentralDir::kSize]);
    v.central.Parse(&zip[end.CentralDirOffset]);
    TLocalFileHeader local;
    local.Parse(&zip[v.central.RelativeOffsetOfLocalHeader]);
    const size_t start = v.central.RelativeOffsetOfLocalHeader + TLocalFileHeader::kSize +
                         local.FileNameLength + local.ExtraFieldLength;
    v.data.assign(zip.begin() + static_cast<long>(start),
                  zip.begin() + static_cast<long>(start + v.central.CompressedSize));
    return v;
}

// Deciphers an entry with a password; empty result when the header check refuses it.
std::optional<std::string> Open(const ZipEntryView& e, const std::string& password) {
    TZipCrypto crypto(DefaultSeeds(skData));
    if (!CheckPasswordHeader(crypto, password, e.data.data(), e.central.GeneralFlags, e.central.Crc32,
                             e.central.LastModTime, DefaultSeeds(skData)))
        return std::nullopt;
    TMemoryStream32 packed;
    packed.Write(e.data.data() + kEncryptionHeaderSize,
                 static_cast<int64_t>(e.data.size() - kEncryptionHeaderSize));
    packed.Seek(0, soBeginning);
    std::string plain(e.central.UncompressedSize, '\0');
    if (e.central.CompressionMethod == 0) {
        packed.Read(plain.data(), static_cast<int64_t>(plain.size()));
        crypto.Decipher(reinterpret_cast<uint8_t*>(plain.data()), plain.size());
    } else {
        TDecompressStream inflater(packed, &crypto);
        const int64_t n = inflater.Read(plain.data(), static_cast<int64_t>(plain.size()));
        if (n != static_cast<int64_t>(plain.size())) return std::string();
    }
    return plain;
}

// A one-entry stored archive enciphered here with the traditional cipher.
std::vector<uint8_t> MakeEncryptedStoredZip(const std::string& name, const std::string& content,
                                            const std::string& password) {
    const uint32_t crc = Crc32(content.data(), content.size());
    TZipCrypto crypto(DefaultSeeds(skData));
    const auto header = MakeEncryptionHeader(crypto, password, crc, DefaultSeeds(skData));
    std::string body = content;
    crypto.Encipher(reinterpret_cast<uint8_t*>(body.data()), body.size());
    testutil::ZipEntrySpec e;
    e.name = name;
    e.data = std::string(header.begin(), header.end()) + body;
    e.flags = kZipFlagEncrypted;
    e.crc = crc;
    e.uncompressedSize = static_cast<uint32_t>(content.size());
    e.externalAttr = (0100644u << 16) | 0x20;
    return testutil::BuildZip({e});
}

std::string SampleText() {
    std::string s;
    for (int i = 0; i < 400; ++i) s += "line " + std::to_string(i) + " of a text that compresses well\n";
    return s;
}

} // namespace

TEST(DavCryptInterop, DeciphersEntriesMadeByZip) {
    KESTRAFIL_REQUIRE_TOOL("zip");
    testutil::ScratchDir dir;
    const std::string text = SampleText();
    testutil::WriteFile(dir / "notes.txt", text);
    for (const char* level : {"-0", "-6"}) {
        const std::string zipPath = dir / (std::string("e") + level + ".zip");
        ASSERT_EQ(testutil::Run({"zip", "-q", level, "-P", "s3cret pass", zipPath, "notes.txt"}, nullptr,
                                dir.Path()),
                  0);
        const ZipEntryView entry = FirstEntry(testutil::ReadFile(zipPath));
        ASSERT_TRUE(entry.central.GeneralFlags & kZipFlagEncrypted);
        EXPECT_EQ(Open(entry, "s3cret pass"), text) << level;
        EXPECT_EQ(Open(entry, "s3cret pass"), text) << "a second try starts afresh";
        // A wrong password is refused by the check byte or, one time in 256, by the CRC.
        for (const char* wrong : {"s3cret pas", "S3cret pass", "x", "s3cret pass "}) {
            const auto plain = Open(entry, wrong);
            if (plain) {
                EXPECT_NE(Crc32(plain->data(), plain->size()), entry.central.Crc32) << wrong;
            }
        }
    }
}

TEST(DavCryptInterop, UnzipAcceptsAnEntryEncipheredHere) {
    KESTRAFIL_REQUIRE_TOOL("unzip");
    testutil::ScratchDir dir;
    const std::string content = SampleText();
    const std::string zipPath = dir / "ours.zip";
    const auto zip = MakeEncryptedStoredZip("ours.txt", content, "open sesame");
    testutil::WriteFile(zipPath, zip.data(), zip.size());

    std::string out;
    EXPECT_EQ(testutil::Run({"unzip", "-t", "-P", "open sesame", zipPath}, &out), 0) << out;
    EXPECT_NE(out.find("No errors"), std::string::npos) << out;
    EXPECT_EQ(testutil::Run({"unzip", "-p", "-P", "open sesame", zipPath}, &out), 0);
    EXPECT_EQ(out, content);
    EXPECT_NE(testutil::Run({"unzip", "-t", "-P", "wrong", zipPath}, &out), 0) << out;

    // And our own reader agrees with what we wrote.
    EXPECT_EQ(Open(FirstEntry(zip), "open sesame"), content);
}

TEST(DavCrypt, HeaderCheckRules) {
    const uint32_t crc = 0xAB123456;
    const uint16_t time = 0xCD00;
    TZipCrypto crypto(DefaultSeeds(skData));

    // An empty password never opens an entry, even one whose check byte it matches.
    auto header = MakeEncryptionHeader(crypto, "", crc, DefaultSeeds(skData));
    EXPECT_FALSE(CheckPasswordHeader(crypto, "", header.data(), 0, crc, time, DefaultSeeds(skData)));

    header = MakeEncryptionHeader(crypto, "pw", crc, DefaultSeeds(skData));
    EXPECT_TRUE(CheckPasswordHeader(crypto, "pw", header.data(), 0, crc, time, DefaultSeeds(skData)));
    // With a data descriptor the check byte is the time's high byte, not the CRC's.
    EXPECT_FALSE(CheckPasswordHeader(crypto, "pw", header.data(), kZipFlagDataDescriptor, crc, time,
                                     DefaultSeeds(skData)));
    auto timed = MakeEncryptionHeader(crypto, "pw", uint32_t(time) << 16, DefaultSeeds(skData));
    EXPECT_TRUE(CheckPasswordHeader(crypto, "pw", timed.data(), kZipFlagDataDescriptor, crc, time,
                                    DefaultSeeds(skData)));

    // Ten random bytes: two headers for the same password differ.
    EXPECT_NE(MakeEncryptionHeader(crypto, "pw", crc, DefaultSeeds(skData)),
              MakeEncryptionHeader(crypto, "pw", crc, DefaultSeeds(skData)));
}

TEST(DavCrypt, LongPasswordsUseEveryByte) {
    const std::string longPw(300, 'k');
    TZipCrypto a(DefaultSeeds(skData)), b(DefaultSeeds(skData));
    a.SetupPassword(longPw, DefaultSeeds(skData));
    b.SetupPassword(longPw.substr(0, 300 % 256), DefaultSeeds(skData));
    EXPECT_NE(a.Keys(), b.Keys());
}

TEST(DavCrypt, HeaderCipherNeedsTheSameSeeds) {
    uint8_t fixed[26], name[7] = {'a', '/', 'b', '.', 't', 'x', 't'};
    for (int i = 0; i < 26; ++i) fixed[i] = static_cast<uint8_t>(i * 7);
    uint8_t f2[26], n2[7];
    std::memcpy(f2, fixed, 26);
    std::memcpy(n2, name, 7);
    const TSeedKeyRecord seeds = DefaultSeeds(skHeader);
    HeaderEncipher(f2, 26, n2, 7, seeds);
    EXPECT_NE(std::memcmp(f2, fixed, 26), 0);

    // The name continues the fixed part's key stream.
    uint8_t joined[33];
    std::memcpy(joined, fixed, 26);
    std::memcpy(joined + 26, name, 7);
    TZipCrypto one(seeds);
    one.Encipher(joined, 33);
    EXPECT_EQ(std::memcmp(joined, f2, 26), 0);
    EXPECT_EQ(std::memcmp(joined + 26, n2, 7), 0);

    uint8_t f3[26], n3[7];
    std::memcpy(f3, f2, 26);
    std::memcpy(n3, n2, 7);
    HeaderDecipher(f3, 26, n3, 7, TSeedKeyRecord{1, 2, 3});
    EXPECT_NE(std::memcmp(n3, name, 7), 0);
    HeaderDecipher(f2, 26, n2, 7, seeds);
    EXPECT_EQ(std::memcmp(f2, fixed, 26), 0);
    EXPECT_EQ(std::memcmp(n2, name, 7), 0);
}

TEST(DavCrypt, SeedKeysAreProcessWide) {
    TSeedKeys a(skData), b(skData);
    a.SetKey1(0xDEADBEEF);
    EXPECT_EQ(b.Key1(), 0xDEADBEEFu);
    EXPECT_EQ(GetSeeds(skData).Key1, 0xDEADBEEFu);
    TSeedKeys fresh(skData); // creating one restores the defaults
    EXPECT_EQ(a.Record(), DefaultSeeds(skData));
    EXPECT_EQ(DefaultSeeds(skData), (TSeedKeyRecord{0x12345678, 0x23456789, 0x34567890}));
}
