// Replays the extraction fuzzers' corpora and reproducers (fuzz/corpus/<harness>,
// fuzz/regressions/<harness>): each file is tested and then extracted, as the harness's archive
// type, in a child process, which must return within a minute, and the extraction must leave
// nothing but plain files and folders, all inside the target folder. One test per file, so a hang
// or a sanitizer report names its input.
#include "davFormats.h"
#include "davUnBase.h"

#include "FuzzReplay.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>

#include <csignal>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// A library sizing its tables from a header's claims shows as memory, not as a crash.
constexpr long kMaxResidentKiB = 2L << 20;

// Exit status 3: the test run wrote something; 4: it held more than kMaxResidentKiB.
[[noreturn]] void TestAndExtract(dav::TArcType type, const std::string& archive, const fs::path& target) {
    const std::unique_ptr<dav::TDecompressClass> x = dav::MakeExtractor(type);
    x->SetArchiveFile(archive);
    x->SetFileSpec({"*"});
    x->SetExtractDir(target.string());
    x->SetPassword("pw");
    x->SetConfirmOverwrites(false);
    x->SetCreateStoredDirs(true);
    x->OnError = [](dav::TZipCommon*, const std::string&, const std::string&, const std::string&, int) {};
    x->OnGetPassword = [](dav::TZipCommon*, const std::string&, std::string&, dav::TSeedKeyRecord&,
                          dav::TSeedKeyRecord&, bool& tryAgain) { tryAgain = false; };
    x->TestEntries();
    if (!fs::is_empty(target)) std::exit(3);
    x->Extract();
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    std::exit(usage.ru_maxrss > kMaxResidentKiB ? 4 : 0);
}

// Each extraction harness with the archive type it extracts as (fuzz/extract.cmake).
struct Input {
    std::string harness;
    dav::TArcType type;
    fs::path path;
};

void PrintTo(const Input& in, std::ostream* os) {
    *os << in.path.string();
}

std::vector<Input> Inputs() {
    // clang-format off
    const std::pair<const char*, dav::TArcType> harnesses[] = {
        {"unzip", dav::atZip},
        {"unrar", dav::atRar},
        {"uncab", dav::atCab},
        {"un7z", dav::at7z},
        {"uncpio", dav::atCpio},
        {"unlha", dav::atLha},
        {"untar", dav::atTar},
        {"uudecode", dav::atUUE},
        {"unarc", dav::atArc},
        {"unzoo", dav::atZoo},
        {"unarj", dav::atArj},
        {"unbh", dav::atBh},
        {"ungzip", dav::atGZip},
        {"uncompress", dav::atGZip},
        {"unbzip2", dav::atBz2},
        {"unace", dav::atAce},
    };
    // clang-format on
    std::vector<Input> all;
    for (const auto& [h, type] : harnesses)
        for (const fs::path& p : testutil::FuzzReplayFiles(h)) all.push_back({h, type, p});
    return all;
}

std::string InputName(const testing::TestParamInfo<Input>& info) {
    std::string name = info.param.harness + "_" + info.param.path.parent_path().filename().string() + "_" +
                       info.param.path.filename().string();
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return name + "_" + std::to_string(info.index);
}

class ExtractFuzzCorpus : public testing::TestWithParam<Input> {
  protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "kestrafil-extract-corpus-XXXXXX").string();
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

TEST_P(ExtractFuzzCorpus, ReturnsAndStaysInsideTarget) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) TestAndExtract(GetParam().type, GetParam().path.string(), target_);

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
    ASSERT_EQ(WEXITSTATUS(status), 0) << (WEXITSTATUS(status) == 3   ? "TestEntries wrote files"
                                          : WEXITSTATUS(status) == 4 ? "more than 2 GiB resident"
                                                                     : "child failed");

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

INSTANTIATE_TEST_SUITE_P(Harnesses, ExtractFuzzCorpus, testing::ValuesIn(Inputs()), InputName);
