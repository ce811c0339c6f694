// Replays the ARJ method-4 fuzzer's corpus and reproducers (fuzz/corpus/arjm4,
// fuzz/regressions/arjm4) with the harness's rules: the first four bytes are the size claimed,
// decoding stops at the input's end, and never writes more than it claims. One test per file.
#include "davUnArj.h"

#include "FuzzReplay.h"
#include "TestUtil.h"

#include <gtest/gtest.h>

namespace {

class ArjMethod4FuzzCorpus : public testing::TestWithParam<std::filesystem::path> {};

} // namespace

TEST_P(ArjMethod4FuzzCorpus, DecodesOrStopsCleanly) {
    const std::vector<uint8_t> in = testutil::ReadFile(GetParam().string());
    if (in.size() < 4) return;
    const int64_t claimed = dav::GetLE32(in.data());
    dav::TMemoryStream32 s;
    s.Write(in.data() + 4, int64_t(in.size() - 4));
    s.Seek(0, dav::soBeginning);
    dav::TArjInput input(s, int64_t(in.size() - 4));
    int64_t written = 0;
    const dav::TDecodeResult r = dav::ArjDecodeMethod4(input, claimed, [&](const uint8_t*, int64_t n) {
        written += n;
        return true;
    });
    EXPECT_LE(written, claimed);
    if (r == dav::drOk) {
        EXPECT_EQ(written, claimed);
    }
    EXPECT_LE(written, (int64_t(in.size()) * 8 / 2 + 1) * 256);
}

INSTANTIATE_TEST_SUITE_P(ArjMethod4, ArjMethod4FuzzCorpus,
                         testing::ValuesIn(testutil::FuzzReplayFiles("arjm4")), testutil::FuzzReplayName);
