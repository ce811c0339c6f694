// The inputs a fuzz harness's corpus and reproducers hold, for tests that replay them one by one.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace testutil {

// Every file of fuzz/corpus/<harness> and fuzz/regressions/<harness>, sorted.
std::vector<std::filesystem::path> FuzzReplayFiles(const std::string& harness);

// A test name made of the input's folder and file name.
std::string FuzzReplayName(const testing::TestParamInfo<std::filesystem::path>& info);

} // namespace testutil
