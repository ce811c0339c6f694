// What the commands show and ask on a terminal: the progress line of long runs, and questions.
#pragma once

#include "davBase.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

namespace cli {

// Reads a line from the terminal, without echo for secrets.
std::string AskTerminal(const std::string& prompt, bool secret);

// Answers the engine's requests for the volumes and disks of a set: a volume that exists is
// taken; on a terminal the user is asked for what is missing; otherwise the missing piece is named
// on err and the run stops, counted in errors, and stopped is set (the cancel that follows needs no
// message of its own).
void AssignVolumeEvents(dav::TZipCommon& component, std::FILE* err, int& errors, bool& stopped);

// A one-line progress report on a terminal: percent, speed (when the bytes done are known, not
// negative) and time left.
class ProgressLine {
  public:
    explicit ProgressLine(bool enabled) : enabled_(enabled), start_(Clock::now()) {}
    void Update(int percent, int64_t bytesDone) {
        if (!enabled_) return;
        const auto now = Clock::now();
        if (now - last_ < std::chrono::milliseconds(200) && percent < 100) return;
        last_ = now;
        const double secs = std::chrono::duration<double>(now - start_).count();
        const double left = percent > 0 ? secs * (100 - percent) / percent : 0;
        if (bytesDone < 0) {
            std::fprintf(stderr, "\r%3d%%  %4.0fs left ", percent, left);
        } else {
            const double speed = secs > 0 ? static_cast<double>(bytesDone) / secs : 0;
            std::fprintf(stderr, "\r%3d%%  %7.1f MB/s  %4.0fs left ", percent, speed / 1e6, left);
        }
        shown_ = true;
    }
    ~ProgressLine() {
        if (shown_) std::fprintf(stderr, "\r%*s\r", 40, "");
    }

  private:
    using Clock = std::chrono::steady_clock;
    bool enabled_;
    bool shown_ = false;
    Clock::time_point start_, last_{};
};

} // namespace cli
