#include "InteropSamples.h"

#include "TestUtil.h"

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include <openssl/evp.h>

namespace fs = std::filesystem;

namespace testutil {

namespace {

bool CiIsSet() {
    return std::getenv("CI") != nullptr;
}

std::string Sha256Hex(const std::vector<uint8_t>& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) return {};
    static const char* const kHex = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        hex += kHex[digest[i] >> 4];
        hex += kHex[digest[i] & 15];
    }
    return hex;
}

std::vector<std::string> SplitTabs(const std::string& line) {
    std::vector<std::string> fields;
    std::stringstream in(line);
    std::string field;
    while (std::getline(in, field, '\t')) fields.push_back(field);
    return fields;
}

// Reads PROVENANCE.tsv and checks every sample it lists against its recorded digest; returns
// what is wrong, empty when nothing is.
std::string LoadSamples(InteropFolder& folder) {
    const std::string table = folder.root + "/PROVENANCE.tsv";
    if (!fs::is_regular_file(table)) return table + " is missing";
    std::stringstream in(ReadText(table));
    std::string line, wrong;
    int lineNumber = 0;
    while (std::getline(in, line)) {
        ++lineNumber;
        if (line.empty() || line[0] == '#') continue;
        const auto f = SplitTabs(line);
        if (f.size() < 10) {
            wrong += "\n  " + table + ":" + std::to_string(lineNumber) + ": " + std::to_string(f.size()) +
                     " columns, 10 expected";
            continue;
        }
        InteropSample s{f[0], f[1], f[2], f[3] == "-" ? std::string() : f[3], f[8], f.back()};
        const std::string path = folder.PathOf(s.path);
        if (!fs::is_regular_file(path))
            wrong += "\n  " + s.path + " is listed but missing";
        else if (Sha256Hex(ReadFile(path)) != s.sha256)
            wrong += "\n  " + s.path + " differs from its recorded sha256";
        folder.samples.push_back(std::move(s));
    }
    if (folder.samples.empty() && wrong.empty()) wrong = "\n  " + table + " lists no sample";
    return wrong.empty() ? wrong : "interop samples in " + folder.root + " are broken:" + wrong;
}

} // namespace

InteropFolder LocateInterop(const std::string& sourceDir) {
    InteropFolder folder;
    const char* given = std::getenv("KESTRAFIL_INTEROP");
    if (given && *given) {
        folder.root = given;
        if (!fs::is_directory(folder.root)) {
            folder.problem = std::string("KESTRAFIL_INTEROP=") + given + " is no folder";
            folder.fatal = true;
            return folder;
        }
    } else {
        const fs::path source = fs::weakly_canonical(sourceDir);
        for (fs::path up = source.parent_path(); !up.empty(); up = up.parent_path()) {
            if (fs::is_directory(up / "shared" / "interop")) {
                folder.root = (up / "shared" / "interop").string();
                break;
            }
            if (up == up.root_path()) break;
        }
        if (folder.root.empty()) {
            folder.problem = "interop samples absent: no shared/interop above " + source.string() +
                             " and KESTRAFIL_INTEROP is not set" +
                             (CiIsSet() ? " (CI is set, so this fails)" : "");
            folder.fatal = CiIsSet();
            return folder;
        }
    }
    folder.problem = LoadSamples(folder);
    folder.fatal = !folder.problem.empty();
    return folder;
}

const InteropSample* InteropFolder::Find(const std::string& relative) const {
    for (const auto& s : samples)
        if (s.path == relative) return &s;
    return nullptr;
}

const InteropFolder& Interop() {
    static const InteropFolder folder = LocateInterop(KESTRAFIL_SOURCE_DIR);
    return folder;
}

} // namespace testutil
