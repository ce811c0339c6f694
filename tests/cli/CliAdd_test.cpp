#include "TestUtil.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <thread>

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

extern char** environ;

namespace {

class CliAdd : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* tool : {"unzip", "7z"})
            ASSERT_TRUE(testutil::HaveTool(tool))
                << tool << " is not installed (scripts/setup.sh installs it)";
        fs::create_directories(dir / "data/sub");
        fs::create_directories(dir / "data/.hidden");
        testutil::WriteFile(dir / "data/a.txt", "alpha\n");
        testutil::WriteFile(dir / "data/sub/b.log", "beta\n");
        testutil::WriteFile(dir / "data/.hidden/c.txt", "gamma\n");
    }
    int Cli(std::vector<std::string> args, std::string* out = nullptr) {
        args.insert(args.begin(), KESTRAFIL_CLI);
        std::string o;
        const int rc = testutil::Run(args, out ? out : &o, dir.Path());
        return rc;
    }
    std::string Unzip(const std::vector<std::string>& args) {
        std::string out;
        std::vector<std::string> argv = {"unzip"};
        argv.insert(argv.end(), args.begin(), args.end());
        testutil::Run(argv, &out, dir.Path());
        return out;
    }
    testutil::ScratchDir dir;
};

TEST_F(CliAdd, CreatesUpdatesAndDeletesWithExitStatus) {
    std::string out;
    ASSERT_EQ(Cli({"a", "new.zip", "data"}, &out), 0) << out;
    std::string list = Unzip({"-l", "new.zip"});
    for (const char* name : {"data/a.txt", "data/sub/b.log", "data/.hidden/c.txt"})
        EXPECT_NE(list.find(name), std::string::npos) << name << "\n" << list;
    EXPECT_EQ(testutil::Run({"unzip", "-tq", dir / "new.zip"}, &out), 0) << out;

    // A changed file replaces its entry; with -n the old entry stays.
    testutil::WriteFile(dir / "data/a.txt", "alpha, second edition\n");
    ASSERT_EQ(Cli({"a", "-n", "new.zip", "data/a.txt"}, &out), 0) << out;
    EXPECT_EQ(Unzip({"-p", "new.zip", "data/a.txt"}), "alpha\n");
    ASSERT_EQ(Cli({"a", "new.zip", "data/a.txt"}, &out), 0) << out;
    EXPECT_EQ(Unzip({"-p", "new.zip", "data/a.txt"}), "alpha, second edition\n");

    // Delete honours -x.
    ASSERT_EQ(Cli({"d", "-x", "*.log", "new.zip", "*"}, &out), 0) << out;
    list = Unzip({"-l", "new.zip"});
    EXPECT_NE(list.find("data/sub/b.log"), std::string::npos) << list;
    EXPECT_EQ(list.find("data/a.txt"), std::string::npos) << list;
    EXPECT_EQ(Cli({"d", "new.zip", "no-such-entry"}, &out), 1) << out;

    // Skipped files give 1 and are named; an archive that cannot be written gives 2.
    ASSERT_EQ(::mkfifo((dir / "data/pipe").c_str(), 0600), 0);
    EXPECT_EQ(Cli({"a", "two.zip", "data"}, &out), 1);
    EXPECT_NE(out.find("pipe"), std::string::npos) << out;
    testutil::WriteFile(dir / "notes.txt", "not an archive\n");
    const auto notes = testutil::ReadFile(dir / "notes.txt");
    EXPECT_EQ(Cli({"a", "notes.txt", "data/a.txt"}, &out), 2) << out;
    EXPECT_EQ(testutil::ReadFile(dir / "notes.txt"), notes);
    EXPECT_EQ(Cli({"a", "-m", "lzw", "three.zip", "data"}, &out), 2) << out;
    // A JAR holds store and Deflate entries only.
    EXPECT_EQ(Cli({"a", "-m", "bzip2", "three.jar", "data"}, &out), 2) << out;
    EXPECT_FALSE(fs::exists(dir / "three.jar"));
    // A missing archive folder stops the run; nothing goes elsewhere instead.
    EXPECT_EQ(Cli({"a", "no-such-folder/four.zip", "data"}, &out), 2) << out;
    EXPECT_FALSE(fs::exists(dir / "four.zip"));
}

TEST_F(CliAdd, MethodsLevelsAndAesReadBackBy7z) {
    std::string text;
    for (int i = 0; i < 5000; ++i) text += "row " + std::to_string(i % 97) + "\n";
    testutil::WriteFile(dir / "data/big.txt", text);
    struct Case {
        std::vector<std::string> options;
        const char* pw;
    };
    const Case cases[] = {{{"-m", "store"}, ""},
                          {{"-l", "1"}, ""},
                          {{"-l", "9"}, ""},
                          {{"-m", "bzip2"}, ""},
                          {{"-m", "ppmd"}, ""},
                          {{"-m", "ppmd", "-p", "pw", "--aes", "192"}, "pw"},
                          {{"-p", "pw"}, "pw"},
                          {{"-p", "pw", "--aes", "128"}, "pw"},
                          {{"-p", "pw", "--aes", "256"}, "pw"}};
    int n = 0;
    for (const Case& c : cases) {
        const std::string archive = "c" + std::to_string(++n) + ".zip";
        std::vector<std::string> args = {"a"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back(archive);
        args.push_back("data");
        std::string out;
        ASSERT_EQ(Cli(args, &out), 0) << out;
        EXPECT_EQ(testutil::Run({"7z", "t", std::string("-p") + c.pw, dir / archive}, &out), 0) << out;
        ASSERT_EQ(
            testutil::Run({"7z", "e", "-so", std::string("-p") + c.pw, dir / archive, "data/big.txt"}, &out),
            0);
        EXPECT_EQ(out, text);
        if (*c.pw) {
            EXPECT_NE(testutil::Run({"7z", "t", "-pwrong", dir / archive}, &out), 0) << out;
        }
    }
}

// The temporary output lies beside the archive even when its name has no folder and the system's
// temporary folder is on another file system.
TEST_F(CliAdd, ARelativeArchiveNameIsWrittenBesideItself) {
    testutil::EnvGuard tmp("TMPDIR", "/dev/shm");
    std::string out;
    ASSERT_EQ(Cli({"a", "rel.zip", "data"}, &out), 0) << out;
    ASSERT_EQ(Cli({"a", "rel.zip", "data/a.txt"}, &out), 0) << out;
    EXPECT_EQ(testutil::Run({"unzip", "-tq", dir / "rel.zip"}, &out), 0) << out;
}

TEST_F(CliAdd, MoreThanAHundredPathsAreAllAdded) {
    std::vector<std::string> args = {"a", "many.zip"};
    for (int i = 0; i < 150; ++i) {
        const std::string name = "f" + std::to_string(i) + ".txt";
        testutil::WriteFile(dir / name, name);
        args.push_back(name);
    }
    std::string out;
    ASSERT_EQ(Cli(args, &out), 0) << out;
    EXPECT_NE(Unzip({"-l", "many.zip"}).find("150 files"), std::string::npos);
}

// Killed at any moment, the run leaves the archive as it was or complete, and nothing but its
// temporary file.
TEST_F(CliAdd, AKilledRunLeavesTheOldArchiveOrTheWholeNewOne) {
    std::string out;
    ASSERT_EQ(Cli({"a", "kill.zip", "data/a.txt"}, &out), 0) << out;
    const auto before = testutil::ReadFile(dir / "kill.zip");
    std::string block;
    for (int i = 0; i < 200000; ++i) block += static_cast<char>('a' + (i * 7919u >> 5) % 26);
    fs::create_directories(dir / "bulk");
    for (int i = 0; i < 30; ++i)
        testutil::WriteFile(dir / ("bulk/f" + std::to_string(i)), block + std::to_string(i));
    for (int delayMs : {5, 40, 150, 400, 1200}) {
        SCOPED_TRACE(delayMs);
        testutil::WriteFile(dir / "kill.zip", before.data(), before.size());
        const std::string cli = KESTRAFIL_CLI, archive = dir / "kill.zip", bulk = dir / "bulk";
        char* argv[] = {const_cast<char*>(cli.c_str()), const_cast<char*>("a"),
                        const_cast<char*>(archive.c_str()), const_cast<char*>(bulk.c_str()), nullptr};
        pid_t pid = 0;
        ASSERT_EQ(posix_spawn(&pid, cli.c_str(), nullptr, nullptr, argv, environ), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        const auto now = testutil::ReadFile(archive);
        if (now != before) {
            EXPECT_EQ(testutil::Run({"unzip", "-tq", archive}, &out), 0) << out;
            EXPECT_NE(Unzip({"-l", "kill.zip"}).find("31 files"), std::string::npos);
        }
        for (const auto& name : testutil::ListDir(dir.Path()))
            if (name.rfind("dav", 0) == 0) {
                fs::remove(dir / name);
            } else {
                EXPECT_TRUE(name == "kill.zip" || name == "data" || name == "bulk") << name;
            }
    }
}

} // namespace
