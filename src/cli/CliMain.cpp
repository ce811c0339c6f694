// kestrafil-cli: the engine driven from the shell.
#include "cli/CliAdd.h"
#include "cli/CliExtract.h"
#include "cli/CliList.h"
#include "cli/CliOptions.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {
// The run functions also return 1 when only some entries or masks failed.
constexpr int kExitOk = 0;
constexpr int kExitFatal = 2;
} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    // Help is recognized only as the sole argument; -h anywhere else is an unknown option.
    if (args.size() == 1 && (args[0] == "-h" || args[0] == "--help")) {
        std::fputs(cli::kUsage, stdout);
        return kExitOk;
    }
    cli::CliOptions options;
    std::string error;
    if (!cli::ParseCommandLine(args, options, error)) {
        std::fprintf(stderr, "kestrafil-cli: %s\n\n%s", error.c_str(), cli::kUsage);
        return kExitFatal;
    }
    if (options.Command == "l") return cli::RunList(options, stdout, stderr);
    if (options.Command == "x" || options.Command == "e" || options.Command == "t")
        return cli::RunExtract(options, stdout, stderr);
    if (options.Command == "a") return cli::RunAdd(options, stdout, stderr);
    if (options.Command == "d") return cli::RunDelete(options, stdout, stderr);
    // A command that parses but has no runner here (c, s, sfx) ends with status 2.
    std::fprintf(stderr, "kestrafil-cli: %s: command '%s' is not available in this build\n",
                 options.Archive.c_str(), options.Command.c_str());
    return kExitFatal;
}
