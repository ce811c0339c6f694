#include "davBase.h"

#include "TestUtil.h"

#include <gtest/gtest.h>

#include <map>

using namespace dav;

namespace {

// Opens the protected state that a format's run would set.
class Probe : public TZipCommon {
  public:
    using TZipCommon::BeginOperation;
    using TZipCommon::EndOperation;
    void SetType(TArcType t) { FArcType = t; }
    void SetEncryptedEntry(bool e) { FEncrypted = e; }
    void SetExternal(uint16_t a) { FExternalAttr = a; }
    void SetName(const std::string& n) { FEntryName = n; }
    void SetMagic(uint16_t m) { FFileMagic = m; }
};

struct ErrorLog {
    std::vector<int> codes;
    std::vector<std::string> extended;
    void Attach(TZipCommon& c) {
        c.OnError = [this](TZipCommon*, const std::string&, const std::string& ext, const std::string&,
                           int code) {
            codes.push_back(code);
            extended.push_back(ext);
        };
    }
};

class FakeDrives : public platform::TDriveProvider {
  public:
    int missingMediumTimes = 0;
    bool queryFails = false;
    platform::TDriveInfo info;
    bool HasMedium(const std::string&) override { return missingMediumTimes-- <= 0; }
    bool Query(const std::string&, platform::TDriveInfo& out, std::string& error) override {
        if (queryFails) {
            error = "device not ready";
            return false;
        }
        out = info;
        return true;
    }
};

} // namespace

TEST(DavConsts, TypeNamesAndMessages) {
    for (int t = 0; t < kArcTypeCount; ++t) {
        const std::string stored = ArcTypeNames[t];
        EXPECT_EQ(stored.size(), t == atNA ? 11u : 10u) << stored;
    }
    EXPECT_EQ(std::string(ArcTypeNames[atMsGZ]), "MsGZ     \t");
    EXPECT_EQ(ArcTypeDisplayName(atZipMV), "Zip MVol");
    EXPECT_EQ(ArcTypeDisplayName(atBhExe), "BH  SFX");
    EXPECT_EQ(ArcTypeDisplayName(atMsGZ), "MsGZ");
    EXPECT_FALSE(IsArchiveType(atUnknown));
    EXPECT_TRUE(IsArchiveType(atAce));
    EXPECT_TRUE(IsZipFamily(atZipDS) && IsZipFamily(atJarExe) && !IsZipFamily(atZoo));

    EXPECT_STREQ(MessageText(25114), "Bad file header");
    EXPECT_STREQ(MessageText(25443), "User canceled");
    EXPECT_STREQ(MessageText(26899), "Directory does not exist... Create?");
    EXPECT_STREQ(MessageText(12345), "Unknown error");
    EXPECT_EQ(EDavError(25151).Code, 25151);
}

TEST(DavBase, PropertiesWithEffects) {
    TZipCommon c;
    EXPECT_EQ(c.EncryptionMethod(), emNone);
    c.SetPassword("secret");
    EXPECT_EQ(c.EncryptionMethod(), emZip_V2);
    c.SetEncryptionMethod(emAes2_256);
    c.SetPassword("other");
    EXPECT_EQ(c.EncryptionMethod(), emAes2_256); // a chosen method stays
    c.SetPassword("");
    EXPECT_EQ(c.EncryptionMethod(), emNone);

    TStrings masks;
    for (int i = 0; i < 150; ++i) masks.push_back("*." + std::to_string(i));
    c.SetFileSpec(masks);
    ASSERT_EQ(c.FileSpec().size(), 100u);
    EXPECT_EQ(c.FileSpec().back(), "*.99");
    masks.resize(99);
    c.SetExcludeSpec(masks);
    EXPECT_EQ(c.ExcludeSpec().size(), 99u);

    EXPECT_TRUE(c.RecurseDirs());
    EXPECT_EQ(c.PasswordAttempts(), 3);
    EXPECT_TRUE(c.Attributes().Contains(fsArchive));
    EXPECT_FALSE(c.Attributes().Contains(fsHidden));
    EXPECT_TRUE(c.AttributesEx().Contains(fsReparsePoints));
    c.SetTempDir("/no/such/folder");
    EXPECT_EQ(c.TempDir(), TempFolder());
    EXPECT_FALSE(c.SetCompressMethod(cmLzx)); // the base lists no methods
}

TEST(DavBase, AsciiTranslationAcrossBlocks) {
    TZipCommon c;
    c.SetAsciiTranslation(true);
    c.SetOutput(otMemory);
    c.RunningCrc().Reset(32);
    const std::string a = "a\nb\r", b = "\nc\n";
    c.WriteBlock(reinterpret_cast<const uint8_t*>(a.data()), static_cast<int64_t>(a.size()));
    c.WriteBlock(reinterpret_cast<const uint8_t*>(b.data()), static_cast<int64_t>(b.size()));
    const auto& out = c.MemoryOutput();
    EXPECT_EQ(std::string(out.begin(), out.end()), "a\r\nb\r\nc\r\n");
    // The CRC stays that of the entry's own bytes, so it still matches the archive.
    const std::string all = a + b;
    EXPECT_EQ(c.RunningCrc().Final(), Crc32(all.data(), all.size()));

    TZipCommon plain;
    plain.SetOutput(otNowhere);
    plain.WriteBlock(reinterpret_cast<const uint8_t*>(all.data()), static_cast<int64_t>(all.size()));
    EXPECT_EQ(plain.BytesWritten(), 7);
}

TEST(DavBase, WriteBlockReportsAFullDisk) {
    TFileStream32 full("/dev/full", fmOpenWrite);
    if (!full.IsOpen()) GTEST_SKIP() << "/dev/full missing";
    TZipCommon c;
    ErrorLog log;
    log.Attach(c);
    c.SetOutput(otFile, &full);
    const uint8_t data[100] = {};
    try {
        c.WriteBlock(data, 100);
        FAIL() << "a full disk must raise";
    } catch (const EDavError& e) {
        EXPECT_EQ(e.Code, E_DISK_FULL);
    }
    EXPECT_EQ(log.codes, std::vector<int>{E_DISK_FULL});
}

TEST(DavBase, ReportRaiseAndCancel) {
    TZipCommon c;
    ErrorLog log;
    c.ReportError("f", "", E_CRC, "0"); // no handler: nothing happens
    log.Attach(c);
    c.ReportError("f", "", E_CRC, "0");
    EXPECT_THROW(c.RaiseError("f", E_BAD_HEADER), EDavError);
    c.CancelProcess(true);
    EXPECT_TRUE(c.IsCancelled());
    c.ReportError("f", "", E_CRC, "0");
    c.ReportError("f", "", E_ACCESS_PERMISSIONS, "0");
    EXPECT_NO_THROW(c.RaiseError("f", E_BAD_HEADER)); // cancelled runs end quietly
    EXPECT_EQ(log.codes, (std::vector<int>{E_CRC, E_BAD_HEADER, E_CANCELED, E_CANCELED, E_ACCESS_PERMISSIONS,
                                           E_CANCELED}));
}

TEST(DavBase, ElapsedTimeAndProgress) {
    Probe c;
    float elapsed = -1;
    std::vector<std::pair<int, int>> progress;
    c.OnElapsedTime = [&](TZipCommon*, float s) { elapsed = s; };
    c.OnProgress = [&](TZipCommon*, uint8_t f, uint8_t a) { progress.emplace_back(f, a); };
    c.BeginOperation();
    c.DoProgress(200, 50, 0, 10);
    c.DoProgress(10, 20, 1000, 999);
    c.EndOperation();
    EXPECT_GE(elapsed, 0.0f);
    EXPECT_EQ(progress, (std::vector<std::pair<int, int>>{{25, 0}, {100, 100}}));
}

TEST(DavBase, ReadBlockDeciphersByArchiveType) {
    const std::string plain = "entry data";
    // ARJ garbling: XOR with the password, cycling across calls.
    Probe arj;
    arj.SetType(atArj);
    arj.SetPassword("ab");
    std::string garbled = plain;
    for (size_t i = 0; i < garbled.size(); ++i) garbled[i] ^= "ab"[i % 2];
    TMemoryStream32 src;
    src.Write(garbled.data(), static_cast<int64_t>(garbled.size()));
    src.Seek(0, soBeginning);
    uint8_t out[16];
    arj.RunningCrc().Reset(32);
    EXPECT_EQ(arj.ReadBlock(src, out, 3), 3);
    EXPECT_EQ(arj.ReadBlock(src, out + 3, 16), 7);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 10), plain);
    EXPECT_EQ(arj.RunningCrc().Final(), Crc32(plain.data(), plain.size()));

    // ZIP traditional cipher continues from the password check.
    Probe zip;
    zip.SetType(atZip);
    zip.SetEncryptedEntry(true);
    TZipCrypto enc(DefaultSeeds(skData));
    enc.SetupPassword("pw", DefaultSeeds(skData));
    std::string ciphered = plain;
    enc.Encipher(reinterpret_cast<uint8_t*>(ciphered.data()), ciphered.size());
    zip.DataCrypto().SetupPassword("pw", DefaultSeeds(skData));
    TMemoryStream32 zsrc;
    zsrc.Write(ciphered.data(), static_cast<int64_t>(ciphered.size()));
    zsrc.Seek(0, soBeginning);
    EXPECT_EQ(zip.ReadBlock(zsrc, out, 16), 10);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 10), plain);

    // A read error counts as no bytes.
    Probe none;
    TFileStream32 closed("/nonexistent/file", fmOpenRead);
    EXPECT_EQ(none.ReadBlock(closed, out, 16), 0);
}

TEST(DavBase, MethodNames) {
    Probe c;
    struct Case {
        TArcType type;
        uint16_t method, flags;
        const char* name;
    } cases[] = {
        {atZip, 0, 0, "Stored"},    {atZip, 8, 0, "DFLT-N"},     {atZip, 8, 3, "DFLT-X"},
        {atZip, 8, 6, "DFLT-S"},    {atZip, 8, 4, "DFLT-F"},     {atZip, 4, 0, "Reduce-3"},
        {atZip, 12, 0, "BZip2"},    {atZip, 98, 0, "PPMDi1"},    {atZip, 77, 0, "Unsupported"},
        {atZip, 14, 0, "LZMA"},     {atZip, 93, 0, "Zstd"},      {atZip, 95, 0, "XZ"},
        {atZip, 96, 0, "JPEG"},     {atZip, 97, 0, "WavPack"},   {atZip, 1, 0, "Shrunk"},
        {atBh, 8, 2, "BZip2-X"},    {atBh, 1, 0, "Fused1"},      {atArc, 8, 0, "Pack10"},
        {atArc, 30, 0, "<Dir>"},    {atArj, 4, 0, "Fastest"},    {atCab, 0x1503, 0, "Lzx"},
        {atCab, 0x1505, 0, "Lzx5"}, {atLzh, '5', 0, "Frozen-5"}, {atLha, 'd', 0, "<Dir>"},
        {atPak, 10, 0, "Crushed"},  {atRar, '3', 0, "Normal"},   {atZoo, 2, 0, "Greatest"},
        {atHA, 15, 0, "Special"},   {atBz2, 1, 0, "BZ'd"},       {atGZip, 8, 0, "Deflate"},
        {atAce, 4, 0, "Best"},      {atTar, 0, 0, "Tarred"},
    };
    for (const auto& k : cases) {
        c.SetType(k.type);
        EXPECT_EQ(c.GetMethodName(k.method, k.flags), k.name)
            << ArcTypeDisplayName(k.type) << " " << k.method;
    }
    c.SetType(atZip);
    c.SetExternal(0x10);
    EXPECT_EQ(c.GetMethodName(50, 0), "<Dir>");
    c.SetType(atGZip);
    c.SetMagic(0x1E1F);
    EXPECT_EQ(c.GetMethodName(3, 0), "PackMAGIC");
    c.SetType(atTar);
    c.SetName("folder/");
    EXPECT_EQ(c.GetMethodName(0, 0), "<Dir>");
}

TEST(DavBase, ExtraFieldWalk) {
    Probe c;
    c.SetType(atZip);
    std::vector<uint8_t> f;
    auto put16 = [&](uint16_t v) {
        f.push_back(v & 0xFF);
        f.push_back(v >> 8);
    };
    auto put64 = [&](uint64_t v) {
        for (int i = 0; i < 8; ++i) f.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    // ZIP64: all three values, then an AES field naming Deflate, then a Unicode path.
    put16(0x0001);
    put16(24);
    put64(0x123456789ULL);
    put64(0x2000000001ULL);
    put64(0x300000002ULL);
    put16(0x9901);
    put16(7);
    put16(2);
    f.push_back('A');
    f.push_back('E');
    f.push_back(3);
    put16(8);
    const std::string uname = "\xC3\xBC.txt";
    put16(0x7075);
    put16(static_cast<uint16_t>(5 + uname.size()));
    f.push_back(1);
    for (int i = 0; i < 4; ++i) f.push_back(0);
    f.insert(f.end(), uname.begin(), uname.end());
    put16(0xCAFE);
    put16(100); // runs past the end: the walk stops

    TMemoryStream32 s;
    s.Write("hdr", 3);
    s.Write(f.data(), static_cast<int64_t>(f.size()));
    s.Write("after", 5);
    s.Seek(3, soBeginning);
    c.CentralHeader.UncompressedSize = c.CentralHeader.CompressedSize = 0xFFFFFFFF;
    c.CentralHeader.RelativeOffsetOfLocalHeader = 0xFFFFFFFF;
    c.ParseExtraField(s, static_cast<uint16_t>(f.size()), true, true);
    EXPECT_EQ(s.Position(), static_cast<int64_t>(3 + f.size()));
    EXPECT_EQ(c.CentralHeader.UncompressedSize, 0x23456789u);
    EXPECT_EQ(c.HighUnpackedSize, 1u);
    EXPECT_EQ(c.CentralHeader.CompressedSize, 1u);
    EXPECT_EQ(c.HighPackedSize, 0x20u);
    EXPECT_EQ(c.HighHeaderOffset, 3u);
    EXPECT_TRUE(c.EncryptionExtra().IsAesAE());
    EXPECT_EQ(c.EncryptionExtra().Strength, 3);
    EXPECT_EQ(c.RawEntryName(), uname);
    EXPECT_EQ(c.GetMethodName(99, 0), "DFLT-N");

    // A local header carries only the two sizes, and only those marked.
    c.LocalHeader.UncompressedSize = 0xFFFFFFFF;
    c.LocalHeader.CompressedSize = 77;
    f.clear();
    put16(0x0001);
    put16(8);
    put64(0x500000000ULL);
    TMemoryStream32 l;
    l.Write(f.data(), static_cast<int64_t>(f.size()));
    l.Seek(0, soBeginning);
    c.ParseExtraField(l, static_cast<uint16_t>(f.size()), false, false);
    EXPECT_EQ(c.HighUnpackedSize, 5u);
    EXPECT_EQ(c.LocalHeader.UncompressedSize, 0u);
    EXPECT_EQ(c.LocalHeader.CompressedSize, 77u);
    EXPECT_FALSE(c.EncryptionExtra().IsAes()); // cleared by every walk
}

TEST(DavBase, VolumeNames) {
    Probe c;
    struct Case {
        TArcType type;
        const char* name;
        int index;
        const char* expected;
    } cases[] = {
        {atArj, "/d/a.arj", 1, "/d/a.a01"},      {atArj, "/d/a.arj", 2, "/d/a.a02"},
        {atRar, "/d/a.rar", 1, "/d/a.r00"},      {atRar, "/d/a.r00", 1, "/d/a.r01"},
        {atAce, "/d/a.ace", 1, "/d/a.C00"},      {atJar, "/d/a.jar", 3, "/d/a.j02"},
        {atRar, "/d/a.rar", 101, "/d/a.100"},    {atZipMV, "/d/a.zip", 1, "/d/a.z01"},
        {atZipMV, "/d/a.zip", 100, "/d/a.z100"}, {atZip, "/d/a.zip", -1, ""},
        {atArj, "/d/a.arj", 0, "/d/a.arj"},
    };
    for (const auto& k : cases) {
        c.SetType(k.type);
        EXPECT_EQ(c.MakeVolumeName(k.name, k.index), k.expected) << k.name << " " << k.index;
    }
}

TEST(DavBase, DateBoundOfTheComponent) {
    TZipCommon c;
    const uint32_t in2050 = (70u << 25) | (3u << 21) | (1u << 16);
    EXPECT_EQ(FormatDateTime(DosDateToDateTime(in2050)), "2050-03-01 00:00:00");
    EXPECT_EQ(FormatDateTime(c.DosDateToDateTimeChecked(in2050)), "1980-01-01 00:01:00");
    const uint32_t in2020 = (40u << 25) | (3u << 21) | (1u << 16);
    EXPECT_EQ(FormatDateTime(c.DosDateToDateTimeChecked(in2020)), "2020-03-01 00:00:00");
    EXPECT_STREQ(TZipCommon::HostSystemName(0x0314), "Unix");
    EXPECT_STREQ(TZipCommon::HostSystemName(0x1E14), "Unknown");
}

TEST(DavBase, BeginEntryAndRenaming) {
    TZipCommon c;
    EXPECT_TRUE(c.BeginEntry("a.txt", 1));
    c.OnBegin = [](TZipCommon*, const std::string& name, int, bool& extract) {
        extract = name != "skip.txt";
    };
    EXPECT_FALSE(c.BeginEntry("skip.txt", 2));
    std::map<std::string, std::vector<std::string>> answers = {{"b.txt", {"a.txt", "c.txt"}}};
    int asked = 0;
    c.OnRenameFile = [&](TZipCommon*, const std::string& name, std::string& newName) {
        auto& list = answers[name];
        newName = asked < static_cast<int>(list.size()) ? list[static_cast<size_t>(asked)] : name;
        ++asked;
    };
    EXPECT_TRUE(c.BeginEntry("b.txt", 3));
    EXPECT_EQ(c.EntryName(), "c.txt"); // "a.txt" was taken, so it asked again
    EXPECT_EQ(asked, 2);
}

TEST(DavBase, VolumeRequests) {
    testutil::ScratchDir dir;
    testutil::WriteFile(dir / "a.z01", "v");
    TZipCommon c;
    ErrorLog log;
    log.Attach(c);
    std::string name = dir / "a.z01";
    EXPECT_FALSE(c.RequestVolume(name, 1, true));
    EXPECT_EQ(log.codes.front(), E_EVENT_NOT_ASSIGNED);
    EXPECT_EQ(log.extended.front(), "OnNextVolume");
    EXPECT_TRUE(c.IsCancelled());

    TZipCommon d;
    ErrorLog dlog;
    dlog.Attach(d);
    int calls = 0;
    d.OnNextVolume = [&](TZipCommon*, std::string& vol, int, bool exists, bool& cancel) {
        ++calls;
        if (calls == 1) {
            EXPECT_FALSE(exists);
        }
        if (calls == 2) vol = dir / "a.z01";
        if (calls == 4) cancel = true;
    };
    std::string missing = dir / "missing.z01";
    EXPECT_TRUE(d.RequestVolume(missing, 1, true));
    EXPECT_EQ(missing, dir / "a.z01");
    std::string gone = dir / "gone";
    EXPECT_FALSE(d.RequestVolume(gone, 2, true)); // asked again until cancelled
    EXPECT_EQ(calls, 4);
    EXPECT_FALSE(d.RequestVolume(gone, 1000, false));
    EXPECT_EQ(dlog.codes, (std::vector<int>{E_CANCELED, E_MAX_VOLUMES}));
}

TEST(DavBase, WritePermissionProbe) {
    testutil::ScratchDir dir;
    TZipCommon c;
    ErrorLog log;
    log.Attach(c);
    std::string ok = dir / "new/deeper";
    EXPECT_TRUE(c.CheckWritable(ok));
    EXPECT_FALSE(DirExists(dir / "new")); // the probe left nothing behind
    EXPECT_TRUE(testutil::ListDir(dir.Path()).empty());

    // /proc refuses new files even to root.
    std::string denied = "/proc/kestrafil-probe";
    EXPECT_FALSE(c.CheckWritable(denied));
    EXPECT_EQ(log.codes.back(), E_EVENT_NOT_ASSIGNED);
    EXPECT_EQ(log.extended.back(), "OnLimitedUser/Permissions");

    int asked = 0;
    c.OnLimitedUser = [&](TZipCommon*, const std::string&, std::string& userDir, bool&) {
        userDir = ++asked == 1 ? dir / "not-there" : dir.Path();
    };
    EXPECT_TRUE(c.CheckWritable(denied));
    EXPECT_EQ(denied, dir.Path() + "/");
    EXPECT_EQ(log.codes.back(), E_INVALID_DIR);

    c.OnLimitedUser = [&](TZipCommon*, const std::string&, std::string&, bool& cancel) { cancel = true; };
    std::string again = "/proc/kestrafil-probe";
    EXPECT_FALSE(c.CheckWritable(again));
    EXPECT_EQ(log.codes.back(), E_ACCESS_PERMISSIONS);
}

TEST(DavBase, DiskManagerWithFakeDrives) {
    auto drives = std::make_shared<FakeDrives>();
    drives->info.Root = "/media/floppy";
    drives->info.Label = "PKBACK# 003";
    drives->info.DriveType = platform::dtRemovable;
    drives->info.TotalBytes = 1457664;
    drives->info.Serial = 0xBEEF;
    TZipCommon c;
    ErrorLog log;
    log.Attach(c);
    c.DiskManager().SetProvider(drives);

    ASSERT_TRUE(c.DiskManager().CheckDrive("/media/floppy/a.zip"));
    EXPECT_EQ(c.DiskManager().DiskNumber(), 3);
    EXPECT_TRUE(c.DiskManager().IsFloppy());
    EXPECT_EQ(c.DiskManager().SerialHex(), "0000BEEF");

    drives->missingMediumTimes = 2;
    EXPECT_FALSE(c.DiskManager().CheckDrive("/media/floppy/a.zip")); // nobody to ask
    EXPECT_EQ(log.codes.back(), E_NOT_ACCESSIBLE);

    int prompts = 0;
    c.OnDiskInDrvErr = [&](TZipCommon*, bool& abort) { abort = ++prompts > 5; };
    drives->missingMediumTimes = 2;
    EXPECT_TRUE(c.DiskManager().CheckDrive("/media/floppy/a.zip"));
    EXPECT_EQ(prompts, 2);
    c.OnDiskInDrvErr = [&](TZipCommon*, bool&) {}; // leaves Abort set
    drives->missingMediumTimes = 1;
    EXPECT_FALSE(c.DiskManager().CheckDrive("/media/floppy/a.zip"));
    EXPECT_EQ(log.codes.back(), E_CANCELED);

    drives->info.DriveType = platform::dtNoRootDir;
    EXPECT_FALSE(c.DiskManager().CheckDrive("/nowhere"));
    drives->info.DriveType = platform::dtFixed;
    drives->info.Label = "PKBACK# 00x";
    ASSERT_TRUE(c.DiskManager().CheckDrive("/x"));
    EXPECT_EQ(c.DiskManager().DiskNumber(), 0);
    EXPECT_FALSE(c.DiskManager().IsFloppy());
    drives->queryFails = true;
    EXPECT_FALSE(c.DiskManager().CheckDrive("/x"));

    // The real provider answers for a real folder.
    TDiskManager real;
    testutil::ScratchDir dir;
    ASSERT_TRUE(real.CheckDrive(dir.Path()));
    EXPECT_GT(real.TotalSpace(), 0);
    EXPECT_EQ(dir.Path().rfind(real.Root(), 0), 0u);
}

TEST(DavBase, StoredCopyAndStreamCrc) {
    std::vector<uint8_t> data(100000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 31);
    TMemoryStream32 src;
    src.Write(data.data(), static_cast<int64_t>(data.size()));
    src.Seek(0, soBeginning);
    TZipCommon c;
    c.SetOutput(otMemory);
    c.RunningCrc().Reset(32);
    EXPECT_TRUE(c.CopyStoredData(src, 100000));
    EXPECT_EQ(c.MemoryOutput(), data);
    EXPECT_EQ(c.RunningCrc().Final(), Crc32(data.data(), data.size()));
    EXPECT_FALSE(c.CopyStoredData(src, 10)); // nothing left: cut short
    EXPECT_EQ(c.StreamCrc32(src), Crc32(data.data(), data.size()));
}
