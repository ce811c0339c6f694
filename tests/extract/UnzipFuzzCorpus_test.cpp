// Replays the extraction fuzzer's corpus and its reproducers (fuzz/corpus/unzip,
// fuzz/regressions/unzip): each file is tested and then extracted in a child process, which must
// return within a minute, and the extraction must leave nothing but plain files and folders, all
// inside the target folder. One test per file, so a hang or a sanitizer report names its input.
#include "davUnZIP.h"

#include "FuzzReplay.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Exit status 3: the test run wrote something.
[[noreturn]] void TestAndExtract(const std::string& archive, const fs::path& target) {
    dav::TUnZip unzip;
    unzip.SetArchiveFile(archive);
    unzip.SetFileSpec({"*"});
    unzip.SetExtractDir(target.string());
    unzip.SetPassword("pw");
    unzip.SetConfirmOverwrites(false);
    unzip.SetCreateStoredDirs(true);
    unzip.OnError = [](dav::TZipCommon*, const std::string&, const std::string&, const std::string&, int) {};
    unzip.OnGetPassword = [](dav::TZipCommon*, const std::string&, std::string&, dav::TSeedKeyRecord&,
                             dav::TSeedKeyRecord&, bool& tryAgain) { tryAgain = false; };
    unzip.TestEntries();
    if (!fs::is_empty(target)) std::exit(3);
    unzip.Extract();
    std::exit(0);
}

class UnzipFuzzCorpus : public testing::TestWithParam<fs::path> {
  protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "kestrafil-unzip-corpus-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        base_ = tmpl;
        // Two folders deep, so that an escape of one or two levels still lands where it is seen.
        target_ = base_ / "a" / "b" / "out";
        fs::create_directories(target_);
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(base_, ec);
    }
    fs::path base_, target_;
};

} // namespace

TEST_P(UnzipFuzzCorpus, ReturnsAndStaysInsideTarget) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) TestAndExtract(GetParam().string(), target_);

    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (::waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            FAIL() << "no return within 60 s";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    ASSERT_EQ(WEXITSTATUS(status), 0)
        << (WEXITSTATUS(status) == 3 ? "TestEntries wrote files" : "child failed");

    const std::string inside = target_.string() + "/";
    for (auto it = fs::recursive_directory_iterator(base_); it != fs::recursive_directory_iterator(); ++it) {
        const fs::path& p = it->path();
        const fs::file_type type = it->symlink_status().type();
        EXPECT_TRUE(type == fs::file_type::regular || type == fs::file_type::directory)
            << "not a file: " << p;
        const bool onTheWay = target_.string().rfind(p.string() + "/", 0) == 0;
        EXPECT_TRUE(onTheWay || p == target_ || p.string().rfind(inside, 0) == 0)
            << "outside the target: " << p;
    }
}

INSTANTIATE_TEST_SUITE_P(Unzip, UnzipFuzzCorpus, testing::ValuesIn(testutil::FuzzReplayFiles("unzip")),
                         testutil::FuzzReplayName);
