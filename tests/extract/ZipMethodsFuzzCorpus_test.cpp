// Replays the ZIP methods fuzzer's corpus and reproducers (fuzz/corpus/zipmethods,
// fuzz/regressions/zipmethods) with the harness's own rules: the first byte picks the method, the
// next three the declared size, the rest is the entry's data. Each decoding keeps within the
// declared size, and a clean end gives every declared byte.
#include "davUnZIP.h"
#include "davUnZip_methods.h"

#include "FuzzReplay.h"
#include "TestUtil.h"

#include <gtest/gtest.h>

namespace {

struct TMethod {
    uint16_t Method;
    dav::TDecoderFn Decode;
};
// In the harness's order: its index is the first byte modulo the count.
constexpr TMethod kMethods[] = {
    {1, dav::DecodeShrink},   {2, dav::DecodeReduce1}, {3, dav::DecodeReduce2}, {4, dav::DecodeReduce3},
    {5, dav::DecodeReduce4},  {6, dav::DecodeImplode}, {6, dav::DecodeImplode}, {6, dav::DecodeImplode},
    {14, dav::DecodeZipLzma}, {93, dav::DecodeZstd},   {95, dav::DecodeXz},
};

class TReplay : public dav::TUnZip {
  public:
    dav::TDecodeResult Decode(const std::vector<uint8_t>& input, int64_t& written, int64_t& declared) {
        const TMethod& m = kMethods[input[0] % std::size(kMethods)];
        declared = int64_t(input[1] | (input[2] << 8) | ((input[3] & 0x0F) << 16));
        Entry().Method = m.Method;
        Entry().Flags = uint16_t((input[0] >> 4) & 6);
        Entry().UnpackedSize = declared;
        dav::TMemoryStream32 stream;
        stream.Write(input.data() + 4, int64_t(input.size() - 4));
        stream.Seek(0, dav::soBeginning);
        dav::TEntrySink sink(*this);
        dav::TDecodeJob job{*this, stream, nullptr, int64_t(input.size() - 4), declared, sink};
        const dav::TDecodeResult r = m.Decode(job);
        written = sink.Written();
        return r;
    }
};

class ZipMethodsFuzzCorpus : public testing::TestWithParam<std::filesystem::path> {};

} // namespace

TEST_P(ZipMethodsFuzzCorpus, StaysWithinTheDeclaredSize) {
    const std::vector<uint8_t> input = testutil::ReadFile(GetParam().string());
    if (input.size() < 4) GTEST_SKIP() << "the harness takes no input under 4 bytes";
    TReplay r;
    int64_t written = 0, declared = 0;
    const dav::TDecodeResult result = r.Decode(input, written, declared);
    EXPECT_LE(written, declared);
    if (result == dav::drOk) {
        EXPECT_EQ(written, declared);
    }
}

INSTANTIATE_TEST_SUITE_P(ZipMethods, ZipMethodsFuzzCorpus,
                         testing::ValuesIn(testutil::FuzzReplayFiles("zipmethods")),
                         testutil::FuzzReplayName);
