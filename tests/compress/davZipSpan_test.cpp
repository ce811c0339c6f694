// Spanned sets on removable disks, played by folders (FakeDisks): what goes on each disk, the
// labels, what the host is asked when a disk will not do, and reading the set back here and in
// other tools.
#include "compress/davZip.h"

#include "davUnZIP.h"

#include "FakeDisks.h"
#include "TestUtil.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

using namespace dav;
namespace fs = std::filesystem;

namespace {

constexpr int64_t kDisk = 72 * 1024; // small enough that the sources take three disks

std::map<std::string, std::vector<uint8_t>> Tree(const std::string& root) {
    std::map<std::string, std::vector<uint8_t>> files;
    for (auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file()) files[fs::relative(e.path(), root).string()] = testutil::ReadFile(e.path());
    return files;
}

class ZipSpan : public ::testing::Test {
  protected:
    void SetUp() override {
        // Bytes that do not compress, so that the set's size is known in advance.
        std::string noise;
        uint32_t x = 2463534242u;
        for (int i = 0; i < 150000; ++i) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            noise += static_cast<char>(x);
        }
        fs::create_directories(dir / "src/sub");
        testutil::WriteFile(dir / "src/noise.bin", noise);
        testutil::WriteFile(dir / "src/sub/note.txt", "a small file after the large one\n");
        fs::create_directories(dir / "disks");
        disks = std::make_shared<testutil::FakeDisks>(dir / "disks");
        source = Tree(dir / "src");
    }

    std::string Archive() const { return disks->Drive() + "/set.zip"; }

    // Writes src onto the disks; the host inserts the disk asked for, unless told otherwise.
    struct Run {
        int count = 0;
        std::vector<int> errors;
        std::vector<std::string> asked;
    };
    Run Span(const std::function<void(TZip&, Run&)>& configure = {}) {
        Run run;
        TZip w;
        w.DiskManager().SetProvider(disks);
        w.OnError = [&](TZipCommon*, const std::string&, const std::string&, const std::string&, int code) {
            run.errors.push_back(code);
        };
        w.OnInsertDisk = [&](TZipCommon*, const std::string& disk, bool&) {
            run.asked.push_back(disk);
            disks->Insert(std::stoi(disk) - 1);
        };
        w.SetSpanDisks(true);
        w.SetCompressMethod(cmStore);
        w.SetArchiveFile(Archive());
        w.SetFileSpec({dir / "src/*"});
        if (configure) configure(w, run);
        run.count = w.Compress();
        return run;
    }

    // Extracts the set with our reader, the host swapping disks as asked.
    std::map<std::string, std::vector<uint8_t>> ReadBack(int lastDisk) {
        TUnZip u;
        u.DiskManager().SetProvider(disks);
        disks->Insert(lastDisk);
        u.OnGetZipLastDisk = [&](TZipCommon*, bool& cancel) {
            disks->Insert(lastDisk);
            cancel = false;
        };
        u.OnGetZipFirstDisk = [&](TZipCommon*, bool& cancel) {
            disks->Insert(0);
            cancel = false;
        };
        u.OnGetZipNextDisk = [&](TZipCommon*, const std::string& disk, bool& cancel) {
            const int n = std::stoi(disk) - 1;
            cancel = n < 0 || n > lastDisk;
            if (!cancel) disks->Insert(n);
        };
        std::vector<int> errors;
        u.OnError = [&](TZipCommon*, const std::string&, const std::string&, const std::string&, int code) {
            errors.push_back(code);
        };
        u.SetFileSpec({"*"});
        u.SetArchiveFile(Archive());
        EXPECT_EQ(u.ArcType(), atZipDS);
        const std::string target = dir / ("out" + std::to_string(++reads));
        u.SetExtractDir(target);
        u.Extract();
        EXPECT_TRUE(errors.empty()) << errors.front();
        return fs::exists(target) ? Tree(target) : std::map<std::string, std::vector<uint8_t>>{};
    }

    // No temporary file on any disk, whatever happened.
    void ExpectNoTemporaryFiles() {
        for (int i = 0; i < static_cast<int>(disks->Count()); ++i)
            for (const auto& name : testutil::ListDir(disks->FolderOf(i)))
                EXPECT_EQ(name.rfind("dav", 0), std::string::npos) << "disk " << i << ": " << name;
    }

    testutil::ScratchDir dir;
    std::shared_ptr<testutil::FakeDisks> disks;
    std::map<std::string, std::vector<uint8_t>> source;
    int reads = 0;
};

} // namespace

TEST_F(ZipSpan, ASetOnThreeDisksReadsBackByteForByte) {
    for (int i = 0; i < 3; ++i) disks->AddDisk(kDisk);
    disks->Insert(0);
    const Run run = Span();
    ASSERT_EQ(run.count, 2) << (run.errors.empty() ? 0 : run.errors.front());
    EXPECT_TRUE(run.errors.empty());
    EXPECT_EQ(run.asked, (std::vector<std::string>{"1", "2", "3"}));
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(disks->At(i).Label, "PKBACK# 00" + std::to_string(i + 1));
        const std::string part = disks->FolderOf(i) + "/set.zip";
        ASSERT_TRUE(testutil::Exists(part));
        EXPECT_LE(static_cast<int64_t>(fs::file_size(part)), kDisk);
    }
    // The first disk starts with the spanning marker.
    const auto first = testutil::ReadFile(disks->FolderOf(0) + "/set.zip");
    EXPECT_EQ(std::string(first.begin(), first.begin() + 4), std::string("PK\x07\x08", 4));
    ExpectNoTemporaryFiles();
    EXPECT_EQ(Tree(dir / "src"), source);

    EXPECT_EQ(ReadBack(2), source);

    // Other tools read the parts of a spanned set under the names of a split one.
    KESTRAFIL_REQUIRE_TOOL("zip");
    KESTRAFIL_REQUIRE_TOOL("unzip");
    KESTRAFIL_REQUIRE_TOOL("7z");
    disks->Eject();
    fs::create_directories(dir / "split");
    fs::copy_file(disks->FolderOf(0) + "/set.zip", dir / "split/set.z01");
    fs::copy_file(disks->FolderOf(1) + "/set.zip", dir / "split/set.z02");
    fs::copy_file(disks->FolderOf(2) + "/set.zip", dir / "split/set.zip");
    std::string out;
    EXPECT_EQ(testutil::Run({"7z", "t", dir / "split/set.zip"}, &out), 0) << out;
    ASSERT_EQ(
        testutil::Run({"zip", "-q", "-s", "0", dir / "split/set.zip", "--out", dir / "joined.zip"}, &out), 0)
        << out;
    EXPECT_EQ(testutil::Run({"unzip", "-t", dir / "joined.zip"}, &out), 0) << out;
    ASSERT_EQ(testutil::Run({"unzip", "-q", "-d", dir / "unzipped", dir / "joined.zip"}, &out), 0) << out;
    EXPECT_EQ(Tree(dir / "unzipped"), source);
}

TEST_F(ZipSpan, OnlyFloppiesAndDrivesAskedForSpan) {
    struct Case {
        const char* what;
        int64_t capacity;
        bool explicitly;
        bool spans;
    } const cases[] = {
        {"floppy-sized disk", 1457664, false, true},
        {"USB stick", int64_t(16) << 30, false, false},
        {"USB stick asked to span", int64_t(16) << 30, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        disks = std::make_shared<testutil::FakeDisks>(dir / ("drive" + std::to_string(++reads)));
        disks->AddDisk(c.capacity, "STICK");
        disks->Insert(0);
        const Run run = Span([&](TZip& w, Run&) { w.SetSpanDisks(c.explicitly); });
        EXPECT_EQ(run.count, 2);
        EXPECT_EQ(run.asked.empty(), !c.spans);
        EXPECT_EQ(disks->At(0).Label, c.spans ? "PKBACK# 001" : "STICK");
        // Whole on one disk: a plain archive either way.
        std::string out;
        EXPECT_EQ(testutil::Run({"unzip", "-tq", Archive()}, &out), 0) << out;
    }
}

TEST_F(ZipSpan, ADiskThatWillNotDoIsAskedForAgainOrEndsTheRunCleanly) {
    enum Trouble { WriteProtected, Full, SameDiskAgain };
    struct Case {
        const char* what;
        Trouble trouble;
        bool give_up;
        int error; // reported when the run ends; 0 when it completes
    } const cases[] = {
        {"write-protected, then unprotected", WriteProtected, false, 0},
        {"write-protected, host aborts", WriteProtected, true, E_CANCELED},
        {"full, host clears it", Full, false, 0},
        {"full, host cancels", Full, true, E_CANCELED},
        {"the first disk again for the second", SameDiskAgain, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        disks = std::make_shared<testutil::FakeDisks>(dir / ("drive" + std::to_string(++reads)));
        for (int i = 0; i < 3; ++i) disks->AddDisk(kDisk);
        if (c.trouble == WriteProtected) disks->At(1).WriteProtected = true;
        const std::string other = disks->FolderOf(1) + "/other.bin";
        if (c.trouble == Full) testutil::WriteFile(other, std::string(kDisk - 4000, 'x'));
        disks->Insert(0);
        int prompts = 0;
        bool repeated = false;
        const Run run = Span([&](TZip& w, Run& r) {
            w.OnDiskWriteProtectErr = [&](TZipCommon*, bool& abort) {
                ++prompts;
                EXPECT_TRUE(abort);
                abort = c.give_up;
                if (!abort) disks->At(1).WriteProtected = false;
            };
            w.OnClearDisk = [&](TZipCommon*, const std::string& drive, int64_t required, int64_t free,
                                int64_t total, bool& cancel) {
                ++prompts;
                EXPECT_EQ(drive, disks->Drive());
                EXPECT_LT(free, required);
                EXPECT_EQ(total, kDisk);
                cancel = c.give_up;
                if (!cancel) fs::remove(disks->Drive() + "/other.bin");
            };
            if (c.trouble == SameDiskAgain)
                w.OnInsertDisk = [&](TZipCommon*, const std::string& disk, bool&) {
                    r.asked.push_back(disk);
                    // The host leaves the first disk in once when the second is asked for.
                    if (disk == "2" && !repeated) {
                        repeated = true;
                        return;
                    }
                    disks->Insert(std::stoi(disk) - 1);
                };
        });
        ExpectNoTemporaryFiles();
        EXPECT_EQ(Tree(dir / "src"), source);
        if (c.error) {
            EXPECT_EQ(run.count, 0);
            ASSERT_FALSE(run.errors.empty());
            EXPECT_EQ(run.errors.back(), c.error);
            EXPECT_EQ(prompts, 1);
            EXPECT_FALSE(testutil::Exists(disks->FolderOf(1) + "/set.zip"));
            continue;
        }
        EXPECT_EQ(run.count, 2);
        EXPECT_TRUE(run.errors.empty());
        if (c.trouble == SameDiskAgain)
            EXPECT_EQ(run.asked, (std::vector<std::string>{"1", "2", "2", "3"}));
        else
            EXPECT_EQ(prompts, 1);
        EXPECT_EQ(ReadBack(2), source);
    }
}

TEST_F(ZipSpan, ADiskTooSmallForAHeaderOrAMissingHandlerStopsTheRun) {
    struct Case {
        const char* what;
        int64_t capacity;
        bool insertHandler;
        int error;
    } const cases[] = {
        {"no OnInsertDisk", kDisk, false, E_EVENT_NOT_ASSIGNED},
        {"a disk smaller than the margin", 8000, true, 25156},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        disks = std::make_shared<testutil::FakeDisks>(dir / ("drive" + std::to_string(++reads)));
        disks->AddDisk(c.capacity);
        disks->Insert(0);
        const Run run = Span([&](TZip& w, Run&) {
            if (!c.insertHandler) w.OnInsertDisk = nullptr;
        });
        EXPECT_EQ(run.count, 0);
        ASSERT_FALSE(run.errors.empty());
        EXPECT_EQ(run.errors.back(), c.error);
        EXPECT_FALSE(testutil::Exists(Archive()));
        ExpectNoTemporaryFiles();
    }
}

TEST_F(ZipSpan, AnUpdateKeepsTheOldArchiveUntilTheWholeSetIsWritten) {
    KESTRAFIL_REQUIRE_TOOL("zip");
    for (const bool cancelAtLastDisk : {true, false}) {
        SCOPED_TRACE(cancelAtLastDisk ? "cancelled at the last disk" : "completed");
        disks = std::make_shared<testutil::FakeDisks>(dir / ("drive" + std::to_string(++reads)));
        for (int i = 0; i < 3; ++i) disks->AddDisk(kDisk);
        disks->Insert(0);
        testutil::WriteFile(dir / "old.txt", "in the archive before the update\n");
        ASSERT_EQ(testutil::Run({"zip", "-qj", Archive(), dir / "old.txt"}), 0);
        const auto before = testutil::ReadFile(Archive());
        const Run run = Span([&](TZip& w, Run& r) {
            w.OnInsertDisk = [&](TZipCommon*, const std::string& disk, bool& cancel) {
                r.asked.push_back(disk);
                cancel = cancelAtLastDisk && disk == "3";
                if (!cancel) disks->Insert(std::stoi(disk) - 1);
            };
        });
        EXPECT_EQ(Tree(dir / "src"), source);
        if (cancelAtLastDisk) {
            EXPECT_EQ(run.count, 0);
            EXPECT_EQ(run.asked, (std::vector<std::string>{"2", "3"}));
            EXPECT_EQ(testutil::ReadFile(disks->FolderOf(0) + "/set.zip"), before);
            continue;
        }
        ASSERT_EQ(run.count, 2);
        // The first disk is asked for again at the end, to give its part the archive's name.
        EXPECT_EQ(run.asked, (std::vector<std::string>{"2", "3", "1"}));
        ExpectNoTemporaryFiles();
        auto expected = source;
        expected["old.txt"] = testutil::ReadFile(dir / "old.txt");
        EXPECT_EQ(ReadBack(2), expected);
    }
}
