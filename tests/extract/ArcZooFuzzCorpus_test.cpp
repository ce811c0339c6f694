// Replays the ARC/ZOO decoder fuzzer's corpus and reproducers (fuzz/corpus/arczoo,
// fuzz/regressions/arczoo) with the harness's own rules: the first byte picks the decoder, the
// next three the original size, the rest is the entry's data. Each decoding keeps within the
// size, and a clean end gives every byte of it.
#include "davArcDecoders.h"

#include "FuzzReplay.h"
#include "TestUtil.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

class ArcZooFuzzCorpus : public testing::TestWithParam<std::filesystem::path> {};

} // namespace

TEST_P(ArcZooFuzzCorpus, StaysWithinTheOriginalSize) {
    const std::vector<uint8_t> input = testutil::ReadFile(GetParam().string());
    ASSERT_GE(input.size(), 4u) << "the harness takes no input under 4 bytes: it has no place in the corpus";
    const int pick = input[0] % 10;
    const int64_t declared = int64_t(input[1] | (input[2] << 8) | ((input[3] & 0x0F) << 16));
    size_t at = 4;
    dav::arczoo::TInput in(
        [&](uint8_t* b, int64_t n) {
            const size_t k = std::min<size_t>(size_t(n), input.size() - at);
            if (k) std::memcpy(b, input.data() + at, k);
            at += k;
            return int64_t(k);
        },
        int64_t(input.size() - 4));
    int64_t written = 0;
    dav::arczoo::TOutput out(
        [&](const uint8_t*, size_t n) {
            written += int64_t(n);
            return true;
        },
        declared);
    const dav::arczoo::TResult r =
        pick < 9 ? dav::arczoo::DecodeArc(pick + 1, in, out) : dav::arczoo::DecodeZooLzw(in, out);
    EXPECT_LE(written, declared);
    if (r == dav::arczoo::TResult::Ok) {
        EXPECT_EQ(written, declared);
    }
}

INSTANTIATE_TEST_SUITE_P(ArcZoo, ArcZooFuzzCorpus, testing::ValuesIn(testutil::FuzzReplayFiles("arczoo")),
                         testutil::FuzzReplayName);
