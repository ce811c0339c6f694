// kestrafil-cli on LHA archives, which the engine now extracts itself: x, e and t on a jlha archive
// with folders, and a damaged copy that t and x both report with exit status 1.
#include "TestUtil.h"
#include "TreeSnapshot.h"

#include <gtest/gtest.h>

namespace {

TEST(CliLha, ExtractsFlattensAndTests) {
    KESTRAFIL_REQUIRE_TOOL("jlha");
    testutil::ScratchDir dir;
    ASSERT_EQ(testutil::Run({"mkdir", "-p", dir / "src/sub"}), 0);
    std::string text;
    for (int i = 0; i < 400; ++i) text += "deep line " + std::to_string(i % 17) + "\n";
    testutil::WriteFile(dir / "src/top.txt", "top\n");
    testutil::WriteFile(dir / "src/sub/deep.txt", text);
    std::string out;
    ASSERT_EQ(testutil::Run({"jlha", "c2o5", "../a.lzh", "top.txt", "sub"}, &out, dir / "src"), 0) << out;

    EXPECT_EQ(testutil::Run({KESTRAFIL_CLI, "x", "-q", "-o", dir / "x", dir / "a.lzh"}, &out), 0) << out;
    EXPECT_EQ(testutil::ReadText(dir / "x/sub/deep.txt"), text);
    EXPECT_EQ(testutil::ReadText(dir / "x/top.txt"), "top\n");
    EXPECT_EQ(testutil::Run({KESTRAFIL_CLI, "e", "-q", "-o", dir / "e", dir / "a.lzh", "*deep*"}, &out), 0)
        << out;
    EXPECT_EQ(testutil::ListDir(dir / "e"), std::vector<std::string>{"deep.txt"});
    EXPECT_EQ(testutil::Run({KESTRAFIL_CLI, "t", dir / "a.lzh"}, &out, dir.Path()), 0) << out;
    EXPECT_NE(out.find("sub/deep.txt\tOK\n"), std::string::npos) << out;

    // One byte changed inside the compressed data of deep.txt.
    std::vector<uint8_t> bytes = testutil::ReadFile(dir / "a.lzh");
    ASSERT_GT(bytes.size(), 120u);
    bytes[bytes.size() - 40] ^= 0x10;
    testutil::WriteFile(dir / "bad.lzh", bytes.data(), bytes.size());
    EXPECT_EQ(testutil::Run({KESTRAFIL_CLI, "t", dir / "bad.lzh"}, &out, dir.Path()), 1) << out;
    EXPECT_NE(out.find("deep.txt\tFAIL"), std::string::npos) << out;
    EXPECT_EQ(testutil::Run({KESTRAFIL_CLI, "x", "-q", "-o", dir / "bad", dir / "bad.lzh"}, &out), 1) << out;
}

} // namespace
