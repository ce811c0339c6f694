// Links that already stand in an extraction target (planted by someone else, or left by an earlier
// run) must never carry a write outside it, nor anywhere the link points inside it.
#include "TestUtil.h"
#include "TreeSnapshot.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace {

struct Plant {
    std::string path;  // in the target
    char kind;         // 'f' file, 'd' folder, 'l' link
    std::string value; // a file's content, a link's target ("@OUT" is the outside folder)
};

struct LinkCase {
    const char* name;
    std::vector<std::string> entries; // a name ending in '/' is a folder; a file holds "new <name>"
    std::vector<Plant> target;
    std::vector<std::string> options;
    bool targetAsLink; // -o names a link to the target folder
    int status;
    std::vector<std::string> messages; // each must appear in the output
    std::map<std::string, std::string>
        expected; // the whole target afterwards: "/" folder, "->x" link, else content
};

const std::string kLinkRefused = "Error opening file: a symbolic link stands in the path (25235)";

std::map<std::string, std::string> Describe(const testutil::TreeSnapshot& tree) {
    std::map<std::string, std::string> out;
    for (const auto& [path, e] : tree) {
        const std::string bytes(e.bytes.begin(), e.bytes.end());
        out[path] = e.kind == 'd' ? "/" : e.kind == 'l' ? "->" + bytes : e.kind == 'f' ? bytes : "?";
    }
    return out;
}

} // namespace

TEST(CliLinks, LinksInTheTargetAreNeverWrittenThrough) {
    ASSERT_TRUE(testutil::HaveTool("python3")) << "python3 is needed to build the archives";
    const std::vector<LinkCase> cases = {
        {"file link to outside, overwrite: replaced by a file",
         {"a.txt", "c.txt"},
         {{"a.txt", 'l', "@OUT/victim.txt"}},
         {"-y"},
         false,
         0,
         {},
         {{"a.txt", "new a.txt"}, {"c.txt", "new c.txt"}}},
        // A link to nothing yet is still something at the entry's path: skipping must see it.
        {"dangling link to outside, skip existing: left alone",
         {"a.txt", "c.txt"},
         {{"a.txt", 'l', "@OUT/absent.txt"}},
         {"-n"},
         false,
         0,
         {},
         {{"a.txt", "->@OUT/absent.txt"}, {"c.txt", "new c.txt"}}},
        {"dangling link to outside, no answer given: skipped",
         {"a.txt", "c.txt"},
         {{"a.txt", 'l', "@OUT/absent.txt"}},
         {},
         false,
         0,
         {"a.txt: exists, skipped"},
         {{"a.txt", "->@OUT/absent.txt"}, {"c.txt", "new c.txt"}}},
        {"folder link to outside in the path: entry refused, the rest extracted",
         {"a.txt", "link/b.txt", "c.txt"},
         {{"link", 'l', "@OUT/dir"}},
         {"-y"},
         false,
         1,
         {"link/b.txt: " + kLinkRefused},
         {{"a.txt", "new a.txt"}, {"c.txt", "new c.txt"}, {"link", "->@OUT/dir"}}},
        {"folder entry at a folder link to outside: refused with the files beneath it",
         {"link/", "link/deeper/", "link/b.txt", "c.txt"},
         {{"link", 'l', "@OUT/dir"}},
         {"-y"},
         false,
         1,
         {"link/: " + kLinkRefused, "link/deeper/: " + kLinkRefused, "link/b.txt: " + kLinkRefused},
         {{"c.txt", "new c.txt"}, {"link", "->@OUT/dir"}}},
        {"links pointing inside the target are not followed either",
         {"a.txt", "link/b.txt", "c.txt"},
         {{"real", 'd', ""}, {"keep.txt", 'f', "kept"}, {"a.txt", 'l', "keep.txt"}, {"link", 'l', "real"}},
         {"-y"},
         false,
         1,
         {"link/b.txt: " + kLinkRefused},
         {{"a.txt", "new a.txt"},
          {"c.txt", "new c.txt"},
          {"keep.txt", "kept"},
          {"link", "->real"},
          {"real", "/"}}},
        {"the target folder given as a link is used",
         {"a.txt", "sub/b.txt"},
         {},
         {"-y"},
         true,
         0,
         {},
         {{"a.txt", "new a.txt"}, {"sub", "/"}, {"sub/b.txt", "new sub/b.txt"}}},
    };

    for (const LinkCase& c : cases) {
        SCOPED_TRACE(c.name);
        testutil::ScratchDir dir;
        const std::string out = dir / "out", target = dir / "T";
        ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
        ASSERT_EQ(mkdir((out + "/dir").c_str(), 0755), 0);
        ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
        testutil::WriteFile(out + "/victim.txt", "victim");
        testutil::WriteFile(out + "/dir/b.txt", "outside b");

        auto expand = [&](std::string s) {
            if (s.rfind("@OUT", 0) == 0) s.replace(0, 4, out);
            return s;
        };
        for (const Plant& p : c.target) {
            const std::string path = target + "/" + p.path;
            if (p.kind == 'f') testutil::WriteFile(path, p.value);
            if (p.kind == 'd') {
                ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
            } else if (p.kind == 'l') {
                ASSERT_EQ(symlink(expand(p.value).c_str(), path.c_str()), 0);
            }
        }
        std::vector<std::string> zip = {
            "python3", "-c",
            "import sys, zipfile\n"
            "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
            "    for n in sys.argv[2:]:\n"
            "        z.writestr(n, b'' if n.endswith('/') else ('new ' + n).encode())\n",
            dir / "a.zip"};
        zip.insert(zip.end(), c.entries.begin(), c.entries.end());
        ASSERT_EQ(testutil::Run(zip), 0);

        std::string chosen = target;
        if (c.targetAsLink) {
            chosen = dir / "T-link";
            ASSERT_EQ(symlink(target.c_str(), chosen.c_str()), 0);
        }
        const testutil::TreeSnapshot before = testutil::SnapshotTree(out);
        // No terminal on standard input: an existing file is skipped instead of asked about.
        std::vector<std::string> argv = {"sh", "-c", "exec \"$0\" \"$@\" </dev/null", KESTRAFIL_CLI, "x"};
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        argv.insert(argv.end(), {"-o", chosen, dir / "a.zip"});
        std::string output;
        EXPECT_EQ(testutil::Run(argv, &output), c.status) << output;
        for (const std::string& m : c.messages)
            EXPECT_NE(output.find(m), std::string::npos) << m << "\n" << output;

        EXPECT_EQ(testutil::TreeChanges(before, testutil::SnapshotTree(out)), std::vector<std::string>{});
        std::map<std::string, std::string> expected;
        for (const auto& [path, what] : c.expected)
            expected[path] = what.rfind("->", 0) == 0 ? "->" + expand(what.substr(2)) : what;
        EXPECT_EQ(Describe(testutil::SnapshotTree(target, false)), expected);
        if (c.targetAsLink) {
            struct stat st;
            EXPECT_TRUE(lstat(chosen.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) << "the chosen link is kept";
        }
    }
}
