// The UU, XX and Base64 encoder, judged by the tools mail users decode with: uudecode (UU, and
// split parts joined by cat), uudeview (all three, and split parts joined), python's email
// package (the MIME part), and our own decoder for the round trip.
#include "compress/davUUEncode.h"
#include "davFormats.h"
#include "davUUDecode.h"

#include "TestUtil.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <random>

using namespace dav;

namespace {

std::string RandomBytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(rng());
    return s;
}

struct Encoding {
    int result = 0;
    std::vector<int> errors;
    std::vector<std::string> outputs;
};

Encoding Encode(const std::string& input, const std::string& output, int kbytes = 0, bool table = false) {
    Encoding e;
    auto w = MakeWriter(WriterTypeForName(output));
    auto* u = dynamic_cast<TUUEncode*>(w.get());
    if (!u) {
        ADD_FAILURE() << "no mail encoder for " << output;
        return e;
    }
    u->SetArchiveFile(output);
    u->SetFileSpec({input});
    u->SetKBytesPerVolume(kbytes);
    u->SetWriteTableToFile(table);
    u->OnError = [&](TZipCommon*, const std::string&, const std::string&, const std::string&, int code) {
        e.errors.push_back(code);
    };
    e.result = u->Compress();
    e.outputs = u->OutputFiles();
    return e;
}

// Our decoder's verdict and bytes for the file named name.
std::string RoundTrip(const std::string& first, const std::string& target, const std::string& name) {
    TUUDecode d;
    d.SetArchiveFile(first);
    d.SetFileSpec({"*"});
    d.SetOverwriteMode(omOverwrite);
    d.SetExtractDir(target);
    std::vector<int> errors;
    d.OnError = [&](TZipCommon*, const std::string&, const std::string&, const std::string&, int code) {
        errors.push_back(code);
    };
    EXPECT_EQ(d.Extract(), 1);
    EXPECT_TRUE(errors.empty()) << ::testing::PrintToString(errors);
    return testutil::ReadText(target + "/" + name);
}

class UUEncode : public ::testing::Test {
  protected:
    int Sh(const std::string& command, std::string* out = nullptr) {
        std::string o;
        const int rc = testutil::Run({"sh", "-c", command}, &o, dir.Path());
        if (out) *out = o;
        return rc;
    }
    testutil::ScratchDir dir;
};

// python's email package reads the MIME part: no defects, the file's name, its exact bytes.
constexpr const char* kPythonEmail = "import email,sys\n"
                                     "m=email.message_from_binary_file(open(sys.argv[1],'rb'))\n"
                                     "assert not m.defects and not m.is_multipart(), m.defects\n"
                                     "assert m.get_filename()==sys.argv[2], m.get_filename()\n"
                                     "assert m.get_content_disposition()=='attachment'\n"
                                     "assert m.get_payload(decode=True)==open(sys.argv[3],'rb').read()\n";

// Every encoding against its oracles, over the lengths that matter: empty, one byte, one full line,
// exact multiples of a line, and binary data of many lines with a short last one.
TEST_F(UUEncode, ToolsDecodeEveryEncodingAndLength) {
    KESTRAFIL_REQUIRE_TOOL("uudecode");
    KESTRAFIL_REQUIRE_TOOL("uudeview");
    KESTRAFIL_REQUIRE_TOOL("python3");
    testutil::WriteFile(dir / "check.py", kPythonEmail);
    const std::vector<std::pair<std::string, std::string>> inputs = {
        {"empty", ""},
        {"one.txt", "x"},
        {"line45", RandomBytes(45, 1)},
        {"lines90", RandomBytes(90, 2)},
        {"lines114", RandomBytes(114, 3)},
        {"binary.dat", RandomBytes(5000, 4)},
    };
    for (const auto& [name, bytes] : inputs) testutil::WriteFile(dir / name, bytes);
    ::chmod((dir / "one.txt").c_str(), 0640);
    for (const char* ext : {".uue", ".xxe", ".mim", ".b64"}) {
        for (const auto& [name, bytes] : inputs) {
            SCOPED_TRACE(name + ext);
            const std::string out = dir / ("e" + std::string(ext));
            const Encoding e = Encode(dir / name, out);
            ASSERT_EQ(e.result, 1) << ::testing::PrintToString(e.errors);
            const std::string text = testutil::ReadText(out);
            EXPECT_EQ(text.find('\r'), std::string::npos);
            const bool mime = std::string(ext) == ".mim" || std::string(ext) == ".b64";
            if (mime) {
                // Headers first and a pure Base64 body: nothing of UU's lines inside.
                EXPECT_EQ(text.rfind("MIME-Version: 1.0\n", 0), 0u);
                EXPECT_EQ(text.find("begin"), std::string::npos);
                EXPECT_EQ(text.find("\nend"), std::string::npos);
                std::string py;
                EXPECT_EQ(Sh("python3 check.py e" + std::string(ext) + " " + name + " " + name, &py), 0)
                    << py;
            } else {
                const char* mode = name == "one.txt" ? "begin 640 " : "begin 644 ";
                EXPECT_NE(text.find(std::string("\n") + mode + name + "\n"), std::string::npos) << text;
            }
            std::filesystem::remove_all(dir / "o");
            std::filesystem::create_directories(dir / "o");
            std::string log;
            if (std::string(ext) == ".uue") {
                EXPECT_EQ(Sh("uudecode -o o/" + name + " e.uue", &log), 0) << log;
                EXPECT_EQ(testutil::ReadText(dir / ("o/" + name)), bytes);
            }
            Sh("uudeview -i -q -p o e" + std::string(ext), &log);
            // uudeview writes nothing for empty data, nor for XX data shorter than a full line,
            // which it cannot tell from UU.
            if (!bytes.empty() && !(std::string(ext) == ".xxe" && bytes.size() < 45)) {
                EXPECT_EQ(testutil::ReadText(dir / ("o/" + name)), bytes) << log;
            }
            EXPECT_EQ(RoundTrip(out, dir / "ours", name), bytes);
        }
    }
}

// The lines the encodings are known by, for the smallest inputs.
TEST_F(UUEncode, LinesOfSmallInputs) {
    testutil::WriteFile(dir / "empty", "");
    testutil::WriteFile(dir / "full", std::string(45, 'a'));
    const struct {
        const char* input;
        const char* output;
        const char* lines; // the text from the begin line on
    } cases[] = {
        {"empty", "u.uue", "begin 644 empty\n`\nend\n0 bytes\n"},
        {"empty", "x.xxe", "begin 644 empty\n+\nend\n0 bytes\n"},
        {"full", "u.uue",
         "begin 644 full\nM86%A86%A86%A86%A86%A86%A86%A86%A86%A86%A86%A86%A86%A86%A86%A\n`\nend\n45 bytes\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        ::chmod((dir / c.input).c_str(), 0644);
        ASSERT_EQ(Encode(dir / c.input, dir / c.output).result, 1);
        const std::string text = testutil::ReadText(dir / c.output);
        const size_t begin = text.find("begin ");
        ASSERT_NE(begin, std::string::npos);
        EXPECT_EQ(text.substr(begin), c.lines);
    }
}

// Split output: 13 data lines a file at 1 KiB, the begin line only in the first file and the end
// only in the last, so the parts joined by cat are one encoded file for uudecode, uudeview and
// python's email; our decoder walks them from the first.
TEST_F(UUEncode, SplitPartsAreContinuationFiles) {
    KESTRAFIL_REQUIRE_TOOL("uudecode");
    KESTRAFIL_REQUIRE_TOOL("uudeview");
    KESTRAFIL_REQUIRE_TOOL("python3");
    testutil::WriteFile(dir / "check.py", kPythonEmail);
    const std::string uuBytes = RandomBytes(45 * 40, 5), b64Bytes = RandomBytes(57 * 40, 6);
    testutil::WriteFile(dir / "d45.bin", uuBytes);
    testutil::WriteFile(dir / "d57.bin", b64Bytes);
    const struct {
        const char* ext;
        const char* input;
        std::vector<std::string> files;
    } cases[] = {
        {"uue", "d45.bin", {"s.uue", "s.uu1", "s.uu2", "s.uu3"}},
        {"xxe", "d45.bin", {"s.xxe", "s.xx1", "s.xx2", "s.xx3"}},
        {"mim", "d57.bin", {"s.mim", "s.mi1", "s.mi2", "s.mi3"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ext);
        const std::string bytes = testutil::ReadText(dir / c.input);
        const Encoding e = Encode(dir / c.input, dir / ("s." + std::string(c.ext)), 1);
        ASSERT_EQ(e.result, 1) << ::testing::PrintToString(e.errors);
        std::vector<std::string> want;
        for (const auto& f : c.files) want.push_back(dir / f);
        EXPECT_EQ(e.outputs, want);
        std::string all, joined;
        for (size_t i = 0; i < c.files.size(); ++i) {
            const std::string text = testutil::ReadText(dir / c.files[i]);
            joined += text;
            all += " " + c.files[i];
            EXPECT_EQ(text.find("begin ") != std::string::npos, i == 0 && c.ext[0] != 'm');
            EXPECT_EQ(text.find("\nend\n") != std::string::npos, i + 1 == c.files.size() && c.ext[0] != 'm');
        }
        testutil::WriteFile(dir / "joined", joined);
        std::string log;
        std::filesystem::remove_all(dir / "o");
        std::filesystem::create_directories(dir / "o");
        if (c.ext[0] == 'u') {
            EXPECT_EQ(Sh("cat" + all + " | uudecode -o o/cat.bin", &log), 0) << log;
            EXPECT_EQ(testutil::ReadText(dir / "o/cat.bin"), bytes);
        }
        if (c.ext[0] == 'm') {
            EXPECT_EQ(Sh(std::string("python3 check.py joined ") + c.input + " " + c.input, &log), 0) << log;
        }
        // Pure continuation files carry no part marker for uudeview to order them by: it reads
        // them joined, as uudecode does.
        Sh("uudeview -i -q -p o joined", &log);
        EXPECT_EQ(testutil::ReadText(dir / (std::string("o/") + c.input)), bytes) << log;
        EXPECT_EQ(RoundTrip(dir / c.files[0], dir / "ours", c.input), bytes);
    }
}

// A split ZIP is encoded volume after volume, each an encoded file that the tools decode on its
// own; our decoder, given the first, walks the set by the volume line and gives back every volume.
TEST_F(UUEncode, SplitZipGoesVolumeAfterVolume) {
    KESTRAFIL_REQUIRE_TOOL("zip");
    KESTRAFIL_REQUIRE_TOOL("unzip");
    KESTRAFIL_REQUIRE_TOOL("uudecode");
    KESTRAFIL_REQUIRE_TOOL("python3");
    testutil::WriteFile(dir / "check.py", kPythonEmail);
    testutil::WriteFile(dir / "r.bin", RandomBytes(150000, 12));
    std::string log;
    ASSERT_EQ(Sh("zip -q -s 64k sp.zip r.bin && rm r.bin", &log), 0) << log;
    const std::vector<std::string> volumes = {"sp.z01", "sp.z02", "sp.zip"};
    for (const char* ext : {"uue", "mim"}) {
        SCOPED_TRACE(ext);
        const std::string first = dir / ("v." + std::string(ext));
        const Encoding e = Encode(dir / "sp.zip", first);
        ASSERT_EQ(e.result, 1) << ::testing::PrintToString(e.errors);
        ASSERT_EQ(e.outputs.size(), volumes.size());
        for (size_t i = 0; i < volumes.size(); ++i) {
            const std::string own = ExtractFileName(e.outputs[i]);
            if (ext[0] == 'u')
                EXPECT_EQ(Sh("uudecode -o one " + own + " && cmp one " + volumes[i], &log), 0) << log;
            else
                EXPECT_EQ(Sh("python3 check.py " + own + " " + volumes[i] + " " + volumes[i], &log), 0)
                    << log;
        }
        std::filesystem::remove_all(dir / "ours");
        TUUDecode d;
        d.SetArchiveFile(first);
        d.SetFileSpec({"*"});
        d.SetExtractDir(dir / "ours");
        std::vector<int> errors;
        d.OnError = [&](TZipCommon*, const std::string&, const std::string&, const std::string&, int code) {
            errors.push_back(code);
        };
        EXPECT_EQ(d.Extract(), 3);
        EXPECT_TRUE(errors.empty()) << ::testing::PrintToString(errors);
        for (const auto& v : volumes)
            EXPECT_EQ(testutil::ReadText(dir / ("ours/" + v)), testutil::ReadText(dir / v));
        // unzip reads no split set (and zip -s 0 joins this one wrongly): our own test reads it.
        EXPECT_EQ(testutil::Run({KESTRAFIL_CLI, "t", dir / "ours/sp.zip"}, &log), 0) << log;
        // A volume lost on the way fails the run.
        std::filesystem::remove(e.outputs[1]);
        errors.clear();
        d.Extract();
        EXPECT_NE(std::find(errors.begin(), errors.end(), E_OPEN_FILE), errors.end());
    }
}

// More files than the decoder can name: a clear error, and nothing written.
TEST_F(UUEncode, PartCountIsCapped) {
    // 13 lines of 45 bytes a file: 1000 files hold 585,000 bytes.
    testutil::WriteFile(dir / "big", std::string(585001, 'b'));
    const Encoding e = Encode(dir / "big", dir / "cap.uue", 1);
    EXPECT_EQ(e.result, 0);
    EXPECT_EQ(e.errors, std::vector<int>{E_MAX_VOLUMES});
    EXPECT_EQ(testutil::ListDir(dir.Path()), std::vector<std::string>{"big"});
    testutil::WriteFile(dir / "fits", std::string(585000, 'b'));
    const Encoding ok = Encode(dir / "fits", dir / "cap.uue", 1);
    EXPECT_EQ(ok.result, 1);
    ASSERT_EQ(ok.outputs.size(), 1000u);
    EXPECT_EQ(ok.outputs.back(), dir / "cap.999");
}

// The alphabet written as a table before the begin line is read back by uudeview and by us.
TEST_F(UUEncode, TableLinesAreReadBack) {
    KESTRAFIL_REQUIRE_TOOL("uudeview");
    const std::string bytes = RandomBytes(500, 7);
    testutil::WriteFile(dir / "t.bin", bytes);
    for (const char* out : {"t.uue", "t.xxe"}) {
        SCOPED_TRACE(out);
        ASSERT_EQ(Encode(dir / "t.bin", dir / out, 0, true).result, 1);
        EXPECT_NE(testutil::ReadText(dir / out).find("\ntable\n"), std::string::npos);
        std::filesystem::remove_all(dir / "o");
        std::filesystem::create_directories(dir / "o");
        std::string log;
        Sh(std::string("uudeview -i -q -p o ") + out, &log);
        EXPECT_EQ(testutil::ReadText(dir / "o/t.bin"), bytes) << log;
        EXPECT_EQ(RoundTrip(dir / out, dir / "ours", "t.bin"), bytes);
    }
}

// The command line picks the encoding by the name; an encoded file holds one file only.
TEST_F(UUEncode, CommandLineWritesByExtension) {
    const std::string bytes = RandomBytes(300, 8);
    testutil::WriteFile(dir / "in.bin", bytes);
    testutil::WriteFile(dir / "two.bin", "2");
    const struct {
        const char* name;
        const char* marker;
    } cases[] = {{"c.uue", "UUEncode "},
                 {"c.xxe", "XXEncode "},
                 {"c.b64", "Content-Transfer-Encoding: base64"},
                 {"c.mim", "Content-Transfer-Encoding: base64"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string log;
        EXPECT_EQ(testutil::Run({KESTRAFIL_CLI, "a", c.name, "in.bin"}, &log, dir.Path()), 0) << log;
        EXPECT_NE(testutil::ReadText(dir / c.name).find(c.marker), std::string::npos);
        EXPECT_EQ(RoundTrip(dir / c.name, dir / "ours", "in.bin"), bytes);
    }
    std::string log;
    EXPECT_EQ(testutil::Run({KESTRAFIL_CLI, "a", "both.uue", "in.bin", "two.bin"}, &log, dir.Path()), 1);
    EXPECT_NE(log.find("one file"), std::string::npos) << log;
}

} // namespace
