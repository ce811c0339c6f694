// Parsing of kestrafil-cli's command line.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace cli {

struct CliOptions {
    std::string Command; // l t x e a d c s sfx
    std::string Archive;
    std::vector<std::string> Operands;   // masks, paths, target or size, by command
    std::string OutputDir;               // -o
    std::optional<std::string> Password; // -p
    bool Overwrite = false;              // -y
    bool SkipExisting = false;           // -n
    std::vector<std::string> Excludes;   // -x, repeats
    std::string Method;                  // -m
    int Level = -1;                      // -l
    int AesBits = 0;                     // --aes
    bool Quiet = false;                  // -q
    bool Tsv = false;                    // --tsv (l only)
};

// Fills options from argv (without the program name); on failure returns false and sets error.
bool ParseCommandLine(const std::vector<std::string>& args, CliOptions& options, std::string& error);

extern const char* const kUsage;

} // namespace cli
