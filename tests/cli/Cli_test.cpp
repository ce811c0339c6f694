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
    // A password problem is said as one, not as a cancel followed by a CRC failure.
    EXPECT_NE(out.find("Invalid password: wrong password (26517)"), std::string::npos) << out;
    EXPECT_EQ(out.find("(25151)"), std::string::npos) << out;
    EXPECT_EQ(testutil::Run({KESTRAFIL_CLI, "t", dir / "enc.zip"}, &out, dir.Path()), 1);
    EXPECT_NE(out.find("no password given (-p gives one) (26517)"), std::string::npos) << out;
    EXPECT_EQ(testutil::Run({KESTRAFIL_CLI, "t", "-p", "pw", dir / "enc.zip"}, &out, dir.Path()), 0) << out;
    EXPECT_EQ(testutil::TreeChanges(before, testutil::SnapshotTree(dir.Path())), std::vector<std::string>{});

    // A file nobody here reads gets the same message from every command.
    testutil::WriteFile(dir / "plain.txt", "not an archive at all, only words\n");
    for (const char* command : {"l", "x", "t"}) {
        EXPECT_EQ(testutil::Run({KESTRAFIL_CLI, command, "-o", dir / "n", dir / "plain.txt"}, &out), 2)
            << command;
        EXPECT_NE(out.find("Unknown file type (25328)"), std::string::npos) << command << ": " << out;
    }
}

// A directory whose last header is damaged: the rest of the archive is not lost without a word.
TEST(CliExtract, DamagedDirectoryIsReportedAndTheRestRecovered) {
    testutil::ScratchDir dir;
    ASSERT_EQ(testutil::Run({"mkdir", "-p", dir / "src"}), 0);
    for (const char* name : {"one.txt", "two.txt", "three.txt"})
        testutil::WriteFile(dir / "src/" + name, std::string(name) + " holds these words\n");
    ASSERT_EQ(testutil::Run({"zip", "-qj", dir / "a.zip", dir / "src/one.txt", dir / "src/two.txt",
                             dir / "src/three.txt"}),
              0);
    std::vector<uint8_t> zip = testutil::ReadFile(dir / "a.zip");
    const std::string bytes(zip.begin(), zip.end());
    const size_t last = bytes.rfind(std::string("PK\x01\x02", 4));
    ASSERT_NE(last, std::string::npos);
    zip[last + 1] = 'X';
    testutil::WriteFile(dir / "cut.zip", zip.data(), zip.size());

    std::string out;
    EXPECT_EQ(testutil::Run({KESTRAFIL_CLI, "l", "--tsv", dir / "cut.zip"}, &out), 1);
    EXPECT_NE(out.find("the central directory ends after 2 of 3 entries (25114)"), std::string::npos) << out;
    EXPECT_NE(out.find("E\tthree.txt\t"), std::string::npos) << out;
    EXPECT_EQ(testutil::Run({KESTRAFIL_CLI, "x", "-o", dir / "x", dir / "cut.zip"}, &out), 1);
    EXPECT_EQ(testutil::ListDir(dir / "x"), (std::vector<std::string>{"one.txt", "three.txt", "two.txt"}));
    EXPECT_EQ(testutil::ReadText(dir / "x/three.txt"), "three.txt holds these words\n");

    // Bytes in front that the offsets do not count are no damage at all.
    std::vector<uint8_t> padded(100, 0);
    const std::vector<uint8_t> good = testutil::ReadFile(dir / "a.zip");
    padded.insert(padded.end(), good.begin(), good.end());
    testutil::WriteFile(dir / "padded.zip", padded.data(), padded.size());
    EXPECT_EQ(testutil::Run({KESTRAFIL_CLI, "x", "-o", dir / "p", dir / "padded.zip"}, &out), 0) << out;
    EXPECT_EQ(testutil::ListDir(dir / "p"), (std::vector<std::string>{"one.txt", "three.txt", "two.txt"}));
}

// On a terminal the progress line reports the speed of the bytes done, not 0.0 MB/s.
TEST(CliExtract, ProgressLineShowsSpeedOnATerminal) {
    testutil::ScratchDir dir;
    std::string big(8 << 20, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 24);
    testutil::WriteFile(dir / "big.bin", big);
    ASSERT_EQ(testutil::Run({"zip", "-qj0", dir / "big.zip", dir / "big.bin"}), 0);
    // python's pty gives the tool a terminal for its standard error.
    const std::string script = "import os,pty,sys\n"
                               "pid,fd=pty.fork()\n"
                               "if pid==0: os.execv(sys.argv[1],sys.argv[1:])\n"
                               "out=b''\n"
                               "while True:\n"
                               "    try: d=os.read(fd,4096)\n"
                               "    except OSError: break\n"
                               "    if not d: break\n"
                               "    out+=d\n"
                               "sys.stdout.write(out.decode('utf-8','replace'))\n";
    std::string out;
    ASSERT_EQ(
        testutil::Run({"python3", "-c", script, KESTRAFIL_CLI, "x", "-y", "-o", dir / "x", dir / "big.zip"},
                      &out),
        0);
    const size_t full = out.find("100%");
    ASSERT_NE(full, std::string::npos) << out;
    const size_t mbs = out.find("MB/s", full);
    ASSERT_NE(mbs, std::string::npos) << out;
    const double speed = std::atof(out.substr(full + 4, mbs - full - 4).c_str());
    EXPECT_GT(speed, 0.0) << out;
}

// A target folder that cannot be used stops the run before anything is written anywhere.
TEST(CliExtract, UnusableTargetFolderStopsTheRun) {
    testutil::ScratchDir dir;
    testutil::WriteFile(dir / "f.txt", "words\n");
    ASSERT_EQ(testutil::Run({"zip", "-qj", dir / "a.zip", dir / "f.txt"}), 0);
    testutil::WriteFile(dir / "plain", "a file where the folder should be\n");
    const auto before = testutil::SnapshotTree(dir.Path());
    for (const std::string& target : {dir / "plain", dir / "plain/sub"}) {
        std::string out;
        EXPECT_EQ(testutil::Run({KESTRAFIL_CLI, "x", "-o", target, dir / "a.zip"}, &out, dir.Path()), 2)
            << target;
        EXPECT_NE(out.find(target + ": Access permissions: Not a directory (25274)"), std::string::npos)
            << out;
    }
    EXPECT_EQ(testutil::TreeChanges(before, testutil::SnapshotTree(dir.Path())), std::vector<std::string>{});
}

// Clear words for what is no archive, for masks that match nothing, and names that cannot rewrite
// the terminal.
TEST(CliExtract, WhatIsNoArchiveMasksThatMatchNothingAndControlCharacters) {
    testutil::ScratchDir dir;
    ASSERT_EQ(testutil::Run({"mkdir", "-p", dir / "folder"}), 0);
    ASSERT_EQ(testutil::Run({"mkfifo", dir / "pipe"}), 0);
    const std::string py = "import zipfile,sys\n"
                           "z=zipfile.ZipFile(sys.argv[1],'w')\n"
                           "z.writestr('plain.txt','words')\n"
                           "z.writestr('evil\\x1b[2J\\nname.txt','x')\n"
                           "z.close()\n";
    ASSERT_EQ(testutil::Run({"python3", "-c", py, dir / "a.zip"}), 0);

    struct Row {
        std::vector<std::string> args;
        int status;
        std::string expected;
    };
    const std::vector<Row> rows = {
        {{"l", dir / "folder"}, 2, dir / "folder: File is a directory (25110)"},
        {{"x", "-o", dir / "o", dir / "folder"}, 2, dir / "folder: File is a directory (25110)"},
        // A pipe would block the run for ever if it were opened.
        {{"l", dir / "pipe"}, 2, dir / "pipe: Error opening file: not a regular file (25235)"},
        {{"t", dir / "pipe"}, 2, dir / "pipe: Error opening file: not a regular file (25235)"},
        {{"l", dir / "a.zip", "plain*", "typo*"}, 1, dir / "a.zip: no entry matches typo*"},
        {{"x", "-y", "-o", dir / "o", dir / "a.zip", "typo*"}, 1, dir / "a.zip: no entry matches typo*"},
        {{"t", dir / "a.zip", "plain*"}, 0, "plain.txt\tOK"},
        {{"l", dir / "a.zip"}, 0, "evil\\x1b[2J\\nname.txt"},
        {{"l", "--tsv", dir / "a.zip"}, 0, "E\tevil\x1b[2J\\nname.txt\t"},
    };
    for (const Row& row : rows) {
        std::vector<std::string> argv = {KESTRAFIL_CLI};
        argv.insert(argv.end(), row.args.begin(), row.args.end());
        std::string out;
        EXPECT_EQ(testutil::Run(argv, &out), row.status) << row.args[0] << " " << row.args.back() << "\n"
                                                         << out;
        EXPECT_NE(out.find(row.expected), std::string::npos) << row.expected << "\n" << out;
    }
    EXPECT_FALSE(testutil::Exists(dir / "o/plain.txt")); // the typo selected nothing to write
}
