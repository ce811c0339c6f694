/*
 * Tests WinZip-style AES entries in both directions: the helpers that map the extra field to an
 * encryption method, entries made by the 7z tool and opened here, and one-entry AE-2 archives
 * built here that 7z must test and extract. ReadAesEntry walks a one-entry archive from its end
 * record to the central header, the local header and the AES extra field, and slices out the
 * entry's bytes. Open replays the extractor's order on those bytes: VerifyPassword reads salt and
 * verifier, the ciphertext is decrypted directly or through the inflater, and CheckAuthCode reads
 * the trailing code last. MakeAesZip writes a placeholder local header, encrypts, and patches the
 * header once the sizes are known.
 */
#include "davAES.h"
#include "davBase.h"
#include "davGbls.h"
#include "davStreams.h"
#include "davUnZIP.h"

#include "TestUtil.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <zlib.h>

#include <algorithm>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

using namespace dav;

namespace {

// One AES entry of a one-file archive: its headers and its data (salt to auth code).
struct AesEntry {
    TCentralFileHeader central;
    TEncryptionExtra extra;
    // The entry's bytes from the end of the local extra field, CompressedSize long: salt,
    // verifier, ciphertext and auth code in that order.
    std::vector<uint8_t> data;
    int Strength() const { return extra.Strength; }
};

// Walks extra records laid out as 2-byte id, 2-byte size and payload; with no AES record it
// returns a default TEncryptionExtra, and with several the last one wins. The size >= 7 check
// keeps the reads at offsets 4 to 10 inside the payload.
TEncryptionExtra FindAesField(const uint8_t* p, size_t len) {
    TEncryptionExtra x;
    for (size_t i = 0; i + 4 <= len;) {
        const uint16_t id = GetLE16(p + i), size = GetLE16(p + i + 2);
        if (id == kAesExtraId && size >= 7 && i + 4 + size <= len) {
            x.HeaderId = id;
            x.DataSize = size;
            x.AesVersion = GetLE16(p + i + 4);
            x.Vendor[0] = static_cast<char>(p[i + 6]);
            x.Vendor[1] = static_cast<char>(p[i + 7]);
            x.Strength = p[i + 8];
            x.ActualMethod = GetLE16(p + i + 9);
        }
        // A record of size 7 moves i on by 11; a size that runs past len makes i + 4 exceed len
        // and ends the loop.
        i += 4 + size;
    }
    return x;
}

// Assumes a well-formed archive of one entry with no archive comment, so the end record fills the
// last kSize bytes; no offset is bounds-checked.
AesEntry ReadAesEntry(const std::vector<uint8_t>& zip) {
    AesEntry e;
    TEndOfCentralDir end;
    end.Parse(&zip[zip.size() - TEndOfCentralDir::kSize]);
    e.central.Parse(&zip[end.CentralDirOffset]);
    TLocalFileHeader local;
    const size_t at = e.central.RelativeOffsetOfLocalHeader;
    local.Parse(&zip[at]);
    // The data begins after the fixed header, the file name and the local extra field, whose
    // length can differ from the central one.
    const size_t extraAt = at + TLocalFileHeader::kSize + local.FileNameLength;
    e.extra = FindAesField(&zip[extraAt], local.ExtraFieldLength);
    const size_t start = extraAt + local.ExtraFieldLength;
    e.data.assign(zip.begin() + static_cast<long>(start),
                  zip.begin() + static_cast<long>(start + e.central.CompressedSize));
    return e;
}

// Decrypts in pieces of uneven sizes, so keystream blocks straddle the calls.
void DecryptInPieces(TdavAES& aes, uint8_t* p, size_t n) {
    // 1, 5, 31 and 3 are not multiples of 16, so later pieces begin partway through a keystream
    // block; the cycle repeats until n is used up, and min clamps the final piece.
    static const size_t pieces[] = {1, 5, 16, 31, 1000, 70000, 3};
    for (size_t i = 0, k = 0; i < n; k = (k + 1) % std::size(pieces)) {
        const size_t m = std::min(pieces[k], n - i);
        aes.Decrypt(p + i, m);
        i += m;
    }
}

// Opens an entry as the extractor does: nullopt when the password or the auth code is refused.
std::optional<std::vector<uint8_t>> Open(const AesEntry& e, const std::string& password) {
    TMemoryStream32 in;
    in.Write(e.data.data(), static_cast<int64_t>(e.data.size()));
    in.SetPosition(0);
    // A reader only: it takes its salt, verifier, ciphertext and auth code from in.
    TdavAES aes(&in, nullptr);
    int overhead = 0;
    if (!aes.VerifyPassword(password, e.Strength(), overhead)) return std::nullopt;
    // Overhead counts the bytes around the ciphertext, so what remains of the entry is ciphertext.
    const size_t cipherLen = e.data.size() - static_cast<size_t>(overhead);
    std::vector<uint8_t> plain;
    // Method 0 is stored data: the ciphertext is read and decrypted in place.
    if (e.extra.ActualMethod == 0) {
        plain.resize(cipherLen);
        EXPECT_TRUE(in.ReadExact(plain.data(), static_cast<int64_t>(cipherLen)));
        DecryptInPieces(aes, plain.data(), plain.size());
    } else {
        // The inflater reads ahead, so it gets only the ciphertext, never the auth code.
        TMemoryStream32 packed;
        // in.Position() is just past the salt and verifier here, so this copies exactly the
        // ciphertext.
        packed.Write(e.data.data() + in.Position(), static_cast<int64_t>(cipherLen));
        packed.SetPosition(0);
        TDecompressStream inflater(packed, &aes);
        // The inflater is asked for exactly the size the central header records.
        plain.resize(e.central.UncompressedSize);
        EXPECT_EQ(inflater.Read(plain.data(), static_cast<int64_t>(plain.size())),
                  static_cast<int64_t>(plain.size()));
        // The inflater read from packed, not from in, so in is moved past the ciphertext to leave
        // the auth code as its next bytes for CheckAuthCode.
        in.Seek(static_cast<int64_t>(cipherLen), soCurrent);
    }
    // Called only once every byte has been decrypted, since the code covers the whole ciphertext.
    if (!aes.CheckAuthCode()) return std::nullopt;
    return plain;
}

// Text that deflates well mixed with noise that does not, so the packed data spans several of the
// inflater's input blocks.
std::vector<uint8_t> SampleData() {
    std::vector<uint8_t> d;
    // A fixed seed makes the sample identical on each run; the top byte of each LCG step becomes
    // the noise byte.
    uint32_t lcg = 12345;
    for (int i = 0; i < 200; ++i) {
        const std::string line = "record " + std::to_string(i) + " of a sample that is partly text\n";
        for (int r = 0; r < 8; ++r) d.insert(d.end(), line.begin(), line.end());
        for (int b = 0; b < 400; ++b)
            d.push_back(static_cast<uint8_t>((lcg = lcg * 1103515245u + 12345u) >> 24));
    }
    return d;
}

AesEntry MakeWith7z(const testutil::ScratchDir& dir, const std::string& aes, const std::string& level,
                    const std::string& password) {
    // Each strength and level gets its own archive name, so 7z never adds to an archive made by an
    // earlier case.
    const std::string zip = dir / ("e" + aes + level + ".zip");
    // -mx0 stores the data and -mx5 deflates it, which the cases check as actual methods 0 and 8;
    // 7z runs in dir so the relative name data.bin resolves.
    const std::vector<std::string> argv = {"7z", "a",       "-tzip", "-mem=" + aes, level, "-p" + password,
                                           zip,  "data.bin"};
    std::string out;
    EXPECT_EQ(testutil::Run(argv, &out, dir.Path()), 0) << out;
    return ReadAesEntry(testutil::ReadFile(zip));
}

// A stream that keeps a log of every byte read through it.
class TReadLog : public TStream32 {
  public:
    // Lets a test see exactly which bytes VerifyPassword pulls from the stream; reads append to
    // Log, while writes and seeks only pass through.
    explicit TReadLog(TStream32& inner) : inner_(inner) {}
    int64_t Read(void* buffer, int64_t count) override {
        const int64_t n = inner_.Read(buffer, count);
        if (n > 0) Log.insert(Log.end(), static_cast<uint8_t*>(buffer), static_cast<uint8_t*>(buffer) + n);
        return n;
    }
    int64_t Write(const void* buffer, int64_t count) override { return inner_.Write(buffer, count); }
    int64_t Seek(int64_t offset, TSeekOrigin origin) override { return inner_.Seek(offset, origin); }
    std::vector<uint8_t> Log;

  private:
    TStream32& inner_;
};

void PutLE16(std::vector<uint8_t>& v, uint16_t x) {
    v.push_back(static_cast<uint8_t>(x));
    v.push_back(static_cast<uint8_t>(x >> 8));
}

// A one-entry AE-2 archive encrypted here, its data stored as given (or, with actualMethod, already
// compressed by that method from unpackedSize bytes). Before the real data it writes and throws
// away a first attempt, as the writer does when it falls back from compressing to storing.
std::vector<uint8_t> MakeAesZip(const std::string& name, const std::vector<uint8_t>& content,
                                const std::string& password, int strength, uint16_t actualMethod = 0,
                                int64_t unpackedSize = -1) {
    // Eleven bytes in all: id, payload size 7, vendor version 2 (AE-2), the vendor letters, the
    // strength byte and the actual method.
    std::vector<uint8_t> extra;
    PutLE16(extra, kAesExtraId);
    PutLE16(extra, 7);
    PutLE16(extra, 2);
    extra.push_back('A');
    extra.push_back('E');
    extra.push_back(static_cast<uint8_t>(strength));
    PutLE16(extra, actualMethod);

    TLocalFileHeader local;
    local.VersionNeeded = 51;
    // Bit 0 of the general flags marks the entry as encrypted.
    local.GeneralFlags = 1;
    local.CompressionMethod = kAesMethod;
    // Year, month and day packed in the DOS date layout.
    local.LastModDate = (44 << 9) | (7 << 5) | 15;
    local.UncompressedSize =
        static_cast<uint32_t>(unpackedSize >= 0 ? unpackedSize : int64_t(content.size()));
    local.FileNameLength = static_cast<uint16_t>(name.size());
    local.ExtraFieldLength = static_cast<uint16_t>(extra.size());

    TMemoryStream32 zip;
    // Starts as kSize zero bytes standing in for the local header; the filled-in header is copied
    // over them in the returned bytes.
    std::vector<uint8_t> head(TLocalFileHeader::kSize);
    head.insert(head.end(), name.begin(), name.end());
    head.insert(head.end(), extra.begin(), extra.end());
    zip.Write(head.data(), static_cast<int64_t>(head.size()));
    const int64_t dataStart = zip.Position();

    TdavAES aes(nullptr, &zip);
    // Writes a salt and verifier at dataStart ahead of any ciphertext.
    EXPECT_TRUE(aes.StartEncryption(password, strength));
    // Needs content of at least 100 bytes.
    std::vector<uint8_t> discarded(content.begin(), content.begin() + 100);
    aes.Encrypt(discarded.data(), discarded.size());
    zip.Write(discarded.data(), static_cast<int64_t>(discarded.size()));
    EXPECT_TRUE(aes.Restart());
    // Restart moved the output back to just past a fresh salt and verifier, so the stored data
    // overwrites the discarded attempt.
    EXPECT_EQ(zip.Position(), dataStart + AesSaltLength(strength) + 2);
    {
        // Encrypts through aes as it writes; the block closes the store before the size and the
        // auth code are taken.
        TStoreStream store(zip, 32, &aes);
        // 777-byte writes are not a multiple of 16, so keystream blocks straddle the calls here as
        // well.
        for (size_t i = 0; i < content.size(); i += 777)
            store.Write(content.data() + i, static_cast<int64_t>(std::min<size_t>(777, content.size() - i)));
    }
    // The auth code must follow the last ciphertext byte, so the stream is moved to its end first.
    zip.Seek(0, soEnd);
    EXPECT_TRUE(aes.FinishEncryption());
    // Measured from dataStart, so it counts salt, verifier, ciphertext and auth code.
    local.CompressedSize = static_cast<uint32_t>(zip.Position() - dataStart);
    local.Serialize(head.data());

    TCentralFileHeader central;
    central.VersionMadeBy = 0x0314;
    central.VersionNeeded = local.VersionNeeded;
    central.GeneralFlags = local.GeneralFlags;
    central.CompressionMethod = local.CompressionMethod;
    central.LastModDate = local.LastModDate;
    central.CompressedSize = local.CompressedSize;
    central.UncompressedSize = local.UncompressedSize;
    central.FileNameLength = local.FileNameLength;
    central.ExtraFieldLength = local.ExtraFieldLength;
    // Unix mode 0100644, a regular file, in the high 16 bits, and the DOS archive bit in the low
    // byte.
    central.ExternalAttributes = (0100644u << 16) | 0x20;
    std::vector<uint8_t> cd(TCentralFileHeader::kSize);
    central.Serialize(cd.data());
    cd.insert(cd.end(), name.begin(), name.end());
    cd.insert(cd.end(), extra.begin(), extra.end());

    TEndOfCentralDir end;
    end.EntriesOnThisDisk = end.TotalEntries = 1;
    end.CentralDirSize = static_cast<uint32_t>(cd.size());
    // The central directory is written straight after the entry data, so its offset is the current
    // position.
    end.CentralDirOffset = static_cast<uint32_t>(zip.Position());
    cd.resize(cd.size() + TEndOfCentralDir::kSize);
    end.Serialize(&cd[cd.size() - TEndOfCentralDir::kSize]);
    zip.Write(cd.data(), static_cast<int64_t>(cd.size()));

    std::vector<uint8_t> bytes(zip.Memory(), zip.Memory() + zip.Size());
    // Patches the placeholder now that CompressedSize is known.
    std::copy(head.begin(), head.begin() + TLocalFileHeader::kSize, bytes.begin());
    return bytes;
}

} // namespace

TEST(DavAESHelpers, FieldAndMethodMapping) {
    // Every version and strength must round-trip through the method, and the salt must be half the
    // key length.
    for (uint16_t version : {1, 2})
        for (uint8_t strength : {1, 2, 3}) {
            const TEncryptionMethod m = AesMethodFromField(version, strength);
            ASSERT_TRUE(IsAesMethod(m)) << version << "/" << int(strength);
            EXPECT_EQ(AesVersionOf(m), version);
            EXPECT_EQ(AesStrengthOf(m), strength);
            EXPECT_EQ(AesSaltLength(strength), AesKeyLength(strength) / 2);
        }
    EXPECT_EQ(AesMethodFromField(2, 3), emAes2_256);
    EXPECT_EQ(AesMethodFromField(1, 1), emAes1_128);
    // Versions outside 1 to 2 and strengths outside 1 to 3 map to no method.
    for (auto [version, strength] : {std::pair<uint16_t, uint8_t>{0, 1}, {3, 1}, {1, 0}, {2, 4}})
        EXPECT_EQ(AesMethodFromField(version, strength), emUnsupported) << version << "/" << int(strength);
    EXPECT_EQ(AesStrengthOf(emZip_V2), 0);
    EXPECT_EQ(AesSaltLength(4), 0);

    TEncryptionExtra extra;
    extra.HeaderId = kAesExtraId;
    extra.AesVersion = 2;
    extra.Strength = 2;
    EXPECT_EQ(AesMethodFromExtra(extra), emUnsupported) << "vendor must be AE";
    extra.Vendor[0] = 'A';
    extra.Vendor[1] = 'E';
    EXPECT_EQ(AesMethodFromExtra(extra), emAes2_192);
}

TEST(DavAESInterop, OpensEntriesMadeBy7z) {
    // Needs the 7z tool installed.
    KESTRAFIL_REQUIRE_TOOL("7z");
    testutil::ScratchDir dir;
    const std::vector<uint8_t> content = SampleData();
    testutil::WriteFile(dir / "data.bin", content.data(), content.size());
    struct Case {
        const char* aes;
        const char* level;
        int strength;
        uint16_t method;
    } cases[] = {{"AES128", "-mx0", 1, 0},
                 {"AES192", "-mx5", 2, 8},
                 {"AES256", "-mx0", 3, 0},
                 {"AES256", "-mx5", 3, 8}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.aes) + c.level);
        const AesEntry e = MakeWith7z(dir, c.aes, c.level, "pass word");
        ASSERT_EQ(e.central.CompressionMethod, kAesMethod);
        ASSERT_TRUE(IsAesMethod(AesMethodFromExtra(e.extra)));
        EXPECT_EQ(AesStrengthOf(AesMethodFromExtra(e.extra)), c.strength);
        EXPECT_EQ(e.extra.ActualMethod, c.method);

        // The right password returns the content; a one-letter change and a 129-character password
        // are both expected to be refused.
        EXPECT_EQ(Open(e, "pass word"), content);
        EXPECT_EQ(Open(e, "pass wore"), std::nullopt);
        EXPECT_EQ(Open(e, std::string(129, 'p')), std::nullopt);
    }
}

TEST(DavAESInterop, WrongPasswordsRereadTheSameSalt) {
    KESTRAFIL_REQUIRE_TOOL("7z");
    testutil::ScratchDir dir;
    const std::vector<uint8_t> content = SampleData();
    testutil::WriteFile(dir / "data.bin", content.data(), content.size());
    const AesEntry e = MakeWith7z(dir, "AES256", "-mx0", "right");
    const size_t saltAndVerifier = AesSaltLength(e.Strength()) + kAesVerifierSize;

    // The entry's data follows other bytes, as in an archive.
    TMemoryStream32 archive;
    // Seven zero bytes put the entry away from offset 0, so the position check below can tell a
    // rewind from a stream that never moved.
    const uint8_t prefix[7] = {};
    archive.Write(prefix, sizeof prefix);
    archive.Write(e.data.data(), static_cast<int64_t>(e.data.size()));
    archive.SetPosition(sizeof prefix);
    TReadLog in(archive);
    TdavAES aes(&in, nullptr);

    int refused = 0, overhead = 0;
    for (const char* wrong : {"wrong", "Right", "right ", "rights", "r", "ight"}) {
        in.Log.clear();
        if (aes.VerifyPassword(wrong, e.Strength(), overhead)) {
            // A 2-byte verifier lets one wrong password in 65536 through; the auth code stops it.
            in.SetPosition(sizeof prefix);
            continue;
        }
        // A refused password must read only the salt and verifier and leave the stream where it
        // began.
        EXPECT_EQ(in.Position(), int64_t(sizeof prefix)) << wrong;
        EXPECT_EQ(in.Log, std::vector<uint8_t>(e.data.begin(), e.data.begin() + saltAndVerifier)) << wrong;
        ++refused;
    }
    // Asks for only three refusals out of six, allowing for rare false accepts by the short
    // verifier.
    EXPECT_GE(refused, 3);

    ASSERT_TRUE(aes.VerifyPassword("right", e.Strength(), overhead));
    std::vector<uint8_t> plain(e.data.size() - overhead);
    ASSERT_TRUE(in.ReadExact(plain.data(), static_cast<int64_t>(plain.size())));
    aes.Decrypt(plain.data(), plain.size());
    EXPECT_TRUE(aes.CheckAuthCode());
    EXPECT_EQ(plain, content);
}

TEST(DavAESInterop, ChangedByteFailsTheAuthCode) {
    KESTRAFIL_REQUIRE_TOOL("7z");
    testutil::ScratchDir dir;
    const std::vector<uint8_t> content = SampleData();
    testutil::WriteFile(dir / "data.bin", content.data(), content.size());
    const AesEntry e = MakeWith7z(dir, "AES256", "-mx0", "pw");
    ASSERT_EQ(Open(e, "pw"), content);

    const size_t first = AesSaltLength(e.Strength()) + kAesVerifierSize;
    const size_t authCode = e.data.size() - kAesAuthCodeSize;
    // Flips the first, a middle and the last ciphertext byte, then the first and last auth-code
    // bytes; every one of them must make Open fail.
    for (size_t at : {first, (first + authCode) / 2, authCode - 1, authCode, e.data.size() - 1}) {
        AesEntry changed = e;
        changed.data[at] ^= 0x20;
        EXPECT_EQ(Open(changed, "pw"), std::nullopt) << "byte " << at;
    }
}

// Salt and verifier derived here with OpenSSL directly, so the limit is tested on an entry whose
// verifier the password does match.
TEST(DavAES, PasswordLengthLimit) {
    const int strength = 3;
    std::vector<uint8_t> salt(AesSaltLength(strength));
    ASSERT_EQ(RAND_bytes(salt.data(), static_cast<int>(salt.size())), 1);
    for (size_t length : {size_t(0), size_t(1), kAesMaxPassword, kAesMaxPassword + 1, size_t(300)}) {
        const std::string password(length, 'k');
        std::vector<uint8_t> key(2 * AesKeyLength(strength) + kAesVerifierSize);
        // PBKDF2 with HMAC-SHA1 and 1000 iterations yields the encryption key, the auth key and,
        // in its last two bytes, the verifier, so the stream holds a matching salt and verifier.
        ASSERT_EQ(PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                                    static_cast<int>(salt.size()), 1000, EVP_sha1(),
                                    static_cast<int>(key.size()), key.data()),
                  1);
        TMemoryStream32 in;
        in.Write(salt.data(), static_cast<int64_t>(salt.size()));
        in.Write(key.data() + key.size() - kAesVerifierSize, kAesVerifierSize);
        in.SetPosition(0);

        TdavAES aes(&in, nullptr);
        int overhead = -1;
        // Only lengths 1 to kAesMaxPassword are accepted; a refused one leaves overhead at 0 and
        // reads nothing.
        const bool allowed = length >= 1 && length <= kAesMaxPassword;
        EXPECT_EQ(aes.VerifyPassword(password, strength, overhead), allowed) << length;
        EXPECT_EQ(overhead, allowed ? AesOverhead(strength) : 0) << length;
        if (!allowed) {
            EXPECT_EQ(in.Position(), 0) << "a refused password reads nothing";
        }
        // At the limit the writer accepts the password and refuses it with one character more.
        if (length == kAesMaxPassword) {
            TMemoryStream32 out;
            TdavAES writer(nullptr, &out);
            EXPECT_TRUE(writer.StartEncryption(password, strength));
            EXPECT_FALSE(writer.StartEncryption(password + "k", strength));
        }
    }
}

TEST(DavAESInterop, SevenZipAcceptsEntriesEncryptedHere) {
    KESTRAFIL_REQUIRE_TOOL("7z");
    testutil::ScratchDir dir;
    const std::vector<uint8_t> content = SampleData();
    for (int strength : {1, 2, 3}) {
        SCOPED_TRACE(strength);
        const std::string zip = dir / ("ours" + std::to_string(strength) + ".zip");
        // Built with the default actual method 0, so the data is stored.
        const auto bytes = MakeAesZip("ours.bin", content, "open sesame", strength);
        testutil::WriteFile(zip, bytes.data(), bytes.size());

        std::string out;
        EXPECT_EQ(testutil::Run({"7z", "t", "-popen sesame", zip}, &out), 0) << out;
        EXPECT_NE(out.find("Everything is Ok"), std::string::npos) << out;
        // The same archive with one letter's case changed must fail 7z's test.
        EXPECT_NE(testutil::Run({"7z", "t", "-popen sesamE", zip}, &out), 0) << out;
        const std::string outDir = dir / ("x" + std::to_string(strength));
        EXPECT_EQ(testutil::Run({"7z", "x", "-popen sesame", "-o" + outDir, zip}, &out), 0) << out;
        EXPECT_EQ(testutil::ReadFile(outDir + "/ours.bin"), content);

        const AesEntry e = ReadAesEntry(bytes);
        // Reads the archive back and expects the method for AE-2 at this strength.
        EXPECT_EQ(AesMethodFromExtra(e.extra), AesMethodFromField(2, static_cast<uint8_t>(strength)));
        EXPECT_EQ(Open(e, "open sesame"), content);
    }
}

// Incompressible data deflate to more bytes than they had: the entry is still decoded by its
// method, not taken for a stored one because it grew.
TEST(DavAESInterop, GrownDeflateEntryIsInflated) {
    testutil::ScratchDir dir;
    std::vector<uint8_t> raw(4000);
    // Random bytes make sure deflate cannot shrink the data.
    RAND_bytes(raw.data(), static_cast<int>(raw.size()));
    std::vector<uint8_t> deflated(raw.size() + 1024);
    z_stream z{};
    // Window bits of -15 give raw deflate with no zlib header or checksum, as zip method 8 stores
    // it.
    ASSERT_EQ(deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
    z.next_in = raw.data();
    z.avail_in = static_cast<uInt>(raw.size());
    z.next_out = deflated.data();
    z.avail_out = static_cast<uInt>(deflated.size());
    // Z_STREAM_END means the whole input fit the 1024-byte margin in one call.
    ASSERT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    deflated.resize(z.total_out);
    deflateEnd(&z);
    ASSERT_GE(deflated.size(), raw.size());

    // Passes method 8 and the raw size, so the header says deflated while the packed data is
    // larger than the plain.
    const auto bytes = MakeAesZip("grown.bin", deflated, "pw", 3, 8, static_cast<int64_t>(raw.size()));
    testutil::WriteFile(dir / "grown.zip", bytes.data(), bytes.size());
    std::string out;
    EXPECT_EQ(testutil::Run({"7z", "t", "-ppw", dir / "grown.zip"}, &out), 0) << out;
    TUnZip unzip;
    unzip.SetFileSpec({"*"});
    unzip.SetPassword("pw");
    unzip.SetArchiveFile(dir / "grown.zip");
    unzip.SetExtractDir(dir / "out");
    // Expects Extract to return 1 for this one-entry archive.
    EXPECT_EQ(unzip.Extract(), 1);
    EXPECT_EQ(testutil::ReadFile(dir / "out/grown.bin"), raw);
}

TEST(DavAES, EveryEncryptionGetsAFreshSalt) {
    const int strength = 1;
    const size_t saltLen = AesSaltLength(strength);
    auto firstSalt = [&](TMemoryStream32& s) {
        return std::vector<uint8_t>(s.Memory(), s.Memory() + saltLen);
    };
    TMemoryStream32 a, b;
    TdavAES aesA(nullptr, &a), aesB(nullptr, &b);
    ASSERT_TRUE(aesA.StartEncryption("same", strength));
    ASSERT_TRUE(aesB.StartEncryption("same", strength));
    const auto saltA = firstSalt(a);
    // Two encryptions under one password must not share a salt.
    EXPECT_NE(saltA, firstSalt(b));
    ASSERT_TRUE(aesA.Restart());
    // Restart leaves the output just past a new salt and verifier written from the start of the
    // stream.
    EXPECT_EQ(a.Position(), int64_t(saltLen + kAesVerifierSize));
    EXPECT_NE(firstSalt(a), saltA) << "a restart draws a new salt";
}
