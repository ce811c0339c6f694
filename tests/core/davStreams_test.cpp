#include "davBase.h"
#include "davStreams.h"

#include "TestUtil.h"

#include <gtest/gtest.h>

#include <random>

using namespace dav;

namespace {

std::vector<uint8_t> RandomBytes(size_t n, uint32_t seed = 7) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = static_cast<uint8_t>(rng());
    return v;
}

std::vector<uint8_t> Compressible(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>("archive manager "[i % 16] + (i / 4096 % 3));
    return v;
}

std::vector<uint8_t> Deflate(const std::vector<uint8_t>& data, int levelIndex = 2) {
    TMemoryStream32 out;
    {
        TCompressStream z(out, levelIndex);
        EXPECT_EQ(z.Write(data.data(), static_cast<int64_t>(data.size())), static_cast<int64_t>(data.size()));
        EXPECT_TRUE(z.Finish());
    }
    return std::vector<uint8_t>(out.Memory(), out.Memory() + out.Size());
}

// A source that records the size of every read asked of it.
class RecordingStream : public TMemoryStream32 {
  public:
    int64_t Read(void* buffer, int64_t count) override {
        reads.push_back(count);
        return TMemoryStream32::Read(buffer, count);
    }
    std::vector<int64_t> reads;
};

// The owner side of a temporary stream, recording what it was asked.
class FakeOwner : public TStreamOwner {
  public:
    bool cancelled = false;
    std::string tempDir;
    std::vector<int> errors;
    int moveBegins = 0, moveEnds = 0;
    bool IsCancelled() override { return cancelled; }
    std::string TempDirectory() override { return tempDir; }
    void TmpFileMoveBegin(const std::string&, const std::string&, bool&) override { ++moveBegins; }
    void ReplaceArchiveByTemp(const std::string& temp, const std::string& archive) override {
        ASSERT_EQ(::rename(temp.c_str(), archive.c_str()), 0);
    }
    void TmpFileMoveEnd(const std::string&) override { ++moveEnds; }
    void ReportError(const std::string&, const std::string&, int code, const std::string&) override {
        errors.push_back(code);
    }
};

} // namespace

TEST(DavStreams, CopyFromWithCountZeroCopiesTheWholeSource) {
    const auto data = RandomBytes(300000);
    TMemoryStream32 src, dst;
    src.Write(data.data(), static_cast<int64_t>(data.size()));
    src.Seek(123, soBeginning);
    EXPECT_EQ(dst.CopyFrom(src, 0), 300000);
    ASSERT_EQ(dst.Size(), 300000);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), dst.Memory()));

    src.Seek(1000, soBeginning);
    TMemoryStream32 part;
    EXPECT_EQ(part.CopyFrom(src, 500), 500);
    EXPECT_TRUE(std::equal(data.begin() + 1000, data.begin() + 1500, part.Memory()));
}

TEST(DavStreams, CopyStopsWhenCancelled) {
    const auto data = RandomBytes(400000);
    TMemoryStream32 src;
    src.Write(data.data(), static_cast<int64_t>(data.size()));
    std::atomic<bool> cancel{false};
    // A sink whose first block sets the cancel flag, as a Cancel button would.
    class CancellingSink : public TMemoryStream32 {
      public:
        std::atomic<bool>* flag = nullptr;
        int blocks = 0;
        int64_t Write(const void* b, int64_t n) override {
            ++blocks;
            flag->store(true);
            return TMemoryStream32::Write(b, n);
        }
    } sink;
    sink.flag = &cancel;
    sink.Progress.Cancel = &cancel;
    EXPECT_EQ(sink.CopyFrom(src, 0), 131072);
    EXPECT_EQ(sink.blocks, 1);
}

TEST(DavStreams, MemoryStreamGrowsInSteps) {
    TMemoryStream32 m;
    uint8_t b[100] = {};
    m.Write(b, 100);
    EXPECT_EQ(m.Capacity(), 8192);
    m.Seek(0, soEnd);
    for (int i = 0; i < 82; ++i) m.Write(b, 100);
    EXPECT_EQ(m.Size(), 8300);
    EXPECT_EQ(m.Capacity(), 16384);
    m.Seek(-10, soEnd);
    uint8_t out[100];
    EXPECT_EQ(m.Read(out, 100), 10);
    EXPECT_EQ(m.Seek(-1, soBeginning), -1);

    testutil::ScratchDir dir;
    EXPECT_FALSE(m.LoadFromFile(dir / "missing"));
    EXPECT_EQ(m.Size(), 8300); // unchanged
}

TEST(DavStreams, FileStreamOpenFailsWithoutThrowing) {
    testutil::ScratchDir dir;
    TFileStream32 missing(dir / "nope", fmOpenRead | fmShareDenyWrite);
    EXPECT_FALSE(missing.IsOpen());
    EXPECT_EQ(missing.Handle(), -1);
    TFileStream32 folder(dir.Path(), fmOpenRead);
    EXPECT_FALSE(folder.IsOpen());

    // Long names: a 300-character path in nested folders creates fine.
    std::string path = dir.Path();
    while (path.size() < 300) path += "/" + std::string(60, 'n');
    ASSERT_TRUE(ForceDirectories(ExtractFileDir(path)));
    TFileStream32 created(path, fmCreate);
    ASSERT_TRUE(created.IsOpen());
    EXPECT_EQ(created.Write("abc", 3), 3);
    EXPECT_EQ(created.Size(), 3);
    EXPECT_TRUE(created.SetSize(1));
    EXPECT_EQ(created.Size(), 1);
}

TEST(DavStreams, DeflateRoundTripAtEveryLevel) {
    const auto data = Compressible(500000);
    for (int level = 0; level <= 3; ++level) {
        const auto packed = Deflate(data, level);
        if (level > 0) {
            EXPECT_LT(packed.size(), data.size() / 4) << level;
        }
        TMemoryStream32 src;
        src.Write(packed.data(), static_cast<int64_t>(packed.size()));
        src.Seek(0, soBeginning);
        TDecompressStream inflater(src);
        std::vector<uint8_t> out(data.size() + 10);
        EXPECT_EQ(inflater.Read(out.data(), static_cast<int64_t>(out.size())),
                  static_cast<int64_t>(data.size()));
        EXPECT_TRUE(inflater.AtEnd());
        EXPECT_TRUE(std::equal(data.begin(), data.end(), out.begin())) << level;
    }
}

TEST(DavStreams, CompressStreamAnswersOnlyItsOwnSize) {
    TMemoryStream32 out;
    TCompressStream z(out, 2);
    const auto data = Compressible(200000);
    z.Write(data.data(), static_cast<int64_t>(data.size()));
    EXPECT_EQ(z.Read(nullptr, 1), -1);
    EXPECT_EQ(z.Seek(5, soBeginning), -1);
    z.Finish();
    EXPECT_EQ(z.Seek(0, soCurrent), out.Size());
    EXPECT_THROW(z.Seek(int64_t(1) << 40, soCurrent), std::out_of_range);
}

TEST(DavStreams, DecompressRefillsSixtyFourKiBAtATime) {
    const auto packed = Deflate(RandomBytes(200000)); // incompressible: packed ~ 200 KB
    RecordingStream src;
    src.Write(packed.data(), static_cast<int64_t>(packed.size()));
    src.Seek(0, soBeginning);
    src.reads.clear();
    TDecompressStream inflater(src);
    std::vector<uint8_t> out(100000);
    EXPECT_EQ(inflater.Read(out.data(), 100000), 100000);
    ASSERT_EQ(inflater.Refills(), 2);
    for (int64_t r : src.reads) EXPECT_EQ(r, 65536);
}

TEST(DavStreams, DecompressSeeksAndGivesBackUnusedInput) {
    const auto data = Compressible(100000);
    auto packed = Deflate(data);
    const std::vector<uint8_t> trailer = {'P', 'K', 7, 8};
    TMemoryStream32 src;
    src.Write(packed.data(), static_cast<int64_t>(packed.size()));
    src.Write(trailer.data(), 4);
    src.Seek(0, soBeginning);
    {
        TDecompressStream inflater(src);
        EXPECT_EQ(inflater.Seek(5000, soBeginning), 5000);
        uint8_t b[10];
        ASSERT_EQ(inflater.Read(b, 10), 10);
        EXPECT_TRUE(std::equal(b, b + 10, data.begin() + 5000));
        EXPECT_EQ(inflater.Seek(0, soBeginning), 0);
        ASSERT_EQ(inflater.Read(b, 10), 10);
        EXPECT_TRUE(std::equal(b, b + 10, data.begin()));
        std::vector<uint8_t> rest(data.size());
        EXPECT_EQ(inflater.Read(rest.data(), static_cast<int64_t>(rest.size())), 100000 - 10);
    }
    // The source stands right after the Deflate data, on the descriptor.
    EXPECT_EQ(src.Position(), static_cast<int64_t>(packed.size()));
}

TEST(DavStreams, DamagedDeflateGivesANegativeCodeNotACrash) {
    auto packed = Deflate(Compressible(50000));
    struct Case {
        const char* why;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"reserved block type 3", {0x07, 0x00, 0x00}},
        {"stored block length and its complement disagree", {0x00, 0x05, 0x00, 0x05, 0x00}},
        {"garbage", RandomBytes(3000, 99)},
    };
    for (auto& c : cases) {
        TMemoryStream32 src;
        src.Write(c.bytes.data(), static_cast<int64_t>(c.bytes.size()));
        src.Seek(0, soBeginning);
        TDecompressStream inflater(src);
        std::vector<uint8_t> out(100000);
        EXPECT_LT(inflater.Read(out.data(), 100000), 0) << c.why;
    }
    // Cut short: what there is comes out, and the stream never claims its end.
    TMemoryStream32 src;
    src.Write(packed.data(), static_cast<int64_t>(packed.size() / 2));
    src.Seek(0, soBeginning);
    TDecompressStream inflater(src);
    std::vector<uint8_t> out(100000);
    const int64_t n = inflater.Read(out.data(), 100000);
    EXPECT_LT(n, 50000);
    EXPECT_FALSE(inflater.AtEnd());
}

TEST(DavStreams, FilterStreamsResyncTheirSharedStream) {
    const auto data = Compressible(70000);
    const auto packed = Deflate(data);
    TMemoryStream32 src;
    src.Write(packed.data(), static_cast<int64_t>(packed.size()));
    src.Seek(0, soBeginning);
    TDecompressStream inflater(src);
    std::vector<uint8_t> out(data.size());
    ASSERT_EQ(inflater.Read(out.data(), 1000), 1000);
    src.Seek(3, soBeginning); // the owner reads a header from the same stream meanwhile
    ASSERT_EQ(inflater.Read(out.data() + 1000, 69000), 69000);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), out.begin()));
}

TEST(DavStreams, StoreStreamChecksumsAndEnciphers) {
    const auto data = RandomBytes(250000);
    TMemoryStream32 plainOut, cipherOut;
    int64_t remaining = 250000;
    int notes = 0;
    {
        TStoreStream store(plainOut, 32);
        store.Progress.BytesRemaining = &remaining;
        store.Progress.Notify = [&] { ++notes; };
        EXPECT_EQ(store.Write(data.data(), static_cast<int64_t>(data.size())), 250000);
        EXPECT_EQ(store.Crc(), Crc32(data.data(), data.size()));
    }
    EXPECT_EQ(remaining, 0);
    EXPECT_GT(notes, 0);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), plainOut.Memory()));

    TZipCrypto enc(DefaultSeeds(skData));
    enc.SetupPassword("pw", DefaultSeeds(skData));
    {
        TStoreStream store(cipherOut, 32, &enc);
        store.Write(data.data(), static_cast<int64_t>(data.size()));
    }
    std::vector<uint8_t> back(cipherOut.Memory(), cipherOut.Memory() + cipherOut.Size());
    EXPECT_FALSE(std::equal(data.begin(), data.end(), back.begin()));
    TZipCrypto dec(DefaultSeeds(skData));
    dec.SetupPassword("pw", DefaultSeeds(skData));
    dec.Decipher(back.data(), back.size());
    EXPECT_EQ(back, data);

    TMemoryStream32 src;
    src.Write(data.data(), 1000);
    src.Seek(0, soBeginning);
    TStoreStream crc16(plainOut, 16);
    crc16.Write(data.data(), 1000);
    TCalcStreamCRC calc(src, 16, 1000);
    EXPECT_EQ(calc.Final(), crc16.Crc());
    EXPECT_EQ(calc.Final(), Crc16Update(0, data.data(), 1000));
}

TEST(DavStreams, MainCommentStream) {
    testutil::ScratchDir dir;
    TMemoryStream32 archive;
    archive.Write("xxxxHELLO COMMENT", 17);
    archive.Seek(4, soBeginning);
    TMainCommentStream c;
    c.Load("a.zip", archive, 13);
    EXPECT_EQ(c.CommentPosition, 4);
    EXPECT_EQ(c.Text(), "HELLO COMMENT");
    char small[5];
    EXPECT_EQ(c.Read(small, 5), 5); // never more than asked
    EXPECT_EQ(std::string(small, 5), "HELLO");
    EXPECT_EQ(c.Read(small, 5), 5); // and always from the start
    EXPECT_EQ(std::string(small, 5), "HELLO");
    char big[64];
    EXPECT_EQ(c.Get(big, sizeof big), 13);

    EXPECT_FALSE(c.Differs("HELLO COMMENT", 13));
    EXPECT_FALSE(c.Set("HELLO COMMENT", 13)); // same bytes: nothing to do
    EXPECT_FALSE(c.Modified);
    EXPECT_FALSE(c.Set(nullptr, 3));
    EXPECT_TRUE(c.Set("new", 3));
    EXPECT_TRUE(c.Modified);
    EXPECT_EQ(c.Text(), "new");
}

TEST(DavStreams, RemovingTheCommentKeepsTheArchiveValid) {
    KESTRAFIL_REQUIRE_TOOL("zip");
    KESTRAFIL_REQUIRE_TOOL("unzip");
    testutil::ScratchDir dir;
    testutil::WriteFile(dir / "f.txt", "content");
    ASSERT_EQ(testutil::Run({"zip", "-q", "c.zip", "f.txt"}, nullptr, dir.Path()), 0);
    // Append a comment by hand: "zip -z" reads it from standard input, which tests do not have.
    auto bytes = testutil::ReadFile(dir / "c.zip");
    const std::string comment = "an archive comment";
    PutLE16(&bytes[bytes.size() - 2], static_cast<uint16_t>(comment.size()));
    bytes.insert(bytes.end(), comment.begin(), comment.end());
    testutil::WriteFile(dir / "c.zip", bytes.data(), bytes.size());

    TMainCommentStream c;
    {
        TFileStream32 f(dir / "c.zip", fmOpenRead | fmShareDenyWrite);
        const int64_t pos = f.Size() - static_cast<int64_t>(comment.size());
        c.EndRecordPosition = pos - 22;
        c.EndSignature = kSigEnd;
        f.Seek(pos, soBeginning);
        c.Load(dir / "c.zip", f, static_cast<int64_t>(comment.size()));
    }
    EXPECT_EQ(c.Text(), comment);
    EXPECT_FALSE(c.Set("", 0));
    std::string out;
    EXPECT_EQ(testutil::Run({"unzip", "-tq", dir / "c.zip"}, &out), 0) << out;
    EXPECT_EQ(testutil::ReadFile(dir / "c.zip").size(), bytes.size() - comment.size());
    EXPECT_EQ(testutil::Run({"unzip", "-z", dir / "c.zip"}, &out), 0);
    EXPECT_EQ(out.find(comment), std::string::npos) << out;
}

TEST(DavStreams, TemporaryFileReplacesItsTargetOnlyWhenCommitted) {
    testutil::ScratchDir dir;
    const std::string target = dir / "archive.zip";
    testutil::WriteFile(target, "old archive");
    FakeOwner owner;
    owner.tempDir = dir.Path();

    {
        TTempFileStream t(&owner, fmCreate, target, "");
        ASSERT_TRUE(t.IsOpen());
        EXPECT_EQ(ExtractFileName(t.TempName()).rfind("dav", 0), 0u);
        t.Write("half written", 12);
        owner.cancelled = true; // the run is cancelled before release
    }
    EXPECT_EQ(testutil::ReadText(target), "old archive");
    EXPECT_EQ(testutil::ListDir(dir.Path()), std::vector<std::string>{"archive.zip"});
    EXPECT_EQ(owner.moveBegins, 0);

    owner.cancelled = false;
    {
        TTempFileStream t(&owner, fmCreate, target, dir.Path());
        const std::vector<uint8_t> big(70000, 'n');
        t.Write(big.data(), static_cast<int64_t>(big.size()));
        t.Commit();
    }
    EXPECT_EQ(testutil::ReadFile(target).size(), 70000u);
    EXPECT_EQ(testutil::ListDir(dir.Path()), std::vector<std::string>{"archive.zip"});
    EXPECT_EQ(owner.moveBegins, 1);
    EXPECT_EQ(owner.moveEnds, 1); // the archive is larger than 64 KiB

    {
        TTempMemStream m(&owner, -1, target);
        EXPECT_EQ(m.Name(), "NoName");
        m.Write("from memory", 11);
    }
    EXPECT_EQ(testutil::ReadText(target), "from memory");
    owner.cancelled = true;
    {
        TTempMemStream m(&owner, -1, target);
        m.Write("cancelled", 9);
    }
    EXPECT_EQ(testutil::ReadText(target), "from memory");
    EXPECT_EQ(testutil::ListDir(dir.Path()), std::vector<std::string>{"archive.zip"});
}

TEST(DavStreams, ComponentReplacesAcrossFileSystems) {
    // /dev/shm is another file system than the scratch folder on most machines; the copy path
    // must give the same result as a rename either way.
    if (!DirExists("/dev/shm")) GTEST_SKIP();
    testutil::ScratchDir dir;
    const std::string target = dir / "a.bin";
    testutil::WriteFile(target, "old");
    TZipCommon owner;
    owner.SetTempDir("/dev/shm");
    int progressCalls = 0;
    owner.OnTmpFileProgress = [&](TZipCommon*, uint8_t) { ++progressCalls; };
    const auto data = RandomBytes(300000);
    {
        TTempFileStream t(&owner, fmCreate, target, "");
        EXPECT_EQ(ExtractFileDir(t.TempName()), "/dev/shm");
        t.Write(data.data(), static_cast<int64_t>(data.size()));
    }
    EXPECT_EQ(testutil::ReadFile(target), data);
    EXPECT_EQ(testutil::ListDir(dir.Path()), std::vector<std::string>{"a.bin"});
}

// Reads that stop inside the stream's last match, after the inflater has taken the last input
// byte: what is left comes out, and the end is found, with no input left to give.
TEST(DavStreams, DecompressFinishesALastMatchAfterTheInputIsUsedUp) {
    for (size_t size = 1000; size < 1600; size += 7) {
        const std::vector<uint8_t> data(size, 'A');
        const auto packed = Deflate(data);
        for (const int64_t piece : {int64_t(1), int64_t(100), int64_t(257), int64_t(1000)}) {
            TMemoryStream32 src;
            src.Write(packed.data(), static_cast<int64_t>(packed.size()));
            src.Seek(0, soBeginning);
            TDecompressStream inflater(src);
            std::vector<uint8_t> out;
            std::vector<uint8_t> buf(size_t(piece) + 1);
            for (int64_t n; (n = inflater.Read(buf.data(), piece)) > 0;)
                out.insert(out.end(), buf.begin(), buf.begin() + n);
            EXPECT_EQ(out, data) << size << " in pieces of " << piece;
            EXPECT_TRUE(inflater.AtEnd()) << size << " in pieces of " << piece;
        }
    }
}
