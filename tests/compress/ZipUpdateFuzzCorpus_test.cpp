// Replays the update fuzzer's corpus and reproducers (fuzz/corpus/zipupdate,
// fuzz/regressions/zipupdate): a delete and then an add run over each input as an old archive,
// an add of the same file changed (the old entry renamed aside), and a comment edit and a rename.
// Neither may crash, and a run that fails must leave the archive exactly as it was.
#include "compress/davZip.h"

#include "FuzzReplay.h"
#include "TestUtil.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace fs = std::filesystem;

namespace {

class ZipUpdateFuzzCorpus : public testing::TestWithParam<fs::path> {
  protected:
    void Run(dav::TZip& w, const std::string& archive) {
        const auto before = testutil::ReadFile(archive);
        w.OnError = [](dav::TZipCommon*, const std::string&, const std::string&, const std::string&, int) {};
        w.SetArchiveFile(archive);
        w.Compress();
        if (w.RunFailed()) {
            EXPECT_EQ(testutil::ReadFile(archive), before);
        }
        for (const auto& name : testutil::ListDir(dir.Path())) EXPECT_NE(name.rfind("dav", 0), 0u) << name;
    }
    testutil::ScratchDir dir;
};

TEST_P(ZipUpdateFuzzCorpus, FailedRunsLeaveTheArchiveAsItWas) {
    const std::string archive = dir / "old.zip", source = dir / "added.txt";
    fs::copy_file(GetParam(), archive);
    testutil::WriteFile(source, "added\n");
    dav::TZip del;
    del.SetSwitch(dav::swDelete);
    del.SetFileSpec({"*a*"});
    Run(del, archive);
    dav::TZip add;
    add.SetFileSpec({source});
    add.SetStoredDirNames(dav::sdNone);
    Run(add, archive);
    testutil::WriteFile(source, "added, then changed\n");
    ASSERT_EQ(testutil::Run({"touch", "-d", "2030-03-17 12:00:00", source}), 0);
    dav::TZip dupe;
    dupe.SetFileSpec({source});
    dupe.SetStoredDirNames(dav::sdNone);
    dupe.OnReplaceFile = [](dav::TZipCommon*, const std::string&, const std::string&, dav::TDateTime,
                            dav::TDateTime, int64_t, int64_t, int, int, bool& replace) { replace = false; };
    dupe.OnRenameDupeFile = [](dav::TZipCommon*, const std::string& name, std::string& newName,
                               bool& rename) {
        newName = "old-" + name;
        rename = true;
    };
    dupe.OnRenameFile = [](dav::TZipCommon*, const std::string& name, std::string& newName) {
        newName = "new-" + name;
    };
    Run(dupe, archive);
}

TEST_P(ZipUpdateFuzzCorpus, FailedCommentEditsAndRenamesLeaveTheArchiveAsItWas) {
    const std::string archive = dir / "old.zip";
    fs::copy_file(GetParam(), archive);
    dav::TZip edit;
    edit.OnError = [](dav::TZipCommon*, const std::string&, const std::string&, const std::string&, int) {};
    edit.SetArchiveFile(archive);
    const auto before = testutil::ReadFile(archive);
    std::string name, comment;
    if (edit.LoadComments() <= 0 || !edit.GetEntryComment(0, name, comment)) return;
    edit.SetEntryComment(0, comment + "!");
    edit.SetArchiveComment("edited");
    if (!edit.FinishComment(true)) {
        EXPECT_EQ(testutil::ReadFile(archive), before);
    }
    const auto edited = testutil::ReadFile(archive);
    edit.RenameEntries({{name, "renamed-" + name}});
    if (edit.RunFailed()) {
        EXPECT_EQ(testutil::ReadFile(archive), edited);
    }
    for (const auto& left : testutil::ListDir(dir.Path())) EXPECT_NE(left.rfind("dav", 0), 0u) << left;
}

INSTANTIATE_TEST_SUITE_P(ZipUpdate, ZipUpdateFuzzCorpus,
                         testing::ValuesIn(testutil::FuzzReplayFiles("zipupdate")), testutil::FuzzReplayName);

} // namespace
