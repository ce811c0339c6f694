#include "FuzzReplay.h"

#include <algorithm>
#include <cctype>

namespace fs = std::filesystem;

namespace testutil {

std::vector<fs::path> FuzzReplayFiles(const std::string& harness) {
    const fs::path fuzz = fs::path(KESTRAFIL_FIXTURES).parent_path().parent_path() / "fuzz";
    std::vector<fs::path> files;
    for (const std::string& dir : {"corpus/" + harness, "regressions/" + harness}) {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(fuzz / dir, ec))
            if (e.is_regular_file()) files.push_back(e.path());
    }
    std::sort(files.begin(), files.end());
    return files;
}

std::string FuzzReplayName(const testing::TestParamInfo<fs::path>& info) {
    std::string name =
        info.param.parent_path().parent_path().filename().string() + "_" + info.param.stem().string();
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return name;
}

} // namespace testutil
