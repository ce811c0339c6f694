// Replays the listing fuzzer's corpus and its reproducers (fuzz/corpus/listing,
// fuzz/regressions/listing): every file must list to the end with totals that match the entries
// reported. One test per file, so a hang or a sanitizer report names its input.
#include "davRirED.h"

#include "FuzzReplay.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

namespace fs = std::filesystem;

namespace {

class FuzzCorpus : public testing::TestWithParam<fs::path> {};

} // namespace

TEST_P(FuzzCorpus, ListsWithConsistentTotals) {
    dav::TRirED lister;
    lister.SetArchiveFile(GetParam().string());
    lister.SetFileSpec({"*"});
    lister.SetShowEmptyDirs(true);
    lister.OnError = [](dav::TZipCommon*, const std::string&, const std::string&, const std::string&, int) {};
    lister.OnCorruptZipHeader = [](dav::TZipCommon*, dav::THeaderTypeState, bool& cancel) { cancel = false; };
    // Every entry needs at least a byte of its own: more reports than bytes is a walk in a loop,
    // stopped here so that it fails instead of hanging.
    const auto bound = static_cast<int64_t>(fs::file_size(GetParam()));
    int reads = 0, totalFiles = -1;
    lister.OnRead = [&](dav::TZipCommon* s, int64_t, int) {
        if (++reads > bound) s->CancelProcess(true);
    };
    lister.OnTotals = [&](dav::TZipCommon*, int64_t, int64_t, int, int files) { totalFiles = files; };
    lister.Activate();
    EXPECT_LE(reads, bound) << "the walk revisits headers";
    EXPECT_EQ(lister.FileCount(), reads);
    if (totalFiles >= 0) {
        EXPECT_EQ(totalFiles, reads);
    }
}

INSTANTIATE_TEST_SUITE_P(Listing, FuzzCorpus, testing::ValuesIn(testutil::FuzzReplayFiles("listing")),
                         testutil::FuzzReplayName);
