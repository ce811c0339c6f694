#include "platform/MessagePump.h"

#include <mutex>
#include <utility>

namespace dav::platform {

namespace {
std::mutex gHookMutex;
std::function<void()> gHook;
} // namespace

void SetMessagePumpHook(std::function<void()> hook) {
    std::function<void()> old;
    {
        std::lock_guard<std::mutex> lock(gHookMutex);
        old = std::exchange(gHook, std::move(hook));
    }
    // The old hook's captures are released outside the lock, in case their destructors pump.
}

void PumpMessages() {
    std::function<void()> hook;
    {
        std::lock_guard<std::mutex> lock(gHookMutex);
        hook = gHook;
    }
    // Called unlocked: a hook may replace itself or take a while without blocking other threads.
    if (hook) hook();
}

} // namespace dav::platform
