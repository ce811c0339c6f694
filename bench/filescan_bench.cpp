// Times a full recursive TdavFileScan of a tree of 100,000 files next to `find DIR -type f`, in
// the same run and with warm caches, best of several repetitions each.
//
//   filescan_bench [FOLDER] [REPETITIONS]
//
// The tree is built once under FOLDER (default /tmp/kestrafil-filescan-bench) and reused while
// its marker file says it is complete. Exits 1 when the scan finds another number of files.
#include "davFileScan.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

constexpr int kFiles = 100000;
constexpr int kFan = 10;           // folders per level, three levels
constexpr int kFilesPerLeaf = 100; // kFan^3 leaves x 100 = kFiles

using Clock = std::chrono::steady_clock;

double Ms(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

bool BuildTree(const std::string& tree, int64_t& bytes) {
    bytes = 0;
    mkdir(tree.c_str(), 0755);
    int n = 0;
    char buf[64] = {};
    for (int a = 0; a < kFan; ++a)
        for (int b = 0; b < kFan; ++b)
            for (int c = 0; c < kFan; ++c) {
                char dir[512];
                std::snprintf(dir, sizeof dir, "%s/d%02d", tree.c_str(), a);
                mkdir(dir, 0755);
                std::snprintf(dir, sizeof dir, "%s/d%02d/e%02d", tree.c_str(), a, b);
                mkdir(dir, 0755);
                std::snprintf(dir, sizeof dir, "%s/d%02d/e%02d/f%02d", tree.c_str(), a, b, c);
                mkdir(dir, 0755);
                for (int i = 0; i < kFilesPerLeaf; ++i, ++n) {
                    char path[640];
                    // Names of several lengths, some past the short-string buffer.
                    if (n % 7 == 0)
                        std::snprintf(path, sizeof path, "%s/a-longer-document-name-%06d.dat", dir, n);
                    else
                        std::snprintf(path, sizeof path, "%s/file%06d.txt", dir, n);
                    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
                    if (fd < 0) return false;
                    const size_t len = static_cast<size_t>(n % 64);
                    const bool ok = write(fd, buf, len) == static_cast<ssize_t>(len);
                    close(fd);
                    if (!ok) return false;
                    bytes += static_cast<int64_t>(len);
                }
            }
    return true;
}

double TimeFind(const std::string& tree) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    const char* argv[] = {"find", tree.c_str(), "-type", "f", nullptr};
    const auto t0 = Clock::now();
    pid_t pid;
    if (posix_spawnp(&pid, "find", &actions, nullptr, const_cast<char**>(argv), environ) != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    const auto t1 = Clock::now();
    posix_spawn_file_actions_destroy(&actions);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? Ms(t0, t1) : -1;
}

// One scan into the found-files list. withSizes assigns OnFinished, which needs the total size,
// so the scan reads every file's lstat record as it goes, as a writer's scan does.
double TimeScan(const std::string& tree, bool withSizes, int& count, int64_t& size) {
    dav::TdavFileScan scan;
    scan.SetFileSpec({tree + "/*.*"});
    size = 0;
    if (withSizes) scan.OnFinished = [&size](dav::TZipCommon*, int, int64_t total) { size = total; };
    const auto t0 = Clock::now();
    scan.Scan();
    const auto t1 = Clock::now();
    count = scan.FilesCount();
    return Ms(t0, t1);
}

} // namespace

int main(int argc, char** argv) {
    const std::string folder = argc > 1 ? argv[1] : "/tmp/kestrafil-filescan-bench";
    const int reps = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;
    const std::string tree = folder + "/tree", marker = folder + "/complete";
    mkdir(folder.c_str(), 0755);

    int64_t bytes = 0;
    if (FILE* f = std::fopen(marker.c_str(), "r")) {
        long long b = -1;
        if (std::fscanf(f, "%lld", &b) == 1) bytes = b;
        std::fclose(f);
    } else {
        std::printf("building %d files under %s ...\n", kFiles, tree.c_str());
        if (!BuildTree(tree, bytes)) {
            std::fprintf(stderr, "filescan_bench: cannot build the tree under %s\n", tree.c_str());
            return 2;
        }
        if (FILE* m = std::fopen(marker.c_str(), "w")) {
            std::fprintf(m, "%lld\n", static_cast<long long>(bytes));
            std::fclose(m);
        }
    }

    int count = 0;
    int64_t size = 0;
    TimeFind(tree); // warm the caches
    TimeScan(tree, true, count, size);
    if (count != kFiles || size != bytes) {
        std::fprintf(stderr, "filescan_bench: scan found %d files, %lld bytes; expected %d, %lld\n", count,
                     static_cast<long long>(size), kFiles, static_cast<long long>(bytes));
        return 1;
    }

    double bestFind = 1e30, bestScan = 1e30, bestSized = 1e30;
    for (int r = 0; r < reps; ++r) {
        const double f = TimeFind(tree);
        if (f < 0) {
            std::fprintf(stderr, "filescan_bench: find failed\n");
            return 2;
        }
        bestFind = std::min(bestFind, f);
        bestScan = std::min(bestScan, TimeScan(tree, false, count, size));
        bestSized = std::min(bestSized, TimeScan(tree, true, count, size));
    }
    std::printf("tree: %s (%d files, best of %d)\n", tree.c_str(), kFiles, reps);
    std::printf("find -type f          %8.1f ms\n", bestFind);
    std::printf("TdavFileScan          %8.1f ms   ratio %.2f (target <= 1.50)\n", bestScan,
                bestScan / bestFind);
    std::printf("TdavFileScan + sizes  %8.1f ms   ratio %.2f (one lstat per file)\n", bestSized,
                bestSized / bestFind);
    return 0;
}
