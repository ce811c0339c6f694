#include "compress/davZip.h"

#include "davUnZIP.h"

#include "InteropSamples.h"
#include "TestUtil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <sstream>
#include <type_traits>
#include <filesystem>
#include <map>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace dav;
namespace fs = std::filesystem;

namespace {

std::map<std::string, std::vector<uint8_t>> Tree(const std::string& root) {
    std::map<std::string, std::vector<uint8_t>> files;
    for (auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file()) files[fs::relative(e.path(), root).string()] = testutil::ReadFile(e.path());
    return files;
}

// Each entry's bytes from its local header to the end of its data descriptor, as python's zipfile
// finds them, and the archive comment: what an update must leave alone.
const char* const kSpans = R"(
import hashlib, struct, sys, zipfile
data = open(sys.argv[1], 'rb').read()
z = zipfile.ZipFile(sys.argv[1])
print('#comment', z.comment.hex() or '-')
for i in z.infolist():
    o = i.header_offset
    n, e = struct.unpack('<HH', data[o + 26:o + 30])
    extra = data[o + 30 + n:o + 30 + n + e]
    wide, p = False, 0
    while p + 4 <= len(extra):
        fid, size = struct.unpack('<HH', extra[p:p + 4])
        wide |= fid == 1
        p += 4 + size
    end = o + 30 + n + e + i.compress_size
    if i.flag_bits & 8:
        if data[end:end + 4] == b'PK\x07\x08':
            end += 4
        end += 20 if wide else 12
    print(i.filename, hashlib.sha256(data[o:end]).hexdigest())
)";

std::map<std::string, std::string> Spans(const testutil::ScratchDir& dir, const std::string& archive) {
    testutil::WriteFile(dir / "spans.py", kSpans);
    std::string out;
    EXPECT_EQ(testutil::Run({"python3", dir / "spans.py", archive}, &out), 0) << out;
    std::map<std::string, std::string> spans;
    std::istringstream in(out);
    std::string name, hash;
    while (in >> name >> hash) spans[name] = hash;
    return spans;
}

// A source whose reads fail after its first block, as a failing disk would.
class TFaultyZip : public TZip {
  protected:
    int64_t ReadSource(int fd, void* buffer, size_t count) override {
        if (reads++ == 0) return TZip::ReadSource(fd, buffer, std::min<size_t>(count, 1000));
        errno = EIO;
        return -1;
    }
    int reads = 0;
};

struct Result {
    int count = 0;
    bool failed = false;
    std::vector<int> errors;
};

class ZipWriter : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* tool : {"zip", "unzip", "7z", "python3"})
            ASSERT_TRUE(testutil::HaveTool(tool))
                << tool << " is not installed (scripts/setup.sh installs it)";
        std::string text, mixed;
        for (int i = 0; i < 20000; ++i) text += "line " + std::to_string(i * 7919 % 1000) + " of the text\n";
        for (int i = 0; i < 150000; ++i) mixed += static_cast<char>((i * 2654435761u) >> 13);
        fs::create_directories(dir / "src/sub");
        testutil::WriteFile(dir / "src/text.txt", text);
        testutil::WriteFile(dir / "src/sub/mixed.bin", mixed);
        testutil::WriteFile(dir / "src/sub/empty.txt", "");
        testutil::WriteFile(dir / "src/sub/caf\xC3\xA9.txt", "unicode name\n");
    }

    // Adds (or with another switch: refreshes, deletes) through a fresh writer.
    template <typename Writer = TZip>
    Result Write(const std::string& archive, const TStrings& masks,
                 const std::type_identity_t<std::function<void(Writer&)>>& configure = {}) {
        Writer w;
        Result r;
        w.OnError = [&](TZipCommon*, const std::string&, const std::string&, const std::string&, int code) {
            r.errors.push_back(code);
        };
        w.OnReplaceFile = [](TZipCommon*, const std::string&, const std::string&, TDateTime, TDateTime,
                             int64_t, int64_t, int, int, bool& replace) { replace = true; };
        w.SetArchiveFile(archive);
        w.SetFileSpec(masks);
        w.SetStoredDirNames(sdRelative);
        if (configure) configure(w);
        r.count = w.Compress();
        r.failed = w.RunFailed();
        return r;
    }
    Result AddSrc(const std::string& archive, const std::function<void(TZip&)>& configure = {}) {
        return Write(archive, {dir / "src/*"}, configure);
    }

    std::map<std::string, std::vector<uint8_t>> ExtractOurs(const std::string& archive,
                                                            const std::string& pw = {}) {
        const std::string target = dir / ("ours" + std::to_string(++runs));
        TUnZip z;
        z.SetFileSpec({"*"});
        if (!pw.empty()) z.SetPassword(pw);
        z.SetArchiveFile(archive);
        z.SetExtractDir(target);
        z.Extract();
        return fs::exists(target) ? Tree(target) : std::map<std::string, std::vector<uint8_t>>{};
    }
    std::map<std::string, std::vector<uint8_t>> Extract7z(const std::string& archive,
                                                          const std::string& pw = {}) {
        const std::string target = dir / ("7z" + std::to_string(++runs));
        std::string out;
        EXPECT_EQ(testutil::Run({"7z", "x", "-y", "-p" + pw, "-o" + target, archive}, &out), 0) << out;
        return fs::exists(target) ? Tree(target) : std::map<std::string, std::vector<uint8_t>>{};
    }
    void ExpectToolsPass(const std::string& archive, const std::string& pw = {}, bool unzipReadsIt = true) {
        std::string out;
        EXPECT_EQ(testutil::Run({"7z", "t", "-p" + pw, archive}, &out), 0) << out;
        if (!unzipReadsIt) return;
        EXPECT_EQ(testutil::Run({"unzip", "-t", "-P", pw, archive}, &out), 0) << out;
        EXPECT_EQ(
            testutil::Run({"python3", "-c",
                           "import sys, zipfile\nz = zipfile.ZipFile(sys.argv[1])\nz.setpassword(sys.argv[2]."
                           "encode())\nsys.exit(z.testzip() is not None)",
                           archive, pw},
                          &out),
            0)
            << out;
    }

    testutil::ScratchDir dir;
    int runs = 0;
};

TEST_F(ZipWriter, MethodsAndCiphersPassRealToolsAndComeBackByteForByte) {
    struct Case {
        TCompressMethod method;
        TEncryptionMethod cipher;
        TDeflateType level;
    };
    const Case cases[] = {
        {cmStore, emNone, dtDeflateN},   {cmDeflate, emNone, dtDeflateN},
        {cmDeflate, emNone, dtDeflateX}, {cmDeflate, emNone, dtDeflateF},
        {cmBz2, emNone, dtDeflateN},     {cmDeflate, emZip_V2, dtDeflateN},
        {cmStore, emZip_V2, dtDeflateN}, {cmDeflate, emAes2_128, dtDeflateN},
        {cmBz2, emAes2_256, dtDeflateN}, {cmStore, emAes1_192, dtDeflateN},
        {cmPPMDi, emNone, dtDeflateN},   {cmPPMDi, emAes2_128, dtDeflateN},
        {cmPPMDi, emZip_V2, dtDeflateN},
    };
    const auto source = Tree(dir / "src");
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "method " << int(c.method) << " cipher " << int(c.cipher));
        const std::string archive = dir / ("m" + std::to_string(++runs) + ".zip");
        const std::string pw = c.cipher == emNone ? "" : "s3cret";
        const Result r = AddSrc(archive, [&](TZip& w) {
            w.SetCompressMethod(c.method);
            w.SetDeflateType(c.level);
            if (!pw.empty()) {
                w.SetPassword(pw);
                w.SetEncryptionMethod(c.cipher);
            }
        });
        ASSERT_FALSE(r.failed);
        EXPECT_EQ(r.count, 4);
        EXPECT_TRUE(r.errors.empty());
        // unzip and python's zipfile read neither AES nor PPMd.
        ExpectToolsPass(archive, pw, !IsAesMethod(c.cipher) && c.method != cmPPMDi);
        EXPECT_EQ(Extract7z(archive, pw), source);
        EXPECT_EQ(ExtractOurs(archive, pw), source);
    }
}

TEST_F(ZipWriter, EntriesCarryTheLinuxForm) {
    ::chmod((dir / "src/text.txt").c_str(), 0640);
    const std::string archive = dir / "form.zip";
    ASSERT_FALSE(AddSrc(archive).failed);
    std::string out;
    ASSERT_EQ(testutil::Run({"python3", "-c", R"(
import sys, zipfile
for i in zipfile.ZipFile(sys.argv[1]).infolist():
    ids, p = [], 0
    while p + 4 <= len(i.extra):
        ids.append(int.from_bytes(i.extra[p:p + 2], 'little'))
        p += 4 + int.from_bytes(i.extra[p + 2:p + 4], 'little')
    print(i.filename, i.create_system, oct(i.external_attr >> 16), i.flag_bits & 0x800, 0x5455 in ids, i.internal_attr)
)",
                             archive},
                            &out),
              0)
        << out;
    EXPECT_NE(out.find("text.txt 3 0o100640 0 True 0"), std::string::npos) << out;
    EXPECT_NE(out.find("sub/caf\xC3\xA9.txt 3 0o100"), std::string::npos) << out;
    EXPECT_NE(out.find(" 2048 True"), std::string::npos) << out; // the UTF-8 flag on the non-ASCII name
    EXPECT_EQ(out.find(" 2048 True", out.find(" 2048 True") + 1), std::string::npos) << out;
}

TEST_F(ZipWriter, UpdateAndDeleteLeaveOtherToolsEntriesBitIdentical) {
    struct Maker {
        const char* name;
        std::vector<std::string> argv;
        std::string pw;
        bool unzipReadsIt;
    };
    const std::string old = dir / "old.zip";
    const std::vector<Maker> makers = {
        {"zip", {"zip", "-qr", old, "."}, "", true},
        {"zip streamed", {"sh", "-c", "zip -qr - . > " + old}, "", true},
        {"zip -fz", {"zip", "-qr", "-fz", old, "."}, "", true},
        {"zip -e", {"zip", "-qr", "-P", "pw", old, "."}, "pw", true},
        {"7z aes", {"7z", "a", "-tzip", "-ppw", "-mem=AES256", old, "."}, "pw", false},
    };
    testutil::WriteFile(dir / "added.txt", "a file added later\n");
    for (const Maker& m : makers) {
        SCOPED_TRACE(m.name);
        fs::remove(old);
        std::string out;
        ASSERT_EQ(testutil::Run(m.argv, &out, dir / "src"), 0) << out;
        const auto before = Spans(dir, old);
        ASSERT_GE(before.size(), 4u);

        const Result added = Write(old, {dir / "added.txt"}, [&](TZip& w) {
            if (!m.pw.empty()) {
                w.SetPassword(m.pw);
                w.SetEncryptionMethod(m.unzipReadsIt ? emZip_V2 : emAes2_256);
            }
        });
        ASSERT_FALSE(added.failed);
        auto after = Spans(dir, old);
        EXPECT_EQ(after.count("added.txt"), 1u);
        after.erase("added.txt");
        EXPECT_EQ(after, before);
        ExpectToolsPass(old, m.pw, m.unzipReadsIt);

        const Result deleted = Write(old, {"text.txt"}, [](TZip& w) { w.SetSwitch(swDelete); });
        ASSERT_FALSE(deleted.failed);
        EXPECT_EQ(deleted.count, 1);
        auto left = Spans(dir, old);
        EXPECT_EQ(left.count("text.txt"), 0u);
        auto expected = before;
        expected.erase("text.txt");
        left.erase("added.txt");
        EXPECT_EQ(left, expected);
        ExpectToolsPass(old, m.pw, m.unzipReadsIt);
    }
}

TEST_F(ZipWriter, Zip64RecordsWhenSizesOffsetsOrCountNeedThem) {
    const std::string archive = dir / "z64.zip";
    const auto small = [](TZip& w) { w.SetZip64Threshold(4096); };
    ASSERT_FALSE(AddSrc(archive, small).failed);
    const auto bytes = testutil::ReadFile(archive);
    const std::string s(bytes.begin(), bytes.end());
    EXPECT_NE(s.find("PK\x06\x06"), std::string::npos);
    EXPECT_NE(s.find("PK\x06\x07"), std::string::npos);
    ExpectToolsPass(archive);
    const auto source = Tree(dir / "src");
    EXPECT_EQ(Extract7z(archive), source);
    EXPECT_EQ(ExtractOurs(archive), source);

    // Kept entries move: their ZIP64 offsets are rewritten, or dropped when no longer needed.
    testutil::WriteFile(dir / "more.txt", "more\n");
    ASSERT_FALSE(Write(archive, {dir / "more.txt"}, small).failed);
    ExpectToolsPass(archive);
    ASSERT_FALSE(Write(archive, {"text.txt"}, [](TZip& w) { w.SetSwitch(swDelete); }).failed);
    ExpectToolsPass(archive);
    const auto plain = testutil::ReadFile(archive);
    EXPECT_EQ(std::string(plain.begin(), plain.end()).find("PK\x06\x06"), std::string::npos);

    // The entry count alone: the end record says 0xFFFF and the ZIP64 end record holds the count.
    ASSERT_FALSE(AddSrc(dir / "count.zip", [](TZip& w) { w.SetZip64Threshold(3); }).failed);
    const auto counted = testutil::ReadFile(dir / "count.zip");
    EXPECT_EQ(GetLE16(&counted[counted.size() - 22 + 10]), 0xFFFF);
    ExpectToolsPass(dir / "count.zip");
    EXPECT_EQ(Extract7z(dir / "count.zip"), source);

    // A plain archive without the need writes no ZIP64 record at all.
    ASSERT_FALSE(AddSrc(dir / "plain.zip").failed);
    const auto p = testutil::ReadFile(dir / "plain.zip");
    EXPECT_EQ(std::string(p.begin(), p.end()).find("PK\x06\x06"), std::string::npos);
}

// The real limits rather than the threshold knob: 70,000 entries, and an entry just over 4 GiB from
// a sparse file (zeros deflate to a few MB), read back with their counts, sizes and CRCs by every tool.
TEST_F(ZipWriter, SeventyThousandEntriesAndAnEntryOver4GiBReadBackInEveryTool) {
    ASSERT_TRUE(testutil::HaveTool("bsdtar")) << "bsdtar is not installed (scripts/setup.sh installs it)";
    constexpr int kEntries = 70000;
    for (int d = 0; d < kEntries / 1000; ++d) fs::create_directories(dir / ("many/d" + std::to_string(d)));
    uint64_t manyBytes = 0;
    for (int i = 0; i < kEntries; ++i) {
        const std::string text = std::to_string(i);
        testutil::WriteFile(dir / ("many/d" + std::to_string(i / 1000) + "/f" + text), text);
        manyBytes += text.size();
    }
    const std::string many = dir / "many.zip";
    const Result m = Write(many, {dir / "many/*"}, [](TZip& w) { w.SetStoreEmptySubDirs(false); });
    ASSERT_FALSE(m.failed);
    ASSERT_EQ(m.count, kEntries);

    constexpr uint64_t kBig = (uint64_t(1) << 32) + 4099;
    const std::string sparse = dir / "big/big.bin";
    fs::create_directories(dir / "big");
    testutil::WriteFile(sparse, "head");
    {
        const int fd = ::open(sparse.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, "tail", 4, kBig - 4), 4);
        ::close(fd);
    }
    const std::string big = dir / "big.zip";
    ASSERT_FALSE(Write(big, {sparse}, [](TZip& w) { w.SetStoredDirNames(sdNone); }).failed);

    // 7z, unzip and python test every CRC; python lists the count and the largest size; bsdtar checks
    // the CRCs while it streams the data out to the shell command given.
    const auto expect = [&](const std::string& archive, const std::string& listing, const std::string& tail,
                            const std::string& streamed) {
        ExpectToolsPass(archive);
        std::string out;
        EXPECT_EQ(testutil::Run({"python3", "-c",
                                 "import sys, zipfile\nz = zipfile.ZipFile(sys.argv[1])\n"
                                 "print(len(z.infolist()), max(i.file_size for i in z.infolist()))",
                                 archive},
                                &out),
                  0)
            << out;
        EXPECT_EQ(out, listing);
        EXPECT_EQ(testutil::Run(
                      {"bash", "-c", "set -o pipefail; bsdtar -xOf \"$1\" | " + tail, "sh", archive}, &out),
                  0)
            << out;
        EXPECT_EQ(out, streamed);
    };
    expect(many, std::to_string(kEntries) + " 5\n", "wc -c", std::to_string(manyBytes) + "\n");
    expect(big, "1 " + std::to_string(kBig) + "\n", "tail -c 4", "tail");
}

TEST_F(ZipWriter, AFailedWriteLeavesTheOldArchiveUntouched) {
    const std::string archive = dir / "keep.zip";
    testutil::WriteFile(dir / "small.txt", "small\n");
    ASSERT_FALSE(Write(archive, {dir / "small.txt"}).failed);
    const auto before = testutil::ReadFile(archive);

    // The output hits a file-size limit in a child; SIGXFSZ ignored turns it into a write error.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit lim{20000, 20000};
        setrlimit(RLIMIT_FSIZE, &lim);
        const Result r = AddSrc(archive, [](TZip& w) { w.SetCompressMethod(cmStore); });
        const bool reported = std::find(r.errors.begin(), r.errors.end(), E_WRITE_FILE) != r.errors.end();
        _exit(r.failed && r.count == 0 && reported ? 3 : 4);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);
    EXPECT_EQ(testutil::ReadFile(archive), before);
    for (const auto& name : testutil::ListDir(dir.Path())) EXPECT_NE(name.rfind("dav", 0), 0u) << name;
}

TEST_F(ZipWriter, ADamagedOldDirectoryStopsTheUpdate) {
    struct Damage {
        const char* what;
        size_t fromEnd; // position of a 16-bit field counted from the end of the file
        uint16_t add;
        int code;
    };
    // Fields of the 22-byte end record: entries on this disk (8), total entries (10), both raised.
    const Damage cases[] = {
        {"more entries than records", 22 - 10, 1, E_BAD_HEADER},
        {"local header offset past the directory", 0, 0, E_BAD_LOCAL_OFFSET},
    };
    testutil::WriteFile(dir / "new.txt", "new\n");
    for (const Damage& d : cases) {
        SCOPED_TRACE(d.what);
        const std::string archive = dir / "damaged.zip";
        fs::remove(archive);
        std::string out;
        ASSERT_EQ(testutil::Run({"zip", "-qr", archive, "."}, &out, dir / "src"), 0) << out;
        auto bytes = testutil::ReadFile(archive);
        if (d.add) {
            for (size_t at : {bytes.size() - 22 + 8, bytes.size() - d.fromEnd})
                PutLE16(&bytes[at], static_cast<uint16_t>(GetLE16(&bytes[at]) + d.add));
        } else {
            // The first central record's local-header offset points into the directory itself.
            const size_t cd = GetLE32(&bytes[bytes.size() - 22 + 16]);
            PutLE32(&bytes[cd + 42], static_cast<uint32_t>(cd));
        }
        testutil::WriteFile(archive, bytes.data(), bytes.size());
        const Result r = Write(archive, {dir / "new.txt"});
        EXPECT_TRUE(r.failed);
        EXPECT_NE(std::find(r.errors.begin(), r.errors.end(), d.code), r.errors.end());
        EXPECT_EQ(testutil::ReadFile(archive), bytes);
    }
}

TEST_F(ZipWriter, CancelKeepsTheOldArchiveAndLeavesNoTemporaryFile) {
    const std::string archive = dir / "cancel.zip";
    testutil::WriteFile(dir / "small.txt", "small\n");
    ASSERT_FALSE(Write(archive, {dir / "small.txt"}).failed);
    const auto before = testutil::ReadFile(archive);
    const Result r = AddSrc(archive, [](TZip& w) {
        w.OnProgress = [&w](TZipCommon*, uint8_t, uint8_t) { w.CancelProcess(true); };
    });
    EXPECT_EQ(r.count, 0);
    EXPECT_EQ(testutil::ReadFile(archive), before);
    for (const auto& name : testutil::ListDir(dir.Path())) EXPECT_NE(name.rfind("dav", 0), 0u) << name;
}

TEST_F(ZipWriter, ModesGroupsAndLinkedArchivePathsAreKept) {
    const mode_t old = ::umask(027);
    const std::string real = dir / "real.zip";
    ASSERT_FALSE(Write(real, {dir / "src/text.txt"}).failed);
    struct stat st;
    ASSERT_EQ(::stat(real.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    ::umask(old);

    ::chmod(real.c_str(), 0604);
    const std::string link = dir / "link.zip";
    fs::create_symlink(real, link);
    ASSERT_FALSE(Write(link, {dir / "src/sub/mixed.bin"}).failed);
    struct stat lst;
    ASSERT_EQ(::lstat(link.c_str(), &lst), 0);
    EXPECT_TRUE(S_ISLNK(lst.st_mode));
    ASSERT_EQ(::stat(real.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0604u);
    std::string out;
    ASSERT_EQ(testutil::Run({"unzip", "-l", real}, &out), 0);
    EXPECT_NE(out.find("mixed.bin"), std::string::npos) << out;
    EXPECT_NE(out.find("text.txt"), std::string::npos) << out;
}

TEST_F(ZipWriter, NamesThatCannotBeStoredAsTheyAreAreReported) {
    fs::create_directories(dir / "a");
    fs::create_directories(dir / "b");
    testutil::WriteFile(dir / "a/x.txt", "first\n");
    testutil::WriteFile(dir / "b/x.txt", "second\n");
    testutil::WriteFile(dir / "a/bad\xFF.txt", "raw name\n");
    const std::string archive = dir / "a/names.zip"; // inside the scanned folder: never added
    testutil::WriteFile(dir / "seed.txt", "seed\n");
    ASSERT_FALSE(Write(archive, {dir / "seed.txt"}).failed);
    const Result r = Write(archive, {dir / "a/*", dir / "b/*"}, [](TZip& w) { w.SetStoredDirNames(sdNone); });
    ASSERT_FALSE(r.failed);
    EXPECT_EQ(std::count(r.errors.begin(), r.errors.end(), E_INVALID_NAME), 2); // the duplicate, the raw name
    std::string out;
    ASSERT_EQ(testutil::Run({"python3", "-c", R"(
import sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
for i in z.infolist():
    raw = i.orig_filename.encode('utf-8' if i.flag_bits & 0x800 else 'cp437')
    print(repr(raw), i.flag_bits & 0x800, z.read(i).decode('latin-1').strip())
)",
                             archive},
                            &out),
              0)
        << out;
    EXPECT_NE(out.find("b'x.txt' 0 first"), std::string::npos) << out;
    EXPECT_EQ(out.find("second"), std::string::npos) << out;
    EXPECT_EQ(out.find("names.zip"), std::string::npos) << out;
    EXPECT_NE(out.find("b'bad\\xff.txt' 0 raw name"), std::string::npos) << out;
}

TEST_F(ZipWriter, EncryptionIsNeverWeakerThanAsked) {
    const std::string archive = dir / "refused.zip";
    for (TEncryptionMethod m : {emPkAes2_256, emUnsupported}) {
        const Result r = AddSrc(archive, [m](TZip& w) {
            w.SetPassword("pw");
            w.SetEncryptionMethod(m);
        });
        EXPECT_TRUE(r.failed);
        EXPECT_FALSE(fs::exists(archive));
    }
    const Result noPassword = AddSrc(archive, [](TZip& w) { w.SetEncryptionMethod(emAes2_256); });
    EXPECT_TRUE(noPassword.failed);
    EXPECT_FALSE(fs::exists(archive));
}

TEST_F(ZipWriter, SwitchesChooseWhatChanges) {
    const std::string archive = dir / "sw.zip";
    ASSERT_FALSE(AddSrc(archive).failed);
    const auto before = Spans(dir, archive);
    // Refresh: a newer file replaces its entry; a file not yet in the archive is not added.
    testutil::WriteFile(dir / "src/text.txt", "rewritten\n");
    const auto later = fs::last_write_time(dir / "src/text.txt") + std::chrono::hours(1);
    fs::last_write_time(dir / "src/text.txt", later);
    testutil::WriteFile(dir / "src/brand-new.txt", "new\n");
    ASSERT_FALSE(AddSrc(archive, [](TZip& w) { w.SetSwitch(swRefresh); }).failed);
    auto after = Spans(dir, archive);
    EXPECT_EQ(after.count("brand-new.txt"), 0u);
    EXPECT_NE(after["text.txt"], before.at("text.txt"));
    after.erase("text.txt");
    auto rest = before;
    rest.erase("text.txt");
    EXPECT_EQ(after, rest);

    // Delete honours the exclusions.
    ASSERT_FALSE(Write(archive, {"*.txt"}, [](TZip& w) {
                     w.SetSwitch(swDelete);
                     w.SetExcludeSpec({"text.txt"});
                 }).failed);
    const auto left = Spans(dir, archive);
    EXPECT_EQ(left.count("text.txt"), 1u);
    EXPECT_EQ(left.count("sub/mixed.bin"), 1u);
    EXPECT_EQ(left.count("sub/empty.txt"), 0u);

    // Move deletes the sources once the archive holds them.
    ASSERT_FALSE(Write(archive, {dir / "src/sub/*"}, [](TZip& w) { w.SetSwitch(swMove); }).failed);
    EXPECT_FALSE(fs::exists(dir / "src/sub/mixed.bin"));
    EXPECT_TRUE(fs::exists(dir / "src/text.txt"));
    EXPECT_EQ(ExtractOurs(archive).count("mixed.bin"), 1u);
}

// Archives of other projects' suites, updated here: every entry they had keeps its bytes, the
// stub in front and the archive comment stay, and 7z still reads the result.
TEST_F(ZipWriter, UpdatingOtherProjectsArchivesKeepsTheirEntries) {
    KESTRAFIL_REQUIRE_INTEROP();
    const auto& folder = testutil::Interop();
    const char* const names[] = {"zip/7075-utf8-paths.zip", "zip/winzip-aes128.zip", "zip/winzip-aes256.zip",
                                 "zip/zipcrypto-data.zip",  "zip/libarchive.jar",    "zip/prefixed-sfx.zip",
                                 "zip/comment-stored.zip",  "zip/zip64a.zip",        "zip/zip64b.zip",
                                 "zip/length-at-end.zip",   "zip/winzip-ppmd.zipx",  "zip/winzip-bzip2.zipx"};
    testutil::WriteFile(dir / "added.txt", "added\n");
    for (const char* name : names) {
        SCOPED_TRACE(name);
        const testutil::InteropSample* sample = folder.Find(name);
        ASSERT_NE(sample, nullptr);
        const std::string pw = sample->password == "-" ? "" : sample->password;
        const std::string archive = dir / fs::path(name).filename().string();
        fs::copy_file(folder.PathOf(name), archive, fs::copy_options::overwrite_existing);
        const auto oldBytes = testutil::ReadFile(archive);
        const auto before = Spans(dir, archive);
        std::string out;
        const Result r = Write(archive, {dir / "added.txt"}, [&](TZip& w) {
            if (!pw.empty()) w.SetPassword(pw);
        });
        ASSERT_FALSE(r.failed);
        auto after = Spans(dir, archive);
        EXPECT_EQ(after.erase("added.txt"), 1u);
        EXPECT_EQ(after, before); // the comment too
        const auto newBytes = testutil::ReadFile(archive);
        ASSERT_GT(newBytes.size(), 4u);
        const size_t stub = std::string(oldBytes.begin(), oldBytes.end()).find("PK\x03\x04");
        EXPECT_TRUE(
            std::equal(oldBytes.begin(), oldBytes.begin() + static_cast<long>(stub), newBytes.begin()));
        EXPECT_EQ(testutil::Run({"7z", "t", "-p" + pw, archive}, &out), 0) << out;
    }
}

TEST_F(ZipWriter, AReadErrorFailsTheEntryAndKeepsItsOldVersion) {
    const std::string archive = dir / "faulty.zip";
    ASSERT_FALSE(Write(archive, {dir / "src/text.txt"}, [](TZip& w) { w.SetStoredDirNames(sdNone); }).failed);
    const auto before = Spans(dir, archive);
    testutil::WriteFile(dir / "src/text.txt", "a newer text that cannot be read\n");
    const Result r = Write<TFaultyZip>(archive, {dir / "src/text.txt"},
                                       [](TFaultyZip& w) { w.SetStoredDirNames(sdNone); });
    EXPECT_FALSE(r.failed);
    EXPECT_EQ(r.count, 0);
    EXPECT_NE(std::find(r.errors.begin(), r.errors.end(), E_READ_FILE), r.errors.end());
    EXPECT_EQ(Spans(dir, archive), before);
    ExpectToolsPass(archive);
}

// A writer that sees a nearly full disk.
class TCrampedZip : public TZip {
  protected:
    uint64_t AvailableSpace(uint64_t) const override { return 100; }
};

TEST_F(ZipWriter, PpmdEntriesCarryTheParameterWordAndReadBackInOtherTools) {
    KESTRAFIL_REQUIRE_TOOL("bsdtar");
    const std::string archive = dir / "ppmd.zip";
    ASSERT_FALSE(AddSrc(archive, [](TZip& w) { w.SetCompressMethod(cmPPMDi); }).failed);
    std::string out;
    ASSERT_EQ(testutil::Run({"python3", "-c", R"(
import struct, sys, zipfile
data = open(sys.argv[1], 'rb').read()
for i in zipfile.ZipFile(sys.argv[1]).infolist():
    o = i.header_offset
    n, e = struct.unpack('<HH', data[o + 26:o + 30])
    word = data[o + 30 + n + e:o + 32 + n + e].hex() if i.compress_type == 98 else '-'
    print(i.filename, i.compress_type, i.extract_version, word)
)",
                             archive},
                            &out),
              0)
        << out;
    // The empty file is stored; the others carry order 16, 64 MB and restart, which 7z and
    // bsdtar must honour to read them back.
    EXPECT_NE(out.find("text.txt 98 63 ff03"), std::string::npos) << out;
    EXPECT_NE(out.find("sub/mixed.bin 98 63 ff03"), std::string::npos) << out;
    EXPECT_NE(out.find("sub/empty.txt 0 10 -"), std::string::npos) << out;
    const std::string target = dir / "bsdtar";
    fs::create_directories(target);
    ASSERT_EQ(testutil::Run({"bsdtar", "-xf", archive, "-C", target}, &out), 0) << out;
    EXPECT_EQ(Tree(target), Tree(dir / "src"));
}

TEST_F(ZipWriter, JarsTakeStoreAndDeflateOnlyAndPutTheManifestFirst) {
    KESTRAFIL_REQUIRE_TOOL("jar");
    TJar jar;
    EXPECT_FALSE(jar.SetCompressMethod(cmBz2));
    EXPECT_FALSE(jar.SetCompressMethod(cmPPMDi));
    EXPECT_TRUE(jar.SetCompressMethod(cmStore));
    EXPECT_EQ(jar.CompressMethod(), cmStore);

    fs::create_directories(dir / "app/a/b");
    testutil::WriteFile(dir / "app/a/b/Main.class", std::string(300, 'x'));
    const std::string archive = dir / "app.jar";
    ASSERT_FALSE(Write<TJar>(archive, {dir / "app/*"}).failed);
    // The manifest comes in a later run, behind the class already there.
    fs::create_directories(dir / "app/META-INF");
    testutil::WriteFile(dir / "app/META-INF/MANIFEST.MF",
                        "Manifest-Version: 1.0\r\nCreated-By: test\r\n\r\n");
    ASSERT_FALSE(Write<TJar>(archive, {dir / "app/*"}).failed);
    std::string out;
    // Java's stream reader finds the manifest only among the first entries.
    ASSERT_EQ(testutil::Run({"python3", "-c",
                             "import sys, zipfile\nprint(*zipfile.ZipFile(sys.argv[1]).namelist())", archive},
                            &out),
              0);
    EXPECT_EQ(out, "META-INF/MANIFEST.MF a/b/Main.class\n");
    ASSERT_EQ(testutil::Run({"jar", "tf", archive}, &out), 0) << out;
    EXPECT_NE(out.find("a/b/Main.class"), std::string::npos) << out;
    ExpectToolsPass(archive);
}

TEST_F(ZipWriter, CommentsAreEditedThroughANewArchive) {
    const std::string archive = dir / "comments.zip";
    std::string out;
    ASSERT_EQ(testutil::Run({"zip", "-qr", archive, "."}, &out, dir / "src"), 0) << out;
    const auto spans = Spans(dir, archive);
    const auto oldBytes = testutil::ReadFile(archive);
    // A second name for the old archive: an edit made in place would show through it.
    ASSERT_EQ(::link(archive.c_str(), (dir / "old-link.zip").c_str()), 0);

    TZip w;
    std::vector<int> errors;
    w.OnError = [&](TZipCommon*, const std::string&, const std::string&, const std::string&, int code) {
        errors.push_back(code);
    };
    w.SetArchiveFile(archive);
    ASSERT_EQ(w.LoadComments(), 5);
    int textIndex = -1;
    for (int i = 0; i < 5; ++i) {
        std::string name, comment;
        ASSERT_TRUE(w.GetEntryComment(i, name, comment));
        EXPECT_EQ(comment, "");
        if (name == "text.txt") textIndex = i;
    }
    ASSERT_GE(textIndex, 0);
    EXPECT_FALSE(w.CommentChanged());
    EXPECT_TRUE(w.SetEntryComment(textIndex, "the text"));
    EXPECT_TRUE(w.SetArchiveComment("whole archive\nsecond line"));
    // Refused: too long, or holding what a reader would take for the end record.
    EXPECT_FALSE(w.SetArchiveComment(std::string(65536, 'c')));
    EXPECT_FALSE(w.SetEntryComment(textIndex, std::string("fake PK\x05\x06 end")));
    EXPECT_EQ(std::count(errors.begin(), errors.end(), kMsgInvalidComment), 2);
    std::string name, comment;
    ASSERT_TRUE(w.GetEntryComment(textIndex, name, comment));
    EXPECT_EQ(comment, "the text");
    EXPECT_TRUE(w.CommentChanged());
    ASSERT_TRUE(w.FinishComment(true));
    EXPECT_FALSE(w.CommentChanged());

    EXPECT_EQ(testutil::ReadFile(dir / "old-link.zip"), oldBytes);
    EXPECT_EQ(Spans(dir, archive), [&] {
        auto s = spans;
        s["#comment"] = "77686f6c6520617263686976650a7365636f6e64206c696e65";
        return s;
    }());
    ASSERT_EQ(testutil::Run({"python3", "-c",
                             "import sys, zipfile\nfor i in zipfile.ZipFile(sys.argv[1]).infolist():\n"
                             "    print(i.filename, repr(i.comment))",
                             archive},
                            &out),
              0);
    EXPECT_NE(out.find("text.txt b'the text'"), std::string::npos) << out;
    EXPECT_NE(out.find("sub/mixed.bin b''"), std::string::npos) << out;
    ExpectToolsPass(archive);

    // Reloaded, the edits are there; dropping unsaved edits leaves the archive alone.
    ASSERT_EQ(w.LoadComments(), 5);
    EXPECT_EQ(w.GetArchiveComment(), "whole archive\nsecond line");
    const auto saved = testutil::ReadFile(archive);
    EXPECT_TRUE(w.SetArchiveComment(""));
    EXPECT_TRUE(w.FinishComment(false));
    EXPECT_EQ(testutil::ReadFile(archive), saved);
}

TEST_F(ZipWriter, RenamedEntriesKeepTheirDataAndLoseTheirOldUnicodePath) {
    const std::string archive = dir / "rename.zip";
    std::string out;
    ASSERT_EQ(testutil::Run({"zip", "-qr", archive, "."}, &out, dir / "src"), 0) << out;
    const auto before = Spans(dir, archive);
    TZip w;
    std::vector<int> errors;
    w.OnError = [&](TZipCommon*, const std::string&, const std::string&, const std::string&, int code) {
        errors.push_back(code);
    };
    w.SetArchiveFile(archive);
    const int renamed = w.RenameEntries({
        {"text.txt", "docs/notes.txt"},
        {"sub/", "caf\xC3\xA9/"},
        {"sub/empty.txt", "x.txt"},                  // gone by now: renamed with its folder
        {"docs/notes.txt", "caf\xC3\xA9/empty.txt"}, // taken
        {"caf\xC3\xA9/empty.txt", "../up.txt"},      // leaves the folder
        {"caf\xC3\xA9/empty.txt", "/abs.txt"},
    });
    EXPECT_FALSE(w.RunFailed());
    EXPECT_EQ(renamed, 5); // the file, and the folder with its three entries
    EXPECT_EQ(errors.size(), 4u);
    auto after = Spans(dir, archive);
    // Only the local header's name changed: the data hash differs, so compare through contents.
    EXPECT_EQ(after.count("docs/notes.txt"), 1u);
    EXPECT_EQ(after.count("caf\xC3\xA9/mixed.bin"), 1u);
    EXPECT_EQ(after.count("caf\xC3\xA9/caf\xC3\xA9.txt"), 1u);
    EXPECT_EQ(after.size(), before.size());
    ExpectToolsPass(archive);
    ASSERT_EQ(testutil::Run({"unzip", "-p", archive, "docs/notes.txt"}, &out), 0);
    const auto text = testutil::ReadFile(dir / "src/text.txt");
    EXPECT_EQ(out, std::string(text.begin(), text.end()));

    KESTRAFIL_REQUIRE_INTEROP();
    // An entry whose Unicode path field named it loses that field; the others keep theirs.
    const std::string sample = dir / "7075.zip";
    fs::copy_file(testutil::Interop().PathOf("zip/7075-utf8-paths.zip"), sample);
    TZip r;
    r.SetArchiveFile(sample);
    EXPECT_EQ(r.RenameEntries({{"File 2 - \xC3\xB6.txt", "renamed.txt"}}), 1);
    ASSERT_EQ(testutil::Run({"python3", "-c", R"(
import struct, sys, zipfile
for i in zipfile.ZipFile(sys.argv[1]).infolist():
    e, p, ids = i.extra, 0, []
    while p + 4 <= len(e):
        fid, size = struct.unpack('<HH', e[p:p + 4])
        ids.append(hex(fid))
        p += 4 + size
    print(i.filename, *ids)
)",
                             sample},
                            &out),
              0)
        << out;
    EXPECT_NE(out.find("renamed.txt 0xa\n"), std::string::npos) << out;
    EXPECT_NE(out.find("File 3 - \xC3\xA4.txt 0xa 0x7075\n"), std::string::npos) << out;
    ASSERT_EQ(testutil::Run({"unzip", "-l", sample}, &out), 0) << out;
    EXPECT_NE(out.find("renamed.txt"), std::string::npos) << out;
    // unzip -t warns about the sample's own damaged Unicode path field; 7z judges the rest.
    ASSERT_EQ(testutil::Run({"7z", "t", sample}, &out), 0) << out;
}

TEST_F(ZipWriter, SelfExtractorStubsStayInFrontWithOffsetsThatToolsAccept) {
    const std::string stub(4096, '\x90');
    testutil::WriteFile(dir / "added.txt", "added behind a stub\n");
    for (const bool adjusted : {true, false}) {
        SCOPED_TRACE(adjusted ? "offsets from the file start" : "offsets from the archive start");
        const std::string plain = dir / "plain.zip", sfx = dir / "sfx.exe";
        fs::remove(plain);
        std::string out;
        ASSERT_EQ(testutil::Run({"zip", "-qr", plain, "."}, &out, dir / "src"), 0) << out;
        const auto zipBytes = testutil::ReadFile(plain);
        std::string whole = stub + std::string(zipBytes.begin(), zipBytes.end());
        testutil::WriteFile(sfx, whole);
        if (adjusted) {
            ASSERT_EQ(testutil::Run({"zip", "-qA", sfx}, &out), 0) << out;
        }

        const Result r = Write(sfx, {dir / "added.txt"}, [](TZip& w) { w.SetStoredDirNames(sdNone); });
        ASSERT_FALSE(r.failed);
        EXPECT_EQ(r.count, 1);
        const auto bytes = testutil::ReadFile(sfx);
        ASSERT_GT(bytes.size(), stub.size());
        EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + long(stub.size())), stub);
        // unzip warns (exit 1) about extra bytes whose offsets it has to guess; none here.
        ASSERT_EQ(testutil::Run({"unzip", "-t", sfx}, &out), 0) << out;
        EXPECT_EQ(out.find("extra bytes"), std::string::npos) << out;
        ASSERT_EQ(testutil::Run({"7z", "t", sfx}, &out), 0) << out;
        ASSERT_EQ(testutil::Run({"unzip", "-p", sfx, "added.txt"}, &out), 0);
        EXPECT_EQ(out, "added behind a stub\n");
    }
}

TEST_F(ZipWriter, ARunThatCannotFitStopsBeforeWriting) {
    const std::string archive = dir / "full.zip";
    ASSERT_FALSE(AddSrc(archive).failed);
    const auto before = testutil::ReadFile(archive);
    testutil::WriteFile(dir / "src/new.txt", "new\n");
    const Result r = Write<TCrampedZip>(archive, {dir / "src/*"});
    EXPECT_TRUE(r.failed);
    EXPECT_NE(std::find(r.errors.begin(), r.errors.end(), kMsgNoSpace), r.errors.end());
    EXPECT_EQ(testutil::ReadFile(archive), before);
    for (const auto& name : testutil::ListDir(dir.Path())) EXPECT_NE(name.rfind("dav", 0), 0u) << name;
}

} // namespace

// The host's answers to the rename events, in order; what the entry is called at the end.
struct RenameCase {
    const char* what;
    std::vector<std::string> answers;
    std::string finalName; // of the file's own entry (add) or of the old entry (duplicate)
    size_t asks;
};

const RenameCase kRenameCases[] = {
    {"empty answer keeps", {""}, "text.txt", 1},
    {"folder without a file keeps", {"docs/"}, "text.txt", 1},
    {"same name ends", {"text.txt"}, "text.txt", 1},
    {"free name renames", {"docs/notes.txt"}, "docs/notes.txt", 1},
    {"taken name asks again", {"sub/mixed.bin", "notes.txt"}, "notes.txt", 2},
    {"unsafe name asks again", {"../up.txt", "/abs.txt", "notes.txt"}, "notes.txt", 3},
    {"taken, then the same name", {"sub/mixed.bin", "text.txt"}, "text.txt", 2},
};

TEST_F(ZipWriter, OnRenameFileNamesANewEntryUntilTheAnswerIsFree) {
    const auto text = testutil::ReadFile(dir / "src/text.txt");
    for (const RenameCase& c : kRenameCases) {
        SCOPED_TRACE(c.what);
        const std::string archive = dir / ("renamed" + std::to_string(++runs) + ".zip");
        size_t asked = 0;
        const Result r = AddSrc(archive, [&](TZip& w) {
            w.OnRenameFile = [&](TZipCommon*, const std::string& name, std::string& newName) {
                EXPECT_EQ(newName, name);
                if (name != "text.txt") return;
                if (asked < c.answers.size()) newName = c.answers[asked];
                ++asked;
            };
        });
        EXPECT_EQ(r.count, 4);
        EXPECT_EQ(asked, c.asks);
        const auto files = ExtractOurs(archive);
        ASSERT_EQ(files.count(c.finalName), 1u);
        EXPECT_EQ(files.at(c.finalName), text);
        EXPECT_EQ(files.size(), 4u);
        EXPECT_EQ(files.count("sub/mixed.bin"), 1u);
    }
}

TEST_F(ZipWriter, OnRenameDupeFileMovesTheOldEntryAsideForTheChangedFile) {
    const auto oldText = testutil::ReadFile(dir / "src/text.txt");
    const std::string newText = "a changed file\n";
    for (const RenameCase& c : kRenameCases) {
        SCOPED_TRACE(c.what);
        const std::string archive = dir / ("dupe" + std::to_string(++runs) + ".zip");
        testutil::WriteFile(dir / "src/text.txt", oldText.data(), oldText.size());
        ASSERT_EQ(AddSrc(archive).count, 4);
        testutil::WriteFile(dir / "src/text.txt", newText);
        ASSERT_EQ(testutil::Run({"touch", "-d", "2030-01-01 00:00:00", dir / "src/text.txt"}), 0);
        size_t asked = 0;
        const Result r = AddSrc(archive, [&](TZip& w) {
            w.OnReplaceFile = [](TZipCommon*, const std::string&, const std::string&, TDateTime, TDateTime,
                                 int64_t, int64_t, int, int, bool& replace) { replace = false; };
            w.OnRenameDupeFile = [&](TZipCommon*, const std::string& name, std::string& newName,
                                     bool& rename) {
                EXPECT_EQ(name, "text.txt");
                EXPECT_FALSE(rename);
                if (asked < c.answers.size()) newName = c.answers[asked];
                rename = true;
                ++asked;
            };
        });
        EXPECT_EQ(asked, c.asks);
        const bool renamed = c.finalName != "text.txt";
        EXPECT_EQ(r.count, renamed ? 1 : 0);
        const auto files = ExtractOurs(archive);
        ASSERT_EQ(files.count(c.finalName), 1u);
        EXPECT_EQ(files.at(c.finalName), oldText);
        if (renamed) {
            ASSERT_EQ(files.count("text.txt"), 1u);
            EXPECT_EQ(files.at("text.txt"), std::vector<uint8_t>(newText.begin(), newText.end()));
        }
        EXPECT_EQ(files.size(), renamed ? 5u : 4u);
        if (renamed) ExpectToolsPass(archive);
    }
    // A host that does not rename keeps the old entry whatever name it gives.
    const std::string archive = dir / "dupe-declined.zip";
    testutil::WriteFile(dir / "src/text.txt", oldText.data(), oldText.size());
    ASSERT_EQ(AddSrc(archive).count, 4);
    testutil::WriteFile(dir / "src/text.txt", newText);
    ASSERT_EQ(testutil::Run({"touch", "-d", "2030-01-01 00:00:00", dir / "src/text.txt"}), 0);
    AddSrc(archive, [&](TZip& w) {
        w.OnReplaceFile = [](TZipCommon*, const std::string&, const std::string&, TDateTime, TDateTime,
                             int64_t, int64_t, int, int, bool& replace) { replace = false; };
        w.OnRenameDupeFile = [](TZipCommon*, const std::string&, std::string& newName, bool&) {
            newName = "elsewhere.txt";
        };
    });
    const auto files = ExtractOurs(archive);
    EXPECT_EQ(files.size(), 4u);
    EXPECT_EQ(files.at("text.txt"), oldText);
}

namespace {

// Counts the kernel copies of a run, and refuses them from a given call on, as a kernel or file
// system without copy_file_range between the two files does.
class TCopyWatchZip : public TZip {
  public:
    int* Calls = nullptr;
    int RefuseFrom = -1; // the first call refused; -1 refuses none

  protected:
    int64_t KernelCopy(int in, int64_t& inPos, int out, size_t count) override {
        const int call = (*Calls)++;
        if (RefuseFrom >= 0 && call >= RefuseFrom) {
            errno = EXDEV;
            return -1;
        }
        return TZip::KernelCopy(in, inPos, out, count);
    }
};

} // namespace

TEST_F(ZipWriter, KeptEntriesMoveByteForByteAsRangesWithOrWithoutTheKernelCopy) {
    // Many small entries, so that copying them one by one would show in the number of copies.
    for (int d = 0; d < 7; ++d) fs::create_directories(dir / ("many/d" + std::to_string(d)));
    for (int i = 0; i < 300; ++i) {
        std::string body;
        for (int k = 0; k <= i % 40; ++k)
            body += "entry " + std::to_string(i) + " line " + std::to_string(k) + "\n";
        testutil::WriteFile(dir / ("many/d" + std::to_string(i % 7) + "/f" + std::to_string(i) + ".txt"),
                            body);
    }
    testutil::WriteFile(dir / "added.txt", "added among many\n");
    const std::string old = dir / "many.zip";
    const std::string stub(5000, '\x90');
    const auto zip64 = [](TZip& w) { w.SetZip64Threshold(4096); };
    struct Shape {
        const char* name;
        std::function<void()> make;
        bool ours64;
    };
    const std::vector<Shape> shapes = {
        {"zip",
         [&] {
             ASSERT_EQ(testutil::Run({"zip", "-qr", old, "."}, nullptr, dir / "many"), 0);
         },
         false},
        {"zip streamed, with descriptors",
         [&] {
             ASSERT_EQ(testutil::Run({"sh", "-c", "zip -qr - . > " + old}, nullptr, dir / "many"), 0);
         },
         false},
        {"zip -fz, ZIP64 records",
         [&] {
             ASSERT_EQ(testutil::Run({"zip", "-qr", "-fz", old, "."}, nullptr, dir / "many"), 0);
         },
         false},
        {"self-extractor stub in front",
         [&] {
             const std::string plain = dir / "plain.zip";
             fs::remove(plain);
             ASSERT_EQ(testutil::Run({"zip", "-qr", plain, "."}, nullptr, dir / "many"), 0);
             const auto z = testutil::ReadFile(plain);
             testutil::WriteFile(old, stub + std::string(z.begin(), z.end()));
             ASSERT_EQ(testutil::Run({"zip", "-qA", old}), 0);
         },
         false},
        {"ours, ZIP64 offsets that move", [&] { ASSERT_FALSE(Write(old, {dir / "many/*"}, zip64).failed); },
         true},
    };
    for (const Shape& shape : shapes) {
        for (const bool refused : {false, true}) {
            SCOPED_TRACE(std::string(shape.name) + (refused ? ", kernel copy refused" : ", kernel copy"));
            fs::remove(old);
            shape.make();
            const auto before = Spans(dir, old);
            ASSERT_GE(before.size(), 300u);
            const auto oldBytes = testutil::ReadFile(old);
            int calls = 0;
            const auto watch = [&](TCopyWatchZip& w) {
                w.Calls = &calls;
                w.RefuseFrom = refused ? 0 : -1;
                if (shape.ours64) w.SetZip64Threshold(4096);
            };

            ASSERT_FALSE(Write<TCopyWatchZip>(old, {dir / "added.txt"}, watch).failed);
            auto after = Spans(dir, old);
            EXPECT_EQ(after.erase("added.txt"), 1u);
            EXPECT_EQ(after, before);
            // A refused copy is not asked again in the run; otherwise the stub and the entries
            // go over as at most two ranges.
            EXPECT_GT(calls, 0);
            EXPECT_LE(calls, refused ? 1 : 2);
            const auto added = testutil::ReadFile(old);
            const size_t front = std::string(oldBytes.begin(), oldBytes.end()).find("PK\x03\x04");
            ASSERT_LE(front, added.size());
            EXPECT_TRUE(std::equal(oldBytes.begin(), oldBytes.begin() + long(front), added.begin()));
            std::string out;
            EXPECT_EQ(testutil::Run({"unzip", "-tq", old}, &out), 0) << out;

            // An entry from the middle goes: the entries either side of it are two ranges.
            const std::string gone = "d3/f150.txt";
            ASSERT_EQ(before.count(gone), 1u);
            calls = 0;
            const Result deleted = Write<TCopyWatchZip>(old, {gone}, [&](TCopyWatchZip& w) {
                watch(w);
                w.SetSwitch(swDelete);
            });
            ASSERT_FALSE(deleted.failed);
            EXPECT_EQ(deleted.count, 1);
            auto left = Spans(dir, old);
            EXPECT_EQ(left.erase("added.txt"), 1u);
            auto expected = before;
            expected.erase(gone);
            EXPECT_EQ(left, expected);
            EXPECT_LE(calls, refused ? 1 : 3);
            EXPECT_EQ(testutil::Run({"unzip", "-tq", old}, &out), 0) << out;
            EXPECT_EQ(testutil::Run({"7z", "t", old}, &out), 0) << out;
        }
    }
}

TEST_F(ZipWriter, ALongCopyReportsProgressAndStopsAtACancelBetweenSlices) {
    // 24 MiB that zip stores as they are: the kept range is three of the copy's slices.
    std::string big(24u << 20, '\0');
    uint32_t x = 1;
    for (char& c : big) c = static_cast<char>((x = x * 1664525u + 1013904223u) >> 24);
    fs::create_directories(dir / "big");
    testutil::WriteFile(dir / "big/big.bin", big);
    testutil::WriteFile(dir / "big/small.txt", "small\n");
    testutil::WriteFile(dir / "added.txt", "added behind a long copy\n");
    const std::string archive = dir / "big.zip";
    std::string out;
    ASSERT_EQ(testutil::Run({"zip", "-q0r", archive, "."}, &out, dir / "big"), 0) << out;
    const auto before = testutil::ReadFile(archive);
    const auto spans = Spans(dir, archive);

    struct Mode {
        const char* name;
        int refuseFrom;
    };
    const Mode modes[] = {{"kernel copy", -1}, {"refused at once", 0}, {"refused after a slice", 1}};
    for (const Mode& m : modes) {
        SCOPED_TRACE(m.name);
        int calls = 0;
        const Result cancelled = Write<TCopyWatchZip>(archive, {dir / "added.txt"}, [&](TCopyWatchZip& w) {
            w.Calls = &calls;
            w.RefuseFrom = m.refuseFrom;
            w.OnProgress = [&w](TZipCommon*, uint8_t, uint8_t) { w.CancelProcess(true); };
        });
        EXPECT_EQ(cancelled.count, 0);
        EXPECT_NE(std::find(cancelled.errors.begin(), cancelled.errors.end(), E_CANCELED),
                  cancelled.errors.end());
        // The cancel came after the first slice, and no other was started.
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(testutil::ReadFile(archive), before);
        for (const auto& name : testutil::ListDir(dir.Path())) EXPECT_NE(name.rfind("dav", 0), 0u) << name;

        const std::string copy = dir / "copy.zip";
        fs::copy_file(archive, copy, fs::copy_options::overwrite_existing);
        int progress = 0;
        calls = 0;
        const Result r = Write<TCopyWatchZip>(copy, {dir / "added.txt"}, [&](TCopyWatchZip& w) {
            w.Calls = &calls;
            w.RefuseFrom = m.refuseFrom;
            w.OnProgress = [&](TZipCommon*, uint8_t, uint8_t) { ++progress; };
        });
        ASSERT_FALSE(r.failed);
        // Three slices of the kept range, then the kept entries and the added one.
        EXPECT_GE(progress, 5);
        auto after = Spans(dir, copy);
        EXPECT_EQ(after.erase("added.txt"), 1u);
        EXPECT_EQ(after, spans);
        EXPECT_EQ(testutil::Run({"unzip", "-tq", copy}, &out), 0) << out;
    }
}
