#include "davUnZIP.h"

#include "TestUtil.h"
#include "TreeSnapshot.h"
#include "ZipBuilder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include <sys/stat.h>

using namespace dav;
using testutil::ZipEntrySpec;
namespace fs = std::filesystem;

namespace {

// Every regular file under a folder, by relative path, with its bytes.
std::map<std::string, std::vector<uint8_t>> Tree(const std::string& root) {
    std::map<std::string, std::vector<uint8_t>> files;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        if (it->is_regular_file())
            files[fs::relative(it->path(), root).string()] = testutil::ReadFile(it->path());
    return files;
}

struct Outcome {
    int count = 0;
    std::vector<int> errors;
    std::map<std::string, bool> verdicts;
};

Outcome RunZip(TUnZip& z, const std::string& archive, const std::string& target, bool test = false) {
    Outcome o;
    z.OnError = [&](TZipCommon*, const std::string&, const std::string&, const std::string&, int code) {
        o.errors.push_back(code);
    };
    z.OnEnd = [&](TZipCommon*, const std::string& name, bool pass) { o.verdicts[name] = pass; };
    z.SetArchiveFile(archive);
    if (!test) z.SetExtractDir(target);
    o.count = test ? z.TestEntries() : z.Extract();
    return o;
}

class DavUnZip : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string text, mixed;
        for (int i = 0; i < 20000; ++i) text += "line " + std::to_string(i * 7919 % 1000) + " of the text\n";
        for (int i = 0; i < 150000; ++i) mixed += static_cast<char>((i * 2654435761u) >> 24);
        ASSERT_EQ(testutil::Run({"mkdir", "-p", dir / "src/sub/deeper"}), 0);
        testutil::WriteFile(dir / "src/text.txt", text);
        testutil::WriteFile(dir / "src/sub/mixed.bin", mixed + text);
        testutil::WriteFile(dir / "src/sub/deeper/empty.txt", "");
        testutil::WriteFile(dir / "src/sub/caf\xC3\xA9.txt", "unicode name\n");
    }
    int Make(const std::vector<std::string>& argv) { return testutil::Run(argv, nullptr, dir / "src"); }
    testutil::ScratchDir dir;
};

} // namespace

TEST_F(DavUnZip, ExtractsWhatTheMakersToolsExtract) {
    const std::string py = R"(
import zipfile, sys, io
d = sys.argv[1]
with zipfile.ZipFile(d + '/py64.zip', 'w', zipfile.ZIP_DEFLATED) as z:
    with z.open('forced64.txt', 'w', force_zip64=True) as f:
        f.write(open(d + '/src/text.txt', 'rb').read())
    z.write(d + '/src/sub/caf\u00e9.txt', 'caf\u00e9.txt')
class Unseekable(io.RawIOBase):
    def __init__(self, f): self.f = f
    def writable(self): return True
    def write(self, b): return self.f.write(b)
with open(d + '/desc.zip', 'wb') as raw:
    with zipfile.ZipFile(Unseekable(raw), 'w', zipfile.ZIP_DEFLATED) as z:
        z.writestr('streamed.txt', open(d + '/src/text.txt', 'rb').read())
)";
    struct Case {
        std::vector<std::string> make;
        const char* archive;
        const char* password;
        bool peerIs7z; // AES needs 7z to extract the reference
    } cases[] = {
        {{"zip", "-qr", "../plain.zip", "."}, "plain.zip", nullptr, false},
        {{"zip", "-qr0", "../stored.zip", "."}, "stored.zip", nullptr, false},
        {{"zip", "-qr", "-P", "pw", "../trad.zip", "."}, "trad.zip", "pw", false},
        {{"7z", "a", "-tzip", "-mm=Deflate64", "../d64.zip", "."}, "d64.zip", nullptr, false},
        {{"7z", "a", "-tzip", "-mm=BZip2", "../bz.zip", "."}, "bz.zip", nullptr, false},
        {{"7z", "a", "-tzip", "-mem=ZipCrypto", "-ppw", "../zc.zip", "."}, "zc.zip", "pw", false},
        {{"7z", "a", "-tzip", "-mem=AES128", "-ppw", "../aes128.zip", "."}, "aes128.zip", "pw", true},
        {{"7z", "a", "-tzip", "-mem=AES256", "-mx0", "-ppw", "../aes256s.zip", "."},
         "aes256s.zip",
         "pw",
         true},
        {{"7z", "a", "-tzip", "-mem=AES256", "-ppw", "../aes256.zip", "."}, "aes256.zip", "pw", true},
        {{"python3", "-c", py, dir.Path()}, "py64.zip", nullptr, false},
        {{"python3", "-c", py, dir.Path()}, "desc.zip", nullptr, false},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(Make(c.make), 0) << c.archive;
        const std::string archive = dir / c.archive;
        const std::string ours = dir / (std::string("ours-") + c.archive);
        const std::string theirs = dir / (std::string("theirs-") + c.archive);
        std::string out;
        if (c.peerIs7z)
            ASSERT_EQ(testutil::Run({"7z", "x", "-y", "-p" + std::string(c.password), "-o" + theirs, archive},
                                    &out),
                      0)
                << out;
        else if (c.password)
            ASSERT_EQ(testutil::Run({"unzip", "-qo", "-P", c.password, "-d", theirs, archive}, &out), 0)
                << out;
        else
            ASSERT_EQ(testutil::Run({"unzip", "-qo", "-d", theirs, archive}, &out), 0) << out;

        TUnZip z;
        z.SetFileSpec({"*"});
        if (c.password) z.SetPassword(c.password);
        const Outcome o = RunZip(z, archive, ours);
        EXPECT_TRUE(o.errors.empty()) << c.archive << ": " << (o.errors.empty() ? 0 : o.errors[0]);
        const auto expected = Tree(theirs);
        EXPECT_EQ(Tree(ours), expected) << c.archive;
        EXPECT_EQ(o.count, static_cast<int>(expected.size())) << c.archive;
        for (const auto& [name, pass] : o.verdicts) EXPECT_TRUE(pass) << c.archive << ": " << name;
    }
}

TEST_F(DavUnZip, TestAgreesWithUnzipAndSevenZipOnGoodAndDamagedArchives) {
    ASSERT_EQ(Make({"zip", "-qr", "../good.zip", "."}), 0);
    auto bytes = testutil::ReadFile(dir / "good.zip");
    // Damage the middle of the first entry's data: its CRC no longer matches.
    const size_t dataAt = 30 + GetLE16(&bytes[26]) + GetLE16(&bytes[28]);
    bytes[dataAt + 200] ^= 0x55;
    testutil::WriteFile(dir / "bad.zip", bytes.data(), bytes.size());
    for (const char* name : {"good.zip", "bad.zip"}) {
        const std::string path = dir / name;
        TUnZip z;
        z.SetFileSpec({"*"});
        // Test mode writes nothing anywhere: not beside the archive (where an extraction with no
        // target folder would go), nor anywhere else in the scratch folder.
        const auto before = testutil::SnapshotTree(dir.Path());
        const Outcome o = RunZip(z, path, "", true);
        EXPECT_EQ(testutil::TreeChanges(before, testutil::SnapshotTree(dir.Path())),
                  std::vector<std::string>{})
            << name;
        bool allPass = !o.verdicts.empty();
        for (const auto& [n, pass] : o.verdicts) allPass = allPass && pass;
        const bool unzipOk = testutil::Run({"unzip", "-tq", path}) == 0;
        const bool sevenOk = testutil::Run({"7z", "t", path}) == 0;
        EXPECT_EQ(allPass, unzipOk) << name;
        EXPECT_EQ(allPass, sevenOk) << name;
        EXPECT_EQ(allPass, std::string(name) == "good.zip");
    }
}

TEST_F(DavUnZip, NothingLandsOutsideTheTarget) {
    struct Case {
        const char* stored;
        const char* lands; // relative to the target, or "" when refused
    } cases[] = {
        {"../x1.txt", "x1.txt"},
        {"/abs/x2.txt", "abs/x2.txt"},
        {"a/../../x3.txt", "a/x3.txt"},
        {"..\\x4.txt", "x4.txt"},
        {"C:\\x5.txt", "x5.txt"},
        {"\\\\srv\\share\\x6.txt", "x6.txt"},
        {"x/a:b/x7.txt", "x/a_b/x7.txt"},
        {"dir./ sp /x8.txt", "dir/ sp/x8.txt"},
        {"..", ""},
        {"a/..", ""},
    };
    std::vector<ZipEntrySpec> specs;
    for (const auto& c : cases)
        specs.push_back(testutil::ZipEntry(c.stored, std::string("from ") + c.stored));
    // A NUL byte ends the name as the file system sees it: ".." alone is refused.
    specs.push_back(testutil::ZipEntry(std::string("..\0/x9.txt", 10), "nul"));
    const auto zip = testutil::BuildZip(specs);
    testutil::WriteFile(dir / "evil.zip", zip.data(), zip.size());
    const std::string target = dir / "jail/inside";
    TUnZip z;
    z.SetFileSpec({"*"});
    const Outcome o = RunZip(z, dir / "evil.zip", target);
    const auto tree = Tree(target);
    for (const auto& c : cases) {
        if (!*c.lands) continue;
        auto it = tree.find(c.lands);
        ASSERT_NE(it, tree.end()) << c.stored;
        EXPECT_EQ(std::string(it->second.begin(), it->second.end()), std::string("from ") + c.stored);
    }
    EXPECT_EQ(tree.size(), 8u);
    EXPECT_EQ(testutil::ListDir(dir / "jail"), std::vector<std::string>{"inside"});
    EXPECT_EQ(std::count(o.errors.begin(), o.errors.end(), E_INVALID_NAME), 3);

    // Without stored folders every file lands flat in the target.
    TUnZip flat;
    flat.SetFileSpec({"*"});
    flat.SetUseStoredDirs(false);
    RunZip(flat, dir / "evil.zip", dir / "flat");
    EXPECT_TRUE(testutil::Exists(dir / "flat/x8.txt"));
    EXPECT_EQ(Tree(dir / "flat").size(), 8u);
}

TEST_F(DavUnZip, PasswordsNeverYieldAFileReportedGood) {
    // The traditional cipher's check byte lets one wrong password in 256 through to a CRC failure;
    // zip's random headers are made again until the wrong passwords used here all fail the check.
    bool checkHolds = false;
    for (int attempt = 0; attempt < 50 && !checkHolds; ++attempt) {
        std::remove((dir / "two.zip").c_str());
        ASSERT_EQ(Make({"zip", "-q", "-P", "right", "../two.zip", "text.txt", "sub/mixed.bin"}), 0);
        TUnZip probe;
        probe.SetFileSpec({"*"});
        probe.SetPasswords({"wrong0", "wrong1", "wrong2", "nope"});
        const Outcome p = RunZip(probe, dir / "two.zip", "", true);
        // Every password fails the first entry's check (no event to ask), the second is not tried:
        // anything else means one of them got through to the data.
        checkHolds = p.errors == std::vector<int>{E_EVENT_NOT_ASSIGNED, E_INVALID_PASSWORD};
    }
    ASSERT_TRUE(checkHolds);
    // Wrong passwords from the host, as many as it is asked: every entry fails, later ones
    // without asking again.
    TUnZip z;
    z.SetFileSpec({"*"});
    int asked = 0;
    z.OnGetPassword = [&](TZipCommon*, const std::string&, std::string& pw, TSeedKeyRecord&, TSeedKeyRecord&,
                          bool&) { pw = "wrong" + std::to_string(asked++); };
    Outcome o = RunZip(z, dir / "two.zip", dir / "t1");
    EXPECT_EQ(asked, 3);
    // Three for the attempts, one for the entry that was not asked for again; no CRC failure, as
    // nothing was decoded.
    EXPECT_EQ(std::count(o.errors.begin(), o.errors.end(), E_INVALID_PASSWORD), 4);
    EXPECT_EQ(std::count(o.errors.begin(), o.errors.end(), E_CRC), 0);
    ASSERT_EQ(o.verdicts.size(), 2u);
    for (const auto& [n, pass] : o.verdicts) EXPECT_FALSE(pass) << n;
    EXPECT_EQ(o.count, 0);

    // A password from the list opens without any event; one typed in goes to the front.
    TUnZip listed;
    listed.SetFileSpec({"*"});
    listed.SetPasswords({"nope", "right"});
    o = RunZip(listed, dir / "two.zip", dir / "t2");
    EXPECT_EQ(o.count, 2);
    EXPECT_EQ(testutil::ReadFile(dir / "t2/text.txt"), testutil::ReadFile(dir / "src/text.txt"));

    TUnZip typed;
    typed.SetFileSpec({"*"});
    typed.OnGetPassword = [](TZipCommon*, const std::string&, std::string& pw, TSeedKeyRecord&,
                             TSeedKeyRecord&, bool&) { pw = "right"; };
    o = RunZip(typed, dir / "two.zip", dir / "t3");
    EXPECT_EQ(o.count, 2);
    ASSERT_FALSE(typed.Passwords().empty());
    EXPECT_EQ(typed.Passwords().front(), "right");

    // An AES entry with one byte of its data changed fails its authentication code.
    ASSERT_EQ(Make({"7z", "a", "-tzip", "-mem=AES256", "-mx0", "-pright", "../aes.zip", "text.txt"}), 0);
    auto bytes = testutil::ReadFile(dir / "aes.zip");
    const size_t dataAt = 30 + GetLE16(&bytes[26]) + GetLE16(&bytes[28]) + 16 + 2;
    bytes[dataAt + 100] ^= 1;
    testutil::WriteFile(dir / "aes-bad.zip", bytes.data(), bytes.size());
    TUnZip aes;
    aes.SetFileSpec({"*"});
    aes.SetPassword("right");
    o = RunZip(aes, dir / "aes-bad.zip", "", true);
    ASSERT_EQ(o.verdicts.size(), 1u);
    EXPECT_FALSE(o.verdicts.begin()->second);
}

TEST_F(DavUnZip, OverwriteRules) {
    ASSERT_EQ(Make({"zip", "-q", "../one.zip", "text.txt"}), 0);
    ASSERT_EQ(testutil::Run({"mkdir", "-p", dir / "out"}), 0);
    testutil::WriteFile(dir / "out/text.txt", "existing");
    TUnZip z;
    z.SetFileSpec({"*"});
    z.SetConfirmOverwrites(true);
    Outcome o = RunZip(z, dir / "one.zip", dir / "out");
    EXPECT_EQ(o.errors, std::vector<int>{E_EVENT_NOT_ASSIGNED});
    EXPECT_EQ(z.OverwriteMode(), omSkip);
    EXPECT_EQ(testutil::ReadText(dir / "out/text.txt"), "existing");

    // Skip with a new name means: extract under that name, beside the existing file.
    z.OnFileExists = [](TZipCommon*, const std::string&, std::string& newName, TOverwriteMode& mode) {
        newName = "renamed.txt";
        mode = omSkip;
    };
    o = RunZip(z, dir / "one.zip", dir / "out");
    EXPECT_EQ(o.count, 1);
    EXPECT_EQ(z.OverwriteMode(), omOverwrite);
    EXPECT_EQ(testutil::ReadText(dir / "out/text.txt"), "existing");
    EXPECT_EQ(testutil::ReadFile(dir / "out/renamed.txt"), testutil::ReadFile(dir / "src/text.txt"));

    // Not asking: omSkip leaves the file, omOverwrite replaces it.
    TUnZip quiet;
    quiet.SetFileSpec({"*"});
    quiet.SetOverwriteMode(omSkip);
    EXPECT_EQ(RunZip(quiet, dir / "one.zip", dir / "out").count, 0);
    EXPECT_EQ(testutil::ReadText(dir / "out/text.txt"), "existing");
    quiet.SetOverwriteMode(omOverwrite);
    EXPECT_EQ(RunZip(quiet, dir / "one.zip", dir / "out").count, 1);
    EXPECT_EQ(testutil::ReadFile(dir / "out/text.txt"), testutil::ReadFile(dir / "src/text.txt"));

    // An empty FileSpec extracts nothing and says nothing.
    TUnZip none;
    o = RunZip(none, dir / "one.zip", dir / "none");
    EXPECT_EQ(o.count, 0);
    EXPECT_TRUE(o.errors.empty());
}

TEST_F(DavUnZip, DiskFullLeavesNoFileReportedAsExtracted) {
    if (!testutil::Exists("/dev/full")) GTEST_SKIP();
    ASSERT_EQ(Make({"zip", "-q", "../one.zip", "text.txt"}), 0);
    TUnZip z;
    z.SetFileSpec({"*"});
    // The output renamed to a device that is always full (a link planted in the target to it is
    // replaced, never written through).
    z.OnBegin = [](TZipCommon*, const std::string&, int, bool&) {};
    z.OnRenameFile = [](TZipCommon*, const std::string&, std::string& newName) { newName = "/dev/full"; };
    const Outcome o = RunZip(z, dir / "one.zip", dir / "full");
    EXPECT_EQ(o.count, 0);
    EXPECT_NE(std::find(o.errors.begin(), o.errors.end(), E_DISK_FULL), o.errors.end());
    for (const auto& [n, pass] : o.verdicts) EXPECT_FALSE(pass) << n;
}

TEST_F(DavUnZip, ModesDatesAndOddEntries) {
    ZipEntrySpec script = testutil::ZipEntry("run.sh", "#!/bin/sh\n");
    script.externalAttr = (0104755u << 16); // set-user-id must not survive
    ZipEntrySpec readOnly = testutil::ZipEntry("ro.txt", "read only\n");
    readOnly.versionMadeBy = 0x0014;
    readOnly.externalAttr = 0x21;
    ZipEntrySpec empty = testutil::ZipEntry("empty.txt", "");
    ZipEntrySpec unknown = testutil::ZipEntry("method97.bin", "whatever bytes");
    unknown.method = 97; // WavPack, which nothing here decodes
    ZipEntrySpec strong = testutil::ZipEntry("strong.bin", std::string(40, 's'));
    strong.flags = 0x41;
    const auto zip = testutil::BuildZip({script, readOnly, empty, unknown, strong});
    testutil::WriteFile(dir / "odd.zip", zip.data(), zip.size());

    TUnZip z;
    z.SetFileSpec({"*"});
    bool asked = false;
    z.OnGetPassword = [&](TZipCommon*, const std::string&, std::string&, TSeedKeyRecord&, TSeedKeyRecord&,
                          bool&) { asked = true; };
    const Outcome o = RunZip(z, dir / "odd.zip", dir / "odd");
    struct stat st;
    ASSERT_EQ(stat((dir / "odd/run.sh").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    ASSERT_EQ(stat((dir / "odd/ro.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0222, 0u);
    // 15 July 2024, 12:00 local time, as the builder stores it.
    EXPECT_EQ(FormatDateTime(UnixTimeToDateTime(st.st_mtime)), "2024-07-15 12:00:00");
    EXPECT_TRUE(o.verdicts.at(dir / "odd/empty.txt"));
    // A method that is not decoded leaves no file that could pass for the entry, and says so once.
    EXPECT_FALSE(testutil::Exists(dir / "odd/method97.bin"));
    EXPECT_FALSE(o.verdicts.at(dir / "odd/method97.bin"));
    EXPECT_EQ(std::count(o.errors.begin(), o.errors.end(), E_UNSUPPORTED_METHOD), 1);
    EXPECT_EQ(std::count(o.errors.begin(), o.errors.end(), E_CRC), 0);
    EXPECT_EQ(std::count(o.errors.begin(), o.errors.end(), 25327), 1); // strong.bin's cipher
    EXPECT_FALSE(asked); // strong encryption is never prompted for
    EXPECT_FALSE(o.verdicts.at("strong.bin"));
}

TEST_F(DavUnZip, SplitSetsAcrossVolumes) {
    ASSERT_EQ(Make({"zip", "-qr0", "-s", "64k", "../split.zip", "."}), 0);
    ASSERT_TRUE(testutil::Exists(dir / "split.z02"));
    TUnZip z;
    z.SetFileSpec({"*"});
    const Outcome o = RunZip(z, dir / "split.zip", dir / "ours");
    EXPECT_TRUE(o.errors.empty()) << (o.errors.empty() ? 0 : o.errors[0]);
    EXPECT_EQ(Tree(dir / "ours"), Tree(dir / "src"));

    // A missing middle volume is asked for until the host gives up.
    ASSERT_EQ(rename((dir / "split.z02").c_str(), (dir / "moved.z02").c_str()), 0);
    TUnZip missing;
    missing.SetFileSpec({"*"});
    int asks = 0;
    missing.OnNextVolume = [&](TZipCommon*, std::string&, int, bool exists, bool& cancel) {
        EXPECT_FALSE(exists);
        cancel = ++asks == 3;
    };
    RunZip(missing, dir / "split.zip", dir / "partial");
    EXPECT_EQ(asks, 3);
}

TEST_F(DavUnZip, CancelInsideOnBeginStopsTheRun) {
    ASSERT_EQ(Make({"zip", "-qr", "../all.zip", "."}), 0);
    TUnZip z;
    z.SetFileSpec({"*"});
    bool deactivated = false;
    z.OnBegin = [&](TZipCommon* s, const std::string&, int, bool&) { s->CancelProcess(true); };
    z.OnDeactivate = [&](TZipCommon*) { deactivated = true; };
    const Outcome o = RunZip(z, dir / "all.zip", dir / "cancelled");
    EXPECT_EQ(o.count, 0);
    EXPECT_TRUE(deactivated);
    EXPECT_TRUE(Tree(dir / "cancelled").empty());
}

// Names are whole: two entries that differ after byte 511 are two files, and a name the file
// system cannot hold is reported for its entry alone.
TEST_F(DavUnZip, LongNamesAreNeverCut) {
    const std::string deep =
        std::string(200, 'a') + "/" + std::string(200, 'b') + "/" + std::string(200, 'c');
    ZipEntrySpec one = testutil::ZipEntry(deep + "/one.txt", "first");
    ZipEntrySpec two = testutil::ZipEntry(deep + "/two.txt", "second");
    ZipEntrySpec wide = testutil::ZipEntry(std::string(300, 'w') + ".txt", "too wide for one component");
    const auto zip = testutil::BuildZip({one, two, wide});
    testutil::WriteFile(dir / "long.zip", zip.data(), zip.size());
    TUnZip z;
    z.SetFileSpec({"*"});
    const Outcome o = RunZip(z, dir / "long.zip", dir / "out");
    EXPECT_EQ(testutil::ReadText(dir / "out/" + deep + "/one.txt"), "first");
    EXPECT_EQ(testutil::ReadText(dir / "out/" + deep + "/two.txt"), "second");
    EXPECT_EQ(o.count, 2);
    EXPECT_EQ(o.errors, std::vector<int>{E_OPEN_FILE});
}

// A selection by exact names takes every name as it is: "[" and "*" are no mask characters there,
// and a selection larger than FileSpec's mask limit is not cut.
TEST_F(DavUnZip, SelectedNamesAreExactAndUncapped) {
    std::vector<std::string> chosen;
    ASSERT_EQ(testutil::Run({"mkdir", "-p", dir / "src/many"}), 0);
    for (int i = 0; i < 150; ++i) {
        const std::string name = "many/f" + std::to_string(i) + ".txt";
        testutil::WriteFile(dir / ("src/" + name), name);
        if (i % 2 == 0) chosen.push_back(name);
    }
    testutil::WriteFile(dir / "src/odd[1]*.txt", "exact\n");
    testutil::WriteFile(dir / "src/odd1x.txt", "the mask would take this\n");
    ASSERT_EQ(Make({"zip", "-qr", "../sel.zip", "."}), 0);
    chosen.push_back("odd[1]*.txt");
    TUnZip z;
    z.SetSelectedNames(chosen);
    const Outcome o = RunZip(z, dir / "sel.zip", dir / "sel");
    EXPECT_TRUE(o.errors.empty());
    const auto files = Tree(dir / "sel");
    ASSERT_EQ(files.size(), chosen.size());
    for (const std::string& name : chosen) EXPECT_TRUE(files.count(name)) << name;
    EXPECT_EQ(o.count, static_cast<int>(chosen.size()));

    // Cleared, the masks of FileSpec select again.
    z.ClearSelectedNames();
    z.SetFileSpec({"odd*"});
    const Outcome masked = RunZip(z, dir / "sel.zip", dir / "masked");
    EXPECT_EQ(Tree(dir / "masked").size(), 2u);
    EXPECT_EQ(masked.count, 2);
}

// zip on Linux writes the extended timestamp (0x5455); -X leaves it out, so only the DOS date
// with its two-second steps and its 1980 floor is there.
TEST_F(DavUnZip, ExtendedTimestampGivesTheExactModificationTime) {
    KESTRAFIL_REQUIRE_TOOL("zip");
    struct Case {
        const char* name;
        int64_t mtime;
        bool extended;
    } const cases[] = {
        {"odd-second", 1614834367, true}, // 2021-03-04, an odd second
        {"before-1980", 157766401, true}, // 1975-01-01 plus a second: no DOS date holds it
        {"dos-only", 1614834367, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = std::string(c.name) + ".txt";
        testutil::WriteFile(dir / file, std::string("time ") + c.name + "\n");
        ASSERT_EQ(testutil::Run({"touch", "-d", "@" + std::to_string(c.mtime), dir / file}), 0);
        std::vector<std::string> argv = {"zip", "-q"};
        if (!c.extended) argv.push_back("-X");
        argv.insert(argv.end(), {std::string(c.name) + ".zip", file});
        ASSERT_EQ(testutil::Run(argv, nullptr, dir.Path()), 0);

        TUnZip z;
        z.SetFileSpec({"*"});
        const Outcome o =
            RunZip(z, dir / (std::string(c.name) + ".zip"), dir / (std::string(c.name) + "-out"));
        ASSERT_EQ(o.count, 1);
        struct stat st;
        ASSERT_EQ(stat((dir / (std::string(c.name) + "-out/" + file)).c_str(), &st), 0);
        if (c.extended) {
            EXPECT_EQ(st.st_mtime, c.mtime);
        } else {
            EXPECT_EQ(st.st_mtime % 2, 0);
            EXPECT_LE(std::llabs(static_cast<long long>(st.st_mtime) - c.mtime), 1);
        }
    }
}
