// Small entries' files created and written on a second thread against everything on the calling
// thread, on the same archives: the same trees (bytes, file times, modes), the same verdicts and
// reports in the same order, the same counts.
#include "davUnZIP.h"

#include "TestUtil.h"
#include "TreeSnapshot.h"
#include "ZipBuilder.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <map>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace dav;
namespace fs = std::filesystem;

namespace {

std::string Text(size_t n, unsigned seed) {
    return testutil::WordText(n, seed, "w", 70, 7);
}

testutil::ZipEntrySpec Deflated(const std::string& name, const std::string& plain, uint32_t mode = 0100644) {
    testutil::ZipEntrySpec e = testutil::ZipEntry(name);
    e.data = testutil::RawDeflate(plain);
    e.method = 8;
    e.crc = static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(plain.data()), static_cast<uInt>(plain.size())));
    e.uncompressedSize = static_cast<uint32_t>(plain.size());
    e.externalAttr = mode << 16;
    return e;
}

size_t ThreadCount() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& t : fs::directory_iterator("/proc/self/task")) ++n;
    return n;
}

// What a run leaves. Reports and verdicts share one list, so their order is compared too.
struct Outcome {
    testutil::TreeSnapshot tree;
    std::map<std::string, unsigned> modes;
    std::vector<std::string> reports;
    std::vector<std::string> begins;
    // The index OnBegin gives counts the files still being written as they will count once
    // written: an open or a write that then fails makes it one higher than on one thread.
    std::vector<int> indexes;
    int count = 0;
    bool operator==(const Outcome& o) const {
        return tree == o.tree && modes == o.modes && reports == o.reports && begins == o.begins &&
               count == o.count;
    }
};

std::string Show(const Outcome& o) {
    std::string s = "count " + std::to_string(o.count) + "\n";
    for (const auto& r : o.reports) s += r + "\n";
    return s;
}

struct RunInfo {
    size_t mostThreads = 0; // the most threads seen while the run raised its events
    size_t threadsBefore = 0;
};

Outcome Extract(TUnZip& z, const std::string& archive, const std::string& target,
                const std::function<void()>& prepare = nullptr, RunInfo* info = nullptr) {
    Outcome o;
    fs::remove_all(target);
    fs::create_directories(target);
    if (prepare) prepare();
    const size_t before = ThreadCount();
    size_t most = before;
    z.OnError = [&](TZipCommon*, const std::string& a, const std::string& b, const std::string&, int code) {
        o.reports.push_back("error " + a + "|" + b + "|" + std::to_string(code));
    };
    z.OnEnd = [&](TZipCommon*, const std::string& name, bool pass) {
        most = std::max(most, ThreadCount());
        o.reports.push_back(name + (pass ? " ok" : " failed"));
    };
    const TOnBegin configured = z.OnBegin;
    z.OnBegin = [&, configured](TZipCommon* sender, const std::string& name, int index, bool& extract) {
        o.begins.push_back(name);
        o.indexes.push_back(index);
        if (configured) configured(sender, name, index, extract);
    };
    z.SetFileSpec({"*"});
    z.SetArchiveFile(archive);
    z.SetExtractDir(target);
    o.count = z.Extract();
    o.tree = testutil::SnapshotTree(target, true);
    for (auto& [path, entry] : o.tree) {
        if (entry.kind == 'd') entry.mtimeNs = 0; // a folder's time is the time of its last file
        struct stat st;
        if (::lstat((target + "/" + path).c_str(), &st) == 0) o.modes[path] = st.st_mode & 07777;
    }
    if (info) {
        info->mostThreads = most;
        info->threadsBefore = before;
    }
    EXPECT_EQ(ThreadCount(), before) << "the writer ends with the run";
    return o;
}

// The same run on one thread and with files written behind; returns the threaded outcome.
Outcome ExpectSameOnBothRoutes(const std::string& archive, const std::string& target,
                               const std::function<void(TUnZip&)>& configure,
                               const std::function<void()>& prepare = nullptr, RunInfo* info = nullptr,
                               bool exactIndexes = true) {
    TUnZip one, two;
    one.SetThreads(1);
    configure(one);
    configure(two);
    const Outcome single = Extract(one, archive, target, prepare);
    const Outcome threaded = Extract(two, archive, target, prepare, info);
    EXPECT_EQ(threaded, single) << "threaded:\n" << Show(threaded) << "single:\n" << Show(single);
    EXPECT_EQ(threaded.modes, single.modes);
    EXPECT_EQ(threaded.begins, single.begins);
    EXPECT_EQ(threaded.count, single.count);
    if (exactIndexes) {
        EXPECT_EQ(threaded.indexes, single.indexes);
    }
    if (threaded.tree != single.tree) {
        for (const auto& line : testutil::TreeChanges(single.tree, threaded.tree)) ADD_FAILURE() << line;
    }
    return threaded;
}

} // namespace

// A tree of tiny files made by zip (folders, modes, times), into an empty target and over one
// that already holds files, links and folders in the way, with every overwrite rule.
TEST(ZipWriteBehind, TinyFilesMatchOneThread) {
    KESTRAFIL_REQUIRE_TOOL("zip");
    testutil::ScratchDir dir;
    const std::string src = dir / "src";
    const unsigned modes[] = {0644, 0600, 0755, 0444, 0640};
    for (int d = 0; d < 8; ++d) {
        const std::string folder = src + "/d" + std::to_string(d) + (d == 7 ? "/deep/er" : "");
        fs::create_directories(folder);
        for (int f = 0; f < 30; ++f) {
            const std::string path = folder + "/f" + std::to_string(f) + ".txt";
            testutil::WriteFile(path,
                                f == 0 ? std::string() : Text(size_t(f * 37 + d), unsigned(d * 100 + f)));
            ::chmod(path.c_str(), modes[(d + f) % 5]);
            const struct timespec t[2] = {{0, UTIME_OMIT}, {1500000000 + d * 86400 + f * 61, 0}};
            ::utimensat(AT_FDCWD, path.c_str(), t, 0);
        }
    }
    const std::string archive = dir / "tiny.zip";
    ASSERT_EQ(testutil::Run({"zip", "-q", "-r", archive, "."}, nullptr, src), 0);

    const std::string out = dir / "out", outside = dir / "outside.txt";
    // Things in the way: an old file, a read-only one, a link to a file outside, a folder where a
    // file goes, and a file where a folder goes.
    const auto obstacles = [&] {
        testutil::WriteFile(outside, "not to be touched");
        fs::create_directories(out + "/d0");
        fs::create_directories(out + "/d1/f3.txt");
        testutil::WriteFile(out + "/d0/f1.txt", "old");
        testutil::WriteFile(out + "/d0/f2.txt", "old, read-only");
        ::chmod((out + "/d0/f2.txt").c_str(), 0444);
        fs::create_symlink(outside, out + "/d0/f4.txt");
        testutil::WriteFile(out + "/d2", "a file where a folder goes");
        // Their times are fixed, so a file left alone shows the same on both runs.
        const struct timespec t[2] = {{0, UTIME_OMIT}, {1400000000, 0}};
        for (const char* path : {"/d0/f1.txt", "/d0/f2.txt", "/d0/f4.txt", "/d2"})
            ::utimensat(AT_FDCWD, (out + path).c_str(), t, AT_SYMLINK_NOFOLLOW);
    };
    struct Case {
        const char* name;
        bool obstacles;
        bool confirm;
        TOverwriteMode mode;
    };
    const Case cases[] = {
        {"fresh", false, false, omOverwrite},
        {"overwrite", true, false, omOverwrite},
        {"skip", true, false, omSkip},
        {"ask", true, true, omOverwrite},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RunInfo info;
        const Outcome o = ExpectSameOnBothRoutes(
            archive, out,
            [&](TUnZip& z) {
                z.SetConfirmOverwrites(c.confirm);
                z.SetOverwriteMode(c.mode);
                z.SetCreateStoredDirs(true);
                // Asked: yes, no, and a new name, in turn.
                auto asked = std::make_shared<int>(0);
                z.OnFileExists = [asked](TZipCommon*, const std::string& path, std::string& newName,
                                         TOverwriteMode& mode) {
                    const int turn = (*asked)++ % 3;
                    mode = turn == 1 ? omSkip : omOverwrite;
                    if (turn == 2) newName = path + ".new";
                };
            },
            c.obstacles ? std::function<void()>(obstacles) : nullptr, &info, !c.obstacles);
        EXPECT_GT(info.mostThreads, info.threadsBefore) << "the files were written on a second thread";
        if (c.obstacles) {
            EXPECT_EQ(testutil::ReadText(outside), "not to be touched");
        }
        if (!c.obstacles) {
            EXPECT_EQ(o.count, 8 * 30);
            EXPECT_EQ(o.modes.at("d3/f1.txt"), modes[4]);
            EXPECT_EQ(o.modes.at("d0/f4.txt"), modes[4]);
            EXPECT_EQ(o.tree.at("d7/deep/er/f5.txt").mtimeNs,
                      (1500000000LL + 7 * 86400 + 5 * 61) * 1000000000LL);
        }
    }
}

// Entries past the in-memory bound between small ones, damaged entries in the middle, names that
// repeat or clash with a folder, and names that try to leave the target: no tool writes such an
// archive, so it is built here.
TEST(ZipWriteBehind, LargeDamagedAndClashingEntriesMatchOneThread) {
    testutil::ScratchDir dir;
    const std::string large = Text(600 << 10, 3);
    std::vector<testutil::ZipEntrySpec> e;
    for (int i = 0; i < 10; ++i) e.push_back(Deflated("a/s" + std::to_string(i) + ".txt", Text(200 + i, i)));
    e.push_back(Deflated("a/large.txt", large));
    e.push_back(testutil::ZipEntry("a/stored-large.bin", Text(300 << 10, 4)));
    e.push_back(Deflated("a/flipped.txt", Text(5000, 5)));
    e.back().data[e.back().data.size() / 2] ^= 0x55;
    e.push_back(Deflated("a/wrong-crc.txt", Text(700, 6)));
    *e.back().crc ^= 1;
    e.push_back(Deflated("a/cut.txt", Text(9000, 7)));
    e.back().data.resize(e.back().data.size() / 2);
    e.push_back(testutil::ZipEntry("a/unknown-method.txt", "xyz"));
    e.back().method = 77;
    e.push_back(testutil::ZipEntry("a/stored-sizes-differ.txt", "abcdef"));
    e.back().uncompressedSize = 4;
    e.push_back(Deflated("dup.txt", "first"));
    e.push_back(Deflated("dup.txt", "second"));
    e.push_back(Deflated("clash", "a file first"));
    e.push_back(Deflated("clash/inner.txt", "then a file beneath it"));
    e.push_back(Deflated("other/inner.txt", "a file first"));
    e.push_back(Deflated("other", "then a file where its folder is"));
    e.push_back(Deflated("../escape.txt", "kept inside"));
    e.push_back(Deflated("/abs/olute.txt", "kept inside"));
    e.push_back(testutil::ZipEntry("folder/", ""));
    e.back().externalAttr = (040750u << 16) | 0x10;
    e.push_back(Deflated("folder/in.txt", "in a folder entry", 0100600));
    for (int i = 0; i < 10; ++i)
        e.push_back(Deflated("b/t" + std::to_string(i) + ".txt", Text(90 + i, 50 + i)));
    const auto bytes = testutil::BuildZip(e);
    const std::string archive = dir / "mixed.zip";
    testutil::WriteFile(archive, bytes.data(), bytes.size());

    for (const TOverwriteMode mode : {omOverwrite, omSkip}) {
        SCOPED_TRACE(mode == omSkip ? "skip" : "overwrite");
        const Outcome o = ExpectSameOnBothRoutes(
            archive, dir / "out",
            [&](TUnZip& z) {
                z.SetConfirmOverwrites(false);
                z.SetOverwriteMode(mode);
                z.SetCreateStoredDirs(true);
            },
            nullptr, nullptr, false);
        EXPECT_EQ(o.tree.at("a/large.txt").bytes, std::vector<uint8_t>(large.begin(), large.end()));
        // The second of two entries of one name is skipped only when the first is there to see.
        EXPECT_EQ(testutil::ReadText(dir / "out/dup.txt"), mode == omSkip ? "first" : "second");
        EXPECT_EQ(o.tree.count("escape.txt"), 1u);
        EXPECT_FALSE(testutil::Exists(dir / "escape.txt"));
        for (const char* failed : {"a/flipped.txt", "a/wrong-crc.txt", "a/cut.txt"})
            EXPECT_NE(std::find(o.reports.begin(), o.reports.end(), dir / "out/" + failed + " failed"),
                      o.reports.end())
                << failed << "\n"
                << Show(o);
    }
    // Test mode writes nothing on either route.
    for (const int threads : {1, 2}) {
        TUnZip z;
        z.SetThreads(threads);
        z.SetArchiveFile(archive);
        z.SetFileSpec({"*"});
        fs::remove_all(dir / "tested");
        fs::create_directories(dir / "tested");
        z.SetExtractDir(dir / "tested");
        z.TestEntries();
        EXPECT_TRUE(testutil::SnapshotTree(dir / "tested").empty());
    }
}

// A write that fails part-way (here the file-size limit, which needs no full disk and no special
// rights): the file goes, the failure is reported on its entry, the entries after it go on.
TEST(ZipWriteBehind, WriteFailureMatchesOneThread) {
    testutil::ScratchDir dir;
    std::vector<testutil::ZipEntrySpec> e;
    for (int i = 0; i < 30; ++i)
        e.push_back(Deflated("f" + std::to_string(i) + ".txt", Text(i % 7 == 3 ? 9000 : 100 + i, i)));
    const auto bytes = testutil::BuildZip(e);
    const std::string archive = dir / "limit.zip";
    testutil::WriteFile(archive, bytes.data(), bytes.size());

    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit low = saved;
    low.rlim_cur = 4096;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &low), 0);
    const Outcome o = ExpectSameOnBothRoutes(
        archive, dir / "out",
        [](TUnZip& z) {
            z.SetConfirmOverwrites(false);
            z.SetOverwriteMode(omOverwrite);
        },
        nullptr, nullptr, false);
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, oldHandler);
    EXPECT_EQ(o.count, 30 - 4) << Show(o);
    EXPECT_FALSE(testutil::Exists(dir / "out/f3.txt"));
    EXPECT_EQ(o.tree.size(), 30u - 4u);
    EXPECT_NE(std::find(o.reports.begin(), o.reports.end(), dir / "out/f10.txt failed"), o.reports.end())
        << Show(o);
}

// Large entries decoded behind that cannot be written whole: each file goes, and so does a folder
// made for it alone; a folder the files after it went into stays. The small files are written
// while the large ones decode, so their folders are there before the failures are known.
TEST(ZipWriteBehind, LargeEntryWriteFailureMatchesOneThread) {
    KESTRAFIL_REQUIRE_TOOL("7z");
    testutil::ScratchDir dir;
    const std::string src = dir / "src";
    fs::create_directories(src + "/solo");
    fs::create_directories(src + "/shared");
    fs::create_directories(src + "/tree");
    testutil::WriteFile(src + "/solo/large.txt", Text(600 << 10, 71));
    testutil::WriteFile(src + "/shared/large.txt", Text(700 << 10, 72));
    for (int i = 0; i < 20; ++i) {
        testutil::WriteFile(src + "/shared/s" + std::to_string(i) + ".txt", Text(200 + i, 80 + i));
        testutil::WriteFile(src + "/tree/t" + std::to_string(i) + ".txt", Text(300 + i, 120 + i));
    }
    const std::string archive = dir / "large.zip";
    std::string log;
    ASSERT_EQ(testutil::Run({"7z", "a", "-tzip", "-mm=LZMA", archive, "solo", "shared", "tree"}, &log, src),
              0)
        << log;

    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit low = saved;
    low.rlim_cur = 64 << 10;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &low), 0);
    RunInfo info;
    const auto configure = [](TUnZip& z) {
        z.SetConfirmOverwrites(false);
        z.SetOverwriteMode(omOverwrite);
    };
    const Outcome o = ExpectSameOnBothRoutes(archive, dir / "out", configure, nullptr, &info, false);
    TUnZip probe;
    configure(probe);
    Extract(probe, archive, dir / "probe");
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, oldHandler);
    EXPECT_EQ(probe.DecodedBehind(), 2);
    EXPECT_GE(info.mostThreads, info.threadsBefore + 2) << "a writing and a decoding thread";
    EXPECT_EQ(o.count, 40) << Show(o);
    EXPECT_FALSE(testutil::Exists(dir / "out/solo"));
    EXPECT_FALSE(testutil::Exists(dir / "out/shared/large.txt"));
    EXPECT_TRUE(testutil::Exists(dir / "out/shared/s19.txt"));
    for (const char* name : {"solo/large.txt", "shared/large.txt"})
        EXPECT_NE(
            std::find(o.reports.begin(), o.reports.end(), dir / ("out/" + std::string(name)) + " failed"),
            o.reports.end())
            << name << "\n"
            << Show(o);
}

// Cancelled on a given entry: both routes stop at the same place. Cancelled from a verdict while
// later entries are queued: every file reported extracted is whole, and nothing else is there.
TEST(ZipWriteBehind, CancelLeavesOnlyWholeFiles) {
    testutil::ScratchDir dir;
    std::vector<testutil::ZipEntrySpec> e;
    std::map<std::string, std::string> plain;
    for (int i = 0; i < 600; ++i) {
        const std::string name = "c" + std::to_string(i / 50) + "/f" + std::to_string(i) + ".txt";
        plain[name] = Text(50 + i % 300, i);
        e.push_back(Deflated(name, plain[name]));
    }
    const auto bytes = testutil::BuildZip(e);
    const std::string archive = dir / "many.zip";
    testutil::WriteFile(archive, bytes.data(), bytes.size());

    ExpectSameOnBothRoutes(archive, dir / "out", [](TUnZip& z) {
        z.OnBegin = [&z](TZipCommon*, const std::string&, int index, bool&) {
            if (index == 40) z.CancelProcess(true);
        };
    });

    for (const int threads : {1, 2}) {
        SCOPED_TRACE(threads);
        TUnZip z;
        z.SetThreads(threads);
        const std::string out = dir / "cancelled";
        std::vector<std::pair<std::string, bool>> ends;
        size_t endsAtCancel = 0;
        fs::remove_all(out);
        z.OnEnd = [&](TZipCommon*, const std::string& name, bool pass) {
            ends.emplace_back(name, pass);
            if (ends.size() == 100) {
                endsAtCancel = ends.size();
                z.CancelProcess(true);
            }
        };
        z.SetFileSpec({"*"});
        z.SetArchiveFile(archive);
        z.SetExtractDir(out);
        const size_t before = ThreadCount();
        z.Extract();
        EXPECT_EQ(ThreadCount(), before);
        ASSERT_EQ(endsAtCancel, 100u);
        // What was queued when the cancel came is settled, nothing is begun after it.
        EXPECT_LE(ends.size(), endsAtCancel + 65);
        const testutil::TreeSnapshot tree = testutil::SnapshotTree(out, false);
        size_t files = 0;
        for (const auto& [path, entry] : tree) {
            if (entry.kind != 'f') continue;
            ++files;
            const auto end = std::find_if(ends.begin(), ends.end(),
                                          [&](const auto& x) { return x.first == out + "/" + path; });
            EXPECT_NE(end, ends.end()) << path << " is there without a verdict";
            if (end != ends.end() && end->second) {
                EXPECT_EQ(std::string(entry.bytes.begin(), entry.bytes.end()), plain.at(path)) << path;
            }
        }
        EXPECT_EQ(files, ends.size());
    }
}

// A large entry of a slow method is decoded on the writing thread while the small entries after
// it are decoded here: the same files, verdicts and reports in the same order as on one thread,
// for sound and damaged data, and progress that ends at the whole run.
TEST(ZipWriteBehind, LargeSlowEntriesDecodedBehindMatchOneThread) {
    KESTRAFIL_REQUIRE_TOOL("7z");
    testutil::ScratchDir dir;
    const std::string src = dir / "src";
    fs::create_directories(src + "/tree");
    const std::string large = Text(3 << 17, 21); // past what is decoded whole in memory
    testutil::WriteFile(src + "/large.txt", large);
    for (int i = 0; i < 40; ++i)
        testutil::WriteFile(src + "/tree/f" + std::to_string(i) + ".txt", Text(300 + 97 * i, 100 + i));
    // More large entries than may wait for the writing thread at once, between small ones (for
    // LZMA alone: the PPMd decoder is slow under the thread checker).
    for (int i = 0; i < 6; ++i) {
        fs::create_directories(src + "/more/g" + std::to_string(i));
        testutil::WriteFile(src + "/more/g" + std::to_string(i) + "/large.txt",
                            Text((256 << 10) + 4096 * i + 1, 200 + i));
        testutil::WriteFile(src + "/more/g" + std::to_string(i) + "/small.txt", Text(500 + i, 300 + i));
    }
    for (const char* method : {"LZMA", "PPMd", "BZip2"}) {
        SCOPED_TRACE(method);
        const std::string archive = dir / (std::string(method) + ".zip");
        std::string log;
        const bool more = std::string(method) == "LZMA";
        std::vector<std::string> args = {"7z",    "a",         "-tzip", std::string("-mm=") + method,
                                         archive, "large.txt", "tree"};
        if (more) args.push_back("more");
        ASSERT_EQ(testutil::Run(args, &log, src), 0) << log;
        // The same archive with a byte of the large entry's data flipped halfway: the entry
        // fails, the small ones after it do not.
        std::vector<uint8_t> bytes = testutil::ReadFile(archive);
        std::vector<uint8_t> flipped = bytes;
        // large.txt is the first entry: its data follow the first local header.
        const size_t dataAt = 30 + size_t(GetLE16(&bytes[26])) + GetLE16(&bytes[28]);
        flipped[dataAt + GetLE32(&bytes[18]) / 2] ^= 0x5A;
        testutil::WriteFile(dir / "flipped.zip", flipped.data(), flipped.size());

        const auto configure = [](TUnZip& z) {
            z.SetConfirmOverwrites(false);
            z.SetOverwriteMode(omOverwrite);
        };
        TUnZip probe;
        configure(probe);
        const Outcome o = Extract(probe, archive, dir / "out");
        EXPECT_EQ(probe.DecodedBehind(), more ? 7 : 1) << "the large entries went to the writing thread";
        EXPECT_EQ(o.count, more ? 41 + 12 : 41);
        EXPECT_EQ(testutil::ReadText(dir / "out/large.txt"), large);
        ExpectSameOnBothRoutes(archive, dir / "out", configure);
        // A failed entry still counts in the OnBegin index of the entries queued after it.
        const Outcome bad =
            ExpectSameOnBothRoutes(dir / "flipped.zip", dir / "out", configure, nullptr, nullptr, false);
        EXPECT_NE(std::find(bad.reports.begin(), bad.reports.end(), dir / "out/large.txt failed"),
                  bad.reports.end())
            << Show(bad);
        EXPECT_NE(std::find(bad.reports.begin(), bad.reports.end(), dir / "out/tree/f39.txt ok"),
                  bad.reports.end())
            << Show(bad);
        if (more) {
            // The last entries begin once the failed one is settled: from then on the index is
            // the one-thread index again.
            TUnZip one;
            one.SetThreads(1);
            configure(one);
            const Outcome single = Extract(one, dir / "flipped.zip", dir / "out");
            EXPECT_EQ(bad.indexes.back(), single.indexes.back());
        }
    }

    TUnZip z;
    std::vector<int> overall;
    z.OnProgress = [&](TZipCommon*, int, int archivePercent) { overall.push_back(archivePercent); };
    Extract(z, dir / "LZMA.zip", dir / "out");
    ASSERT_EQ(z.DecodedBehind(), 7);
    ASSERT_FALSE(overall.empty());
    EXPECT_TRUE(std::is_sorted(overall.begin(), overall.end()));
    EXPECT_EQ(overall.back(), 100);
}

// Cancelled while the large entry decodes behind: the run ends without waiting for the whole
// entry, which does not pass; the small entries decoded before the cancel keep their verdicts.
// The cancel comes from progress, so it also shows progress reported during the decode.
TEST(ZipWriteBehind, CancelStopsAnEntryDecodedBehind) {
    KESTRAFIL_REQUIRE_TOOL("7z");
    testutil::ScratchDir dir;
    // Letters in no order: cheap to make, slow to decode, so the cancel comes well before the end.
    const size_t largeSize = size_t(10) << 20;
    std::string noise(largeSize, ' ');
    uint32_t x = 31;
    for (char& c : noise) {
        x = x * 1103515245u + 12345u;
        c = "etaoinshrdlucmw\n"[(x >> 27) & 15];
    }
    testutil::WriteFile(dir / "large.txt", noise);
    std::map<std::string, std::string> small;
    for (int i = 0; i < 5; ++i) {
        small["small" + std::to_string(i) + ".txt"] = Text(1000 + i, 40 + i);
        testutil::WriteFile(dir / ("small" + std::to_string(i) + ".txt"), small.rbegin()->second);
    }
    std::string log;
    std::vector<std::string> args = {"7z", "a", "-tzip", "-mm=PPMd", dir / "c.zip", "large.txt"};
    for (const auto& [name, text] : small) args.push_back(name);
    ASSERT_EQ(testutil::Run(args, &log, dir.Path()), 0) << log;
    TUnZip z;
    std::vector<std::pair<std::string, bool>> ends;
    z.OnProgress = [&](TZipCommon*, int, int archivePercent) {
        if (archivePercent >= 1) z.CancelProcess(true);
    };
    z.OnEnd = [&](TZipCommon*, const std::string& name, bool pass) { ends.emplace_back(name, pass); };
    z.SetFileSpec({"*"});
    z.SetArchiveFile(dir / "c.zip");
    z.SetExtractDir(dir / "out");
    const size_t before = ThreadCount();
    z.Extract();
    EXPECT_EQ(ThreadCount(), before);
    EXPECT_EQ(z.DecodedBehind(), 1);
    ASSERT_FALSE(ends.empty());
    EXPECT_EQ(ends[0], std::make_pair(dir / "out/large.txt", false));
    std::error_code ec;
    EXPECT_LT(fs::file_size(dir / "out/large.txt", ec), largeSize) << "the decode stopped at the cancel";
    for (size_t i = 1; i < ends.size(); ++i) {
        const std::string name = fs::path(ends[i].first).filename();
        EXPECT_TRUE(ends[i].second) << name;
        EXPECT_EQ(testutil::ReadText(ends[i].first), small.at(name));
    }
}
