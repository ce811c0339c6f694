// The 7z header walk made before libarchive reads an archive: every header 7z writes passes, and a
// header whose counts its own bytes (or the archive's size) cannot back is refused before the
// library allocates for it.
#include "davLibArchive.h"
#include "davSevenZipHeader.h"

#include "TestUtil.h"

#include <gtest/gtest.h>
#include <lzma.h>

#include <filesystem>

using namespace dav;
namespace fs = std::filesystem;

namespace {

std::string FaultOf(const std::string& path) {
    TFileStream32 f(path, fmOpenRead | fmShareDenyNone);
    EXPECT_TRUE(f.IsOpen()) << path;
    return SevenZipHeaderFault(f, 0, f.Size());
}

void PutNum(std::string& out, uint64_t v) {
    int n = 0;
    while (n < 8 && v >> (7 * (n + 1)) != 0) ++n;
    if (n == 8) {
        out += char(0xFF);
    } else {
        out += char(((0xFF00 >> n) & 0xFF) | (v >> (8 * n)));
    }
    for (int i = 0; i < n; ++i) out += char(v >> (8 * i));
}

// A 7z file: signature header, packed data, then the header database.
std::string SevenZip(const std::string& packed, const std::string& header) {
    std::string out("7z\xBC\xAF\x27\x1C\x00\x04", 8);
    out += std::string(4, '\0'); // start header CRC: the walk does not need it
    for (const uint64_t v : {uint64_t(packed.size()), uint64_t(header.size())})
        for (int i = 0; i < 8; ++i) out += char(v >> (8 * i));
    out += std::string(4, '\0');
    return out + packed + header;
}

// A header database packed with LZMA, as 7z packs its own: the packed bytes and the encoded header,
// which states the unpacked size as declared (the header's own size unless given).
std::pair<std::string, std::string> PackWithLzma(const std::string& header, uint64_t declared = 0) {
    lzma_options_lzma options;
    lzma_lzma_preset(&options, 6);
    options.dict_size = 1 << 20;
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    uint8_t props[5];
    EXPECT_EQ(lzma_properties_encode(filters, props), LZMA_OK);
    std::string packed(header.size() + 4096, '\0');
    size_t made = 0;
    EXPECT_EQ(lzma_raw_buffer_encode(filters, nullptr, reinterpret_cast<const uint8_t*>(header.data()),
                                     header.size(), reinterpret_cast<uint8_t*>(packed.data()), &made,
                                     packed.size()),
              LZMA_OK);
    packed.resize(made);
    std::string encoded = "\x17\x06"; // encoded header, pack info
    PutNum(encoded, 0);
    PutNum(encoded, 1);
    encoded += '\x09';
    PutNum(encoded, packed.size());
    encoded += std::string("\x00\x07\x0B\x01\x00\x01\x23\x03\x01\x01\x05", 11); // one folder, one LZMA coder
    encoded.append(reinterpret_cast<const char*>(props), 5);
    encoded += '\x0C';
    PutNum(encoded, declared ? declared : header.size());
    encoded += std::string("\x00\x00", 2);
    return {packed, encoded};
}

} // namespace

TEST(SevenZipHeader, EveryHeaderOf7zPasses) {
    KESTRAFIL_REQUIRE_TOOL("7z");
    testutil::ScratchDir dir;
    fs::create_directories(dir / "d/sub/empty");
    for (int i = 0; i < 300; ++i)
        testutil::WriteFile(dir / ("d/f" + std::to_string(i) + ".txt"), std::string(size_t(i % 7), 'x'));
    std::string big;
    for (int i = 0; i < 30000; ++i) big += std::to_string(i * 7919 % 10007) + "\n";
    testutil::WriteFile(dir / "d/sub/big.txt", big);
    const std::vector<std::vector<std::string>> options = {
        {},                      // LZMA2 data, LZMA-packed header
        {"-mhc=off"},            // plain header
        {"-m0=Copy"},            //
        {"-m0=PPMd", "-ms=off"}, // a folder per file
        {"-m0=BCJ2", "-m1=LZMA", "-m2=LZMA", "-m3=LZMA", "-mb0:1", "-mb0s1:2", "-mb0s2:3"}, // bound coders
        {"-m0=Deflate", "-mhc=off", "-mtc=on", "-mta=on"},
    };
    for (size_t i = 0; i < options.size(); ++i) {
        const std::string name = "a" + std::to_string(i) + ".7z";
        std::vector<std::string> argv = {"7z", "a", "-bd", name, "d"};
        argv.insert(argv.begin() + 3, options[i].begin(), options[i].end());
        ASSERT_EQ(testutil::Run(argv, nullptr, dir.Path()), 0) << name;
        EXPECT_EQ(FaultOf(dir / name), "") << name;
    }
    ASSERT_EQ(testutil::Run({"7z", "a", "-bd", "empty.7z", "d/sub/empty"}, nullptr, dir.Path()), 0);
    EXPECT_EQ(FaultOf(dir / "empty.7z"), "");
}

TEST(SevenZipHeader, ClaimsTheHeaderCannotBackAreRefused) {
    testutil::ScratchDir dir;
    std::string claims = "\x01\x05"; // header, files
    PutNum(claims, uint64_t(1) << 26);
    claims += std::string("\x00\x00", 2);
    // A packed megabyte of "every file is empty" bits backs 8 million files as far as the bytes go,
    // but not in an archive of a few hundred bytes.
    std::string bits = "\x01\x05";
    PutNum(bits, uint64_t(8) << 20);
    bits += '\x0E';
    PutNum(bits, 1 << 20);
    bits += std::string(1 << 20, '\xFF') + std::string("\x00\x00", 2);
    const auto [packed, encoded] = PackWithLzma(bits);
    const std::string three("\x01\x05\x03\x0E\x01\xE0\x00\x00", 8); // three empty files
    const auto [sound, soundEncoded] = PackWithLzma(three);
    const auto [bomb, bombEncoded] = PackWithLzma(three, uint64_t(1) << 40);

    struct Case {
        const char* name;
        std::string bytes;
        const char* fault; // a part of the reason, or "" for a sound header
    };
    std::string pastEnd = SevenZip("", claims);
    pastEnd[20] = char(0x40);
    const Case cases[] = {
        {"plain.7z", SevenZip("", claims), "files"},
        {"packed.7z", SevenZip(packed, encoded), "files"},
        {"sound-packed.7z", SevenZip(sound, soundEncoded), ""},
        {"past-end.7z", pastEnd, "past the end"},
        {"cut.7z", SevenZip("", claims.substr(0, 3)), "ends early"},
        {"unpacks-to-a-terabyte.7z", SevenZip(bomb, bombEncoded), "far more"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir / c.name;
        testutil::WriteFile(path, c.bytes);
        const std::string fault = FaultOf(path);
        if (*c.fault == '\0') {
            EXPECT_EQ(fault, "");
            continue;
        }
        EXPECT_NE(fault.find(c.fault), std::string::npos) << fault;
        // The library never sees it: the reader reports the walk's reason.
        TFileStream32 f(path, fmOpenRead | fmShareDenyNone);
        TLibArchiveReader reader(f, 0, TLibArchiveKind::SevenZip);
        TLibArchiveEntry e;
        EXPECT_EQ(reader.Next(e), TLibStatus::Damaged);
        EXPECT_EQ(reader.Error(), fault);
    }
}
