// Replays the PPMd fuzzer's corpus and reproducers (fuzz/corpus/ppmd, fuzz/regressions/ppmd) with
// the harness's rules: the memory the word asks for is capped at 16 MB, output at 1 MB, and what
// decodes to its end mark must survive a second trip through the encoder. One test per file.
#include "davPpmd.h"

#include "FuzzReplay.h"
#include "TestUtil.h"

#include <gtest/gtest.h>

namespace {

class PpmdFuzzCorpus : public testing::TestWithParam<std::filesystem::path> {};

} // namespace

TEST_P(PpmdFuzzCorpus, DecodesOrFailsCleanly) {
    std::vector<uint8_t> in = testutil::ReadFile(GetParam().string());
    if (in.size() >= 2) in[1] &= 0xF0;
    std::vector<uint8_t> out;
    const dav::TPpmdStatus st =
        dav::PpmdDecompress(in.data(), in.size(), out, size_t(16) << 20, size_t(1) << 20);
    EXPECT_NE(st, dav::psOk);
    if (st != dav::psEnd) return;
    dav::TPpmdParams params;
    ASSERT_TRUE(dav::TPpmdParams::FromWord(static_cast<uint16_t>(in[0] | in[1] << 8), params));
    std::vector<uint8_t> packed, back;
    ASSERT_EQ(dav::PpmdCompress(out.data(), out.size(), params, packed), dav::psOk);
    ASSERT_EQ(dav::PpmdDecompress(packed.data(), packed.size(), back), dav::psEnd);
    EXPECT_TRUE(back == out);
}

INSTANTIATE_TEST_SUITE_P(Ppmd, PpmdFuzzCorpus, testing::ValuesIn(testutil::FuzzReplayFiles("ppmd")),
                         testutil::FuzzReplayName);
