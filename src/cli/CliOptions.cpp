/*
 * ParseCommandLine finds the command in kCommands, then walks the arguments, storing known options
 * and their values and collecting everything else as positional. The first positional is the
 * archive, and the rest are operands whose count must fit the command's bounds. -y and -n are
 * checked against each other only after the walk, so their order does not matter. kUsage is the
 * text main prints for help and after any parse error.
 */
#include "cli/CliOptions.h"

#include <algorithm>
#include <array>
#include <charconv>

namespace cli {

const char* const kUsage = "Usage: kestrafil-cli COMMAND [options] ARCHIVE [ARGS...]\n"
                           "\n"
                           "Commands:\n"
                           "  l [--tsv] ARCHIVE [MASK...]   list\n"
                           "  t ARCHIVE [MASK...]           test\n"
                           "  x ARCHIVE [MASK...]           extract with stored folders\n"
                           "  e ARCHIVE [MASK...]           extract without folders\n"
                           "  a ARCHIVE PATH...             create or add (type from the extension)\n"
                           "  d ARCHIVE MASK...             delete entries\n"
                           "  c ARCHIVE TARGET              convert (type from the target's extension)\n"
                           "  s ARCHIVE SIZE[k|m]           split a ZIP into volumes\n"
                           "  sfx ARCHIVE [TARGET]          make a self-extractor\n"
                           "\n"
                           "Options:\n"
                           "  -o DIR        output folder\n"
                           "  -p PASSWORD   password\n"
                           "  -y            overwrite existing files\n"
                           "  -n            skip existing files\n"
                           "  -x MASK       exclude entries (repeats)\n"
                           "  -m METHOD     compression method\n"
                           "  -l LEVEL      compression level\n"
                           "  --aes BITS    AES encryption with 128, 192 or 256-bit keys\n"
                           "  -q            quiet\n";

namespace {

// The bounds count operands after the archive; kMany means no upper bound.
struct Arity {
    const char* name;
    size_t minOperands; // after the archive
    size_t maxOperands;
};
constexpr size_t kMany = static_cast<size_t>(-1);
constexpr std::array<Arity, 9> kCommands{{
    {"l", 0, kMany},
    {"t", 0, kMany},
    {"x", 0, kMany},
    {"e", 0, kMany},
    {"a", 1, kMany},
    {"d", 1, kMany},
    {"c", 1, 1},
    {"s", 1, 1},
    {"sfx", 0, 1},
}};

// The whole string must be a number: "5x" or an empty value is rejected.
bool ParseInt(const std::string& s, int& value) {
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    return ec == std::errc() && p == s.data() + s.size();
}

} // namespace

bool ParseCommandLine(const std::vector<std::string>& args, CliOptions& o, std::string& error) {
    if (args.empty()) {
        error = "no command given";
        return false;
    }
    o.Command = args[0];
    auto cmd =
        std::find_if(kCommands.begin(), kCommands.end(), [&](const Arity& a) { return o.Command == a.name; });
    if (cmd == kCommands.end()) {
        error = "unknown command '" + o.Command + "'";
        return false;
    }

    std::vector<std::string> positional;
    bool optionsEnded = false;
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Takes the next argument as the value and moves i past it; an option given last, such as
        // a trailing "-o", is an error.
        auto needValue = [&](std::string& out) {
            if (i + 1 >= args.size()) {
                error = "option " + a + " needs a value";
                return false;
            }
            out = args[++i];
            return true;
        };
        // A lone "-", anything not starting with '-', and everything after "--" is positional, so
        // an archive named "-a.zip" can be given after "--".
        if (optionsEnded || a.size() < 2 || a[0] != '-') {
            positional.push_back(a);
            continue;
        }
        std::string value;
        if (a == "--") {
            optionsEnded = true;
        } else if (a == "-o") {
            if (!needValue(o.OutputDir)) return false;
        } else if (a == "-p") {
            if (!needValue(value)) return false;
            o.Password = value;
        } else if (a == "-y") {
            o.Overwrite = true;
        } else if (a == "-n") {
            o.SkipExisting = true;
        } else if (a == "-x") {
            if (!needValue(value)) return false;
            o.Excludes.push_back(value);
        } else if (a == "-m") {
            if (!needValue(o.Method)) return false;
        } else if (a == "-l") {
            if (!needValue(value)) return false;
            if (!ParseInt(value, o.Level) || o.Level < 0 || o.Level > 9) {
                error = "bad level '" + value + "'";
                return false;
            }
        } else if (a == "--aes") {
            if (!needValue(value)) return false;
            if (!ParseInt(value, o.AesBits) || (o.AesBits != 128 && o.AesBits != 192 && o.AesBits != 256)) {
                error = "--aes takes 128, 192 or 256";
                return false;
            }
        } else if (a == "-q") {
            o.Quiet = true;
        } else if (a == "--tsv" && o.Command == "l") {
            o.Tsv = true;
        } else {
            error = "unknown option '" + a + "'";
            return false;
        }
    }
    if (o.Overwrite && o.SkipExisting) {
        error = "-y and -n exclude each other";
        return false;
    }
    if (positional.empty()) {
        error = "no archive given";
        return false;
    }
    o.Archive = positional[0];
    o.Operands.assign(positional.begin() + 1, positional.end());
    // E.g. "c a.zip" has 0 operands, below c's minimum of 1, and is rejected.
    if (o.Operands.size() < cmd->minOperands || o.Operands.size() > cmd->maxOperands) {
        error = "wrong number of arguments for '" + o.Command + "'";
        return false;
    }
    return true;
}

} // namespace cli
