// What a folder holds, recursively, to compare before and after a run: a run that must write
// nothing is checked against the whole folder, not against one place it might have written.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace testutil {

struct TreeEntry {
    char kind = '?'; // 'f' file, 'd' folder, 'l' symbolic link, '?' anything else
    uint64_t size = 0;
    std::vector<uint8_t> bytes; // a file's content, a link's target
    int64_t mtimeNs = 0;        // 0 when times are left out
    bool operator==(const TreeEntry&) const = default;
};

// Keyed by the path relative to the root; the root itself is not listed.
using TreeSnapshot = std::map<std::string, TreeEntry>;

// withTimes adds modification times, so that a file rewritten with its old bytes (or a folder
// where a file was made and removed again) shows as changed.
TreeSnapshot SnapshotTree(const std::string& root, bool withTimes = true);

// One line per difference ("added x", "removed x", "changed x: ..."); empty when the same.
std::vector<std::string> TreeChanges(const TreeSnapshot& before, const TreeSnapshot& after);

} // namespace testutil
