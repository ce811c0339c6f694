/*
 * Tests of the dav helper routines: dates moved between DOS packed stamps, Unix seconds and
 * TDateTime day counts and shown as text; octal header fields; ratio and percent figures; ZIP
 * stored names; path strings; and a few file system calls. Most tests run a table of inputs
 * against expected text or numbers. The Unix-time test sets the process time zone through
 * ZoneGuard for each block, so its expectations hold only inside those scopes. The file system
 * test works inside a ScratchDir.
 */
#include "davGbls.h"

#include "TestUtil.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

using namespace dav;

using testutil::ZoneGuard;

namespace {

// Compares dates as text, so a failure shows a readable date instead of a raw day count.
std::string Fmt(TDateTime t) {
    return FormatDateTime(t);
}

} // namespace

// DOS packing: year minus 1980 from bit 25, month from bit 21, day from bit 16, hour from bit 11,
// minute from bit 5 and seconds halved in the low five bits, so 29 in the low bits reads as 58
// seconds. Impossible dates fall back to the 1980 default.
TEST(DavGblsDates, DosDateConversion) {
    struct Case {
        uint32_t dos;
        const char* expected;
    } cases[] = {
        {0, "1980-01-01 00:01:00"}, // zero reads as the 1980 default
        {(44u << 25) | (7u << 21) | (15u << 16) | (13u << 11) | (45u << 5) | 29u, "2024-07-15 13:45:58"},
        {(1u << 25) | (2u << 21) | (29u << 16), "1980-01-01 00:01:00"}, // 29 Feb 1981 does not exist
        {(0u << 25) | (13u << 21) | (1u << 16), "1980-01-01 00:01:00"}, // month 13
        {(4u << 25) | (2u << 21) | (29u << 16) | (23u << 11) | (59u << 5) | 29u, "1984-02-29 23:59:58"},
        {(70u << 25) | (3u << 21) | (1u << 16), "2050-03-01 00:00:00"},
    };
    for (const auto& c : cases) EXPECT_EQ(Fmt(DosDateToDateTime(c.dos)), c.expected) << std::hex << c.dos;
    // 29221 days separate 1899-12-30 from 1980-01-01, and one minute is 60/86400 = 0.000694 of a
    // day, which matches the 00:01:00 text.
    EXPECT_NEAR(DosDateToDateTime(0), 29221.000694, 1e-6);
}

// The text of the last time is kept for the next entry: a change of value, a value past year
// 9999 (formatted another way) and a prefix already in the output must all come out right.
TEST(DavGblsDates, AppendDateTimeAfterOtherTimesAndText) {
    const TDateTime a = EncodeDateTime(2024, 7, 15, 13, 45, 58), b = EncodeDateTime(1999, 12, 31, 23, 59, 59);
    const struct {
        TDateTime value;
        const char* shown;
    } steps[] = {
        {a, "2024-07-15 13:45:58"},   {a, "2024-07-15 13:45:58"},          {b, "1999-12-31 23:59:59"},
        {a, "2024-07-15 13:45:58"},   {2958466.0, "10000-01-01 00:00:00"}, {a, "2024-07-15 13:45:58"},
        {0.0, "1899-12-30 00:00:00"}, {-0.0, "1899-12-30 00:00:00"},       {b, "1999-12-31 23:59:59"},
    };
    // The output starts with a prefix, so AppendDateTime must add to the string, never replace it.
    std::string out = "> ";
    std::string expected = out;
    for (const auto& s : steps) {
        AppendDateTime(out, s.value);
        expected += s.shown;
        EXPECT_EQ(out, expected) << s.shown;
        // Each appended piece must equal a fresh FormatDateTime of the same value, whatever value
        // came before it.
        EXPECT_EQ(FormatDateTime(s.value), s.shown);
    }
}

TEST(DavGblsDates, DosDateRoundTripsThroughDateTime) {
    const uint32_t dos = (44u << 25) | (7u << 21) | (15u << 16) | (13u << 11) | (45u << 5) | 29u;
    EXPECT_EQ(DateTimeToDosDate(DosDateToDateTime(dos)), dos);
    // Dates before 1980 cannot be packed and come back as the 1980 default stamp.
    EXPECT_EQ(DateTimeToDosDate(EncodeDateTime(1975, 5, 5, 0, 0, 0)), kDosDate1980);
}

TEST(DavGblsDates, UnixTimeUsesTheLocalZone) {
    {
        ZoneGuard utc("UTC");
        // Unix zero is read as no time and gives the same 1980 default as a zero DOS date.
        EXPECT_EQ(Fmt(UnixTimeToDateTime(0)), "1980-01-01 00:01:00");
        EXPECT_EQ(Fmt(UnixTimeToDateTime(86400)), "1970-01-02 00:00:00");
        EXPECT_EQ(Fmt(UnixTimeToDateTime(1700000000)), "2023-11-14 22:13:20");
        // Before 1970 is a real date, not a mirror of one after it.
        EXPECT_EQ(Fmt(UnixTimeToDateTime(-3600)), "1969-12-31 23:00:00");
        // Unsigned 32-bit stamps past 2038 stay in the future.
        EXPECT_EQ(Fmt(UnixTimeToDateTime(int64_t(0xF0000000u))), "2097-08-05 09:04:00");
        EXPECT_EQ(DateTimeToUnixTime(EncodeDateTime(2023, 11, 14, 22, 13, 20)), 1700000000);
    }
    {
        ZoneGuard berlin("Europe/Berlin");
        // Berlin is one hour ahead in winter, so day one shows 01:00.
        EXPECT_EQ(Fmt(UnixTimeToDateTime(86400)), "1970-01-02 01:00:00");
        EXPECT_EQ(Fmt(UnixTimeToDateTime(1688385600)), "2023-07-03 14:00:00"); // summer time, +2
        // 13:00 in Berlin on 3 January is 12:00 UTC: 1672704000 for midnight plus 43200 seconds.
        EXPECT_EQ(DateTimeToUnixTime(EncodeDateTime(2023, 1, 3, 13, 0, 0)), 1672747200);
        EXPECT_EQ(DateTimeToUnixTime(UnixTimeToDateTime(1688385600)), 1688385600);
    }
}

// 2958465 is the day count of 9999-12-31, and -693959 is 0000-01-01.
TEST(DavGblsDates, FormatPadsEveryFieldAndKeepsYearsPastFourDigits) {
    struct Case {
        TDateTime value;
        const char* expected;
    } cases[] = {
        {EncodeDateTime(2024, 7, 5, 3, 4, 9), "2024-07-05 03:04:09"},
        {EncodeDateTime(987, 1, 2, 0, 0, 0), "0987-01-02 00:00:00"},
        {2958465.75, "9999-12-31 18:00:00"}, // the last day with four digits
        {2958466.5, "10000-01-01 12:00:00"}, // one more: the year widens
        {-693959.0, "0000-01-01 00:00:00"},  // the first day of year 0
        {-693960.0, "-001-12-31 00:00:00"},  // before it the sign takes a digit
        {-693958.25, "0000-01-02 06:00:00"}, // before 1899 the fraction still counts forward
    };
    for (const auto& c : cases) EXPECT_EQ(Fmt(c.value), c.expected) << c.value;
}

TEST(DavGblsNumbers, OctalToInt) {
    // The explicit length keeps the trailing space and NUL. Characters that are not octal digits
    // are passed over: "12a3" reads as octal 123, which is 83, and "89" has no octal digit and
    // gives 0.
    EXPECT_EQ(OctalToInt(std::string_view("0000644 \0", 9)), 420u);
    EXPECT_EQ(OctalToInt("12a3"), 83u);
    EXPECT_EQ(OctalToInt(""), 0u);
    EXPECT_EQ(OctalToInt("   89"), 0u);
    // Eleven sevens are 2^33-1, past 32 bits.
    EXPECT_EQ(OctalToInt("77777777777"), 8589934591u);
}

TEST(DavGblsNumbers, IntToOctalFillsTheField) {
    // A width of 8 gives seven zero-padded digits and a trailing space. The other form pads with
    // spaces and ends in NUL.
    EXPECT_EQ(IntToOctal(420, 8), "0000644 ");
    EXPECT_EQ(IntToOctal(420, 8, ' ', true), std::string("    644\0", 8));
    EXPECT_EQ(IntToOctal(0, 4), "000 ");
    EXPECT_EQ(OctalToInt(IntToOctal(8589934591u, 12)), 8589934591u);
}

// Percent is b*100/a rounded half up and held to 0..100. Ratio is 100 minus that. For 200 and 1,
// 0.5 rounds to 1 and the ratio is 100. For 100 and 150, 150 clamps to 100 and the ratio to 0. A
// zero a gives 0 for both.
TEST(DavGblsNumbers, RatioAndPercent) {
    struct Case {
        int64_t a, b;
        int ratio, percent;
    } cases[] = {
        {0, 0, 0, 0},   {100, 150, 0, 100}, {100, 25, 75, 25}, {100, 100, 0, 100},
        {3, 1, 67, 33}, {200, 1, 100, 1},   {1, 0, 100, 0},    {int64_t(1) << 40, int64_t(1) << 39, 50, 50},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CalcRatio(c.a, c.b), c.ratio) << c.a << "/" << c.b;
        EXPECT_EQ(CalcPercent(c.a, c.b), c.percent) << c.a << "/" << c.b;
    }
    EXPECT_EQ(CalcPercent(100, -5), 0);
}

// A made-by high byte of 0x00 marks a DOS host and 0x03 a Unix host, and this choice picks CP437
// or a UTF-8 check with a Windows-1252 fallback.
TEST(DavGblsNames, DecodeStoredName) {
    struct Case {
        std::string stored;
        uint16_t madeBy, flags;
        std::string shown;
    } cases[] = {
        {"dir\\sub\\a.txt", 0x0014, 0, "dir/sub/a.txt"},       // DOS host, backslashes
        {"\x81\xE1.txt", 0x0014, 0, "\xC3\xBC\xC3\x9F.txt"},   // CP437 ü ß
        {"\xC3\xA9t\xC3\xA9", 0x0314, 0, "\xC3\xA9t\xC3\xA9"}, // Unix host, valid UTF-8 kept
        {"\xE9t\xE9", 0x0314, 0, "\xC3\xA9t\xC3\xA9"},         // Unix host, Windows-1252 bytes
        {"\x81\xE1", 0x0014, kZipFlagUtf8, "\x81\xE1"},        // flagged UTF-8 taken as is
        {"x/y\\z\\w", 0x0314, 0, "x/y/z/w"},                   // separators after a '/'
        {"a long folder name\\", 0x0314, 0, "a long folder name/"},
    };
    // The same into a string that held a longer name before, as a listing reuses one.
    std::string reused = "a much longer name that was decoded before\\x";
    // The second form writes into a string that held a longer name, and it must leave nothing of
    // the old text behind.
    for (const auto& c : cases) {
        EXPECT_EQ(DecodeStoredName(c.stored, c.madeBy, c.flags), c.shown) << c.stored;
        DecodeStoredName(c.stored, c.madeBy, c.flags, reused);
        EXPECT_EQ(reused, c.shown) << c.stored;
    }
}

// The flag is set only when a byte is not ASCII. The name bytes pass through unchanged.
TEST(DavGblsNames, EncodeStoredNameFlagsNonAscii) {
    uint16_t flags = 0;
    EXPECT_EQ(EncodeStoredName("plain/name.txt", flags), "plain/name.txt");
    EXPECT_EQ(flags, 0);
    EXPECT_EQ(EncodeStoredName("caf\xC3\xA9", flags), "caf\xC3\xA9");
    EXPECT_EQ(flags, kZipFlagUtf8);
}

TEST(DavGblsPaths, StringRoutines) {
    EXPECT_EQ(IncludeTrailingSlash("a/b"), "a/b/");
    EXPECT_EQ(IncludeTrailingSlash("a/b/"), "a/b/");
    EXPECT_EQ(ExcludeTrailingSlash("a/b//"), "a/b");
    EXPECT_EQ(ExcludeTrailingSlash("/"), "/");
    EXPECT_EQ(ExtractFilePath("/x/y/z.tar.gz"), "/x/y/");
    EXPECT_EQ(ExtractFileDir("/x/y/z.tar.gz"), "/x/y");
    EXPECT_EQ(ExtractFileDir("/z"), "/");
    EXPECT_EQ(ExtractFileName("/x/y/z.tar.gz"), "z.tar.gz");
    EXPECT_EQ(ExtractFileExt("/x/y/z.tar.gz"), ".gz");
    EXPECT_EQ(ExtractFileExt("/x.d/noext"), "");
    EXPECT_EQ(ChangeFileExt("/x/a.zip", ".z01"), "/x/a.z01");
    EXPECT_EQ(ChangeFileExt("/x.d/a", ".z01"), "/x.d/a.z01");
    // Spaces at either end are trimmed, backslashes become slashes, and runs of separators
    // collapse to one.
    EXPECT_EQ(NormalizeSeparators("  a\\\\b//c\\ "), "a/b/c/");
    // Trailing dots and spaces are stripped from each component, and a component left empty, such
    // as "..", is dropped.
    EXPECT_EQ(StripComponentTrail("dir. /sub../../f.txt. "), "dir/sub/f.txt");
    EXPECT_EQ(ReplaceColons("C:a:b"), "C_a_b");
    EXPECT_EQ(LowerCase("AbC.ZiP"), "abc.zip");
    EXPECT_EQ(SlashToBackslash("a/b"), "a\\b");
}

TEST(DavGblsPaths, CommonParentAndJoin) {
    EXPECT_EQ(CommonParentFolder({"/a/b/x", "/a/b/c/y", "/a/b/z"}), "/a/b/");
    // Folders are compared whole, so "bc" and "bd" share only "/a/".
    EXPECT_EQ(CommonParentFolder({"/a/bc/x", "/a/bd/y"}), "/a/");
    EXPECT_EQ(CommonParentFolder({}), "");
    EXPECT_EQ(JoinRelative("/root", "a/./b/../c"), "/root/a/c");
    // ".." never climbs above the base, so the result stays under /root.
    EXPECT_EQ(JoinRelative("/root/", "../../etc/passwd"), "/root/etc/passwd");
    EXPECT_EQ(FullPathName("/a/b/../c/./d/"), "/a/c/d");
}

TEST(DavGblsPaths, FileSystemRoutines) {
    testutil::ScratchDir dir;
    const std::string deep = dir / "one/two/three";
    EXPECT_TRUE(ForceDirectories(deep));
    EXPECT_TRUE(DirExists(deep));
    EXPECT_FALSE(FileExists(deep));
    testutil::WriteFile(dir / "one/keep.txt", "x");
    // The call returns false because a file remains, but it still removes the empty branch below.
    EXPECT_FALSE(RemoveEmptyDirTree(dir / "one")); // holds a file
    EXPECT_FALSE(DirExists(dir / "one/two"));      // the empty branch went
    EXPECT_TRUE(FileExists(dir / "one/keep.txt"));

    const std::string ro = dir / "readonly.txt";
    testutil::WriteFile(ro, "data");
    chmod(ro.c_str(), 0444);
    EXPECT_TRUE(DeleteFileEx(ro, false));
    EXPECT_FALSE(testutil::Exists(ro));

    const std::string temp = UniqueTempFileName(dir.Path());
    ASSERT_FALSE(temp.empty());
    // rfind with position 0 tests that the name begins with "dav".
    EXPECT_EQ(ExtractFileName(temp).rfind("dav", 0), 0u);
    EXPECT_NE(temp, UniqueTempFileName(dir.Path()));
    // A nonzero DOS date shows that the file exists after the call.
    EXPECT_NE(FileDosDate(temp), 0u);
}
