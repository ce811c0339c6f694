// Replays the RAR and cabinet extraction fuzzers' corpora and reproducers (fuzz/corpus/unrar,
// fuzz/corpus/uncab and their fuzz/regressions folders): each file is tested and then extracted in
// a child process, which must return within a minute and leave nothing but plain files and
// folders, all inside the target folder.
#include "davUnCab.h"
#include "davUnRar.h"

#include "FuzzReplay.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Exit status 3: the test run wrote something.
[[noreturn]] void TestAndExtract(const std::string& harness, const std::string& archive,
                                 const fs::path& target) {
    // The harness name picks the decoder: "unrar" gives TUnRar and any other name gives TUnCab.
    // Both are then driven through the same calls on the base pointer.
    std::unique_ptr<dav::TDecompressClass> x;
    if (harness == "unrar")
        x = std::make_unique<dav::TUnRar>();
    else
        x = std::make_unique<dav::TUnCab>();
    x->SetArchiveFile(archive);
    x->SetFileSpec({"*"});
    x->SetExtractDir(target.string());
    x->SetConfirmOverwrites(false);
    x->SetCreateStoredDirs(true);
    // Errors go to a handler that does nothing, so the child is judged only by its exit status and
    // by what it leaves on disk.
    x->OnError = [](dav::TZipCommon*, const std::string&, const std::string&, const std::string&, int) {};
    // TestEntries runs while the target is still empty. Anything found there afterwards was
    // written by the test pass, and exit status 3 reports it before Extract can fill the folder.
    x->TestEntries();
    if (!fs::is_empty(target)) std::exit(3);
    x->Extract();
    std::exit(0);
}

// One corpus file, paired with the harness whose corpus it came from.
struct Input {
    std::string harness;
    fs::path path;
};

void PrintTo(const Input& in, std::ostream* os) {
    *os << in.path.string();
}

// The unrar files come before the uncab ones, so the test indices follow that order.
std::vector<Input> Inputs() {
    std::vector<Input> all;
    for (const char* h : {"unrar", "uncab"})
        for (const fs::path& p : testutil::FuzzReplayFiles(h)) all.push_back({h, p});
    return all;
}

// Every non-alphanumeric character becomes '_' and the index is appended, because "a-b" and "a.b"
// would otherwise both give "a_b". For example, harness unrar and path .../unrar/x.rar give
// "unrar_unrar_x_rar_0".
std::string InputName(const testing::TestParamInfo<Input>& info) {
    std::string name = info.param.harness + "_" + info.param.path.parent_path().filename().string() + "_" +
                       info.param.path.filename().string();
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return name + "_" + std::to_string(info.index);
}

class LibraryFuzzCorpus : public testing::TestWithParam<Input> {
  protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "kestrafil-library-corpus-XXXXXX").string();
        // mkdtemp rewrites the XXXXXX in place, so tmpl then holds the created folder's path.
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        base_ = tmpl;
        // Two folders deep, so an escape of one or two levels still lands under base_, where the
        // walk sees it.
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

TEST_P(LibraryFuzzCorpus, ReturnsAndStaysInsideTarget) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) TestAndExtract(GetParam().harness, GetParam().path.string(), target_);

    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // With WNOHANG, waitpid returns 0 while the child still runs, so this polls every 5 ms.
    while (::waitpid(child, &status, WNOHANG) == 0) {
        // On timeout the child is killed and then reaped with a blocking waitpid before the test
        // fails.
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
        // symlink_status reports a link as a link rather than as its target, so an extracted
        // symlink fails the check.
        const fs::file_type type = it->symlink_status().type();
        EXPECT_TRUE(type == fs::file_type::regular || type == fs::file_type::directory)
            << "not a file: " << p;
        // This matches an ancestor such as base_/a, which prefixes target_ when followed by "/".
        // The slash keeps base_/ab from matching.
        const bool onTheWay = target_.string().rfind(p.string() + "/", 0) == 0;
        EXPECT_TRUE(onTheWay || p == target_ || p.string().rfind(inside, 0) == 0)
            << "outside the target: " << p;
    }
}

INSTANTIATE_TEST_SUITE_P(Libraries, LibraryFuzzCorpus, testing::ValuesIn(Inputs()), InputName);
