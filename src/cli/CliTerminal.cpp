#include "cli/CliTerminal.h"

#include <cstdio>

#include <termios.h>
#include <unistd.h>

namespace cli {

std::string AskTerminal(const std::string& prompt, bool secret) {
    std::fprintf(stderr, "%s", prompt.c_str());
    std::fflush(stderr);
    termios saved{};
    const bool tty = tcgetattr(STDIN_FILENO, &saved) == 0;
    if (secret && tty) {
        termios quiet = saved;
        quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
        tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
    }
    // Read through stdio: with no iostream in the program, its start-up skips setting up the
    // standard streams and their locale.
    std::string line;
    for (int c; (c = std::getc(stdin)) != EOF && c != '\n';) line += static_cast<char>(c);
    if (secret && tty) {
        tcsetattr(STDIN_FILENO, TCSANOW, &saved);
        std::fprintf(stderr, "\n");
    }
    return line;
}

void AssignVolumeEvents(dav::TZipCommon& component, std::FILE* err, int& errors, bool& stopped) {
    const bool interactive = isatty(STDIN_FILENO);
    component.OnNextVolume = [err, &errors, &stopped, interactive](dav::TZipCommon*, std::string& name, int,
                                                                   bool exists, bool& cancel) {
        cancel = false;
        if (exists) return;
        if (interactive) {
            const std::string given =
                AskTerminal("volume " + name + " not found: its path, or Enter to stop: ", false);
            if (!given.empty()) {
                name = given;
                return;
            }
        } else {
            ++errors;
            std::fprintf(err, "kestrafil-cli: %s: the next volume of the set is missing\n", name.c_str());
        }
        stopped = cancel = true;
    };
    // Removable disks: the user changes the disk and says so; without a terminal nobody can.
    const auto askDisk = [err, &errors, &stopped, interactive, &component](const std::string& which,
                                                                           bool& cancel) {
        if (interactive) {
            stopped = cancel = AskTerminal("insert " + which + " of the set " + component.ArchiveFile() +
                                               ", then press Enter (q stops): ",
                                           false) == "q";
            return;
        }
        ++errors;
        std::fprintf(err, "kestrafil-cli: %s: %s of the spanned set is needed\n",
                     component.ArchiveFile().c_str(), which.c_str());
        stopped = cancel = true;
    };
    component.OnGetZipLastDisk = [askDisk](dav::TZipCommon*, bool& cancel) {
        askDisk("the last disk", cancel);
    };
    component.OnGetZipFirstDisk = [askDisk](dav::TZipCommon*, bool& cancel) {
        askDisk("the first disk", cancel);
    };
    component.OnGetZipNextDisk = [askDisk](dav::TZipCommon*, const std::string& disk, bool& cancel) {
        askDisk("disk " + disk, cancel);
    };
}

} // namespace cli
