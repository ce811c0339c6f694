#include "davPpmd.h"
#include "davPpmd_model.h"

#include "TestUtil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

using namespace dav;

namespace {

std::vector<uint8_t> Text(size_t size) {
    static const char* words[] = {"archive ", "model ", "context ", "symbol ",
                                  "the ",     "of ",    "order\n",  "escape "};
    std::mt19937 rng(11);
    std::string s;
    while (s.size() < size) s += words[rng() % 8];
    s.resize(size);
    return {s.begin(), s.end()};
}

std::vector<uint8_t> Noise(size_t size) {
    std::mt19937 rng(12);
    std::vector<uint8_t> v(size);
    for (auto& b : v) b = static_cast<uint8_t>(rng());
    return v;
}

// Text and runs of low-entropy binary in turns: the model grows fast and fills small memories.
std::vector<uint8_t> Mixed(size_t size) {
    std::mt19937 rng(13);
    std::vector<uint8_t> v;
    while (v.size() < size) {
        if (rng() % 3) {
            for (int w = 0; w < 300; ++w) {
                const std::string word = "w" + std::to_string(rng() % 5000) + (rng() % 9 ? " " : ".\n");
                v.insert(v.end(), word.begin(), word.end());
            }
        } else {
            for (int i = 0; i < 1200; ++i) v.push_back(static_cast<uint8_t>(rng() & 0x3F));
        }
    }
    v.resize(size);
    return v;
}

} // namespace

TEST(DavPpmd, ParameterWordCarriesOrderMemoryAndRestoration) {
    struct Case {
        uint16_t word;
        TPpmdParams params;
        bool valid;
    };
    const Case cases[] = {
        {0x03FF, {16, 64, 0}, true}, // what the ZIP writer uses
        {0x0001, {2, 1, 0}, true},   // the smallest model
        {0x1FF5, {6, 256, 1}, true}, // the largest memory, cut-off
        {0x0000, {1, 1, 0}, false},  // order 1 is no PPMd var.I order
        {0x2005, {6, 1, 2}, false},  // restoration method 2 (freeze) is not part of the format
    };
    for (const Case& c : cases) {
        TPpmdParams p;
        EXPECT_EQ(TPpmdParams::FromWord(c.word, p), c.valid) << std::hex << c.word;
        EXPECT_EQ(p.Order, c.params.Order);
        EXPECT_EQ(p.MemoryMB, c.params.MemoryMB);
        EXPECT_EQ(p.Restore, c.params.Restore);
        EXPECT_EQ(p.Word(), c.word);
    }
}

namespace {
// Data to code, and the model to code it with.
struct DataCase {
    const char* what;
    std::vector<uint8_t> data;
    TPpmdParams params;
};
} // namespace

TEST(DavPpmd, RoundTripsAcrossOrdersMemoriesAndRestorations) {
    // 1 MB fills up on a few hundred KB at high orders, so both restorations run many times.
    const DataCase cases[] = {
        {"empty", {}, {6, 1, 0}},
        {"one byte", {'x'}, {2, 1, 0}},
        {"text order 2", Text(100000), {2, 1, 0}},
        {"text order 6", Text(100000), {6, 16, 0}},
        {"mixed order 16 restart", Mixed(200000), {16, 1, 0}},
        {"mixed order 16 cut-off", Mixed(200000), {16, 1, 1}},
        {"noise order 16 restart", Noise(100000), {16, 1, 0}},
        {"noise order 4 cut-off", Noise(100000), {4, 1, 1}},
    };
    for (const DataCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> packed, back;
        ASSERT_EQ(PpmdCompress(c.data.data(), c.data.size(), c.params, packed), psOk);
        ASSERT_GE(packed.size(), 2u);
        EXPECT_EQ(packed[0] | (packed[1] << 8), c.params.Word());
        ASSERT_EQ(PpmdDecompress(packed.data(), packed.size(), back), psEnd);
        EXPECT_TRUE(back == c.data);
        if (c.data.size() > 100000 && c.data != Noise(c.data.size())) {
            EXPECT_LT(packed.size(), c.data.size() / 2);
        }
    }
}

TEST(DavPpmd, WideAndPlainMaskedSumsDecodeAlike) {
    // Large masked contexts are summed with vector instructions where the processor has them, by
    // a plain pass elsewhere: each must find the encoder's symbols. Noise fills the order-1 and
    // order-0 contexts, so nearly every symbol is looked for among many masked states.
    const DataCase cases[] = {
        {"noise order 2", Noise(200000), {2, 1, 0}},
        {"noise order 6 cut-off", Noise(200000), {6, 1, 1}},
        {"mixed order 8", Mixed(300000), {8, 1, 0}},
    };
    for (const DataCase& c : cases) {
        std::vector<uint8_t> packed;
        ASSERT_EQ(PpmdCompress(c.data.data(), c.data.size(), c.params, packed), psOk);
        for (const bool wide : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (wide ? ", wide" : ", plain"));
            TPpmdModel model;
            ASSERT_TRUE(model.Allocate(c.params.MemoryMB << 20));
            if (model.UseWideSum(wide) != wide) continue; // no wide sum on this processor
            size_t pos = 2;                               // past the parameter word
            auto in = [&] { return pos < packed.size() ? packed[pos++] : uint8_t(0); };
            ASSERT_TRUE(model.DecoderInit(in));
            model.Init(c.params.Order, c.params.Restore);
            std::vector<uint8_t> back;
            int symbol;
            while ((symbol = model.DecodeSymbol(in)) >= 0 && back.size() <= c.data.size())
                back.push_back(static_cast<uint8_t>(symbol));
            EXPECT_EQ(symbol, -1);
            EXPECT_TRUE(back == c.data) << back.size() << " of " << c.data.size() << " bytes";
        }
    }
}

TEST(DavPpmd, ALongStreamDecodesInHugePagesAlike) {
    // A stream said to be long gets its model from another allocator, in huge pages.
    const std::vector<uint8_t> data = Mixed(300000);
    std::vector<uint8_t> packed;
    ASSERT_EQ(PpmdCompress(data.data(), data.size(), {8, 2, 1}, packed), psOk);
    for (const int64_t expected : {int64_t(0), int64_t(1) << 20, int64_t(1) << 32}) {
        SCOPED_TRACE(expected);
        size_t pos = 0;
        TPpmdDecoder decoder([&](uint8_t* buffer, int64_t count) {
            const size_t n = std::min(packed.size() - pos, size_t(count));
            std::copy_n(packed.data() + pos, n, buffer);
            pos += n;
            return int64_t(n);
        });
        ASSERT_EQ(decoder.Start(size_t(16) << 20, expected), psOk);
        std::vector<uint8_t> back(data.size() + 1);
        EXPECT_EQ(decoder.Read(back.data(), int64_t(back.size())), int64_t(data.size()));
        EXPECT_EQ(decoder.Status(), psEnd);
        back.resize(data.size());
        EXPECT_TRUE(back == data);
    }
}

TEST(DavPpmd, MemoryThatCannotBeHadIsSaidSo) {
    const std::vector<uint8_t> data = Text(1000);
    std::vector<uint8_t> packed, back;
    ASSERT_EQ(PpmdCompress(data.data(), data.size(), {6, 16, 0}, packed), psOk);
    EXPECT_EQ(PpmdDecompress(packed.data(), packed.size(), back, size_t(8) << 20), psNoMemory);
    EXPECT_TRUE(back.empty());
}

TEST(DavPpmd, DamagedStreamsFailWithoutHarm) {
    const std::vector<uint8_t> data = Text(20000);
    std::vector<uint8_t> packed, back;
    ASSERT_EQ(PpmdCompress(data.data(), data.size(), {6, 1, 0}, packed), psOk);

    auto cut = packed;
    cut.resize(packed.size() - 3);
    EXPECT_EQ(PpmdDecompress(cut.data(), cut.size(), back), psTruncated);
    EXPECT_EQ(PpmdDecompress(packed.data(), 1, back), psTruncated);

    // Flipped bits after the parameter word: the decoder may run on for a while, but it never gives
    // the original back and never reads or writes out of its buffers (the sanitizer run watches
    // that); output is capped the way the ZIP glue caps it by the entry's size. The last bytes are
    // spared: the coder's final bytes have slack, and a flip there may change nothing at all.
    std::mt19937 rng(3);
    for (int i = 0; i < 40; ++i) {
        auto bad = packed;
        bad[2 + rng() % (bad.size() - 10)] ^= static_cast<uint8_t>(1u << (rng() % 8));
        const TPpmdStatus st = PpmdDecompress(bad.data(), bad.size(), back, size_t(1) << 20, data.size());
        EXPECT_FALSE(st == psEnd && back == data) << i;
    }
    // Garbage from the first byte on, with every parameter word.
    for (unsigned word : {0x0001u, 0x1005u, 0x000Fu}) {
        std::vector<uint8_t> junk = Noise(5000);
        junk[0] = static_cast<uint8_t>(word);
        junk[1] = static_cast<uint8_t>(word >> 8);
        const TPpmdStatus st = PpmdDecompress(junk.data(), junk.size(), back, size_t(1) << 20, 100000);
        EXPECT_NE(st, psOk);
    }
}

TEST(DavPpmd, EncoderOutputMatchesSevenZipByteForByte) {
    // The same parameters on the same bytes must give the same stream as 7-Zip's ZIP encoder:
    // the strongest proof that both models make every choice alike.
    testutil::ScratchDir dir;
    const std::vector<uint8_t> data = Mixed(400000);
    testutil::WriteFile(dir / "in.bin", data.data(), data.size());
    struct Case {
        unsigned order, mem;
    };
    for (const Case c : {Case{2, 1}, Case{6, 16}, Case{16, 1}}) {
        SCOPED_TRACE(c.order);
        const std::string zip = dir / ("o" + std::to_string(c.order) + ".zip");
        ASSERT_EQ(
            testutil::Run({"7z", "a", "-tzip",
                           "-mm=PPMd:o=" + std::to_string(c.order) + ":mem=" + std::to_string(c.mem) + "m",
                           zip, dir / "in.bin"}),
            0);
        const std::vector<uint8_t> archive = testutil::ReadFile(zip);
        ASSERT_GT(archive.size(), 30u);
        const size_t at = 30 + (archive[26] | archive[27] << 8) + (archive[28] | archive[29] << 8);
        const size_t packedSize =
            archive[18] | archive[19] << 8 | archive[20] << 16 | size_t(archive[21]) << 24;
        ASSERT_EQ(archive[8], 98);
        ASSERT_LE(at + packedSize, archive.size());
        const std::vector<uint8_t> theirs(archive.begin() + long(at),
                                          archive.begin() + long(at + packedSize));
        TPpmdParams p;
        ASSERT_TRUE(TPpmdParams::FromWord(static_cast<uint16_t>(theirs[0] | theirs[1] << 8), p));
        std::vector<uint8_t> ours;
        ASSERT_EQ(PpmdCompress(data.data(), data.size(), p, ours), psOk);
        EXPECT_TRUE(ours == theirs) << ours.size() << " vs " << theirs.size();
    }
}
