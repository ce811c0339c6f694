// UU, XX, Base64 and MIME decoding against uudecode and uudeview: the encoded files are made here by
// uuencode, uuencode -m, uuenview -x and uuenview -a -b (a MIME mail), and split sets by uuenview's
// line limit. Mails that show one mend each (a boundary only the headers name, hostile names) are
// short texts written below, since no tool writes them.
#include "davUUDecode.h"
#include "davFormats.h"

#include "TestUtil.h"
#include "TreeSnapshot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>

using namespace dav;

namespace {

struct Decoding {
    int count = 0;
    std::vector<int> errors;
    std::vector<std::string> passed, failed;
    std::vector<std::string> volumesAsked;
};

Decoding Decode(const std::string& input, const std::string& target, bool test = false,
                bool answerVolumes = false) {
    Decoding d;
    TUUDecode u;
    u.SetArchiveFile(input);
    u.SetFileSpec({"*"});
    u.SetConfirmOverwrites(false);
    u.SetOverwriteMode(omOverwrite);
    if (!test) u.SetExtractDir(target);
    u.OnError = [&](TZipCommon*, const std::string&, const std::string&, const std::string&, int code) {
        d.errors.push_back(code);
    };
    u.OnEnd = [&](TZipCommon*, const std::string& name, bool pass) {
        (pass ? d.passed : d.failed).push_back(name);
    };
    if (answerVolumes)
        u.OnNextVolume = [&](TZipCommon*, std::string& name, int, bool exists, bool& cancel) {
            d.volumesAsked.push_back(name);
            cancel = !exists; // the user gives up: nobody has the missing part
        };
    d.count = test ? u.TestEntries() : u.Extract();
    return d;
}

std::string RandomBytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(rng());
    return s;
}

class UUDecode : public ::testing::Test {
  protected:
    int Sh(const std::string& command) {
        std::string out;
        const int rc = testutil::Run({"sh", "-c", command}, &out, dir.Path());
        EXPECT_EQ(rc, 0) << command << ": " << out;
        return rc;
    }
    testutil::ScratchDir dir;
};

// Every encoding and every length that matters: empty, shorter than one line, exactly one line, and
// many lines with a short last one.
TEST_F(UUDecode, DecodesAsTheToolsDecode) {
    KESTRAFIL_REQUIRE_TOOL("uuencode");
    KESTRAFIL_REQUIRE_TOOL("uudecode");
    KESTRAFIL_REQUIRE_TOOL("uuenview");
    KESTRAFIL_REQUIRE_TOOL("uudeview");
    const std::vector<std::pair<std::string, std::string>> files = {{"empty", ""},
                                                                    {"one", "x"},
                                                                    {"hi.txt", "hi"},
                                                                    {"line45", RandomBytes(45, 1)},
                                                                    {"big", RandomBytes(5000, 2)}};
    for (const auto& [name, bytes] : files) testutil::WriteFile(dir / name, bytes);
    struct Case {
        std::string make;   // writes e.enc from $f
        std::string oracle; // decodes e.enc into folder o
    };
    const std::vector<Case> cases = {
        {"uuencode $f $f > e.enc", "uudecode -o o/$f e.enc"},
        {"uuencode -m $f $f > e.enc", "uudecode -o o/$f e.enc"},
        {"uuenview -x $f > e.enc", "uudeview -i -q -p o e.enc"},
        {"echo text | uuenview -a -b $f > e.enc", "uudeview -i -q -p o e.enc"},
    };
    for (const Case& c : cases) {
        for (const auto& [name, bytes] : files) {
            SCOPED_TRACE(c.make + " with " + name);
            std::filesystem::remove_all(dir / "o");
            std::filesystem::remove_all(dir / "ours");
            std::filesystem::create_directories(dir / "o");
            const std::string f = "f=" + name + "; ";
            if (Sh(f + c.make) != 0) continue;
            std::string out;
            testutil::Run({"sh", "-c", f + c.oracle}, &out, dir.Path());
            const Decoding d = Decode(dir / "e.enc", dir / "ours");
            EXPECT_TRUE(d.errors.empty()) << ::testing::PrintToString(d.errors);
            EXPECT_EQ(d.passed.size(), 1u);
            EXPECT_EQ(testutil::ReadText(dir / ("ours/" + name)), bytes);
            // The oracle writes no file for empty data, nor for XX data shorter than a full line,
            // which it cannot tell from UU; where it wrote one, the bytes agree.
            if (testutil::Exists(dir / ("o/" + name)))
                EXPECT_EQ(testutil::ReadText(dir / ("o/" + name)), bytes);
            else
                EXPECT_TRUE(bytes.empty() || (c.make.find("-x") != std::string::npos && bytes.size() <= 45))
                    << out;
            const auto before = testutil::SnapshotTree(dir.Path());
            const Decoding t = Decode(dir / "e.enc", "", true);
            EXPECT_EQ(t.passed.size(), 1u);
            EXPECT_TRUE(testutil::TreeChanges(before, testutil::SnapshotTree(dir.Path())).empty());
        }
    }
}

// A set split by uuenview decodes whole from its first part; a part missing fails the file.
TEST_F(UUDecode, SplitSetsGoOnInTheirNextVolume) {
    KESTRAFIL_REQUIRE_TOOL("uuenview");
    KESTRAFIL_REQUIRE_TOOL("uudeview");
    const std::string bytes = RandomBytes(40000, 3);
    testutil::WriteFile(dir / "data.bin", bytes);
    for (const char* how : {"-u", "-b"}) {
        SCOPED_TRACE(how);
        std::filesystem::remove_all(dir / "parts");
        std::filesystem::create_directories(dir / "parts");
        if (Sh(std::string("uuenview ") + how + " -200 data.bin -od parts") != 0) continue;
        ASSERT_TRUE(testutil::Exists(dir / "parts/data.003"));
        std::filesystem::create_directories(dir / "o");
        Sh("uudeview -i -q -p o parts/data.0*");
        ASSERT_EQ(testutil::ReadText(dir / "o/data.bin"), bytes);
        // uuenview's Base64 parts have no begin line: their part headers name the file.
        const Decoding d = Decode(dir / "parts/data.001", dir / "ours");
        EXPECT_TRUE(d.errors.empty()) << ::testing::PrintToString(d.errors);
        EXPECT_EQ(d.passed, std::vector<std::string>{dir / "ours/data.bin"});
        EXPECT_EQ(testutil::ReadText(dir / "ours/data.bin"), bytes);

        std::filesystem::remove(dir / "parts/data.003");
        const Decoding cut = Decode(dir / "parts/data.001", dir / "ours");
        EXPECT_EQ(cut.errors, std::vector<int>{25178});
        EXPECT_TRUE(cut.passed.empty());
        EXPECT_EQ(cut.failed.size(), 1u);
        // Asked for, and not given: the file fails all the same.
        const Decoding asked = Decode(dir / "parts/data.001", dir / "ours", false, true);
        EXPECT_EQ(asked.volumesAsked,
                  (std::vector<std::string>{dir / "parts/data.002", dir / "parts/data.003"}));
        EXPECT_TRUE(asked.passed.empty());
    }
}

// uuenview's Base64 files written with -o carry a part header and no begin line, also when the file
// fits in one part; the listing finds them too.
TEST_F(UUDecode, Base64PartsWithoutBeginLine) {
    KESTRAFIL_REQUIRE_TOOL("uuenview");
    for (size_t size : {size_t(1), size_t(57), size_t(3000)}) {
        SCOPED_TRACE(size);
        const std::string bytes = RandomBytes(size, 9);
        std::filesystem::remove_all(dir / "p");
        std::filesystem::create_directories(dir / "p");
        testutil::WriteFile(dir / "p/one.bin", bytes);
        if (Sh("cd p && uuenview -b -o one.bin && rm one.bin") != 0) continue;
        EXPECT_EQ(testutil::ReadText(dir / "p/one.001").find("begin"), std::string::npos);
        TZipCommon probe;
        probe.SetArchiveFile(dir / "p/one.001");
        EXPECT_EQ(FamilyOf(probe.ArcType()), ffMail);
        const Decoding d = Decode(dir / "p/one.001", dir / "ours");
        EXPECT_TRUE(d.errors.empty()) << ::testing::PrintToString(d.errors);
        EXPECT_EQ(d.passed.size(), 1u);
        EXPECT_EQ(testutil::ReadText(dir / "ours/one.bin"), bytes);
    }
}

// An alphabet of the file's own in a "table" block. No tool here writes one, so the fixture is
// uuenview's XX output with every data character moved to a shuffled alphabet, and the table
// that says so in front.
TEST_F(UUDecode, CustomTableDecodes) {
    KESTRAFIL_REQUIRE_TOOL("uuenview");
    const std::string bytes = RandomBytes(700, 10);
    testutil::WriteFile(dir / "t.bin", bytes);
    Sh("uuenview -x t.bin > plain.xxe");
    const std::string xx = "+-0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    std::string custom = xx;
    std::shuffle(custom.begin(), custom.end(), std::mt19937(11));
    std::string text = "table\n" + custom.substr(0, 32) + "\n" + custom.substr(32) + "\n";
    bool data = false;
    for (std::string line : [&] {
             std::vector<std::string> lines;
             std::string all = testutil::ReadText(dir / "plain.xxe"), l;
             for (char c : all)
                 if (c == '\n') {
                     lines.push_back(l);
                     l.clear();
                 } else {
                     l += c;
                 }
             return lines;
         }()) {
        if (line == "end") data = false;
        if (data)
            for (char& c : line) c = custom[xx.find(c)];
        if (line.rfind("begin ", 0) == 0) data = true;
        text += line + "\n";
    }
    testutil::WriteFile(dir / "custom.xxe", text);
    ASSERT_NE(text, testutil::ReadText(dir / "plain.xxe"));
    const Decoding d = Decode(dir / "custom.xxe", dir / "ours");
    EXPECT_TRUE(d.errors.empty()) << ::testing::PrintToString(d.errors);
    EXPECT_EQ(testutil::ReadText(dir / "ours/t.bin"), bytes);
    // Without the table the same lines are no data.
    testutil::WriteFile(dir / "untold.xxe", text.substr(text.find("begin")));
    EXPECT_FALSE(Decode(dir / "untold.xxe", dir / "none").errors.empty());
}

// Quoted-printable attachments as python's email package writes them: bytes with line ends as
// "=0A", text with real line ends, in a multipart mail (the last line end belongs to the boundary)
// and as a mail of one part (it runs to the end of the file). python decodes them first.
TEST_F(UUDecode, QuotedPrintablePartsDecodeAsPythonDecodes) {
    KESTRAFIL_REQUIRE_TOOL("python3");
    testutil::WriteFile(dir / "mk.py", "import sys, email, email.message\n"
                                       "data=open(sys.argv[1],'rb').read()\n"
                                       "m=email.message.EmailMessage()\n"
                                       "m['Subject']='t'\n"
                                       "kw=dict(filename='q.txt', cte='quoted-printable')\n"
                                       "if sys.argv[2]=='text': data=data.decode('latin-1')\n"
                                       "else: kw.update(maintype='application', subtype='octet-stream')\n"
                                       "if sys.argv[3]=='multi':\n"
                                       "    m.set_content('see attached')\n"
                                       "    m.add_attachment(data, **kw)\n"
                                       "else: m.set_content(data, disposition='attachment', **kw)\n"
                                       "open('m.eml','wb').write(bytes(m))\n"
                                       "r=email.message_from_binary_file(open('m.eml','rb'))\n"
                                       "p=[p for p in r.walk() if p.get_filename()][0]\n"
                                       "open('oracle','wb').write(p.get_payload(decode=True))\n");
    const std::string inputs[] = {
        "a=b \nline with trailing   \n" + std::string(200, 'x') + "\ncaf\xe9 end",
        "ends with a line end\n\n",
        "=3D is not an escape here\tand tabs\n",
    };
    for (const std::string& input : inputs)
        for (const char* kind : {"bytes", "text"})
            for (const char* shape : {"multi", "single"}) {
                SCOPED_TRACE(input.substr(0, 10) + " " + kind + " " + shape);
                testutil::WriteFile(dir / "in", input);
                std::filesystem::remove_all(dir / "ours");
                if (Sh(std::string("python3 mk.py in ") + kind + " " + shape) != 0) continue;
                const std::string oracle = testutil::ReadText(dir / "oracle");
                TZipCommon probe;
                probe.SetArchiveFile(dir / "m.eml");
                EXPECT_EQ(FamilyOf(probe.ArcType()), ffMail);
                const Decoding d = Decode(dir / "m.eml", dir / "ours");
                EXPECT_TRUE(d.errors.empty()) << ::testing::PrintToString(d.errors);
                EXPECT_EQ(d.passed.size(), 1u);
                EXPECT_EQ(testutil::ReadText(dir / "ours/q.txt"), oracle);
            }
}

TEST_F(UUDecode, NextVolumeNames) {
    EXPECT_EQ(TUUDecode::NextVolumeName("/d/x.uue", 1), "/d/x.uu1");
    EXPECT_EQ(TUUDecode::NextVolumeName("/d/x.uue", 12), "/d/x.u12");
    EXPECT_EQ(TUUDecode::NextVolumeName("/d/x.uue", 123), "/d/x.123");
    EXPECT_EQ(TUUDecode::NextVolumeName("/d/x.001", 1), "/d/x.002");
    EXPECT_EQ(TUUDecode::NextVolumeName("/d/x.099", 5), "/d/x.100");
    EXPECT_EQ(TUUDecode::NextVolumeName("/d.e/x", 2), "/d.e/x2");
}

// A missing end fails the file, for UU and for begin-base64 alike; damaged data fails it too.
TEST_F(UUDecode, MissingEndOrDamageFails) {
    KESTRAFIL_REQUIRE_TOOL("uuencode");
    testutil::WriteFile(dir / "src", RandomBytes(3000, 4));
    Sh("uuencode src s > uu && uuencode -m src s > b64");
    Sh("head -n 20 uu > cut-uu && head -n 20 b64 > cut-b64");
    Sh("sed '5s/^\\(.\\{30\\}\\).*/\\1/' uu > bad-uu && sed '5s/^./*/' b64 > bad-b64");
    const std::pair<const char*, int> cases[] = {
        {"cut-uu", 25178}, {"cut-b64", 25178}, {"bad-uu", E_DECOMPRESS}, {"bad-b64", E_DECOMPRESS}};
    for (const auto& [file, code] : cases) {
        SCOPED_TRACE(file);
        const Decoding d = Decode(dir / file, dir / "out");
        EXPECT_EQ(d.errors, std::vector<int>{code});
        EXPECT_TRUE(d.passed.empty());
        EXPECT_EQ(d.failed.size(), 1u);
        const Decoding t = Decode(dir / file, "", true);
        EXPECT_EQ(t.errors, std::vector<int>{code});
    }
    // No begin line at all.
    testutil::WriteFile(dir / "plain", "just text\n");
    EXPECT_EQ(Decode(dir / "plain", dir / "out").errors, std::vector<int>{25123});
}

// Names from begin lines and MIME headers keep their last part only, inside the target.
TEST_F(UUDecode, HostileNamesStayInsideTheTarget) {
    const std::string text = "begin 644 ../../up.txt\n#86)C\n`\nend\n"
                             "begin 644 /etc/abs.txt\n#86)C\n`\nend\n"
                             "begin-base64 644 ..\\\\win.txt\nYWJj\n====\n";
    std::filesystem::create_directories(dir / "box/out");
    testutil::WriteFile(dir / "box/in.uue", text);
    const std::string mail =
        "Content-Type: multipart/mixed; boundary=\"B\"\n\n--B\n"
        "Content-Transfer-Encoding: base64\n"
        "Content-Disposition: attachment; filename=\"../../../mail.txt\"\n\nYWJj\n--B--\n";
    testutil::WriteFile(dir / "box/in.eml", mail);
    const auto before = testutil::SnapshotTree(dir.Path());
    const Decoding a = Decode(dir / "box/in.uue", dir / "box/out");
    const Decoding b = Decode(dir / "box/in.eml", dir / "box/out");
    EXPECT_TRUE(a.errors.empty());
    EXPECT_TRUE(b.errors.empty());
    EXPECT_EQ(testutil::ListDir(dir / "box/out"),
              (std::vector<std::string>{"abs.txt", "mail.txt", "up.txt", "win.txt"}));
    EXPECT_EQ(testutil::ReadText(dir / "box/out/up.txt"), "abc");
    for (const auto& line : testutil::TreeChanges(before, testutil::SnapshotTree(dir.Path())))
        EXPECT_TRUE(line.rfind("changed box/out", 0) == 0 || line.rfind("added box/out/", 0) == 0) << line;
}

// A stored name equal to the input's own never replaces the input while it is read.
TEST_F(UUDecode, OutputNeverReplacesTheInput) {
    const std::string text = "begin 644 self.uue\n#86)C\n`\nend\n";
    testutil::WriteFile(dir / "self.uue", text);
    const Decoding d = Decode(dir / "self.uue", dir.Path());
    EXPECT_EQ(d.errors, std::vector<int>{E_OPEN_FILE});
    EXPECT_EQ(testutil::ReadText(dir / "self.uue"), text);
}

// Only the boundary the headers name ends a part: a "--" line in a text part starts nothing.
TEST_F(UUDecode, MimeBoundaryComesFromTheHeaders) {
    const std::string mail = "Content-Type: multipart/mixed; boundary=\"real\"\n\n--real\n"
                             "Content-Type: text/plain\n\nSome text\n--fake\n"
                             "Content-Transfer-Encoding: base64\n"
                             "Content-Disposition: attachment; filename=\"fake.txt\"\n\nYWJj\n"
                             "--real\nContent-Transfer-Encoding: base64\n"
                             "Content-Disposition: attachment; filename=\"real.txt\"\n\naGVsbG8=\n--real--\n";
    testutil::WriteFile(dir / "m.eml", mail);
    const Decoding d = Decode(dir / "m.eml", dir / "out");
    EXPECT_TRUE(d.errors.empty());
    EXPECT_EQ(testutil::ListDir(dir / "out"), std::vector<std::string>{"real.txt"});
    EXPECT_EQ(testutil::ReadText(dir / "out/real.txt"), "hello");
}

} // namespace
