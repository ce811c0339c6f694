#include "workflow/ExtractRoutine.h"

#include "TestUtil.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

// A cancel that comes as an entry is offered stops the run before that entry's file is opened: a
// file already standing at its name is the user's and stays, even when told to overwrite.
TEST(ExtractRoutine, ACancelAsAnEntryBeginsLeavesTheFileAtItsNameAlone) {
    ASSERT_TRUE(testutil::HaveTool("zip")) << "zip is not installed (scripts/setup.sh installs it)";
    testutil::ScratchDir dir;
    std::filesystem::create_directories(dir / "src");
    std::filesystem::create_directories(dir / "out");
    testutil::WriteFile(dir / "src/a.txt", "archived a\n");
    testutil::WriteFile(dir / "src/b.txt", "archived b\n");
    const std::string archive = dir / "ab.zip";
    ASSERT_EQ(testutil::Run({"zip", "-q", archive, "a.txt", "b.txt"}, nullptr, dir / "src"), 0);
    testutil::WriteFile(dir / "out/b.txt", "the user's own b\n");

    workflow::TExtractRequest request;
    request.Archive = archive;
    request.TargetDir = dir / "out";
    request.Overwrite = workflow::ocAlways;
    bool cancel = false;
    workflow::TExtractHooks hooks;
    hooks.Offered = [&](const std::string& name) { cancel = cancel || name == "b.txt"; };
    hooks.Cancelled = [&] { return cancel; };
    const workflow::TExtractReport report = workflow::RunExtractor(request, hooks);

    EXPECT_TRUE(report.Cancelled);
    EXPECT_EQ(report.Extracted, 1);
    const auto b = testutil::ReadFile(dir / "out/b.txt");
    EXPECT_EQ(std::string(b.begin(), b.end()), "the user's own b\n");
    const auto a = testutil::ReadFile(dir / "out/a.txt");
    EXPECT_EQ(std::string(a.begin(), a.end()), "archived a\n");
}

} // namespace
