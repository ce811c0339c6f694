// kestrafil-cli on the types the engine hands to the external archiver: WIM images and enciphered
// .7z archives made here by the real 7z, listed, tested and extracted through it, and what happens
// when it is missing or the archive is damaged.
#include "TestUtil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct FileCase {
    const char* name;
    std::string content;
};

// Content that does not compress to nothing, so a wrong byte anywhere shows.
std::string Pattern(size_t n) {
    std::string s(n, '\0');
    uint32_t x = 12345;
    for (char& c : s) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    return s;
}

class CliExternal : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(testutil::HaveTool("7z")) << "7z is not installed (scripts/setup.sh installs p7zip-full)";
        for (const FileCase& f : files_) {
            fs::create_directories(fs::path(dir_ / ("src/" + std::string(f.name))).parent_path());
            testutil::WriteFile(dir_ / ("src/" + std::string(f.name)), f.content);
        }
        std::string out;
        ASSERT_EQ(testutil::Run({"7z", "a", "-bd", "-twim", "../a.wim", "d", "top.bin"}, &out, dir_ / "src"),
                  0)
            << out;
    }

    int Cli(std::vector<std::string> args, std::string* out = nullptr, const std::string& cwd = {}) {
        args.insert(args.begin(), KESTRAFIL_CLI);
        return testutil::Run(args, out, cwd);
    }

    testutil::ScratchDir dir_;
    const std::vector<FileCase> files_ = {
        {"d/a.txt", "hello\n"}, {"d/sub/b.txt", Pattern(1500)}, {"top.bin", Pattern(70000)}};
};

TEST_F(CliExternal, ListsTheEntriesAsRecordsAndAsATable) {
    std::string out;
    ASSERT_EQ(Cli({"l", "--tsv", dir_ / "a.wim"}, &out), 0) << out;
    std::vector<std::string> lines;
    for (size_t at = 0, nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1)
        lines.push_back(out.substr(at, nl - at));
    ASSERT_EQ(lines.size(), 5u) << out;
    EXPECT_EQ(lines[0], "A\twim\t0");
    // Name, size, and the empty method and zero CRC the plain listing leaves.
    const std::vector<std::string> names = {"d/a.txt\t6\t", "d/sub/b.txt\t1500\t", "top.bin\t70000\t"};
    for (const std::string& name : names) {
        const auto line = std::find_if(lines.begin() + 1, lines.end() - 1,
                                       [&](const std::string& l) { return l.rfind("E\t" + name, 0) == 0; });
        ASSERT_NE(line, lines.end() - 1) << name << "\n" << out;
        EXPECT_NE(line->find("\t\t00000000\t"), std::string::npos) << *line;
    }
    EXPECT_EQ(lines[4].rfind("S\t3\t71506\t", 0), 0u) << lines[4];

    // Masks and exclusions follow the engine's rules.
    ASSERT_EQ(Cli({"l", "--tsv", dir_ / "a.wim", "*.txt", "-x", "a*"}, &out), 0) << out;
    EXPECT_NE(out.find("E\td/sub/b.txt\t"), std::string::npos) << out;
    EXPECT_EQ(out.find("a.txt"), std::string::npos) << out;
    EXPECT_NE(out.find("S\t1\t1500\t"), std::string::npos) << out;

    ASSERT_EQ(Cli({"l", dir_ / "a.wim"}, &out), 0) << out;
    EXPECT_NE(out.find("Type: wim"), std::string::npos) << out;
    EXPECT_NE(out.find("  d/sub/b.txt\n"), std::string::npos) << out;
    EXPECT_NE(out.find("3 files"), std::string::npos) << out;
}

TEST_F(CliExternal, TestsAndExtractsByteForByte) {
    std::string out;
    ASSERT_EQ(Cli({"t", dir_ / "a.wim"}, &out), 0) << out;
    for (const FileCase& f : files_)
        EXPECT_NE(out.find(std::string(f.name) + "\tOK\n"), std::string::npos) << out;

    ASSERT_EQ(Cli({"x", "-q", "-o", dir_ / "x", dir_ / "a.wim"}, &out), 0) << out;
    for (const FileCase& f : files_)
        EXPECT_EQ(testutil::ReadText(dir_ / ("x/" + std::string(f.name))), f.content);
    ASSERT_EQ(Cli({"e", "-o", dir_ / "e", dir_ / "a.wim"}, &out), 0) << out;
    EXPECT_EQ(testutil::ListDir(dir_ / "e"), (std::vector<std::string>{"a.txt", "b.txt", "top.bin"}));
    EXPECT_EQ(testutil::ReadText(dir_ / "e/b.txt"), files_[1].content);
    ASSERT_EQ(Cli({"x", "-o", dir_ / "m", dir_ / "a.wim", "*.txt", "-x", "a*"}, &out), 0) << out;
    EXPECT_EQ(testutil::ListDir(dir_ / "m"), std::vector<std::string>{"d"});
    EXPECT_EQ(testutil::ListDir(dir_ / "m/d"), std::vector<std::string>{"sub"});

    // -n keeps what is there, -y replaces it.
    testutil::WriteFile(dir_ / "x/d/a.txt", "changed");
    ASSERT_EQ(Cli({"x", "-n", "-o", dir_ / "x", dir_ / "a.wim"}, &out), 0) << out;
    EXPECT_EQ(testutil::ReadText(dir_ / "x/d/a.txt"), "changed");
    ASSERT_EQ(Cli({"x", "-y", "-o", dir_ / "x", dir_ / "a.wim"}, &out), 0) << out;
    EXPECT_EQ(testutil::ReadText(dir_ / "x/d/a.txt"), "hello\n");
}

TEST_F(CliExternal, PasswordReachesTheProgramAndIsNeverShown) {
    std::string out;
    ASSERT_EQ(testutil::Run({"7z", "a", "-bd", "-pS3cr3t-word", "../enc.7z", "d"}, &out, dir_ / "src"), 0)
        << out;
    // Without a password nothing waits for one: every entry fails.
    EXPECT_EQ(Cli({"t", dir_ / "enc.7z"}, &out), 1) << out;
    EXPECT_NE(out.find("d/a.txt\tFAIL\t26517 "), std::string::npos) << out;
    EXPECT_EQ(Cli({"t", "-p", "wrong", dir_ / "enc.7z"}, &out), 1) << out;
    EXPECT_EQ(Cli({"t", "-p", "S3cr3t-word", dir_ / "enc.7z"}, &out), 0) << out;
    EXPECT_NE(out.find("d/sub/b.txt\tOK\n"), std::string::npos) << out;
    EXPECT_EQ(Cli({"x", "-p", "S3cr3t-word", "-o", dir_ / "p", dir_ / "enc.7z"}, &out), 0) << out;
    EXPECT_EQ(out.find("S3cr3t"), std::string::npos) << out;
    EXPECT_EQ(testutil::ReadText(dir_ / "p/d/sub/b.txt"), files_[1].content);
}

TEST_F(CliExternal, ArchiveNamedLikeAnOption) {
    fs::copy_file(dir_ / "a.wim", dir_ / "-y.wim");
    std::string out;
    ASSERT_EQ(Cli({"t", "--", "-y.wim"}, &out, dir_.Path()), 0) << out;
    EXPECT_NE(out.find("top.bin\tOK\n"), std::string::npos) << out;
    ASSERT_EQ(Cli({"e", "-o", "-out", "--", "-y.wim", "top.bin"}, &out, dir_.Path()), 0) << out;
    EXPECT_EQ(testutil::ListDir(dir_ / "-out"), std::vector<std::string>{"top.bin"});
}

TEST_F(CliExternal, MissingArchiverIsFatalForEveryCommand) {
    fs::create_directories(dir_ / "bin");
    const testutil::EnvGuard path("PATH", (dir_ / "bin").c_str());
    for (const char* command : {"l", "t", "x", "e"}) {
        std::string out;
        std::vector<std::string> args = {command, dir_ / "a.wim"};
        if (command[0] == 'x' || command[0] == 'e') args.insert(args.begin() + 1, {"-o", dir_ / "o"});
        EXPECT_EQ(Cli(args, &out), 2) << command << "\n" << out;
        EXPECT_NE(out.find("kestrafil-cli: " + (dir_ / "a.wim") + ": "), std::string::npos) << out;
        EXPECT_NE(out.find("(7z or 7zz) is not installed\n"), std::string::npos) << out;
    }
    EXPECT_FALSE(testutil::Exists(dir_ / "o"));
}

TEST_F(CliExternal, DamagedArchiveGivesTheProgramsMessage) {
    const std::vector<uint8_t> good = testutil::ReadFile(dir_ / "a.wim");
    ASSERT_GT(good.size(), 200u);
    std::vector<uint8_t> flipped = good;
    for (size_t i = 300; i < 400; ++i) flipped[i] ^= 0x5a; // the first file's data, behind the header
    testutil::WriteFile(dir_ / "flipped.wim", flipped.data(), flipped.size());
    testutil::WriteFile(dir_ / "cut.wim", good.data(), 100);
    struct Case {
        const char* file;
        const char* command;
        const char* message; // a piece of the program's words
    };
    const Case cases[] = {
        {"cut.wim", "l", "Cannot open the file as"}, {"cut.wim", "t", "Cannot open the file as"},
        {"cut.wim", "x", "Cannot open the file as"}, {"flipped.wim", "t", "CRC Failed"},
        {"flipped.wim", "x", "CRC Failed"},
    };
    for (const Case& c : cases) {
        std::string out;
        const int status = Cli({c.command, "-o", dir_ / "out", dir_ / c.file}, &out);
        EXPECT_TRUE(status == 1 || status == 2) << c.file << " " << c.command << ": " << status << "\n"
                                                << out;
        EXPECT_NE(out.find("kestrafil-cli: " + (dir_ / c.file) + ": "), std::string::npos) << out;
        EXPECT_NE(out.find(c.message), std::string::npos) << c.file << " " << c.command << "\n" << out;
    }
    // Nothing the program reported broken is left in the target as if it were good.
    for (const FileCase& f : files_) {
        const std::string path = dir_ / ("out/" + std::string(f.name));
        if (testutil::Exists(path)) {
            EXPECT_EQ(testutil::ReadText(path), f.content) << f.name;
        }
    }
}

} // namespace
