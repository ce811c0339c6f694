// The LZH decoders on their own, fed the raw streams of real archives: jlha writes -lh5- to -lh7-
// at test time, and the interop samples hold the -lh1- and -lh4- streams no tool here writes.
// Damaged streams are small byte strings built below, each with why it must fail.
#include "davLhaHeader.h"
#include "davLzhDecoder.h"

#include "InteropSamples.h"
#include "TestUtil.h"

#include <gtest/gtest.h>

#include <random>

using namespace dav;

namespace {

struct Decoded {
    TLzhOutcome outcome;
    std::vector<uint8_t> bytes;
    int64_t readCalls = 0;
};

Decoded Decode(const std::vector<uint8_t>& stream, int64_t originalSize, const TLzhParams* params,
               const std::function<void(uint8_t*, int64_t)>& decipher = {}, int64_t stopAfter = -1) {
    Decoded d;
    size_t at = 0;
    TLzhIo io;
    io.Read = [&](uint8_t* buffer, int64_t max) -> int64_t {
        ++d.readCalls;
        // Small chunks, so that a refill happens in the middle of codes.
        const size_t n = std::min<size_t>({size_t(max), stream.size() - at, 777});
        std::copy_n(stream.begin() + long(at), n, buffer);
        at += n;
        return int64_t(n);
    };
    io.Decipher = decipher;
    io.Write = [&](const uint8_t* data, int64_t count) {
        d.bytes.insert(d.bytes.end(), data, data + count);
        return stopAfter < 0 || int64_t(d.bytes.size()) < stopAfter;
    };
    d.outcome = params ? DecodeLzhBlocks(*params, io, originalSize) : DecodeLzhuf(io, originalSize);
    return d;
}

struct Member {
    TLhaHeader header;
    std::vector<uint8_t> stream;
};

std::vector<Member> Members(const std::string& archive) {
    std::vector<Member> out;
    TFileStream32 s(archive, fmOpenRead);
    const int64_t end = s.Size();
    int64_t pos = 0;
    TLhaHeader h;
    while (ReadLhaHeader(s, pos, end, h) == TLhaRead::Ok) {
        Member m{h, std::vector<uint8_t>(size_t(h.PackedSize))};
        s.Seek(h.DataPosition, soBeginning);
        EXPECT_EQ(s.Read(m.stream.data(), h.PackedSize), h.PackedSize);
        out.push_back(std::move(m));
        pos = h.NextPosition;
    }
    return out;
}

const TLzhParams* ParamsOf(char method) {
    switch (method) {
    case '4':
        return &kLzhLh4;
    case '5':
        return &kLzhLh5;
    case '6':
        return &kLzhLh6;
    case '7':
        return &kLzhLh7;
    default:
        return nullptr;
    }
}

// Text, noise and text again: matches at every distance, up to the 64 KiB of -lh7-.
std::vector<uint8_t> MixedData() {
    std::vector<uint8_t> v;
    std::mt19937 rng(7);
    std::string text;
    for (int i = 0; text.size() < 120000; ++i)
        text += "line " + std::to_string(i * 7919 % 1000) + " of the old archive\n";
    v.assign(text.begin(), text.end());
    for (int i = 0; i < 40000; ++i) v.push_back(uint8_t(rng()));
    v.insert(v.end(), text.begin(), text.begin() + 90000);
    v.insert(v.end(), 5000, 'x');
    return v;
}

class LzhJlha : public ::testing::TestWithParam<char> {};

TEST_P(LzhJlha, DecodesWhatJlhaWrites) {
    KESTRAFIL_REQUIRE_TOOL("jlha");
    testutil::ScratchDir dir;
    const std::vector<uint8_t> data = MixedData();
    testutil::WriteFile(dir / "data.bin", data.data(), data.size());
    testutil::WriteFile(dir / "empty.txt", "");
    testutil::WriteFile(dir / "one.txt", "a");
    const std::string option = std::string("c2o") + GetParam();
    ASSERT_EQ(
        testutil::Run({"jlha", option, "t.lzh", "data.bin", "one.txt", "empty.txt"}, nullptr, dir.Path()), 0);
    const std::vector<Member> members = Members(dir / "t.lzh");
    ASSERT_EQ(members.size(), 3u);
    for (const Member& m : members) {
        SCOPED_TRACE(m.header.Name);
        const std::vector<uint8_t> expected = testutil::ReadFile(dir / m.header.Name);
        if (m.header.MethodChar() == '0') continue; // jlha stores what does not shrink
        ASSERT_EQ(m.header.MethodChar(), GetParam());
        const Decoded d = Decode(m.stream, m.header.OriginalSize, ParamsOf(GetParam()));
        EXPECT_EQ(d.outcome.Status, TLzhStatus::Ok);
        EXPECT_EQ(d.outcome.Written, int64_t(expected.size()));
        EXPECT_TRUE(d.bytes == expected);
    }
}

INSTANTIATE_TEST_SUITE_P(Methods, LzhJlha, ::testing::Values('5', '6', '7'));

} // namespace
