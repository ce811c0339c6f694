#include "cli/CliList.h"
#include "cli/CliOptions.h"
#include "cli/CliTerminal.h"

#include "davGbls.h"
#include "davStreams.h"

#include "TestUtil.h"
#include "TreeSnapshot.h"

#include <gtest/gtest.h>

#include <cstdio>

using cli::CliOptions;

TEST(CliOptions, ParsesCommandsAndOptions) {
    CliOptions o;
    std::string error;
    ASSERT_TRUE(cli::ParseCommandLine(
        {"x", "-o", "/tmp/out", "-p", "pw", "-y", "-x", "*.log", "-x", "b/*", "a.zip", "*.txt"}, o, error))
        << error;
    EXPECT_EQ(o.Command, "x");
    EXPECT_EQ(o.Archive, "a.zip");
    EXPECT_EQ(o.Operands, std::vector<std::string>{"*.txt"});
    EXPECT_EQ(o.OutputDir, "/tmp/out");
    EXPECT_EQ(o.Password, "pw");
    EXPECT_TRUE(o.Overwrite);
    EXPECT_EQ(o.Excludes, (std::vector<std::string>{"*.log", "b/*"}));

    ASSERT_TRUE(cli::ParseCommandLine({"l", "--tsv", "a.zip"}, o = {}, error));
    EXPECT_TRUE(o.Tsv);
    ASSERT_TRUE(cli::ParseCommandLine({"a", "--aes", "256", "-l", "9", "new.zip", "dir"}, o = {}, error));
    EXPECT_EQ(o.AesBits, 256);
    EXPECT_EQ(o.Level, 9);
}

TEST(CliOptions, BadUsageExitsWithStatusTwo) {
    const std::vector<std::vector<std::string>> bad = {
        {},
        {"z", "a.zip"},
        {"l"},
        {"x", "-o"},
        {"a", "new.zip"},
        {"c", "a.zip"},
        {"s", "a.zip", "1m", "extra"},
        {"x", "-y", "-n", "a.zip"},
        {"a", "--aes", "100", "a.zip", "f"},
        {"t", "--tsv", "a.zip"},
        {"l", "-q", "--bogus", "a.zip"},
    };
    for (const auto& args : bad) {
        CliOptions o;
        std::string error;
        EXPECT_FALSE(cli::ParseCommandLine(args, o, error)) << (args.empty() ? "" : args[0]);
        EXPECT_FALSE(error.empty());
        std::vector<std::string> argv = {KESTRAFIL_CLI};
        argv.insert(argv.end(), args.begin(), args.end());
        std::string out;
        EXPECT_EQ(testutil::Run(argv, &out), 2);
        EXPECT_NE(out.find("Usage: kestrafil-cli"), std::string::npos);
    }
    std::string out;
    EXPECT_EQ(testutil::Run({KESTRAFIL_CLI, "--help"}, &out), 0);
}

// An answer is one line without its newline; a last line may lack one, and at the end of the
// input the answer is empty (the prompts take that for "stop" or "no").
TEST(CliTerminal, AskTerminalReadsOneLineEachTime) {
    testutil::ScratchDir dir;
    const char input[] = "y\n\n/some path/vol2.rar\r\nca\xc3\xa9\0x\nlast";
    testutil::WriteFile(dir / "answers", input, sizeof input - 1);
    ASSERT_NE(std::freopen((dir / "answers").c_str(), "r", stdin), nullptr);
    const std::string expected[] = {"y",    "", "/some path/vol2.rar\r", std::string("ca\xc3\xa9\0x", 6),
                                    "last", ""};
    for (const std::string& e : expected) EXPECT_EQ(cli::AskTerminal("? ", false), e);
    std::freopen("/dev/null", "r", stdin);
}

TEST(CliList, VisibleTextEscapesControlCharactersAnywhere) {
    struct Case {
        std::string text, shown;
    } cases[] = {
        {"plain name.txt", "plain name.txt"},
        {"", ""},
        {"\x01start", "\\x01start"},
        {"tab\there", "tab\\there"},
        {"line\nbreak\r", "line\\nbreak\\r"},
        {"end\x7f", "end\\x7f"},
        {"caf\xc3\xa9 \x1b[2J", "caf\xc3\xa9 \\x1b[2J"}, // UTF-8 passes, the escape does not
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cli::VisibleText(c.text), c.shown) << c.shown;
        // Added behind a line already begun, the escapes still start where the text does.
        std::string line = "a\tb ";
        cli::AppendVisibleText(line, c.text);
        EXPECT_EQ(line, "a\tb " + c.shown) << c.shown;
    }
    EXPECT_EQ(cli::VisibleName(""), "(no name)");
    std::string line = "x ";
    cli::AppendVisibleName(line, "");
    EXPECT_EQ(line, "x (no name)");
}

// Each column of the table for people at its width, numbers to the right and words to the left,
// with the mark of an encrypted entry after the name.
TEST(CliList, TableLinesKeepTheirColumns) {
    testutil::ScratchDir dir;
    testutil::WriteFile(dir / "f.txt", "some content");
    testutil::WriteFile(dir / "big.txt", std::string(5000, 'a'));
    ASSERT_EQ(testutil::Run({"touch", "-d", "2024-07-15 13:45:58", "f.txt"}, nullptr, dir.Path()), 0);
    ASSERT_EQ(testutil::Run({"touch", "-d", "1999-12-31 23:59:58", "big.txt"}, nullptr, dir.Path()), 0);
    struct Case {
        std::vector<std::string> zip;
        std::string line;
    } cases[] = {
        {{"-0", "stored.zip", "f.txt"},
         "          12           12    0%  Stored       2024-07-15 13:45:58  f.txt\n"},
        {{"-9", "deflated.zip", "big.txt"},
         "        5000           23  100%  DFLT-X       1999-12-31 23:59:58  big.txt\n"},
        {{"-0", "-P", "pw", "encrypted.zip", "f.txt"},
         "          12           12    0%  Stored       2024-07-15 13:45:58  f.txt *\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> zip = {"zip", "-q", "-X"};
        zip.insert(zip.end(), c.zip.begin(), c.zip.end());
        ASSERT_EQ(testutil::Run(zip, nullptr, dir.Path()), 0);
        std::string out;
        EXPECT_EQ(testutil::Run({KESTRAFIL_CLI, "l", dir / c.zip[c.zip.size() - 2]}, &out), 0) << out;
        EXPECT_NE(out.find("\n" + c.line), std::string::npos) << out;
    }
}

TEST(CliList, ArchiveRecord) {
    testutil::ScratchDir dir;
    testutil::WriteFile(dir / "f.txt", "some content");
    ASSERT_EQ(testutil::Run({"zip", "-q", "a.zip", "f.txt"}, nullptr, dir.Path()), 0);
    const auto zip = testutil::ReadFile(dir / "a.zip");
    const uint32_t cd = dav::GetLE32(&zip[zip.size() - 22 + 16]);

    std::string out;
    EXPECT_EQ(testutil::Run({KESTRAFIL_CLI, "l", "--tsv", dir / "a.zip"}, &out), 0);
    char crc[9];
    std::snprintf(crc, sizeof crc, "%08x", dav::Crc32("some content", 12));
    const std::string a = "A\tZIP\t" + std::to_string(cd) + "\n";
    const std::string e = "E\tf.txt\t12\t12\t0\tStored\t" + std::string(crc) + "\t";
    EXPECT_EQ(out.substr(0, a.size() + e.size()), a + e) << out;
    EXPECT_NE(out.find("\t0\t0\nS\t1\t12\t12\t0\n"), std::string::npos) << out;

    // A mask and an exclusion narrow the listing; the table for people names the entry too.
    testutil::WriteFile(dir / "g.log", "log");
    ASSERT_EQ(testutil::Run({"zip", "-q", "a.zip", "g.log"}, nullptr, dir.Path()), 0);
    EXPECT_EQ(testutil::Run({KESTRAFIL_CLI, "l", "--tsv", dir / "a.zip", "*", "-x", "*.txt"}, &out), 0);
    EXPECT_EQ(out.find("f.txt"), std::string::npos) << out;
    EXPECT_NE(out.find("E\tg.log\t"), std::string::npos) << out;
    EXPECT_EQ(testutil::Run({KESTRAFIL_CLI, "l", dir / "a.zip"}, &out), 0);
    EXPECT_NE(out.find("f.txt"), std::string::npos) << out;
    EXPECT_NE(out.find("2 files"), std::string::npos) << out;

    testutil::WriteFile(dir / "notes.txt", "nothing to see here, just words\n");
    EXPECT_EQ(testutil::Run({KESTRAFIL_CLI, "l", "--tsv", dir / "notes.txt"}, &out), 2);
    EXPECT_NE(out.find("A\tNot avail.\t-1\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Unknown file type (25328)"), std::string::npos) << out;
    EXPECT_EQ(testutil::Run({KESTRAFIL_CLI, "l", dir / "missing.zip"}, &out), 2);
    EXPECT_NE(out.find("File not found (25192)"), std::string::npos) << out;

    EXPECT_EQ(cli::TsvEscape("a\tb\nc\\d"), "a\\tb\\nc\\\\d");
}

TEST(CliExtract, ExtractFlatTestAndExitStatuses) {
    testutil::ScratchDir dir;
    ASSERT_EQ(testutil::Run({"mkdir", "-p", dir / "src/sub"}), 0);
    testutil::WriteFile(dir / "src/top.txt", "top\n");
    testutil::WriteFile(dir / "src/sub/deep.txt", "deep\n");
    ASSERT_EQ(testutil::Run({"zip", "-qr", "../a.zip", "."}, nullptr, dir / "src"), 0);
    ASSERT_EQ(testutil::Run({"zip", "-qr", "-P", "pw", "../enc.zip", "."}, nullptr, dir / "src"), 0);
    std::string out;

    EXPECT_EQ(testutil::Run({KESTRAFIL_CLI, "x", "-q", "-o", dir / "x", dir / "a.zip"}, &out), 0) << out;
    EXPECT_EQ(testutil::ReadText(dir / "x/sub/deep.txt"), "deep\n");
    EXPECT_EQ(
        testutil::Run({KESTRAFIL_CLI, "e", "-o", dir / "e", dir / "a.zip", "*.txt", "-x", "top*"}, &out), 0);
    EXPECT_EQ(testutil::ListDir(dir / "e"), std::vector<std::string>{"deep.txt"});

    // -n keeps what is there, -y replaces it.
    testutil::WriteFile(dir / "x/top.txt", "changed");
    EXPECT_EQ(testutil::Run({KESTRAFIL_CLI, "x", "-n", "-o", dir / "x", dir / "a.zip"}, &out), 0);
    EXPECT_EQ(testutil::ReadText(dir / "x/top.txt"), "changed");
    EXPECT_EQ(testutil::Run({KESTRAFIL_CLI, "x", "-y", "-o", dir / "x", dir / "a.zip"}, &out), 0);
    EXPECT_EQ(testutil::ReadText(dir / "x/top.txt"), "top\n");

    // t writes nothing, whether entries pass or fail: not beside the archive, not in the current
    // folder (the scratch folder here), nowhere else in it.
    const auto before = testutil::SnapshotTree(dir.Path());
    EXPECT_EQ(testutil::Run({KESTRAFIL_CLI, "t", dir / "a.zip"}, &out, dir.Path()), 0);
    EXPECT_NE(out.find("sub/deep.txt\tOK\n"), std::string::npos) << out;
    // A wrong password: every entry fails, status 1; no password at all on a pipe: the same.
    EXPECT_EQ(testutil::Run({KESTRAFIL_CLI, "t", "-p", "nope", dir / "enc.zip"}, &out, dir.Path()), 1);
    EXPECT_NE(out.find("top.txt\tFAIL\t"), std::string::npos) << out;
    // A password problem is said as one, not as a cancel followed by a CRC failure.
    EXPECT_NE(out.find("Invalid password: wrong password (26517)"), std::string::npos) << out;
    EXPECT_EQ(out.find("(25151)"), std::string::npos) << out;
    EXPECT_EQ(testutil::Run({KESTRAFIL_CLI, "t", dir / "enc.zip"}, &out, dir.Path()), 1);
    EXPECT_NE(out.find("no password given (-p gives one) (26517)"), std::string::npos) << out;
    EXPECT_EQ(testutil::Run({KESTRAFIL_CLI, "t", "-p", "pw", dir / "enc.zip"}, &out, dir.Path()), 0) << out;
    EXPECT_EQ(testutil::TreeChanges(before, testutil::SnapshotTree(dir.Path())), std::vector<std::string>{});

    // A file nobody here reads gets the same message from every command.
    testutil::WriteFile(dir / "plain.txt", "not an archive at all, only words\n");
    for (const char* command : {"l", "x", "t"}) {
        EXPECT_EQ(testutil::Run({KESTRAFIL_CLI, command, "-o", dir / "n", dir / "plain.txt"}, &out), 2)
            << command;
        EXPECT_NE(out.find("Unknown file type (25328)"), std::string::npos) << command << ": " << out;
    }
}

// An entry without a name is neither hidden nor written under an invented path: it is listed and
// tested as nameless, and extracting it fails with its own message.
TEST(CliExtract, NamelessEntryIsListedAndReported) {
    testutil::ScratchDir dir;
    const std::string py = R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], 'w') as z:
    z.writestr('a.txt', 'aaa')
    z.writestr(zipfile.ZipInfo(''), 'nameless data')
    z.writestr('b.txt', 'bbb')
)";
    ASSERT_EQ(testutil::Run({"python3", "-c", py, dir / "n.zip"}), 0);
    std::string out;
    EXPECT_EQ(testutil::Run({KESTRAFIL_CLI, "l", dir / "n.zip"}, &out), 0) << out;
    EXPECT_NE(out.find("(no name)"), std::string::npos) << out;
    EXPECT_NE(out.find("3 files"), std::string::npos) << out;
    EXPECT_EQ(testutil::Run({KESTRAFIL_CLI, "t", dir / "n.zip"}, &out), 0) << out;
    EXPECT_NE(out.find("(no name)\tOK\n"), std::string::npos) << out;
    EXPECT_EQ(testutil::Run({KESTRAFIL_CLI, "x", "-o", dir / "x", dir / "n.zip"}, &out), 1) << out;
    EXPECT_NE(out.find("(no name): Invalid file name: the entry has no name (25245)"), std::string::npos)
        << out;
    EXPECT_EQ(testutil::ListDir(dir / "x"), (std::vector<std::string>{"a.txt", "b.txt"}));
}

// A directory whose last header is damaged: the rest of the archive is not lost without a word.
TEST(CliExtract, DamagedDirectoryIsReportedAndTheRestRecovered) {
    testutil::ScratchDir dir;
    ASSERT_EQ(testutil::Run({"mkdir", "-p", dir / "src"}), 0);
    for (const char* name : {"one.txt", "two.txt", "three.txt"})
        testutil::WriteFile(dir / "src/" + name, std::string(name) + " holds these words\n");
    ASSERT_EQ(testutil::Run({"zip", "-qj", dir / "a.zip", dir / "src/one.txt", dir / "src/two.txt",
                             dir / "src/three.txt"}),
              0);
    std::vector<uint8_t> zip = testutil::ReadFile(dir / "a.zip");
    const std::string bytes(zip.begin(), zip.end());
    const size_t last = bytes.rfind(std::string("PK\x01\x02", 4));
    ASSERT_NE(last, std::string::npos);
    zip[last + 1] = 'X';
    testutil::WriteFile(dir / "cut.zip", zip.data(), zip.size());

    std::string out;
    EXPECT_EQ(testutil::Run({KESTRAFIL_CLI, "l", "--tsv", dir / "cut.zip"}, &out), 1);
    EXPECT_NE(out.find("the central directory ends after 2 of 3 entries (25114)"), std::string::npos) << out;
    EXPECT_NE(out.find("E\tthree.txt\t"), std::string::npos) << out;
    EXPECT_EQ(testutil::Run({KESTRAFIL_CLI, "x", "-o", dir / "x", dir / "cut.zip"}, &out), 1);
    EXPECT_EQ(testutil::ListDir(dir / "x"), (std::vector<std::string>{"one.txt", "three.txt", "two.txt"}));
    EXPECT_EQ(testutil::ReadText(dir / "x/three.txt"), "three.txt holds these words\n");

    // Bytes in front that the offsets do not count are no damage at all.
    std::vector<uint8_t> padded(100, 0);
    const std::vector<uint8_t> good = testutil::ReadFile(dir / "a.zip");
    padded.insert(padded.end(), good.begin(), good.end());
    testutil::WriteFile(dir / "padded.zip", padded.data(), padded.size());
    EXPECT_EQ(testutil::Run({KESTRAFIL_CLI, "x", "-o", dir / "p", dir / "padded.zip"}, &out), 0) << out;
    EXPECT_EQ(testutil::ListDir(dir / "p"), (std::vector<std::string>{"one.txt", "three.txt", "two.txt"}));

    // Cut short in the third entry's data, the archive has no directory and no end record: it is a
    // damaged ZIP, its whole entries still come back, and the cut one fails (what was read of it
    // stays, as with every entry whose data are damaged).
    const size_t third = bytes.find("three.txt");
    ASSERT_NE(third, std::string::npos);
    testutil::WriteFile(dir / "short.zip", good.data(), third + 20);
    for (const char* command : {"l", "x", "t"}) {
        EXPECT_EQ(testutil::Run({KESTRAFIL_CLI, command, "-o", dir / "s", dir / "short.zip"}, &out), 1)
            << out;
        EXPECT_NE(out.find("damaged ZIP: end of central directory not found"), std::string::npos)
            << command << ": " << out;
        EXPECT_EQ(out.find("Unknown file type"), std::string::npos) << command << ": " << out;
        if (std::string(command) == "t") {
            EXPECT_NE(out.find("three.txt\tFAIL"), std::string::npos) << out;
        }
    }
    EXPECT_EQ(testutil::ReadText(dir / "s/one.txt"), "one.txt holds these words\n");
    EXPECT_EQ(testutil::ReadText(dir / "s/two.txt"), "two.txt holds these words\n");
}

// Entries whose stream does not end where it must, or whose bytes another entry shares, never
// pass: each is reported with its number and not counted OK, the sound entry beside it goes on,
// and the status says some entries failed. 7z shows who is right where it checks the same thing.
TEST(CliExtract, DamagedStreamsAndOverlappingEntriesFail) {
    const std::string py = R"(
import bz2, random, struct, sys, zipfile, zlib
d = sys.argv[1]
def raw(data, level=9):
    c = zlib.compressobj(level, zlib.DEFLATED, -15)
    return c.compress(data) + c.flush()
def entry(name, method, packed, size, crc, offset):
    n = name.encode()
    local = struct.pack('<IHHHHHIIIHH', 0x04034b50, 20, 0, method, 0, 0x5821, crc, len(packed), size, len(n), 0) + n
    central = struct.pack('<IHHHHHHIIIHHHHHII', 0x02014b50, 0x0314, 20, 0, method, 0, 0x5821, crc, len(packed),
                          size, len(n), 0, 0, 0, 0, 0o100644 << 16, offset) + n
    return local + packed, central
def write(path, entries, refs=None):
    # entries: (name, method, packed, size, crc); refs: central records as (entry index, name)
    body, centrals = b'', []
    for e in entries:
        local, central = entry(*e, len(body))
        centrals.append((len(body), e))
        body += local
    if refs is None: refs = [(i, e[0]) for i, e in enumerate(entries)]
    cd = b''.join(entry(name, *entries[i][1:], centrals[i][0])[1] for i, name in refs)
    end = struct.pack('<IHHHHIIH', 0x06054b50, 0, 0, len(refs), len(refs), len(cd), len(body), 0)
    open(d + '/' + path, 'wb').write(body + cd + end)
text = b''.join(b'line %d of the sound entry\n' % i for i in range(200))
sound = ('ok.txt', 8, raw(text), len(text), zlib.crc32(text))
noise = random.Random(7).randbytes(15000)
# The declared size is smaller than what the stream gives: the CRC is of the declared bytes.
write('smaller.zip', [sound, ('big.bin', 8, raw(noise), 4, zlib.crc32(noise[:4]))])
# The declared size is larger: the stream ends first.
write('larger.zip', [sound, ('short.txt', 8, raw(text), len(text) + 100, zlib.crc32(text))])
# The last byte flipped: the output is unchanged, the end mark is damaged.
flipped = bytearray(raw(text))
flipped[-1] ^= 0xFF
write('flipped.zip', [sound, ('flipped.txt', 8, bytes(flipped), len(text), zlib.crc32(text))])
# A BZip2 stream without its last bytes (end mark and stream CRC); the block itself is whole.
cut = bz2.compress(text)[:-4]
write('bzcut.zip', [sound, ('cut.txt', 12, cut, len(text), zlib.crc32(text))])
# A stored entry whose two sizes differ.
write('stored.zip', [sound, ('sizes.txt', 0, text, 100, zlib.crc32(text))])
# Many central records point at one local header and its data.
zeros = bytes(1 << 20)
write('shared.zip', [('bomb.bin', 8, raw(zeros), len(zeros), zlib.crc32(zeros)), sound],
      [(0, 'bomb%02d.bin' % i) for i in range(16)] + [(1, 'ok.txt')])
# The last entry's compressed size runs into the central directory.
longer = raw(text) + b'\0' * 40
write('intodir.zip', [sound, ('runs.txt', 8, raw(text), len(text), zlib.crc32(text))])
b = bytearray(open(d + '/intodir.zip', 'rb').read())
for sig in (b'PK\x03\x04', b'PK\x01\x02'):
    at = b.rfind(sig)
    struct.pack_into('<I', b, at + (18 if sig == b'PK\x03\x04' else 20), len(raw(text)) + 40)
open(d + '/intodir.zip', 'wb').write(b)
# The local header names another file than the directory, or gives another method or size; the
# data are sound as the directory describes them.
def patch_local(path, name, at, fmt, value):
    b = bytearray(open(d + '/' + path, 'rb').read())
    h = b.find(b'PK\x03\x04' + b'\x14\x00')
    while b[h + 30:h + 30 + len(name)] != name.encode(): h = b.find(b'PK\x03\x04', h + 1)
    struct.pack_into(fmt, b, h + at, value)
    open(d + '/' + path, 'wb').write(b)
write('renamed.zip', [sound, ('other_name.txt', 8, raw(text), len(text), zlib.crc32(text))],
      [(0, 'ok.txt'), (1, 'innocent.txt')])
for path, at, fmt, value in (('method.zip', 8, '<H', 0), ('lsize.zip', 22, '<I', 5)):
    write(path, [sound, ('local.txt', 8, raw(text), len(text), zlib.crc32(text))])
    patch_local(path, 'local.txt', at, fmt, value)
# The end record counts 65,535 entries, or another directory size, than the directory holds.
for path, at, fmt, value in (('count.zip', 8, '<HH', (0xFFFF, 0xFFFF)), ('dirsize.zip', 12, '<I', None)):
    write(path, [sound])
    b = bytearray(open(d + '/' + path, 'rb').read())
    end = b.rfind(b'PK\x05\x06')
    if value is None: value = (struct.unpack_from('<I', b, end + 12)[0] + 10,)
    struct.pack_into(fmt, b, end + at, *value)
    open(d + '/' + path, 'wb').write(b)
# Sound: each method, and an empty entry.
with zipfile.ZipFile(d + '/sound.zip', 'w') as z:
    z.writestr('deflate.txt', text, zipfile.ZIP_DEFLATED)
    z.writestr('bzip2.txt', text, zipfile.ZIP_BZIP2)
    z.writestr('stored.txt', text, zipfile.ZIP_STORED)
    z.writestr('empty.txt', b'', zipfile.ZIP_DEFLATED)
)";
    // Deflate64 comes from 7z; its sizes are then patched.
    const std::string patch = R"(
import struct, sys, zlib
d = sys.argv[1]
text = open(d + '/src/d64.txt', 'rb').read()
for path, size in (('/d64small.zip', 4), ('/d64large.zip', len(text) + 100)):
    b = bytearray(open(d + '/d64.zip', 'rb').read())
    crc = zlib.crc32(text[:size])
    at = 0
    while (at := b.find(b'PK', at)) >= 0:
        sig = bytes(b[at:at + 4])
        if sig == b'PK\x03\x04' and b[at + 30:at + 37] == b'd64.txt':
            struct.pack_into('<I', b, at + 14, crc)
            struct.pack_into('<I', b, at + 22, size)
        if sig == b'PK\x01\x02' and b[at + 46:at + 53] == b'd64.txt':
            struct.pack_into('<I', b, at + 16, crc)
            struct.pack_into('<I', b, at + 24, size)
        at += 1
    open(d + path, 'wb').write(b)
)";
    testutil::ScratchDir dir;
    ASSERT_EQ(testutil::Run({"python3", "-c", py, dir.Path()}), 0);
    ASSERT_EQ(testutil::Run({"mkdir", "-p", dir / "src"}), 0);
    std::string text;
    for (int i = 0; i < 200; ++i) text += "line " + std::to_string(i) + " of the sound entry\n";
    testutil::WriteFile(dir / "src/ok.txt", text);
    testutil::WriteFile(dir / "src/d64.txt", text);
    ASSERT_EQ(testutil::Run({"7z", "a", "-tzip", "-mm=Deflate64", "../d64.zip", "ok.txt", "d64.txt"}, nullptr,
                            dir / "src"),
              0);
    ASSERT_EQ(testutil::Run({"python3", "-c", patch, dir.Path()}), 0);
    struct Case {
        const char* archive;
        std::vector<std::string> bad; // reported, never OK, never extracted as good
        int message;                  // 0: a sound archive
        bool sevenZipFails;
        std::vector<std::string> warned = {}; // reported, yet extracted and tested OK
    } cases[] = {
        {"smaller.zip", {"big.bin"}, 25153, true},     // declared size smaller than the stream gives
        {"larger.zip", {"short.txt"}, 25153, true},    // the stream ends before the declared size
        {"flipped.zip", {"flipped.txt"}, 25176, true}, // end mark damaged: the data run out first
        {"bzcut.zip", {"cut.txt"}, 25176, true},       // BZip2 stream without its end
        {"stored.zip", {"sizes.txt"}, 25153, true},    // stored entry whose sizes differ
        {"shared.zip", {"bomb00.bin", "bomb07.bin", "bomb15.bin"}, 25114, false}, // one data range for many
        {"intodir.zip", {"runs.txt"}, 25114, true}, // data run into the central directory
        {"d64small.zip", {"d64.txt"}, 25153, true}, // Deflate64: declared size smaller
        {"d64large.zip", {"d64.txt"}, 25153, true}, // Deflate64: the stream ends first
        // The directory's name, method and sizes stand over the local header's.
        {"renamed.zip", {}, 25249, false, {"innocent.txt"}},
        {"method.zip", {}, 25249, true, {"local.txt"}},
        {"lsize.zip", {}, 25249, true, {"local.txt"}},
        // The end record disagrees with the directory: the entries there are still read.
        {"count.zip", {}, 25114, true},
        {"dirsize.zip", {}, 25114, true},
        {"sound.zip", {}, 0, false},
        {"d64.zip", {}, 0, false},
    };
    for (const auto& c : cases) {
        const std::string archive = dir / c.archive;
        const int status = c.message ? 1 : 0;
        std::string out;
        EXPECT_EQ(testutil::Run({KESTRAFIL_CLI, "t", archive}, &out), status) << c.archive << ": " << out;
        if (c.message) {
            EXPECT_NE(out.find("(" + std::to_string(c.message) + ")"), std::string::npos)
                << c.archive << ": " << out;
        } else {
            EXPECT_EQ(out.find("FAIL"), std::string::npos) << c.archive << ": " << out;
        }
        for (const std::string& name : c.warned)
            EXPECT_NE(out.find(name + ": "), std::string::npos)
                << c.archive << ": " << name << " not reported";
        for (const std::string& name : c.bad) {
            EXPECT_NE(out.find(name + ": "), std::string::npos)
                << c.archive << ": " << name << " not reported";
            EXPECT_EQ(out.find(name + "\tOK"), std::string::npos)
                << c.archive << ": " << name << " counted OK";
        }
        std::vector<std::string> good = {"ok.txt"};
        good.insert(good.end(), c.warned.begin(), c.warned.end());
        if (std::string(c.archive) == "sound.zip")
            good = {"deflate.txt", "bzip2.txt", "stored.txt", "empty.txt"};
        if (std::string(c.archive) == "d64.zip") good = {"ok.txt", "d64.txt"};
        for (const std::string& name : good)
            EXPECT_NE(out.find(name + "\tOK\n"), std::string::npos) << c.archive << ": " << out;

        const std::string target = dir / (std::string("x-") + c.archive);
        EXPECT_EQ(testutil::Run({KESTRAFIL_CLI, "x", "-q", "-o", target, archive}, &out), status)
            << c.archive << ": " << out;
        if (c.message) {
            EXPECT_NE(out.find("(" + std::to_string(c.message) + ")"), std::string::npos)
                << c.archive << ": " << out;
        }
        EXPECT_EQ(testutil::ReadText(target + "/" + good[0]), text) << c.archive;
        for (const std::string& name : c.warned)
            EXPECT_EQ(testutil::ReadText(target + "/" + name), text) << c.archive << ": " << name;
        EXPECT_EQ(testutil::Run({"7z", "t", archive}) != 0, c.sevenZipFails) << c.archive;
    }
    // Refused entries are not written at all: only the sound one lands.
    EXPECT_EQ(testutil::ListDir(dir / "x-shared.zip"), std::vector<std::string>{"ok.txt"});
    EXPECT_EQ(testutil::ListDir(dir / "x-intodir.zip"), std::vector<std::string>{"ok.txt"});
    EXPECT_EQ(testutil::ListDir(dir / "x-renamed.zip"), (std::vector<std::string>{"innocent.txt", "ok.txt"}));
}

// On a terminal the progress line reports the speed of the bytes done, not 0.0 MB/s.
TEST(CliExtract, ProgressLineShowsSpeedOnATerminal) {
    testutil::ScratchDir dir;
    std::string big(8 << 20, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 24);
    testutil::WriteFile(dir / "big.bin", big);
    ASSERT_EQ(testutil::Run({"zip", "-qj0", dir / "big.zip", dir / "big.bin"}), 0);
    // python's pty gives the tool a terminal for its standard error.
    const std::string script = "import os,pty,sys\n"
                               "pid,fd=pty.fork()\n"
                               "if pid==0: os.execv(sys.argv[1],sys.argv[1:])\n"
                               "out=b''\n"
                               "while True:\n"
                               "    try: d=os.read(fd,4096)\n"
                               "    except OSError: break\n"
                               "    if not d: break\n"
                               "    out+=d\n"
                               "sys.stdout.write(out.decode('utf-8','replace'))\n";
    std::string out;
    ASSERT_EQ(
        testutil::Run({"python3", "-c", script, KESTRAFIL_CLI, "x", "-y", "-o", dir / "x", dir / "big.zip"},
                      &out),
        0);
    const size_t full = out.find("100%");
    ASSERT_NE(full, std::string::npos) << out;
    const size_t mbs = out.find("MB/s", full);
    ASSERT_NE(mbs, std::string::npos) << out;
    const double speed = std::atof(out.substr(full + 4, mbs - full - 4).c_str());
    EXPECT_GT(speed, 0.0) << out;
}

// A target folder that cannot be used stops the run before anything is written anywhere.
TEST(CliExtract, UnusableTargetFolderStopsTheRun) {
    testutil::ScratchDir dir;
    testutil::WriteFile(dir / "f.txt", "words\n");
    ASSERT_EQ(testutil::Run({"zip", "-qj", dir / "a.zip", dir / "f.txt"}), 0);
    testutil::WriteFile(dir / "plain", "a file where the folder should be\n");
    const auto before = testutil::SnapshotTree(dir.Path());
    for (const std::string& target : {dir / "plain", dir / "plain/sub"}) {
        std::string out;
        EXPECT_EQ(testutil::Run({KESTRAFIL_CLI, "x", "-o", target, dir / "a.zip"}, &out, dir.Path()), 2)
            << target;
        EXPECT_NE(out.find(target + ": Access permissions: Not a directory (25274)"), std::string::npos)
            << out;
    }
    EXPECT_EQ(testutil::TreeChanges(before, testutil::SnapshotTree(dir.Path())), std::vector<std::string>{});
}

// Clear words for what is no archive, for masks that match nothing, and names that cannot rewrite
// the terminal.
TEST(CliExtract, WhatIsNoArchiveMasksThatMatchNothingAndControlCharacters) {
    testutil::ScratchDir dir;
    ASSERT_EQ(testutil::Run({"mkdir", "-p", dir / "folder"}), 0);
    ASSERT_EQ(testutil::Run({"mkfifo", dir / "pipe"}), 0);
    const std::string py = "import zipfile,sys\n"
                           "z=zipfile.ZipFile(sys.argv[1],'w')\n"
                           "z.writestr('plain.txt','words')\n"
                           "z.writestr('evil\\x1b[2J\\nname.txt','x')\n"
                           "z.close()\n";
    ASSERT_EQ(testutil::Run({"python3", "-c", py, dir / "a.zip"}), 0);

    struct Row {
        std::vector<std::string> args;
        int status;
        std::string expected;
    };
    const std::vector<Row> rows = {
        {{"l", dir / "folder"}, 2, dir / "folder: File is a directory (25110)"},
        {{"x", "-o", dir / "o", dir / "folder"}, 2, dir / "folder: File is a directory (25110)"},
        // A pipe would block the run for ever if it were opened.
        {{"l", dir / "pipe"}, 2, dir / "pipe: Error opening file: not a regular file (25235)"},
        {{"t", dir / "pipe"}, 2, dir / "pipe: Error opening file: not a regular file (25235)"},
        {{"l", dir / "a.zip", "plain*", "typo*"}, 1, dir / "a.zip: no entry matches typo*"},
        {{"x", "-y", "-o", dir / "o", dir / "a.zip", "typo*"}, 1, dir / "a.zip: no entry matches typo*"},
        {{"t", dir / "a.zip", "plain*"}, 0, "plain.txt\tOK"},
        {{"l", dir / "a.zip"}, 0, "evil\\x1b[2J\\nname.txt"},
        {{"l", "--tsv", dir / "a.zip"}, 0, "E\tevil\x1b[2J\\nname.txt\t"},
    };
    for (const Row& row : rows) {
        std::vector<std::string> argv = {KESTRAFIL_CLI};
        argv.insert(argv.end(), row.args.begin(), row.args.end());
        std::string out;
        EXPECT_EQ(testutil::Run(argv, &out), row.status) << row.args[0] << " " << row.args.back() << "\n"
                                                         << out;
        EXPECT_NE(out.find(row.expected), std::string::npos) << row.expected << "\n" << out;
    }
    EXPECT_FALSE(testutil::Exists(dir / "o/plain.txt")); // the typo selected nothing to write
}

// A write that fails (here a file-size limit, as a quota or a small file system gives) is one error
// that names the file and the reason, never followed by a CRC failure; the cut file does not stay
// to pass for an extracted one, nor the folders made only for it, and the entries that fit still
// land.
TEST(CliExtract, WriteFailureNamesTheFileOnce) {
    testutil::ScratchDir dir;
    ASSERT_EQ(testutil::Run({"mkdir", "-p", dir / "src/deep/er"}), 0);
    testutil::WriteFile(dir / "src/small.txt", "small\n");
    std::string big;
    for (int i = 0; big.size() < 300000; ++i) big += std::to_string(i * 7919u % 100003u) + ",";
    testutil::WriteFile(dir / "src/deep/er/big.bin", big);
    ASSERT_EQ(testutil::Run({"zip", "-q0", "../f.zip", "small.txt", "deep/er/big.bin"}, nullptr, dir / "src"),
              0);
    std::string out;
    // SIGXFSZ ignored, so the write returns EFBIG instead of ending the process.
    const int status =
        testutil::Run({"bash", "-c", "trap '' XFSZ; ulimit -f 100; exec \"$0\" x -o \"$1\" \"$2\"",
                       KESTRAFIL_CLI, dir / "x", dir / "f.zip"},
                      &out);
    EXPECT_EQ(status, 1) << out;
    EXPECT_NE(out.find("big.bin: Error writing to file: File too large (25136)"), std::string::npos) << out;
    EXPECT_EQ(out.find("(25151)"), std::string::npos) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    EXPECT_EQ(testutil::ListDir(dir / "x"), std::vector<std::string>{"small.txt"});

    // A name longer than the file system takes fails when its file is opened, after its folder
    // was made: the folder goes with it, a folder that was there before stays.
    const std::string py = R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], 'w') as z:
    z.writestr('made/' + 'n' * 300, 'x')
    z.writestr('kept/' + 'n' * 300, 'x')
)";
    ASSERT_EQ(testutil::Run({"python3", "-c", py, dir / "long.zip"}), 0);
    ASSERT_EQ(testutil::Run({"mkdir", "-p", dir / "y/kept"}), 0);
    EXPECT_EQ(testutil::Run({KESTRAFIL_CLI, "x", "-o", dir / "y", dir / "long.zip"}, &out), 1) << out;
    EXPECT_NE(out.find("Error opening file: File name too long (25235)"), std::string::npos) << out;
    EXPECT_EQ(testutil::ListDir(dir / "y"), std::vector<std::string>{"kept"});
}

// A volume missing from a set is named and stops the run; no engine event is left unanswered.
TEST(CliExtract, MissingVolumeIsNamed) {
    testutil::ScratchDir dir;
    std::string data;
    for (int i = 0; data.size() < 200000; ++i) data += std::to_string(i * 2654435761u) + "\n";
    testutil::WriteFile(dir / "r.txt", data);
    ASSERT_EQ(testutil::Run({"zip", "-q0", "-s", "64k", "s.zip", "r.txt"}, nullptr, dir.Path()), 0);
    std::string out;
    EXPECT_EQ(testutil::Run({KESTRAFIL_CLI, "t", dir / "s.zip"}, &out), 0) << out;
    ASSERT_EQ(std::rename((dir / "s.z02").c_str(), (dir / "gone").c_str()), 0);
    for (const char* command : {"x", "t"}) {
        EXPECT_EQ(testutil::Run({KESTRAFIL_CLI, command, "-o", dir / "x", dir / "s.zip"}, &out), 1) << out;
        EXPECT_NE(out.find("s.z02: the next volume of the set is missing"), std::string::npos) << out;
        EXPECT_EQ(out.find("(25277)"), std::string::npos) << out;
        EXPECT_EQ(out.find("(25443)"), std::string::npos) << out;
    }
}
