#include "platform/MessagePump.h"

#include <atomic>
#include <mutex>
#include <utility>

namespace dav::platform {

namespace {
std::mutex gHookMutex;
std::function<void()> gHook;
// Whether a hook is set, looked at without the lock: the tool sets none, and pumps for every
// entry it lists.
std::atomic<bool> gHookSet{false};
} // namespace

void SetMessagePumpHook(std::function<void()> hook) {
    std::function<void()> old;
    {
        std::lock_guard<std::mutex> lock(gHookMutex);
        old = std::exchange(gHook, std::move(hook));
        gHookSet.store(static_cast<bool>(gHook), std::memory_order_release);
    }
    // The old hook's captures are released outside the lock, in case their destructors pump.
}

void PumpMessages() {
    if (!gHookSet.load(std::memory_order_acquire)) return;
    std::function<void()> hook;
    {
        std::lock_guard<std::mutex> lock(gHookMutex);
        hook = gHook;
    }
    // Called unlocked: a hook may replace itself or take a while without blocking other threads.
    if (hook) hook();
}

} // namespace dav::platform
