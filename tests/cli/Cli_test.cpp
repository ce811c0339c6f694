#include "cli/CliList.h"
#include "cli/CliOptions.h"

#include "davGbls.h"
#include "davStreams.h"

#include "TestUtil.h"
#include "TreeSnapshot.h"

#include <gtest/gtest.h>

#include <cstdio>

using cli::CliOptions;

TEST(CliOptions, ParsesCommandsAndOptions) {
    CliOptions o;
    std::string error;
    ASSERT_TRUE(cli::ParseCommandLine(
        {"x", "-o", "/tmp/out", "-p", "pw", "-y", "-x", "*.log", "-x", "b/*", "a.zip", "*.txt"}, o, error))
        << error;
    EXPECT_EQ(o.Command, "x");
    EXPECT_EQ(o.Archive, "a.zip");
    EXPECT_EQ(o.Operands, std::vector<std::string>{"*.txt"});
    EXPECT_EQ(o.OutputDir, "/tmp/out");
    EXPECT_EQ(o.Password, "pw");
    EXPECT_TRUE(o.Overwrite);
    EXPECT_EQ(o.Excludes, (std::vector<std::string>{"*.log", "b/*"}));

    ASSERT_TRUE(cli::ParseCommandLine({"l", "--tsv", "a.zip"}, o = {}, error));
    EXPECT_TRUE(o.Tsv);
    ASSERT_TRUE(cli::ParseCommandLine({"a", "--aes", "256", "-l", "9", "new.zip", "dir"}, o = {}, error));
    EXPECT_EQ(o.AesBits, 256);
    EXPECT_EQ(o.Level, 9);
}

TEST(CliOptions, BadUsageExitsWithStatusTwo) {
    const std::vector<std::vector<std::string>> bad = {
        {},
        {"z", "a.zip"},
        {"l"},
        {"x", "-o"},
        {"a", "new.zip"},
        {"c", "a.zip"},
        {"s", "a.zip", "1m", "extra"},
        {"x", "-y", "-n", "a.zip"},
        {"a", "--aes", "100", "a.zip", "f"},
        {"t", "--tsv", "a.zip"},
        {"l", "-q", "--bogus", "a.zip"},
    };
    for (const auto& args : bad) {
        CliOptions o;
        std::string error;
        EXPECT_FALSE(cli::ParseCommandLine(args, o, error)) << (args.empty() ? "" : args[0]);
        EXPECT_FALSE(error.empty());
        std::vector<std::string> argv = {KESTRAFIL_CLI};
        argv.insert(argv.end(), args.begin(), args.end());
        std::string out;
        EXPECT_EQ(testutil::Run(argv, &out), 2);
        EXPECT_NE(out.find("Usage: kestrafil-cli"), std::string::npos);
    }
    std::string out;
    EXPECT_EQ(testutil::Run({KESTRAFIL_CLI, "--help"}, &out), 0);
}

TEST(CliList, ArchiveRecord) {
    testutil::ScratchDir dir;
    testutil::WriteFile(dir / "f.txt", "some content");
    ASSERT_EQ(testutil::Run({"zip", "-q", "a.zip", "f.txt"}, nullptr, dir.Path()), 0);
    const auto zip = testutil::ReadFile(dir / "a.zip");
    const uint32_t cd = dav::GetLE32(&zip[zip.size() - 22 + 16]);

    std::string out;
    EXPECT_EQ(testutil::Run({KESTRAFIL_CLI, "l", "--tsv", dir / "a.zip"}, &out), 0);
    char crc[9];
    std::snprintf(crc, sizeof crc, "%08x", dav::Crc32("some content", 12));
    const std::string a = "A\tZIP\t" + std::to_string(cd) + "\n";
    const std::string e = "E\tf.txt\t12\t12\t0\tStored\t" + std::string(crc) + "\t";
    EXPECT_EQ(out.substr(0, a.size() + e.size()), a + e) << out;
    EXPECT_NE(out.find("\t0\t0\nS\t1\t12\t12\t0\n"), std::string::npos) << out;

    // A mask and an exclusion narrow the listing; the table for people names the entry too.
    testutil::WriteFile(dir / "g.log", "log");
    ASSERT_EQ(testutil::Run({"zip", "-q", "a.zip", "g.log"}, nullptr, dir.Path()), 0);
    EXPECT_EQ(testutil::Run({KESTRAFIL_CLI, "l", "--tsv", dir / "a.zip", "*", "-x", "*.txt"}, &out), 0);
    EXPECT_EQ(out.find("f.txt"), std::string::npos) << out;
    EXPECT_NE(out.find("E\tg.log\t"), std::string::npos) << out;
    EXPECT_EQ(testutil::Run({KESTRAFIL_CLI, "l", dir / "a.zip"}, &out), 0);
    EXPECT_NE(out.find("f.txt"), std::string::npos) << out;
    EXPECT_NE(out.find("2 files"), std::string::npos) << out;

    testutil::WriteFile(dir / "notes.txt", "nothing to see here, just words\n");
    EXPECT_EQ(testutil::Run({KESTRAFIL_CLI, "l", "--tsv", dir / "notes.txt"}, &out), 2);
    EXPECT_NE(out.find("A\tNot avail.\t-1\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Unknown file type (25328)"), std::string::npos) << out;
    EXPECT_EQ(testutil::Run({KESTRAFIL_CLI, "l", dir / "missing.zip"}, &out), 2);
    EXPECT_NE(out.find("File not found (25192)"), std::string::npos) << out;

    EXPECT_EQ(cli::TsvEscape("a\tb\nc\\d"), "a\\tb\\nc\\\\d");
}

TEST(CliExtract, ExtractFlatTestAndExitStatuses) {
    testutil::ScratchDir dir;
    ASSERT_EQ(testutil::Run({"mkdir", "-p", dir / "src/sub"}), 0);
    testutil::WriteFile(dir / "src/top.txt", "top\n");
    testutil::WriteFile(dir / "src/sub/deep.txt", "deep\n");
    ASSERT_EQ(testutil::Run({"zip", "-qr", "../a.zip", "."}, nullptr, dir / "src"), 0);
    ASSERT_EQ(testutil::Run({"zip", "-qr", "-P", "pw", "../enc.zip", "."}, nullptr, dir / "src"), 0);
    std::string out;

    EXPECT_EQ(testutil::Run({KESTRAFIL_CLI, "x", "-q", "-o", dir / "x", dir / "a.zip"}, &out), 0) << out;
    EXPECT_EQ(testutil::ReadText(dir / "x/sub/deep.txt"), "deep\n");
    EXPECT_EQ(
        testutil::Run({KESTRAFIL_CLI, "e", "-o", dir / "e", dir / "a.zip", "*.txt", "-x", "top*"}, &out), 0);
    EXPECT_EQ(testutil::ListDir(dir / "e"), std::vector<std::string>{"deep.txt"});

    // -n keeps what is there, -y replaces it.
    testutil::WriteFile(dir / "x/top.txt", "changed");
    EXPECT_EQ(testutil::Run({KESTRAFIL_CLI, "x", "-n", "-o", dir / "x", dir / "a.zip"}, &out), 0);
    EXPECT_EQ(testutil::ReadText(dir / "x/top.txt"), "changed");
    EXPECT_EQ(testutil::Run({KESTRAFIL_CLI, "x", "-y", "-o", dir / "x", dir / "a.zip"}, &out), 0);
    EXPECT_EQ(testutil::ReadText(dir / "x/top.txt"), "top\n");

    // t writes nothing, whether entries pass or fail: not beside the archive, not in the current
    // folder (the scratch folder here), nowhere else in it.
    const auto before = testutil::SnapshotTree(dir.Path());
    EXPECT_EQ(testutil::Run({KESTRAFIL_CLI, "t", dir / "a.zip"}, &out, dir.Path()), 0);
    EXPECT_NE(out.find("sub/deep.txt\tOK\n"), std::string::npos) << out;
    // A wrong password: every entry fails, status 1; no password at all on a pipe: the same.
    EXPECT_EQ(testutil::Run({KESTRAFIL_CLI, "t", "-p", "nope", dir / "enc.zip"}, &out, dir.Path()), 1);
    EXPECT_NE(out.find("top.txt\tFAIL\t"), std::string::npos) << out;
    EXPECT_EQ(testutil::Run({KESTRAFIL_CLI, "t", dir / "enc.zip"}, &out, dir.Path()), 1);
    EXPECT_EQ(testutil::Run({KESTRAFIL_CLI, "t", "-p", "pw", dir / "enc.zip"}, &out, dir.Path()), 0) << out;
    EXPECT_EQ(testutil::TreeChanges(before, testutil::SnapshotTree(dir.Path())), std::vector<std::string>{});

    testutil::WriteFile(dir / "plain.txt", "not an archive at all, only words\n");
    EXPECT_EQ(testutil::Run({KESTRAFIL_CLI, "x", "-o", dir / "n", dir / "plain.txt"}, &out), 2);
    EXPECT_NE(out.find("Unknown file type (25328)"), std::string::npos) << out;
}
