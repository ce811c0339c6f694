// 7z, ISO 9660, cpio and XAR through libarchive in process. Archives are made at test time by 7z
// and bsdtar; the hostile cpio (names leaving the target, a link) is built byte by byte below,
// because no tool writes those names.
#include "davFormats.h"
#include "davRirED.h"
#include "davUnLibArchive.h"

#include "TestUtil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

using namespace dav;
namespace fs = std::filesystem;

namespace {

// Collects what one engine run reports: the count it returns, each error code in the order raised,
// and entry names split by the pass flag of the end event.
struct Outcome {
    int count = 0;
    std::vector<int> errors;
    std::vector<std::string> passed, failed;
};

// Runs a fresh TUnLibArchive over every entry and returns its callback results. The handlers
// capture o by reference, so they must only fire inside TestEntries or Extract, before o is
// returned; count is whatever that call returns.
Outcome RunEngine(const std::string& archive, const std::string& target, bool test) {
    Outcome o;
    TUnLibArchive u;
    u.SetArchiveFile(archive);
    u.SetFileSpec({"*"});
    u.SetExtractDir(target);
    u.OnError = [&](TZipCommon*, const std::string&, const std::string&, const std::string&, int code) {
        o.errors.push_back(code);
    };
    u.OnEnd = [&](TZipCommon*, const std::string& name, bool pass) {
        (pass ? o.passed : o.failed).push_back(name);
    };
    o.count = test ? u.TestEntries() : u.Extract();
    return o;
}

// Names are sorted because 7z, bsdtar and each format may store members in a different order, and
// the test compares them against one fixed sorted list.
std::vector<std::string> ListNames(const std::string& archive) {
    std::vector<std::string> names;
    TRirED r;
    r.SetFileSpec({"*"});
    r.OnRead = [&](TZipCommon* s, int64_t, int) { names.push_back(s->EntryName()); };
    r.SetArchiveFile(archive);
    r.Activate();
    std::sort(names.begin(), names.end());
    return names;
}

// Only the type detected from the file is wanted here; no listing or extraction is run.
TArcType Detect(const std::string& path) {
    TZipCommon probe;
    probe.SetArchiveFile(path);
    return probe.ArcType();
}

// A tree with a nested folder, an empty file and enough text for the compressors to work on.
void MakeTree(const std::string& root) {
    // Creating d/sub also creates d, so the archivers are given one top folder and every stored
    // path starts with "d/".
    fs::create_directories(root + "/d/sub");
    testutil::WriteFile(root + "/d/a.txt", "hello\n");
    std::string big;
    // Each line is i*7919 mod 10007 (for i = 2: 15838 - 10007 = 5831), giving 20000 varied lines
    // of at most five digits. The product stays below 160 million, so int does not overflow.
    for (int i = 0; i < 20000; ++i) big += std::to_string(i * 7919 % 10007) + "\n";
    testutil::WriteFile(root + "/d/sub/b.txt", big);
    testutil::WriteFile(root + "/d/empty", "");
}

} // namespace

// The tools are run inside the scratch folder with the relative argument "d", so every format
// stores the same three relative file paths.
TEST(LibArchiveFormats, ArchivesOfRealToolsListExtractAndTest) {
    KESTRAFIL_REQUIRE_TOOL("7z");
    KESTRAFIL_REQUIRE_TOOL("bsdtar");
    struct Case {
        const char* file;
        TArcType type;
        std::vector<std::string> make;
    };
    const std::vector<Case> cases = {
        {"t.7z", at7z, {"7z", "a", "-bd", "-mx=9", "t.7z", "d"}},
        {"s.7z", at7z, {"7z", "a", "-bd", "-ms=off", "-m0=PPMd", "s.7z", "d"}},
        {"b.7z", at7z, {"bsdtar", "-cf", "b.7z", "--format", "7zip", "d"}},
        {"t.xar", atXar, {"bsdtar", "-cf", "t.xar", "--format", "xar", "d"}},
        {"t.iso", atIso, {"bsdtar", "-cf", "t.iso", "--format", "iso9660", "d"}},
        {"n.cpio", atCpio, {"bsdtar", "-cf", "n.cpio", "--format", "newc", "d"}},
        {"o.cpio", atCpio, {"bsdtar", "-cf", "o.cpio", "--format", "odc", "d"}},
    };
    testutil::ScratchDir dir;
    MakeTree(dir.Path());
    // The list holds only the three files, sorted, which is what ListNames returns after its sort.
    const std::vector<std::string> expected = {"d/a.txt", "d/empty", "d/sub/b.txt"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        // The same tree is packed seven times. Each case gets its own archive name, so earlier
        // outputs are never overwritten.
        ASSERT_EQ(testutil::Run(c.make, nullptr, dir.Path()), 0);
        const std::string archive = dir / c.file;
        ASSERT_EQ(Detect(archive), c.type);
        EXPECT_EQ(ExtractRoute(c.type, archive), frEngine);
        EXPECT_EQ(ListNames(archive), expected);

        const std::string out = dir / (std::string("out-") + c.file);
        const Outcome x = RunEngine(archive, out, false);
        EXPECT_TRUE(x.errors.empty());
        // Three is the number of regular files; the two folders are not part of the count.
        EXPECT_EQ(x.count, 3);
        for (const char* f : {"d/a.txt", "d/sub/b.txt", "d/empty"})
            EXPECT_EQ(testutil::ReadFile(out + "/" + f), testutil::ReadFile(dir / f)) << f;

        // A test writes nothing.
        const std::string quiet = dir / (std::string("test-") + c.file);
        // Test mode is given a target of its own, so anything written by mistake would show up
        // there and not in the extract output.
        const Outcome t = RunEngine(archive, quiet, true);
        EXPECT_TRUE(t.errors.empty());
        EXPECT_TRUE(t.failed.empty());
        EXPECT_EQ(t.passed.size(), 3u);
        EXPECT_TRUE(fs::is_empty(quiet));
    }
}

TEST(LibArchiveFormats, EncipheredSevenZipGoesToTheExternalArchiver) {
    KESTRAFIL_REQUIRE_TOOL("7z");
    testutil::ScratchDir dir;
    MakeTree(dir.Path());
    // Two archives are made: one with only the data enciphered, and one that also hides the header
    // database with -mhe=on.
    ASSERT_EQ(testutil::Run({"7z", "a", "-bd", "-psecret", "data.7z", "d"}, nullptr, dir.Path()), 0);
    ASSERT_EQ(
        testutil::Run({"7z", "a", "-bd", "-psecret", "-mhe=on", "headers.7z", "d"}, nullptr, dir.Path()), 0);
    for (const char* name : {"data.7z", "headers.7z"}) {
        SCOPED_TRACE(name);
        const std::string archive = dir / name;
        EXPECT_EQ(Detect(archive), at7z);
        EXPECT_EQ(ListingRoute(at7z, archive), frExternal);
        EXPECT_EQ(ExtractRoute(at7z, archive), frExternal);
        // Driven directly, the engine refuses the enciphered entries by name and writes none of them
        // (the empty file of data.7z has no data to encipher).
        const std::string out = dir / (std::string("out-") + name);
        const Outcome x = RunEngine(archive, out, false);
        EXPECT_TRUE(std::count(x.errors.begin(), x.errors.end(), 25327) > 0);
        // Only the two files with content are checked. The empty file has no data to encipher, so
        // it may still be written.
        EXPECT_FALSE(fs::exists(out + "/d/a.txt"));
        EXPECT_FALSE(fs::exists(out + "/d/sub/b.txt"));
    }
}

TEST(LibArchiveFormats, DamagedOrCutSevenZipFailsCleanly) {
    KESTRAFIL_REQUIRE_TOOL("7z");
    testutil::ScratchDir dir;
    MakeTree(dir.Path());
    // The Copy method stores the files without compression, so the byte flipped at offset 40 lies
    // in file data, not in compressed structure.
    ASSERT_EQ(testutil::Run({"7z", "a", "-bd", "-m0=Copy", "good.7z", "d"}, nullptr, dir.Path()), 0);
    std::vector<uint8_t> bytes = testutil::ReadFile(dir / "good.7z");
    // Stored data begin behind the 32-byte signature header: a changed byte there is caught by the
    // entry's CRC; a cut file loses its header database.
    std::vector<uint8_t> flipped = bytes;
    flipped[40] ^= 0x55;
    testutil::WriteFile(dir / "flipped.7z", flipped.data(), flipped.size());
    // Half the bytes are kept. The header database sits at the end of a 7z file, so it is lost.
    testutil::WriteFile(dir / "cut.7z", bytes.data(), bytes.size() / 2);

    const Outcome f = RunEngine(dir / "flipped.7z", dir / "t1", true);
    EXPECT_FALSE(f.failed.empty());
    EXPECT_FALSE(f.errors.empty());
    const Outcome c = RunEngine(dir / "cut.7z", dir / "t2", true);
    // With no database, no entry can pass. This checks that the run reports errors and does not
    // end quietly.
    EXPECT_TRUE(c.passed.empty());
    EXPECT_FALSE(c.errors.empty());
}

namespace {

// One newc member: header, name padded to four bytes, data padded to four bytes.
void NewcMember(std::string& out, const std::string& name, uint32_t mode, const std::string& data) {
    // The 110 header characters are the six-character magic plus thirteen 8-digit hex fields; one
    // more byte holds the terminating zero from snprintf. The fields in order are inode, mode,
    // uid, gid, nlink, mtime, file size, four device numbers, name size including its zero, and
    // check.
    char header[111];
    std::snprintf(header, sizeof header, "070701%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X", 1u,
                  mode, 0u, 0u, 1u, 0u, static_cast<unsigned>(data.size()), 0u, 0u, 0u, 0u,
                  static_cast<unsigned>(name.size() + 1), 0u);
    out += header;
    out += name;
    out += '\0';
    while (out.size() % 4) out += '\0';
    out += data;
    while (out.size() % 4) out += '\0';
}

} // namespace

TEST(LibArchiveFormats, HostileCpioNamesStayInsideAndLinksAreNotMade) {
    testutil::ScratchDir dir;
    std::string cpio;
    NewcMember(cpio, "../escape.txt", 0100644, "out\n");
    NewcMember(cpio, "/abs.txt", 0100644, "abs\n");
    // Mode 0120777 has the symlink type bits. In newc the link target is the member's data.
    NewcMember(cpio, "link", 0120777, "/etc/passwd");
    NewcMember(cpio, "ok.txt", 0100644, "fine\n");
    // The TRAILER!!! member ends a cpio archive; it has mode 0 and no data.
    NewcMember(cpio, "TRAILER!!!", 0, "");
    testutil::WriteFile(dir / "evil.cpio", cpio);
    ASSERT_EQ(Detect(dir / "evil.cpio"), atCpio);

    // The target sits two levels below the scratch root, so a single or double "../" would land in
    // a place the checks below can see.
    const std::string target = dir / "inner/target";
    fs::create_directories(target);
    const Outcome x = RunEngine(dir / "evil.cpio", target, false);
    EXPECT_EQ(testutil::ReadText(target + "/ok.txt"), "fine\n");
    EXPECT_FALSE(fs::exists(dir / "inner/escape.txt"));
    EXPECT_FALSE(fs::exists(dir / "escape.txt"));
    // fs::exists follows a link, so a dangling link would not be seen by it. is_symlink catches
    // that case.
    EXPECT_FALSE(fs::exists(target + "/link") || fs::is_symlink(target + "/link"));
    // The symlink is the only member that is not a regular file, and exactly one
    // unsupported-method error is expected.
    EXPECT_TRUE(std::count(x.errors.begin(), x.errors.end(), E_UNSUPPORTED_METHOD) == 1);
    // No link may exist anywhere under the scratch root, not only at the target.
    for (const auto& e : fs::recursive_directory_iterator(dir.Path()))
        EXPECT_FALSE(e.is_symlink()) << e.path();
}
