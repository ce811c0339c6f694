#include "platform/MessagePump.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

using namespace dav::platform;

namespace {

// Leaves no hook behind for other tests.
struct PlatformPump : ::testing::Test {
    ~PlatformPump() override { SetMessagePumpHook(nullptr); }
};

} // namespace

TEST_F(PlatformPump, HookRunsUntilCleared) {
    PumpMessages(); // no hook: nothing happens
    int calls = 0;
    SetMessagePumpHook([&calls] { ++calls; });
    PumpMessages();
    PumpMessages();
    EXPECT_EQ(calls, 2);
    SetMessagePumpHook(nullptr);
    PumpMessages();
    EXPECT_EQ(calls, 2);
}

TEST_F(PlatformPump, HookMayReplaceItself) {
    int first = 0, second = 0;
    SetMessagePumpHook([&] {
        ++first;
        SetMessagePumpHook([&second] { ++second; }); // must not deadlock or free the running hook
    });
    PumpMessages();
    PumpMessages();
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 1);
}

TEST_F(PlatformPump, HookReplacedWhileOtherThreadsPump) {
    std::atomic<bool> stop{false};
    std::atomic<long> calls{0};
    std::vector<std::thread> pumps;
    for (int i = 0; i < 4; ++i)
        pumps.emplace_back([&] {
            while (!stop) PumpMessages();
        });
    // Replace the hook until the pumping threads have run hooks many times over.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (int i = 0; calls < 20000 && std::chrono::steady_clock::now() < deadline; ++i) {
        // Each hook owns state that dies when it is replaced; a hook called after that would fault.
        auto owned = std::make_shared<std::vector<int>>(16, i);
        SetMessagePumpHook([owned, &calls] { calls += (*owned)[15] >= 0; });
    }
    stop = true;
    for (auto& t : pumps) t.join();
    SetMessagePumpHook(nullptr);
    const long before = calls;
    PumpMessages();
    EXPECT_EQ(calls, before);
    EXPECT_GE(before, 20000);
}
