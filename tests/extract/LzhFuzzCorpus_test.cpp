// Replays the LZH decoders' fuzz corpus and reproducers (fuzz/corpus/lzh, fuzz/regressions/lzh)
// with the harness's rules: the first byte picks the decoder and the chunk size, the next three the
// declared size, the rest is the stream. Output keeps within the declared size, a clean end gives
// every declared byte, and the chunk size changes nothing.
#include "davLzhDecoder.h"

#include "FuzzReplay.h"
#include "TestUtil.h"

#include <gtest/gtest.h>

namespace {

const dav::TLzhParams* const kSets[] = {nullptr,       &dav::kLzhLh4, &dav::kLzhLh5,   &dav::kLzhLh6,
                                        &dav::kLzhLh7, &dav::kLzhArj, &dav::kLzhBhLzh6};

struct TRun {
    dav::TLzhOutcome Outcome;
    std::vector<uint8_t> Bytes;
};

TRun Decode(const dav::TLzhParams* params, const std::vector<uint8_t>& in, int64_t declared, size_t chunk) {
    TRun r;
    size_t at = 4;
    dav::TLzhIo io;
    io.Read = [&](uint8_t* buffer, int64_t max) -> int64_t {
        const size_t n = std::min({size_t(max), in.size() - at, chunk});
        std::copy_n(in.begin() + long(at), n, buffer);
        at += n;
        return int64_t(n);
    };
    io.Write = [&](const uint8_t* p, int64_t n) {
        r.Bytes.insert(r.Bytes.end(), p, p + n);
        return true;
    };
    r.Outcome = params ? dav::DecodeLzhBlocks(*params, io, declared) : dav::DecodeLzhuf(io, declared);
    return r;
}

class LzhFuzzCorpus : public testing::TestWithParam<std::filesystem::path> {};

TEST_P(LzhFuzzCorpus, KeepsTheHarnessRules) {
    const std::vector<uint8_t> in = testutil::ReadFile(GetParam().string());
    ASSERT_GE(in.size(), 4u) << "the harness ignores inputs under 4 bytes: they have no place in the corpus";
    const dav::TLzhParams* params = kSets[in[0] % std::size(kSets)];
    const int64_t declared = int64_t(in[1] | (in[2] << 8) | ((in[3] & 0x0F) << 16));
    const TRun a = Decode(params, in, declared, size_t(1) << (in[0] >> 4 & 7));
    const TRun b = Decode(params, in, declared, 65536);
    EXPECT_LE(a.Outcome.Written, declared);
    EXPECT_EQ(a.Outcome.Written, int64_t(a.Bytes.size()));
    if (a.Outcome.Status == dav::TLzhStatus::Ok) {
        EXPECT_EQ(a.Outcome.Written, declared);
    }
    EXPECT_EQ(a.Outcome.Status, b.Outcome.Status);
    EXPECT_TRUE(a.Bytes == b.Bytes);
}

INSTANTIATE_TEST_SUITE_P(Inputs, LzhFuzzCorpus, testing::ValuesIn(testutil::FuzzReplayFiles("lzh")),
                         testutil::FuzzReplayName);

// The seeds made from jlha's streams are whole: they decode cleanly, so the harness starts from
// streams that reach every part of the decoder.
TEST(LzhFuzzSeeds, JlhaStreamsDecodeCleanly) {
    int seeds = 0;
    for (const std::filesystem::path& p : testutil::FuzzReplayFiles("lzh")) {
        if (p.filename().string().rfind("jlha-", 0) != 0) continue;
        SCOPED_TRACE(p.string());
        const std::vector<uint8_t> in = testutil::ReadFile(p.string());
        const int64_t declared = int64_t(in[1] | (in[2] << 8) | ((in[3] & 0x0F) << 16));
        EXPECT_EQ(Decode(kSets[in[0] % std::size(kSets)], in, declared, 65536).Outcome.Status,
                  dav::TLzhStatus::Ok);
        ++seeds;
    }
    EXPECT_GE(seeds, 3);
}

} // namespace
