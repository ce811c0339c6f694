// Folder times (and, where the format carries them, folder modes) come back after the folder's
// files are written, innermost first: each tool below stores the folders in its own order (arj
// after their files, jlha and tar before). The archives are made at test time by the real tools.
#include "davUnArj.h"
#include "davUnLha.h"
#include "davUnTar.h"

#include "TestUtil.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

#include <ctime>
#include <map>
#include <functional>
#include <memory>

using namespace dav;

namespace {

struct FolderCase {
    const char* name;
    const char* tool;
    std::vector<std::string> command; // run in the source folder; "@" is the archive
    std::function<std::unique_ptr<TUnBase>()> make;
    bool modes;                       // the format stores folder modes that are restored
    std::vector<std::string> folders; // the folders the archive holds as entries
};

// Local time, as the DOS-dated formats store it.
time_t Local(int year, int month, int day, int hour, int minute, int second) {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    t.tm_isdst = -1;
    return mktime(&t);
}

class FolderTimes : public ::testing::TestWithParam<FolderCase> {};

TEST_P(FolderTimes, AreSetAfterTheirFiles) {
    const FolderCase& c = GetParam();
    KESTRAFIL_REQUIRE_TOOL(c.tool);
    testutil::ScratchDir dir;
    const std::string src = dir / "src";
    for (const char* d : {"", "/outer", "/outer/inner", "/outer/inner/ro"}) mkdir((src + d).c_str(), 0755);
    testutil::WriteFile(src + "/outer/top.txt", "top");
    testutil::WriteFile(src + "/outer/inner/deep.txt", "deep");
    testutil::WriteFile(src + "/outer/inner/ro/locked.txt", "locked");
    // Distinct even seconds (DOS times keep two-second steps), set after the files so they stay.
    const std::map<std::string, time_t> times = {{"outer", Local(2001, 2, 3, 4, 5, 6)},
                                                 {"outer/inner", Local(2002, 3, 4, 5, 6, 8)},
                                                 {"outer/inner/ro", Local(2003, 4, 5, 6, 7, 10)}};
    const std::map<std::string, mode_t> modes = {
        {"outer", 0750}, {"outer/inner", 0705}, {"outer/inner/ro", 0555}};
    for (const auto& [path, t] : times) {
        const struct utimbuf u = {t, t};
        ASSERT_EQ(utime((src + "/" + path).c_str(), &u), 0);
    }
    for (const auto& [path, m] : modes) chmod((src + "/" + path).c_str(), m);

    std::vector<std::string> argv = c.command;
    for (std::string& a : argv)
        if (a == "@") a = dir / "a.arc";
    std::string out;
    const int rc = testutil::Run(argv, &out, src);
    for (const auto& [path, m] : modes) chmod((src + "/" + path).c_str(), 0755);
    ASSERT_EQ(rc, 0) << out;

    std::unique_ptr<TUnBase> u = c.make();
    std::vector<int> errors;
    u->SetArchiveFile(dir / "a.arc");
    u->SetFileSpec({"*"});
    u->SetExtractDir(dir / "out");
    u->SetCreateStoredDirs(true);
    u->OnError = [&](TZipCommon*, const std::string&, const std::string&, const std::string&, int code) {
        errors.push_back(code);
    };
    EXPECT_EQ(u->Extract(), 3);
    EXPECT_TRUE(errors.empty()) << errors.size() << " errors, first " << errors[0];
    EXPECT_EQ(testutil::ReadText(dir / "out/outer/inner/ro/locked.txt"), "locked");
    for (const std::string& folder : c.folders) {
        SCOPED_TRACE(folder);
        struct stat st {};
        ASSERT_EQ(lstat((dir / "out/" + folder).c_str(), &st), 0);
        ASSERT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mtime, times.at(folder));
        if (c.modes) {
            EXPECT_EQ(st.st_mode & 0777, modes.at(folder));
        }
    }
    for (const auto& [path, m] : modes) chmod((dir / "out/" + path).c_str(), 0755);
}

INSTANTIATE_TEST_SUITE_P(
    Tools, FolderTimes,
    ::testing::Values(
        FolderCase{"gnu_tar",
                   "tar",
                   {"tar", "-cf", "@", "outer"},
                   [] { return std::make_unique<TUnTar>(); },
                   true,
                   {"outer", "outer/inner", "outer/inner/ro"}},
        FolderCase{"pax_tar",
                   "bsdtar",
                   {"bsdtar", "--format", "pax", "-cf", "@", "outer"},
                   [] { return std::make_unique<TUnTar>(); },
                   true,
                   {"outer", "outer/inner", "outer/inner/ro"}},
        FolderCase{"jlha_level2",
                   "jlha",
                   {"jlha", "c2q", "@", "outer"},
                   [] { return std::make_unique<TUnLha>(); },
                   false,
                   {"outer", "outer/inner", "outer/inner/ro"}},
        // arj stores the folders it meets while recursing, after their files, and not the one named.
        FolderCase{"arj",
                   "arj",
                   {"arj", "a", "-r", "-a1", "-y", "@", "outer"},
                   [] { return std::make_unique<TUnARJ>(); },
                   false,
                   {"outer/inner", "outer/inner/ro"}}),
    [](const ::testing::TestParamInfo<FolderCase>& info) { return std::string(info.param.name); });

} // namespace
