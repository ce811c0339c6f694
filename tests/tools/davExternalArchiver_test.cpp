// The external archiver unit: its readings of captured 7z output, how it starts a program (a
// stand-in script on the PATH shows what the program is given), and extraction through the real 7z.
#include "tools/davExternalArchiver.h"

#include "davConsts.h"

#include "TestUtil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>

#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

// The dashed rule 7z prints above and below the entry rows; rows between two of these are entries,
// and the row after the second one is read as the totals.
const std::string kDashes = "------------------- ----- ------------ ------------  ------------------------";

// name, size, packed, date and time, attribute bits: what a row of the listing comes to.
std::string Row(const dav::TExternalEntry& e) {
    char attr[8];
    // Attr is printed in hex, so the cases expect 20 for an ....A row, 23 for R.H.A and 0 for a
    // row with no letters.
    std::snprintf(attr, sizeof attr, "%x", e.Attr);
    return e.Name + "|" + std::to_string(e.Size) + "|" + std::to_string(e.Packed) + "|" + e.Date + " " +
           e.Time + "|" + attr;
}

TEST(ExternalArchiverParse, ListingLines) {
    struct Case {
        const char* what;
        Lines lines;
        Lines rows;
        int64_t totalFiles;
        bool unsupported;
        std::string type;
    };
    // Row strings are compared rather than fields, so an unexpected extra entry or a shifted
    // column shows up in a single failure message.
    const Case cases[] = {
        {"files, folders and totals, as p7zip prints them",
         {"Listing archive: a.7z", "", "--", "Path = a.7z", "Type = 7z", "Physical Size = 207", "",
          "   Date      Time    Attr         Size   Compressed  Name", kDashes,
          "2024-05-17 12:30:00 D....            0            0  d",
          "2024-05-17 12:30:00 ....A            6           29  d/a.txt",
          "2024-05-17 12:30:00 R.H.A         1500               d/sub/b c.txt", kDashes,
          "2024-05-17 12:30:00               1506           29  2 files, 1 folders"},
         {"d/a.txt|6|29|2024-05-17 12:30:00|20", "d/sub/b c.txt|1500|0|2024-05-17 12:30:00|23"},
         2,
         false,
         "7z"},
        {"an entry named like the totals; totals without folders",
         {kDashes, "2024-05-17 12:30:00 ....A            1            1  3 files", kDashes,
          "2024-05-17 12:30:00                  1            1  1 files"},
         {"3 files|1|1|2024-05-17 12:30:00|20"},
         1,
         false,
         ""},
        {"no date stored, a UTF-8 name",
         {kDashes, "                    .....           10           10  x/\xc3\xa9t\xc3\xa9.bin", kDashes},
         {"x/\xc3\xa9t\xc3\xa9.bin|10|10| |0"},
         0,
         false,
         ""},
        {"without dashed lines the pattern alone reads; text before a row is passed over",
         {"> 2024-05-17 12:30:00 ....A           12            7  only.txt"},
         {"only.txt|12|7|2024-05-17 12:30:00|20"},
         0,
         false,
         ""},
        {"a row one blank short is no row",
         {kDashes, "2024-05-17 12:30:00 ....A           12            7 short.txt", kDashes},
         {},
         0,
         false,
         ""},
        {"older versions reject", {"Error: /tmp/x.bin is not supported archive"}, {}, 0, true, ""},
        {"newer versions reject", {"ERROR: /tmp/x.bin : Cannot open the file as archive"}, {}, 0, true, ""},
        {"p7zip rejects over two lines",
         {"ERROR: ./n.txt", "Cannot open the file as archive"},
         {},
         0,
         true,
         ""},
        {"a damaged archive is not an unsupported one",
         {"ERROR: ./cut.7z : ./cut.7z", "Open ERROR: Cannot open the file as [7z] archive", "",
          "ERRORS:", "Unexpected end of archive"},
         {},
         0,
         false,
         ""},
    };
    // Each case checks all four results, so a case that only tests rows also pins down that no
    // totals, no rejection and no type are found.
    for (const Case& c : cases) {
        const dav::TExternalListing listing = dav::ParseExternalList(c.lines);
        Lines rows;
        for (const dav::TExternalEntry& e : listing.Entries) rows.push_back(Row(e));
        EXPECT_EQ(rows, c.rows) << c.what;
        EXPECT_EQ(listing.TotalFiles, c.totalFiles) << c.what;
        EXPECT_EQ(listing.Unsupported, c.unsupported) << c.what;
        EXPECT_EQ(listing.TypeName, c.type) << c.what;
    }
    // The first case is parsed again only to read the totals fields, which the case table does not
    // carry: 1506 and 29 come from the last row, and a size column that is present leaves
    // TotalSizeEmpty false.
    const dav::TExternalListing first = dav::ParseExternalList(cases[0].lines);
    EXPECT_EQ(first.TotalSize, 1506);
    EXPECT_EQ(first.TotalPacked, 29);
    EXPECT_FALSE(first.TotalSizeEmpty);
}

TEST(ExternalArchiverParse, ProgressLines) {
    struct Case {
        const char* line;
        const char* extracted;
        const char* tested;
    };
    const Case cases[] = {
        {"Extracting  d/a.txt", "d/a.txt", ""},
        {"- d/sub/b c.txt ", "d/sub/b c.txt", ""},
        {"T d/a.txt", "", "d/a.txt"},
        {"Extracting archive: a.7z", "", ""},
        {"-- ", "", ""},
        {"Testing archive: a.7z", "", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(dav::ExtractedName(c.line), c.extracted) << c.line;
        EXPECT_EQ(dav::TestedName(c.line), c.tested) << c.line;
    }
}

TEST(ExternalArchiverParse, MessagesOfCapturedRuns) {
    struct Case {
        const char* what;
        Lines lines;
        Lines messages;
    };
    const Case cases[] = {
        {"a cut archive",
         {"Listing archive: ./cut.7z", "", "", "ERROR: ./cut.7z : ./cut.7z",
          "Open ERROR: Cannot open the file as [7z] archive", "", "", "ERRORS:", "Unexpected end of archive",
          "", "", "Errors: 1"},
         {"./cut.7z : ./cut.7z", "Cannot open the file as [7z] archive", "Unexpected end of archive"}},
        {"no archive at all",
         {"Testing archive: ./n.txt", "", "Can't open as archive: 1", "Files: 0", "Size:       0",
          "ERROR: ./n.txt", "Cannot open the file as archive"},
         {"./n.txt", "Cannot open the file as archive"}},
        {"errors between progress lines, said twice",
         {"T d/", "T d/a.txt", "ERROR: Data Error : d/a.txt", "T d/sub/b.txt",
          "ERROR: CRC Failed in encrypted file. Wrong password? : d/sub/b.txt", "", "Sub items Errors: 2", "",
          "Archives with Errors: 1", "ERROR: Data Error : d/a.txt"},
         {"Data Error : d/a.txt", "CRC Failed in encrypted file. Wrong password? : d/sub/b.txt"}},
        {"a clean run",
         {"- d/a.txt", "Everything is Ok", "", "Folders: 2", "Files: 2", "Size:       1506"},
         {}},
    };
    for (const Case& c : cases) EXPECT_EQ(dav::ParseExternalMessages(c.lines), c.messages) << c.what;
}

TEST(ExternalArchiverParse, MessageEntryAndNumber) {
    // Only these names count as entries, and "x : y" holds the same " : " that separates parts of
    // a message.
    const auto known = [](const std::string& n) { return n == "d/a.txt" || n == "l" || n == "x : y"; };
    struct Case {
        const char* message;
        const char* entry;
        int code;
    };
    const Case cases[] = {
        {"Data Error : d/a.txt", "d/a.txt", dav::E_DECOMPRESS},
        {"CRC Failed : d/a.txt", "d/a.txt", dav::E_CRC},
        {"Data Error in encrypted file. Wrong password? : d/a.txt", "d/a.txt", dav::E_INVALID_PASSWORD},
        {"Unsupported Method : d/a.txt", "d/a.txt", dav::E_UNSUPPORTED_METHOD},
        {"Dangerous link path was ignored : l : ../outside", "l", dav::E_UNKNOWN},
        {"Cannot open output file : errno=20 : Not a directory : l", "l", dav::E_CREATE_FILE},
        {"Headers Error : x : y", "x : y", dav::E_UNKNOWN},
        {"Unexpected end of archive", "", dav::E_UNEXPECTED_EOF},
        {"Data Error : other.txt", "", dav::E_DECOMPRESS},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(dav::MessageEntry(c.message, known), c.entry) << c.message;
        EXPECT_EQ(dav::ExternalMessageCode(c.message), c.code) << c.message;
    }
}

TEST(ExternalArchiverParse, RatioLeavesUnknownPackedSizesAtZero) {
    // The ratio is the percent saved, truncated. 1000 packed to 250 saves 75, and 3 packed to 2
    // saves 33. An unknown packed size of 0, or packed larger than size, gives 0.
    EXPECT_EQ(dav::ExternalRatio(1500, 0), 0);
    EXPECT_EQ(dav::ExternalRatio(0, 0), 0);
    EXPECT_EQ(dav::ExternalRatio(100, 150), 0);
    EXPECT_EQ(dav::ExternalRatio(1000, 250), 75);
    EXPECT_EQ(dav::ExternalRatio(3, 2), 33);
}

// A stand-in for 7z on a private PATH: it prints its arguments, its locale and its input, saves
// its arguments and any name list to files, and ends with status 3.
class ExternalArchiverRun : public ::testing::Test {
  protected:
    // The script reads FAKE_OUT, so each argument is appended as one line to out.args, and the
    // file named by a -i@ switch is copied into out.names.
    void SetUp() override {
        fs::create_directories(dir_ / "bin");
        Install(
            "7z",
            "#!/bin/sh\n"
            "for a in \"$@\"; do printf 'arg:%s\\n' \"$a\"; printf '%s\\n' \"$a\" >> \"$FAKE_OUT.args\";\n"
            "  case \"$a\" in -i@*) /bin/cat \"${a#-i@}\" >> \"$FAKE_OUT.names\";; esac; done\n"
            "echo \"locale:$LC_ALL\"\n"
            "if read -r line; then echo \"input:$line\"; else echo input:none; fi\n"
            "echo 'ERROR: to standard error' >&2\n"
            "printf 'last line without an end'\n"
            "exit 3\n");
    }
    // owner_all is needed because the script must be executable to be found and started through
    // PATH.
    void Install(const std::string& name, const std::string& script) {
        testutil::WriteFile(dir_ / ("bin/" + name), script);
        fs::permissions(dir_ / ("bin/" + name), fs::perms::owner_all);
    }
    Lines SavedArgs() {
        Lines out;
        const std::string text = testutil::ReadText(dir_ / "out.args");
        // The text is split on newlines and any tail without one is dropped. Every argument is
        // written with its own newline, so an empty argument still comes back as an empty line.
        for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
            out.push_back(text.substr(at, nl - at));
        // The file is removed so that the next call in the same test reads only its own arguments.
        fs::remove(dir_ / "out.args");
        return out;
    }

    testutil::ScratchDir dir_;
    // Members are built in declaration order, so dir_ exists before PATH is pointed at its bin
    // folder. PATH then holds only that folder, so no installed 7z is found.
    testutil::EnvGuard path_{"PATH", (dir_ / "bin").c_str()};
    testutil::EnvGuard out_{"FAKE_OUT", (dir_ / "out").c_str()};
    // The expected output says locale:C.UTF-8, so RunExternal must set LC_ALL for the child
    // whatever the caller's environment holds.
    testutil::EnvGuard locale_{"LC_ALL", "de_DE.ISO-8859-1"};
};

TEST_F(ExternalArchiverRun, ArgumentsGoAsTheyAreWithoutAShell) {
    // Shell syntax, a wildcard, a bare switch, quotes and an empty string must each arrive as one
    // unchanged argument. The missing pwned file shows that no shell ran them.
    const Lines args = {"l", "a b.7z", "$(touch pwned)", "*", "-p", "'\"", ""};
    Lines lines;
    const dav::TExternalRunResult r =
        dav::RunExternal(args, [&](const std::string& l) { lines.push_back(l); });
    EXPECT_TRUE(r.Started);
    EXPECT_EQ(r.ExitCode, 3);
    Lines expected;
    for (const std::string& a : args) expected.push_back("arg:" + a);
    // input:none shows the child's standard input is at end of file at once, so a password prompt
    // cannot hang. Standard error is merged into the same line stream, and a final line without a
    // newline is still delivered.
    expected.insert(expected.end(),
                    {"locale:C.UTF-8", "input:none", "ERROR: to standard error", "last line without an end"});
    EXPECT_EQ(lines, expected);
    EXPECT_FALSE(testutil::Exists("pwned"));
}

TEST_F(ExternalArchiverRun, CancelKillsTheProgram) {
    // exec makes sleep replace the shell, so ending the program ends the sleep itself rather than
    // leaving it running after the shell is gone.
    Install("7z", "#!/bin/sh\necho started\nexec /bin/sleep 30\n");
    std::atomic<bool> started{false};
    int idle = 0;
    dav::TExternalRunOptions run;
    run.PollMs = 20;
    // Cancel is requested only after the first output line arrives, so the program is known to be
    // running when it is killed.
    run.Cancelled = [&] { return started.load(); };
    run.OnIdle = [&] { ++idle; };
    const auto begin = std::chrono::steady_clock::now();
    const dav::TExternalRunResult r = dav::RunExternal(
        {}, [&](const std::string& l) { started = started || l == "started"; }, run);
    // The bound is far below the 30 second sleep, so passing shows the kill worked rather than the
    // program finishing on its own. A killed run reports exit code -1.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(10));
    EXPECT_TRUE(r.Started);
    EXPECT_TRUE(r.Cancelled);
    EXPECT_EQ(r.ExitCode, -1);
}

TEST_F(ExternalArchiverRun, ProgramIs7zThen7zzThenNothing) {
    // 7z is preferred while it exists, 7zz is used only when 7z is gone, and with neither present
    // the result is empty. Both run calls then report not started.
    EXPECT_EQ(dav::ExternalArchiverProgram(), dir_ / "bin/7z");
    Install("7zz", "#!/bin/sh\nexit 0\n");
    fs::remove(dir_ / "bin/7z");
    EXPECT_EQ(dav::ExternalArchiverProgram(), dir_ / "bin/7zz");
    fs::remove(dir_ / "bin/7zz");
    EXPECT_EQ(dav::ExternalArchiverProgram(), "");
    EXPECT_FALSE(dav::RunExternal({"l"}, {}).Started);
    EXPECT_FALSE(dav::ListExternal(dir_ / "a.7z").Started);
}

// Whatever the operation, the archive comes last behind "--", names are no wildcards, and the
// password is given, or an empty one so that the program never waits for it.
TEST_F(ExternalArchiverRun, UserInputIsNeverASwitch) {
    // An archive name that looks like a switch and holds a wildcard must still reach the program
    // as a plain operand.
    const std::string archive = "-y*.7z";
    struct Case {
        const char* what;
        std::optional<std::string> password;
        Lines names;
        std::function<void(const dav::TExternalOptions&)> run;
        Lines leading;
    };
    const Case cases[] = {
        {"list",
         std::nullopt,
         {},
         [&](const dav::TExternalOptions& o) { dav::ListExternal(archive, o); },
         {"l"}},
        {"test",
         "-p s\"e'cret",
         {"-r", "@list", "a*"},
         [&](const dav::TExternalOptions& o) { dav::TestExternal(archive, o); },
         {"t", "-bb1"}},
        {"extract",
         "pw",
         {"d/a.txt"},
         [&](const dav::TExternalOptions& o) {
             dav::TExternalExtractOptions x;
             // Assigning through the base reference copies only the common options into the
             // extract options, leaving the extract fields to be set below.
             static_cast<dav::TExternalOptions&>(x) = o;
             x.TargetDir = dir_ / "target";
             x.KeepFolders = false;
             dav::ExtractExternal(archive, x);
         },
         {"e", "-y", "-bb1", "-aoa"}},
    };
    for (const Case& c : cases) {
        dav::TExternalOptions o;
        o.Password = c.password;
        o.Names = c.names;
        c.run(o);
        const Lines args = SavedArgs();
        // Four arguments beyond the leading ones are always expected: -spd, the -p switch, "--"
        // and the archive.
        ASSERT_GE(args.size(), c.leading.size() + 4) << c.what;
        EXPECT_EQ(Lines(args.begin(), args.begin() + static_cast<long>(c.leading.size())), c.leading)
            << c.what;
        EXPECT_EQ(Lines(args.end() - 2, args.end()), (Lines{"--", archive})) << c.what;
        EXPECT_NE(std::find(args.begin(), args.end(), "-spd"), args.end()) << c.what;
        // A missing password still gives a bare "-p", and exactly one argument may start with -p.
        // So a password or a name that begins with -p never adds a second password switch.
        EXPECT_NE(std::find(args.begin(), args.end(), "-p" + c.password.value_or("")), args.end()) << c.what;
        EXPECT_EQ(
            std::count_if(args.begin(), args.end(), [](const std::string& a) { return a.starts_with("-p"); }),
            1)
            << c.what;
        std::string names;
        for (const std::string& n : c.names) names += n + "\n";
        // Names reach the program only through the -i@ list file, one per line, and are never
        // given as arguments.
        EXPECT_EQ(testutil::ReadText(dir_ / "out.names"), names) << c.what;
        fs::remove(dir_ / "out.names");
    }
    // The working folder went to the program with -o and is gone again.
    EXPECT_EQ(testutil::ListDir(dir_ / "target"), Lines{});
}

// Extraction through the real 7z of a tar that holds a symbolic link and an empty folder.
class ExternalArchiverExtract : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(testutil::HaveTool("7z")) << "7z is not installed (scripts/setup.sh installs p7zip-full)";
        ASSERT_TRUE(testutil::HaveTool("tar"));
        fs::create_directories(dir_ / "src/sub");
        fs::create_directories(dir_ / "src/empty");
        testutil::WriteFile(dir_ / "src/a.txt", "A\n");
        testutil::WriteFile(dir_ / "src/sub/b.txt", "B\n");
        // The link target is relative, so inside the tar the link points at the a.txt next to it.
        fs::create_symlink("a.txt", dir_ / "src/link");
        std::string out;
        // tar runs inside src, so entries are stored without the src prefix and ../arc.tar lands
        // at dir_/arc.tar, where Extract reads it.
        ASSERT_EQ(
            testutil::Run({"tar", "cf", "../arc.tar", "a.txt", "sub", "empty", "link"}, &out, dir_ / "src"),
            0)
            << out;
    }
    dav::TExternalExtractResult Extract(const std::string& target, bool keepFolders,
                                        std::function<bool(const std::string&)> onExists = {}) {
        dav::TExternalExtractOptions o;
        o.TargetDir = dir_ / target;
        o.KeepFolders = keepFolders;
        o.OnExists = std::move(onExists);
        return dav::ExtractExternal(dir_ / "arc.tar", o);
    }

    testutil::ScratchDir dir_;
};

TEST_F(ExternalArchiverExtract, NoLinkIsMadeAndNothingIsLeftBehind) {
    // Only a.txt and sub/b.txt count as written. The symbolic link is counted as failed with its
    // own message, and the empty folder is still created.
    const dav::TExternalExtractResult r = Extract("x", true);
    EXPECT_TRUE(r.Started);
    EXPECT_EQ(r.Written, 2);
    EXPECT_EQ(r.Failed, 1);
    EXPECT_NE(std::find(r.Messages.begin(), r.Messages.end(), "link: symbolic link not extracted"),
              r.Messages.end());
    EXPECT_EQ(testutil::ListDir(dir_ / "x"), (Lines{"a.txt", "empty", "sub"}));
    EXPECT_EQ(testutil::ReadText(dir_ / "x/sub/b.txt"), "B\n");

    // Without folders the files land flat in the target, and the empty folder is not made.
    Extract("e", false);
    EXPECT_EQ(testutil::ListDir(dir_ / "e"), (Lines{"a.txt", "b.txt"}));
}

TEST_F(ExternalArchiverExtract, ExistingFilesAreReplacedOnlyWhenTheCallerSaysSo) {
    fs::create_directories(dir_ / "x/sub");
    testutil::WriteFile(dir_ / "x/a.txt", "old a");
    testutil::WriteFile(dir_ / "x/sub/b.txt", "old b");
    Lines asked;
    // The callback gets each existing file's path relative to the target, in archive order. Only
    // sub/b.txt is approved, so it is replaced, while a.txt keeps its old text and is counted as
    // skipped.
    const dav::TExternalExtractResult r = Extract("x", true, [&](const std::string& rel) {
        asked.push_back(rel);
        return rel == "sub/b.txt";
    });
    EXPECT_EQ(asked, (Lines{"a.txt", "sub/b.txt"}));
    EXPECT_EQ(r.Skipped, 1);
    EXPECT_EQ(testutil::ReadText(dir_ / "x/a.txt"), "old a");
    EXPECT_EQ(testutil::ReadText(dir_ / "x/sub/b.txt"), "B\n");
}

} // namespace
