/*
 * Tests for mask matching, for the exclusion and selection rules applied to archive entries, for
 * attribute filters, and for real directory scans and sorted file lists. Scan tests build a
 * scratch tree in SetUp, then give a fresh TdavFileScan a FileSpec and options and call Scan. They
 * then read the results back through FilesList, FilesCount, FilesSize and the event callbacks.
 * Names and Sorted reduce a list to root-relative names, so that results compare as plain string
 * vectors.
 */
#include "davFileScan.h"

#include "TestUtil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace dav;
using testutil::ScratchDir;

namespace {

// Takes its argument by value and sorts that copy, for comparisons where the scan order is not
// under test.
std::vector<std::string> Sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

// Found items relative to root, in list order; folders end with '/'.
std::vector<std::string> Names(const TFilesList& list, const std::string& root) {
    std::vector<std::string> out;
    // Cuts the root and the separator after it: root "/tmp/s" and full name "/tmp/s/sub/c.txt"
    // give "sub/c.txt". Every item must lie under root, or substr throws out_of_range.
    for (const TFileObject& f : list) out.push_back(f.FullName().substr(root.size() + 1));
    return out;
}

// Builds long masks for the state-limit and backtracking cases: Repeat("*a", 3) is "*a*a*a".
std::string Repeat(const std::string& s, int n) {
    std::string r;
    for (int i = 0; i < n; ++i) r += s;
    return r;
}

} // namespace

// ---------------------------------------------------------------- masks

TEST(DavMask, MatchesNames) {
    // One mask, one name, and whether NameMatchesMask should accept the pair.
    struct Case {
        std::string mask, name;
        bool expected;
    } cases[] = {
        {"*.*", "readme", true},
        {"*.*", "a.b.c", true},
        {"*", "readme", true},
        {"*", "a.b.c", true},
        {"*.", "readme", true}, // a name without "." reads as ending in "."
        {"*.", "notes.txt", false},
        {"*.txt", "txt", false},
        {"*.txt", "NOTES.TXT", true},
        {"Makefile", "makefile", true},
        {"a?c", "abc", true},
        {"a?c", "ac", false},
        {"???", "ab", true}, // "?" may take the implied "."
        {"[!a-c]*", "Apple", false},
        {"[!a-c]*", "apple", false},
        {"[!a-c]*", "delta", true},
        {"[abc].txt", "B.TXT", true},
        {"[a-c]x", "dx", false},
        {"*a*b", "xaxxb", true},
        {"*a*b", "xaxxa", false},
        {"a*", "a", true},
        {"*?", "x", true}, // "?" after "*" is dropped
        {"*.gz", "x.tar.gz", true},
        {"?x", "\xC3\xA9x", true},    // é is one character
        {"[!a]x", "\xC3\xA9x", true}, // and not a member of the set
        {"\xC3\xA9*", "\xC3\xA9t\xC3\xA9", true},
        {"dir.x/*.", "dir.x/readme", true}, // only the last component's "." counts
        // Backtracking stays linear: an exponential matcher would not finish this.
        {Repeat("*a", 15) + "*b", std::string(300, 'a'), false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(NameMatchesMask(c.name, c.mask), c.expected) << c.mask << " / " << c.name;
    // An empty mask accepts every name.
    EXPECT_TRUE(NameMatchesMask("anything.at.all", ""));
}

// Reported positions count from one, and for an unclosed set they point one past the end: "[abc"
// has four characters and reports 5.
TEST(DavMask, InvalidMasksNameThePosition) {
    struct Case {
        std::string mask;
        int position;
    } cases[] = {
        {"[c-a]", 5},                 // reversed range leaves the set empty
        {"[abc", 5},                  // no closing bracket
        {"x[!a-c", 7},                //
        {"[]", 2},                    // empty set
        {"[!]", 3},                   //
        {"[-a]", 2},                  // "-" without a character before it
        {"[a-]", 3},                  // nor after it
        {Repeat("*a", 31), 62},       // a 31st "*"-prefixed state
        {Repeat("*a", 30) + "*", 62}, // the closing state counts too
    };
    for (const Case& c : cases) {
        // Every mask in the table is invalid, so reaching the ADD_FAILURE means the matcher
        // accepted it.
        try {
            NameMatchesMask("abc", c.mask);
            ADD_FAILURE() << c.mask << " was accepted";
        } catch (const EMaskError& e) {
            EXPECT_EQ(e.Position(), c.position) << c.mask;
            // The message quotes the mask and the position in a fixed format, and the code is
            // E_INVALID_NAME.
            EXPECT_EQ(std::string(e.what()),
                      "'" + c.mask + "' is an invalid mask at (" + std::to_string(c.position) + ")");
            EXPECT_EQ(e.Code, E_INVALID_NAME);
        }
    }
    // Thirty "*"-prefixed states are still within the limit: "*a" thirty times matches thirty
    // 'a's, while 31 states, or 30 plus a closing "*", throw.
    EXPECT_TRUE(NameMatchesMask(std::string(30, 'a'), Repeat("*a", 30)));
}

// ---------------------------------------------------------------- exclusion and selection

TEST(DavFileScanExclude, FolderEntries) {
    // A mask with a folder part. "temp/" must end the entry's folder at a component boundary, so
    // "/home/u/mytemp/" does not match. With recursion, "temp/" may also sit higher up the folder
    // path.
    const TStrings masks = {"temp/*.txt"};
    struct Case {
        bool recurse;
        const char* folder;
        uint32_t attr;
        const char* name;
        bool expected;
    } cases[] = {
        {true, "/home/u/temp/", 0, "a.txt", true},
        {true, "/home/u/temp/sub/deep/", 0, "a.txt", true},
        {true, "/home/u/TEMP/", 0, "a.txt", true},
        {true, "/home/u/temp/", 0, "a.doc", false},
        {true, "/home/u/mytemp/", 0, "a.txt", false},
        {false, "/home/u/temp/", 0, "a.txt", true},
        {false, "/home/u/temp/sub/", 0, "a.txt", false},
        {false, "temp/", 0, "a.txt", true}, // an archive's relative folder
        {true, "/home/u/temp/", faDirectory, "", true},
        {true, "/te/", 0, "a.txt", false}, // shorter than the folder part
    };
    // The folder string is always given with a trailing '/'. A folder entry (faDirectory, empty
    // name) is decided by the folder part alone.
    for (const Case& c : cases)
        EXPECT_EQ(IsExcluded(masks, c.recurse, c.folder, c.attr, c.name), c.expected)
            << c.recurse << " " << c.folder << c.name;
}

TEST(DavFileScanExclude, NameMasksBackslashesAndBlankEntries) {
    // Blank and all-space masks are skipped rather than matching everything, and "build\\*" uses a
    // backslash as the folder separator.
    const TStrings masks = {"", "  ", "*.bak", "build\\*"};
    EXPECT_TRUE(IsExcluded(masks, true, "/p/", 0, "x.BAK"));
    EXPECT_FALSE(IsExcluded(masks, true, "/p/", 0, "x.txt"));
    EXPECT_TRUE(IsExcluded(masks, true, "/p/build/", 0, "x.o"));
    // An empty exclusion list excludes nothing.
    EXPECT_FALSE(IsExcluded({}, true, "/p/", 0, "x.bak"));
}

TEST(DavFileScanSelect, EntriesByFileSpecRecurseAndExclude) {
    // fileSpec selects, excludeSpec removes, and recurse decides whether a mask without a folder
    // reaches into subfolders.
    struct Case {
        TStrings fileSpec, excludeSpec;
        bool recurse;
        std::string name;
        bool expected;
    } cases[] = {
        {{"*.txt"}, {}, true, "a.txt", true},
        {{"*.txt"}, {}, true, "docs/a.txt", true},
        {{"*.txt"}, {}, false, "docs/a.txt", false},
        {{"*.txt"}, {}, false, "a.txt", true},
        {{"docs/*.txt"}, {}, false, "docs/a.txt", true},
        {{"docs/*.txt"}, {}, false, "docs/sub/a.txt", false},
        {{"docs/*.txt"}, {}, true, "docs/sub/a.txt", true},
        {{"docs/*.txt"}, {}, true, "other/a.txt", false},
        {{"docs/*.txt"}, {}, true, "a.txt", false},
        {{"d*/*.txt"}, {}, false, "docs/a.txt", true},
        {{"Docs\\A.TXT"}, {}, false, "docs/a.txt", true},
        {{"readme"}, {}, false, "readme", true},
        {{"readme"}, {}, false, "readme.txt", false},
        {{"docs/*.*"}, {}, false, "docs/", true},
        {{}, {}, true, "a.txt", false},
        {{"", "*.txt"}, {}, true, "a.txt", true},
        // A nameless entry is taken by the masks that take everything, so it is never dropped unseen.
        {{"*.*"}, {}, true, "", true},
        {{"*.txt"}, {}, true, "", false},
        {{"*.*"}, {"temp/*.txt"}, true, "temp/a.txt", false},
        {{"*.*"}, {"temp/*.txt"}, true, "x/temp/y/a.txt", false},
        {{"*.*"}, {"temp/*.txt"}, true, "temp/a.doc", true},
        {{"temp/*.*"}, {"temp/*.txt"}, false, "temp/a.txt", false},
        {{"temp/*.*"}, {"temp/*.txt"}, false, "temp/a.doc", true},
        {{"*.*"}, {"temp/*"}, true, "temp/", false}, // a folder goes by its folder part alone
    };
    // The stream message shows only the first fileSpec mask, which is enough to tell the cases
    // apart.
    for (const Case& c : cases)
        EXPECT_EQ(IsEntrySelected(c.fileSpec, c.recurse, c.excludeSpec, c.name), c.expected)
            << (c.fileSpec.empty() ? "" : c.fileSpec[0]) << " " << c.recurse << " " << c.name;
}

// Masks of stars alone are decided without the matcher; "*?" compiles to the same match-all
// state but goes the general way, so the two must agree on every name.
TEST(DavFileScanSelect, StarsAloneAgreeWithTheGeneralMatcher) {
    const struct {
        std::string name;
        // inRoot is true for names with no '/', meaning entries at the archive's top level.
        bool inRoot;
    } names[] = {
        {"a.txt", true},        {"readme", true},   {"trailing.", true},    {"..", true},
        {".hidden", true},      {"*", true},        {"docs/", false},       {"docs/a.txt", false},
        {"docs/readme", false}, {"docs/x.", false}, {"a/b/c/d.e", false},   {"a/b/c/", false},
        {"/rooted", false},     {"a//b", false},    {"dir.d/noext", false}, {"A B/ c .", false},
    };
    // Each list holds a mask made only of stars, alone or next to a blank or a non-matching mask,
    // to reach the shortcut from several shapes.
    for (const TStrings& masks :
         {TStrings{"*"}, TStrings{"**"}, TStrings{"", "*"}, TStrings{"x.none", "***"}})
        for (bool recurse : {true, false})
            for (const auto& n : names) {
                // The shortcut result, taken with the stars-only masks as given.
                const bool fast = IsEntrySelected(masks, recurse, {}, n.name);
                TStrings general = masks;
                for (std::string& m : general)
                    if (!m.empty() && m.find_first_not_of('*') == std::string::npos) m = "*?";
                EXPECT_EQ(fast, IsEntrySelected(general, recurse, {}, n.name))
                    << masks.back() << " " << n.name;
                // Stars take any name, so depth alone decides: every entry with recursion, only
                // top-level entries without it.
                EXPECT_EQ(fast, recurse || n.inRoot) << masks.back() << " " << recurse << " " << n.name;
            }
    // The exclusions still apply before the shortcut.
    EXPECT_FALSE(IsEntrySelected({"*"}, true, {"*.txt"}, "docs/a.txt"));
    EXPECT_FALSE(IsEntrySelected({"*"}, true, {"docs/*"}, "docs/"));
    EXPECT_TRUE(IsEntrySelected({"*"}, true, {"*.txt"}, "docs/a.doc"));
}

TEST(DavFileScanSelect, ExclusionFiresOnExcludeFileOnceAndLeavesFileSpecAlone) {
    // The overload taking a TZipCommon reads FileSpec, ExcludeSpec and the recurse setting from
    // the object and reports each exclusion through OnExcludeFile.
    TZipCommon c;
    c.SetFileSpec({"*.txt", "readme"});
    c.SetExcludeSpec({"*.txt"});
    std::vector<std::string> excluded;
    c.OnExcludeFile = [&](TZipCommon* sender, const std::string& name) {
        EXPECT_EQ(sender, &c);
        excluded.push_back(name);
    };
    EXPECT_FALSE(IsEntrySelected(c, "docs/a.txt"));
    // "readme" is selected by the second FileSpec mask and is not matched by "*.txt", so no
    // exclusion event fires for it.
    EXPECT_TRUE(IsEntrySelected(c, "readme"));
    EXPECT_EQ(excluded, std::vector<std::string>{"docs/a.txt"});
    // FileSpec is read, not rewritten, by selection.
    EXPECT_EQ(c.FileSpec(), (TStrings{"*.txt", "readme"}));
}

// ---------------------------------------------------------------- attributes

TEST(DavFileScanAttr, FiltersAndLinuxMapping) {
    // A set of attributes that a file may carry to be included.
    const TdavFileAttributes include = {fsZeroAttr, fsReadOnly, fsArchive, fsCompressed, fsEncrypted};
    struct Case {
        uint32_t attr;
        bool included;
    } cases[] = {
        {faHidden | faArchive, true},
        {faHidden, false},
        {0, true},
        {faNormal, true},
        {faNormal | faHidden, false},
        {faDirectory, false},
        {faReadOnly | faDirectory, true},
    };
    for (const Case& c : cases) EXPECT_EQ(AttributesMatch(include, c.attr), c.included) << std::hex << c.attr;
    EXPECT_TRUE(AttributesMatch({fsReparsePoints}, faReparsePoint | faArchive));
    // With only fsVolumeID allowed, a word with all sixteen low bits set is still refused.
    EXPECT_FALSE(AttributesMatch({fsVolumeID}, 0xFFFF));

    // Mode mapping: regular files get faArchive, a mode without owner write adds faReadOnly, and a
    // leading '.' in the name adds faHidden. Folders map to faDirectory and symlinks to
    // faReparsePoint.
    EXPECT_EQ(AttrFromMode(S_IFREG | 0644, "a"), faArchive);
    EXPECT_EQ(AttrFromMode(S_IFREG | 0444, "a"), faArchive | faReadOnly);
    EXPECT_EQ(AttrFromMode(S_IFDIR | 0755, ".git"), faDirectory | faHidden);
    EXPECT_EQ(AttrFromMode(S_IFLNK | 0777, ".l"), faReparsePoint | faHidden);
}

// ---------------------------------------------------------------- scanning

namespace {

struct TreeFile {
    const char* path;
    const char* content;
};
// Regular files of the tree, besides the links, the pipe and the empty folder that Build adds.
const TreeFile kTree[] = {
    {"a.txt", "alpha"},   {"B.DOC", "bravo doc"},   {".hidden", "h"},      {"ro.txt", "read only"},
    {"sub/c.txt", "ccc"}, {"sub/deep/d.txt", "dd"}, {".git/e.txt", "eee"},
};

// Every test gets its own ScratchDir, so SetUp always starts from an empty folder.
class DavFileScanTree : public testing::Test {
  protected:
    void SetUp() override {
        // ".git" is a hidden folder, and "empty" checks that a folder with nothing in it is still
        // entered.
        for (const char* d : {"sub", "sub/deep", "empty", ".git"})
            ASSERT_EQ(mkdir((dir / d).c_str(), 0755), 0);
        for (const TreeFile& f : kTree) testutil::WriteFile(dir / f.path, std::string(f.content));
        // Mode 0444 is what makes ro.txt carry faReadOnly in the scan.
        ASSERT_EQ(chmod((dir / "ro.txt").c_str(), 0444), 0);
        ASSERT_EQ(symlink("a.txt", (dir / "link").c_str()), 0);
        ASSERT_EQ(symlink("sub", (dir / "dirlink").c_str()), 0);
        // "up" points at its own parent; a scan that followed links into folders would loop here.
        ASSERT_EQ(symlink("..", (dir / "sub/up").c_str()), 0); // a loop
        // A named pipe is neither a regular file nor a folder, so the default scan must skip it.
        ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0644), 0);
    }
    std::vector<std::string> ScanAll(TdavFileScan& scan) {
        // "*.*" under the root, with the scanner's default recursion.
        scan.SetFileSpec({dir / "*.*"});
        scan.Scan();
        return Sorted(Names(scan.FilesList(), dir.Path()));
    }
    ScratchDir dir;
    // Listed in byte order, matching Sorted: '.' sorts before 'B', and 'B' before 'a'.
    const std::vector<std::string> kDefault = {".hidden", "B.DOC",     "a.txt",
                                               "ro.txt",  "sub/c.txt", "sub/deep/d.txt"};
};

} // namespace

TEST_F(DavFileScanTree, DefaultScanSkipsLinksPipesAndHiddenFolders) {
    TdavFileScan scan;
    std::vector<std::string> entered;
    // Keeps each entered folder with the root prefix cut, so the root itself appears as "/".
    scan.OnRecurseDir = [&](TZipCommon*, const std::string& d) {
        entered.push_back(d.substr(dir.Path().size()));
    };
    EXPECT_EQ(ScanAll(scan), kDefault);
    // ".git" is hidden and not entered; "empty" is entered though it holds nothing; "dirlink" and
    // "sub/up" are not followed.
    EXPECT_EQ(Sorted(entered), (std::vector<std::string>{"/", "/empty/", "/sub/", "/sub/deep/"}));
    EXPECT_EQ(scan.FilesCount(), static_cast<int>(kDefault.size()));
    // Sums the contents of the default files: 5 + 9 + 1 + 9 + 3 + 2 = 29 bytes.
    int64_t expectedSize = 0;
    for (const TreeFile& f : kTree)
        if (std::find(kDefault.begin(), kDefault.end(), f.path) != kDefault.end())
            expectedSize += static_cast<int64_t>(std::strlen(f.content));
    EXPECT_EQ(scan.FilesSize(), expectedSize);

    // Each item must agree with lstat on size and DOS time and carry the attributes that
    // AttrFromMode implies.
    for (const TFileObject& f : scan.FilesList()) {
        struct stat st;
        ASSERT_EQ(lstat(f.FullName().c_str(), &st), 0);
        EXPECT_EQ(f.Size(), st.st_size) << f.FullName();
        EXPECT_EQ(f.DosDateTime(), UnixTimeToDosDate(st.st_mtime)) << f.FullName();
        const uint32_t expectedAttr = f.FileName() == "ro.txt"    ? faArchive | faReadOnly
                                      : f.FileName() == ".hidden" ? faArchive | faHidden
                                                                  : faArchive;
        EXPECT_EQ(f.Attr(), expectedAttr) << f.FullName();
        // FilePath keeps its trailing separator, so joining it with FileName needs no '/'.
        EXPECT_EQ(f.FilePath().back(), '/');
    }
}

TEST_F(DavFileScanTree, AttributeAndFolderOptions) {
    // The default result plus extra names, re-sorted for comparison.
    const auto plus = [&](std::vector<std::string> extra) {
        extra.insert(extra.end(), kDefault.begin(), kDefault.end());
        return Sorted(extra);
    };
    const auto minus = [&](const std::string& gone) {
        std::vector<std::string> v = kDefault;
        // gone must be in kDefault; erasing end() would be undefined.
        v.erase(std::find(v.begin(), v.end(), gone));
        return v;
    };
    struct Case {
        const char* what;
        std::function<void(TdavFileScan&)> setup;
        std::vector<std::string> expected;
    } cases[] = {
        {"read-only excluded",
         [](TdavFileScan& s) {
             // AttributesEx lists excluded attributes: adding fsReadOnly to the reparse-point
             // exclusion drops ro.txt.
             s.SetAttributesEx({fsReparsePoints, fsReadOnly});
         },
         minus("ro.txt")},
        {"hidden excluded",
         [](TdavFileScan& s) {
             s.SetAttributesEx({fsReparsePoints, fsHidden});
         },
         minus(".hidden")},
        {"read-only only", [](TdavFileScan& s) { s.SetAttributes({fsReadOnly}); }, {"ro.txt"}},
        {"links listed, never entered",
         [](TdavFileScan& s) {
             // Clearing AttributesEx and including fsReparsePoints lists all three links as items.
             // "dirlink" and "sub/up" are still not entered, so no file appears twice.
             s.SetAttributes({fsArchive, fsReparsePoints});
             s.SetAttributesEx({});
         },
         plus({"dirlink", "link", "sub/up"})},
        {"no recursion",
         [](TdavFileScan& s) { s.SetRecurseDirs(false); },
         {".hidden", "B.DOC", "a.txt", "ro.txt"}},
        {"hidden folders entered", [](TdavFileScan& s) { s.SetIncludeHiddenDirs(true); },
         plus({".git/e.txt"})},
        {"folders reported",
         [](TdavFileScan& s) {
             // Folders need both ReportDirectories and fsDirectory in Attributes to be listed; the
             // root itself is not.
             s.SetReportDirectories(true);
             s.SetAttributes({fsArchive, fsDirectory});
         },
         plus({"empty/", "sub/", "sub/deep/"})},
    };
    for (const Case& c : cases) {
        // A fresh scanner for each case, so no option leaks into the next.
        TdavFileScan scan;
        c.setup(scan);
        EXPECT_EQ(ScanAll(scan), c.expected) << c.what;
        // A folder is handed over before what it holds.
        const std::vector<std::string> order = Names(scan.FilesList(), dir.Path());
        // Fails if any earlier item lies inside a later folder item: "sub/c.txt" listed before
        // "sub/" would trip it.
        for (size_t i = 0; i < order.size(); ++i)
            for (size_t j = 0; j < i; ++j)
                EXPECT_FALSE(order[j].size() > order[i].size() && order[i].back() == '/' &&
                             order[j].compare(0, order[i].size(), order[i]) == 0)
                    << c.what << ": " << order[j] << " before " << order[i];
    }
}

TEST_F(DavFileScanTree, FileSpecEntriesFormGroupsByFolder) {
    // The root with its trailing separator, as OnRootDirChange reports it.
    const std::string root = dir.Path() + "/";
    std::string upper = root;
    // The same path in upper case; Linux treats it as a different and, here, absent folder.
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    struct Case {
        TStrings fileSpec;
        std::vector<std::string> roots, found;
    } cases[] = {
        // "*.txt" widens to "*.*", that is "*"; the second folder is a group of its own.
        {{root + "*.txt", root + "*.*", root + "sub/*.txt"},
         {root, root + "sub/"},
         {".hidden", "B.DOC", "a.txt", "ro.txt", "sub/c.txt"}},
        // Folder names differ by case on Linux: two groups, the second finds nothing.
        {{root + "*.txt", upper + "*.*"}, {root, upper}, {"a.txt", "ro.txt"}},
        // Entries without a folder belong to RootDir's group; a file matching two masks comes once.
        {{"*.txt", root + "a*"}, {root}, {"a.txt", "ro.txt"}},
    };
    for (const Case& c : cases) {
        TdavFileScan scan;
        // RootDir supplies the folder for FileSpec entries that have none.
        scan.SetRootDir(dir.Path());
        // Without recursion, each group finds only the direct children of its folder.
        scan.SetRecurseDirs(false);
        std::vector<std::string> roots;
        // Fires once as each folder group starts, which shows how the entries were grouped.
        scan.OnRootDirChange = [&](TZipCommon*, const std::string& folder) { roots.push_back(folder); };
        scan.SetFileSpec(c.fileSpec);
        scan.Scan();
        EXPECT_EQ(roots, c.roots) << c.fileSpec[0];
        EXPECT_EQ(Sorted(Names(scan.FilesList(), dir.Path())), c.found) << c.fileSpec[0];
        // The caller's FileSpec is unchanged after the scan has widened and grouped its masks.
        EXPECT_EQ(scan.FileSpec(), c.fileSpec); // the scan works on its own copy
    }
}

TEST_F(DavFileScanTree, MaskListScansRootDirUntilFileSpecIsSet) {
    TdavFileScan scan;
    scan.SetRootDir(dir.Path());
    // A comma-separated list; the spaces around each mask are trimmed. With no FileSpec, the masks
    // apply to RootDir recursively, which is why sub/c.txt and sub/deep/d.txt are found.
    scan.SetMaskList(" *.txt , *.doc");
    scan.Scan();
    EXPECT_EQ(Sorted(Names(scan.FilesList(), dir.Path())),
              (std::vector<std::string>{"B.DOC", "a.txt", "ro.txt", "sub/c.txt", "sub/deep/d.txt"}));

    // A missing root gives an empty result rather than an exception.
    scan.SetRootDir(dir / "missing");
    scan.Scan();
    EXPECT_EQ(scan.FilesCount(), 0);

    // Setting FileSpec clears MaskList.
    scan.SetFileSpec({dir / "a.txt"});
    EXPECT_EQ(scan.MaskList(), "");
}

TEST_F(DavFileScanTree, InvalidMaskLeavesTheScanAndStillFinishes) {
    TdavFileScan scan;
    int finished = 0;
    scan.OnFinished = [&](TZipCommon*, int, int64_t) { ++finished; };
    // The unclosed set makes the mask invalid, as in the mask tests.
    scan.SetFileSpec({dir / "[abc"});
    EXPECT_THROW(scan.Scan(), EMaskError);
    // OnFinished fires once even though Scan leaves through an exception.
    EXPECT_EQ(finished, 1);
}

TEST_F(DavFileScanTree, HandlerCountsTotalsAndEvents) {
    struct Seen {
        std::string folder;
        int64_t size;
    };
    std::vector<Seen> seen;
    int context = 0;
    TdavFileScan scan;
    // An opaque pointer passed to each handler call unchanged.
    scan.SetHandlerContext(&context);
    // The handler receives the folder and the find data. Its return value accepts or rejects the
    // file; here only a.txt starts with 'a', so it is the one rejected.
    scan.SetFileHandler([&](TdavFileScan* s, const std::string& folder, void* ctx, const TdavFindData& d) {
        EXPECT_EQ(s, &scan);
        EXPECT_EQ(ctx, &context);
        seen.push_back({folder + std::string(d.Name()), d.Size()});
        return d.Name()[0] != 'a'; // accept all but a.txt
    });
    std::vector<std::pair<int, int64_t>> events;
    // Fires for each accepted file with the running count and size.
    scan.OnScanFile = [&](TZipCommon*, const std::string&, int count, int64_t size) {
        events.push_back({count, size});
    };
    scan.SetFileSpec({dir / "*.*"});
    scan.Scan();

    // The handler sees every default file, including the one it rejects.
    ASSERT_EQ(seen.size(), kDefault.size());
    int64_t accepted = 0;
    for (const Seen& s : seen) {
        struct stat st;
        ASSERT_EQ(lstat(s.folder.c_str(), &st), 0);
        EXPECT_EQ(s.size, st.st_size) << s.folder;
        if (s.folder != dir / "a.txt") accepted += s.size;
    }
    // With a file handler set, files go to the handler and the list stays empty.
    EXPECT_TRUE(scan.FilesList().Count() == 0);
    EXPECT_EQ(scan.FilesCount(), static_cast<int>(kDefault.size()) - 1);
    EXPECT_EQ(scan.FilesSize(), accepted);
    ASSERT_EQ(events.size(), kDefault.size() - 1);
    EXPECT_EQ(events.back(), std::make_pair(scan.FilesCount(), accepted));
    // Counts rise by one with each event: 1, 2, …, 5.
    for (size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i].first, static_cast<int>(i) + 1);

    // Without UpdateList nothing is handed over; files are only counted.
    seen.clear();
    // With UpdateList off, the handler is not called and all six files are counted, a.txt
    // included.
    scan.SetUpdateList(false);
    scan.Scan();
    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(scan.FilesCount(), static_cast<int>(kDefault.size()));
}

TEST_F(DavFileScanTree, CancelStopsAndOnlyTheOwnFlagIsReset) {
    TdavFileScan scan;
    // Cancelling from the first OnScanFile stops the scan after one file.
    scan.OnScanFile = [&](TZipCommon*, const std::string&, int, int64_t) { scan.Cancel(); };
    ScanAll(scan);
    EXPECT_EQ(scan.FilesCount(), 1);

    scan.OnScanFile = nullptr;
    // Scan resets its own cancel flag at the start, so the earlier Cancel does not carry over.
    ScanAll(scan); // a new scan clears its own flag
    EXPECT_EQ(scan.FilesCount(), static_cast<int>(kDefault.size()));

    // An outside flag that is already set stops the scan before any file is counted, and the scan
    // leaves it set.
    std::atomic<bool> writerCancel{true};
    scan.SetCancelFlag(&writerCancel);
    ScanAll(scan);
    EXPECT_EQ(scan.FilesCount(), 0);
    EXPECT_TRUE(writerCancel.load());
}

TEST(DavFileScan, DeepTreePastTheOpenFolderCap) {
    ScratchDir dir;
    std::string path = dir.Path();
    // Seventy nested folders named "d", deeper than the scanner keeps open at once.
    for (int i = 0; i < 70; ++i) { // past the 64 folders kept open
        path += "/d";
        ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
    }
    testutil::WriteFile(path + "/bottom.txt", std::string("bottom"));
    testutil::WriteFile(dir / "top.txt", std::string("top"));
    TdavFileScan scan;
    int64_t finishedSize = -1;
    // The final size reaches 9, that is "bottom" (6) plus "top" (3), so the deepest file was
    // counted.
    scan.OnFinished = [&](TZipCommon*, int, int64_t size) { finishedSize = size; };
    scan.SetFileSpec({dir / "*.txt"});
    scan.Scan();
    EXPECT_EQ(Sorted(Names(scan.FilesList(), dir.Path())),
              (std::vector<std::string>{Repeat("d/", 70) + "bottom.txt", "top.txt"}));
    EXPECT_EQ(finishedSize, 9);
}

// ---------------------------------------------------------------- sorting

namespace {

// Sets a file's times to 1 June of the given year at local noon.
void SetMTime(const std::string& path, int year) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = 5;
    tm.tm_mday = 1;
    tm.tm_hour = 12;
    // A tm_isdst of -1 lets mktime decide whether daylight saving applies on that date.
    tm.tm_isdst = -1;
    // Access and modification times alike; utimensat takes them in that order.
    const timespec times[2] = {{mktime(&tm), 0}, {mktime(&tm), 0}};
    // AT_SYMLINK_NOFOLLOW changes a link itself rather than its target; every file here is
    // regular.
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

} // namespace

TEST(DavFileScanSort, ScanResultsInEachOrder) {
    ScratchDir dir;
    ASSERT_EQ(mkdir((dir / "z").c_str(), 0755), 0);
    struct File {
        const char* name;
        size_t size;
        int year;
    } files[] = {{"b.TXT", 30, 2001}, {"A.doc", 10, 2050}, {"c", 20, 1995}, {"z/a.bin", 5, 2010}};
    for (const File& f : files) {
        testutil::WriteFile(dir / f.name, std::string(f.size, 'x'));
        SetMTime(dir / f.name, f.year);
    }
    struct Case {
        TdavSortOptions sort;
        std::vector<std::string> expected;
    } cases[] = {
        {soByName, {"z/a.bin", "A.doc", "b.TXT", "c"}},
        {soByType, {"c", "z/a.bin", "A.doc", "b.TXT"}},
        {soBySize, {"z/a.bin", "A.doc", "c", "b.TXT"}},
        {soByTime, {"c", "b.TXT", "z/a.bin", "A.doc"}}, // 2050 has the top DOS bit set
    };
    for (const Case& c : cases) {
        // Sorted during the scan, through the option set beforehand.
        TdavFileScan before; // sorted as the scan ends
        before.SetSorted(c.sort);
        before.SetFileSpec({dir / "*"});
        before.Scan();
        EXPECT_EQ(Names(before.FilesList(), dir.Path()), c.expected) << int(c.sort);

        // Sorted after the scan; the test expects this to raise OnFinished a second time with the
        // same count of 4.
        TdavFileScan after; // re-sorted by the property, which reports the totals again
        int finished = 0;
        after.OnFinished = [&](TZipCommon*, int count, int64_t) {
            ++finished;
            EXPECT_EQ(count, 4);
        };
        after.SetFileSpec({dir / "*"});
        after.Scan();
        after.SetSorted(c.sort);
        EXPECT_EQ(Names(after.FilesList(), dir.Path()), c.expected) << int(c.sort);
        EXPECT_EQ(finished, 2);
    }
    TdavFileScan byPath;
    byPath.SetFileSpec({dir / "*"});
    byPath.Scan();
    byPath.SetSorted(soByPath);
    // By path, the file in "z/" comes after those in the root.
    EXPECT_EQ(Names(byPath.FilesList(), dir.Path()).back(), "z/a.bin");
}

TEST(DavFileScanSort, AddFindAndDeleteOnASortedList) {
    // Items share one folder string through a shared pointer.
    const auto path = std::make_shared<const std::string>("/p/");
    const auto item = [&](const char* name, int64_t size) {
        return TFileObject(name, path, size, faArchive, 0);
    };
    TFilesList list;
    list.SetSortType(soBySize);
    // Added out of order; with soBySize set, Add inserts each item in size order.
    for (const auto& [name, size] : {std::pair{"thirty", 30}, {"ten", 10}, {"twenty", 20}})
        list.Add(item(name, size));
    // Add returns the new index, and an item whose key equals an existing one goes after it: 10,
    // 20, 20-2, 30 puts the new item at 2.
    EXPECT_EQ(list.Add(item("twenty-2", 20)), 2); // after the equal item
    std::vector<std::string> names;
    for (const TFileObject& f : list) names.push_back(f.FileName());
    EXPECT_EQ(names, (std::vector<std::string>{"ten", "twenty", "twenty-2", "thirty"}));

    int index = -1;
    // Find compares by the sort key alone and gives the first equal item: size 20 is at index 1.
    EXPECT_TRUE(list.Find(item("any", 20), index));
    EXPECT_EQ(index, 1);
    EXPECT_FALSE(list.Find(item("any", 25), index));
    // On a miss, index is where the key would be inserted: 25 falls after both 20s, at 3.
    EXPECT_EQ(index, 3);
    list.Delete(0);
    EXPECT_EQ(list[0].FileName(), "twenty");
    // Delete checks its index and throws out_of_range past the end.
    EXPECT_THROW(list.Delete(9), std::out_of_range);

    TFilesList byName;
    byName.SetSortType(soByName);
    byName.Add(item("a", 0));
    byName.Add(item("B", 0));
    EXPECT_EQ(byName[0].FileName(), "a");
    // Switching to case-sensitive re-sorts the list at once: 'B' (66) sorts before 'a' (97).
    byName.SetCaseSensitive(true);
    EXPECT_EQ(byName[0].FileName(), "B");
}

TEST(DavFileScanDrives, DriveRootsAreRealFileSystems) {
    // "/" must be listed, and a pseudo file system such as /proc must not be.
    const std::vector<std::string> roots = TdavFileScan::DriveRoots();
    EXPECT_NE(std::find(roots.begin(), roots.end(), "/"), roots.end());
    EXPECT_EQ(std::find(roots.begin(), roots.end(), "/proc"), roots.end());
}
