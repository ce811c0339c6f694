// The hook through which long engine loops let the application's message queue run.
#pragma once

#include <functional>

namespace dav::platform {

// Set once by the application (Qt processes events on the window thread); empty in the
// command-line tool. Thread-safe.
void SetMessagePumpHook(std::function<void()> hook);
void PumpMessages();

} // namespace dav::platform
