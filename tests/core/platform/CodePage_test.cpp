#include "platform/CodePage.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

using namespace dav::platform;

namespace {

// Restores the process-wide OEM code page a test changes.
class OemCodePageGuard {
  public:
    OemCodePageGuard() : saved_(OemCodePage()) {}
    ~OemCodePageGuard() { SetOemCodePage(saved_); }

  private:
    std::string saved_;
};

} // namespace

TEST(PlatformCodePage, OemDefaultsToCp437) {
    EXPECT_EQ(OemCodePage(), "CP437");
    struct Case {
        std::string oem, utf8;
    } cases[] = {
        {"\x81", "\xC3\xBC"},                     // ü
        {"\xE1", "\xC3\x9F"},                     // ß
        {"\x9C", "\xC2\xA3"},                     // £
        {"\xC9\xCD", "\xE2\x95\x94\xE2\x95\x90"}, // ╔═
        {"Read me.txt", "Read me.txt"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(OemToUtf8(c.oem), c.utf8) << c.utf8;
        bool ok = false;
        EXPECT_EQ(Utf8ToOem(c.utf8, &ok), c.oem) << c.utf8;
        EXPECT_TRUE(ok) << c.utf8;
    }
}

TEST(PlatformCodePage, EveryHighOemByteRoundTrips) {
    std::string all;
    for (int b = 0x80; b <= 0xFF; ++b) all += static_cast<char>(b);
    std::string utf8 = OemToUtf8(all);
    EXPECT_TRUE(IsValidUtf8(utf8));
    bool ok = false;
    EXPECT_EQ(Utf8ToOem(utf8, &ok), all);
    EXPECT_TRUE(ok);
}

TEST(PlatformCodePage, CharacterWithoutOemFormIsDropped) {
    bool ok = true;
    EXPECT_EQ(Utf8ToOem("a\xE2\x82\xAC"
                        "b\xC3\xBC",
                        &ok),
              "ab\x81"); // "a€bü"
    EXPECT_FALSE(ok);
}

TEST(PlatformCodePage, OemCodePageCanBeChanged) {
    OemCodePageGuard guard;
    SetOemCodePage("CP850");
    EXPECT_EQ(OemCodePage(), "CP850");
    EXPECT_EQ(OemToUtf8("\x9B"), "\xC3\xB8"); // ø in CP850, ¢ in CP437
    SetOemCodePage("CP437");
    EXPECT_EQ(OemToUtf8("\x9B"), "\xC2\xA2");
}

TEST(PlatformCodePage, ConvertCodePageReportsFailures) {
    bool ok = true;
    EXPECT_EQ(ConvertCodePage("a\xFF"
                              "b",
                              "UTF-8", "ISO-8859-1", &ok),
              "ab");
    EXPECT_FALSE(ok);

    ok = true;
    EXPECT_EQ(ConvertCodePage("x\xC3", "UTF-8", "UTF-16LE", &ok), std::string("x\0", 2)); // cut-off character
    EXPECT_FALSE(ok);

    // A whole 16-bit unit is dropped, so what follows stays in step.
    ok = true;
    const std::string utf16("a\0\xAC\x20\0\x01"
                            "b\0",
                            8); // "a€Āb"; out of step, "\x20\0" reads as a space
    EXPECT_EQ(ConvertCodePage(utf16, "UTF-16LE", "ISO-8859-1", &ok), "ab");
    EXPECT_FALSE(ok);

    ok = true;
    EXPECT_EQ(ConvertCodePage("abc", "NO-SUCH-CODE-PAGE", "UTF-8", &ok), "");
    EXPECT_FALSE(ok);
}

TEST(PlatformCodePage, ConvertCodePageHandlesLongText) {
    // Four output bytes per input byte: more than one round of output.
    std::string latin1(100000, '\xE9');
    bool ok = false;
    std::string utf32 = ConvertCodePage(latin1, "ISO-8859-1", "UTF-32LE", &ok);
    EXPECT_TRUE(ok);
    ASSERT_EQ(utf32.size(), 4 * latin1.size());
    EXPECT_EQ(utf32.substr(utf32.size() - 4), std::string("\xE9\0\0\0", 4));
    EXPECT_EQ(ConvertCodePage(utf32, "UTF-32LE", "ISO-8859-1"), latin1);
}

TEST(PlatformCodePage, ConvertsConcurrently) {
    std::vector<std::thread> threads;
    std::vector<int> failures(8, 0);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t, &failures] {
            for (int i = 0; i < 2000; ++i) {
                // Alternating directions share no state when each thread keeps its own descriptors.
                bool good = t % 2 ? OemToUtf8("\x81\xE1") == "\xC3\xBC\xC3\x9F"
                                  : ConvertCodePage("\xE9", "ISO-8859-1", "UTF-8") == "\xC3\xA9";
                if (!good) ++failures[t];
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < 8; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
}

TEST(PlatformCodePage, Cp1252ToUtf8) {
    struct Case {
        std::string cp1252, utf8;
    } cases[] = {
        {"\x80", "\xE2\x82\xAC"},           // €
        {"\x8A", "\xC5\xA0"},               // Š
        {"\x99", "\xE2\x84\xA2"},           // ™
        {"\x9F", "\xC5\xB8"},               // Ÿ
        {"\xE9t\xE9", "\xC3\xA9t\xC3\xA9"}, // été
        {"\xA0\xFF", "\xC2\xA0\xC3\xBF"},
        // Bytes without a Windows-1252 character keep their C1 code point.
        {"\x81\x8D\x8F\x90\x9D", "\xC2\x81\xC2\x8D\xC2\x8F\xC2\x90\xC2\x9D"},
        {"plain", "plain"},
    };
    for (const auto& c : cases) EXPECT_EQ(Cp1252ToUtf8(c.cp1252), c.utf8) << c.utf8;

    std::string all;
    for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
    EXPECT_TRUE(IsValidUtf8(Cp1252ToUtf8(all)));
}

TEST(PlatformCodePage, IsValidUtf8IsStrict) {
    struct Case {
        std::string text;
        bool valid;
    } cases[] = {
        {"", true},
        {"plain ascii", true},
        {std::string("nul\0inside", 10), true},
        {"\xC3\xA9", true},          // é
        {"\xE2\x82\xAC", true},      // €
        {"\xED\x9F\xBF", true},      // U+D7FF, just below the surrogates
        {"\xEE\x80\x80", true},      // U+E000, just above them
        {"\xF0\x9F\x98\x80", true},  // U+1F600
        {"\xF4\x8F\xBF\xBF", true},  // U+10FFFF
        {"\xC0\x80", false},         // overlong NUL
        {"\xC1\xBF", false},         // overlong
        {"\xE0\x80\xAF", false},     // overlong '/'
        {"\xE0\x9F\xBF", false},     // overlong U+07FF
        {"\xF0\x8F\xBF\xBF", false}, // overlong U+FFFF
        {"\xED\xA0\x80", false},     // U+D800
        {"\xED\xBF\xBF", false},     // U+DFFF
        {"\xF4\x90\x80\x80", false}, // U+110000
        {"\xF5\x80\x80\x80", false},
        {"\xFF", false},
        {"\x80", false},         // lone continuation byte
        {"\xE2\x82", false},     // cut off at the end
        {"\xE2\x82x", false},    // cut off in the middle
        {"\xC3\xA9\xA9", false}, // one continuation byte too many
        // After runs of ASCII of eight bytes and more, and across their ends.
        {"abcdefgh\xC3\xA9", true},
        {"abcdefgh\xFF", false},
        {"abcdefghijklmno\x80", false},
        {"abcdefg\xE2\x82\xAC"
         "abcdefgh",
         true},
        {"abcdefg\xE2\x82"
         "abcdefgh",
         false},
        {"0123456789abcdef\xE2\x82", false},
        {"0123456789abcdef\xF0\x9F\x98\x80", true},
    };
    for (const auto& c : cases) {
        std::string hex;
        for (unsigned char b : c.text) hex += std::to_string(b) + " ";
        EXPECT_EQ(IsValidUtf8(c.text), c.valid) << hex;
    }
}
