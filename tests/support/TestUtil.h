// Helpers shared by the engine tests: scratch folders, whole-file reads and writes, running tools.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace testutil {

// A fresh folder under the system temporary folder, removed with its contents on destruction.
class ScratchDir {
  public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::string& Path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

std::vector<uint8_t> ReadFile(const std::string& path);
std::string ReadText(const std::string& path);
// n bytes of text that compresses as prose does: the words stem + "0" to stem + (words - 1) drawn
// from seed, a line ending about once in lineEvery words.
std::string WordText(size_t n, unsigned seed, const std::string& stem, unsigned words, unsigned lineEvery);
void WriteFile(const std::string& path, const void* data, size_t len);
void WriteFile(const std::string& path, const std::string& text);
bool Exists(const std::string& path);
// Files in a folder (names only), sorted.
std::vector<std::string> ListDir(const std::string& path);

// Runs a program without a shell; returns its exit status (-1 when it could not start) and its
// standard output and error, merged, in output.
int Run(const std::vector<std::string>& argv, std::string* output = nullptr, const std::string& cwd = {});
bool HaveTool(const std::string& name);
// Raw Deflate (no header) of data by zlib, as ZIP entries hold it; throws when zlib fails.
std::string RawDeflate(const std::string& data, int level = 6);
// Whether the tests run under CI, where every tool and sample they need must be there.
bool UnderCi();

// A tool the test needs: missing, the test fails under CI and is skipped on a developer's machine.
#define KESTRAFIL_REQUIRE_TOOL(tool)                                                                         \
    do {                                                                                                     \
        if (!testutil::HaveTool(tool)) {                                                                     \
            if (testutil::UnderCi()) FAIL() << (tool) << " is not installed (scripts/setup.sh installs it)"; \
            GTEST_SKIP() << (tool) << " is not installed";                                                   \
        }                                                                                                    \
    } while (0)

// Sets an environment variable for the length of a scope and restores it afterwards.
class EnvGuard {
  public:
    EnvGuard(const char* name, const char* value);
    ~EnvGuard();
    EnvGuard(const EnvGuard&) = delete;
    EnvGuard& operator=(const EnvGuard&) = delete;

  private:
    const char* name_;
    std::optional<std::string> saved_;
};

// Puts the process in another time zone for the length of a scope.
class ZoneGuard {
  public:
    explicit ZoneGuard(const char* zone);

  private:
    struct Reload {
        ~Reload(); // runs after env_ has restored TZ
    } reload_;
    EnvGuard env_;
};

} // namespace testutil
