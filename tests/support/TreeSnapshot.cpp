#include "TreeSnapshot.h"

#include "TestUtil.h"

#include <filesystem>

#include <sys/stat.h>

namespace fs = std::filesystem;

namespace testutil {

TreeSnapshot SnapshotTree(const std::string& root, bool withTimes) {
    TreeSnapshot tree;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const std::string path = it->path().string();
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) continue;
        TreeEntry e;
        if (S_ISREG(st.st_mode)) {
            e.kind = 'f';
            e.bytes = ReadFile(path);
        } else if (S_ISDIR(st.st_mode)) {
            e.kind = 'd';
        } else if (S_ISLNK(st.st_mode)) {
            e.kind = 'l';
            const std::string target = fs::read_symlink(it->path(), ec).string();
            e.bytes.assign(target.begin(), target.end());
        }
        e.size = e.kind == 'd' ? 0 : static_cast<uint64_t>(st.st_size);
        if (withTimes) e.mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
        // Lexical, as fs::relative resolves links and would file a link under where it points.
        tree[it->path().lexically_relative(root).string()] = std::move(e);
    }
    return tree;
}

std::vector<std::string> TreeChanges(const TreeSnapshot& before, const TreeSnapshot& after) {
    std::vector<std::string> changes;
    for (const auto& [path, was] : before) {
        const auto now = after.find(path);
        if (now == after.end()) {
            changes.push_back("removed " + path);
            continue;
        }
        const TreeEntry& is = now->second;
        if (is == was) continue;
        std::string what = "changed " + path + ":";
        if (is.kind != was.kind) what += std::string(" kind ") + was.kind + " -> " + is.kind;
        if (is.size != was.size)
            what += " size " + std::to_string(was.size) + " -> " + std::to_string(is.size);
        if (is.bytes != was.bytes) what += " content";
        if (is.mtimeNs != was.mtimeNs) what += " time";
        changes.push_back(what);
    }
    for (const auto& [path, is] : after)
        if (!before.count(path))
            changes.push_back("added " + path + " (" + is.kind + ", " + std::to_string(is.size) + " bytes)");
    return changes;
}

} // namespace testutil
