#include "linux/event_loop.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

#include "support.h"

namespace {

using namespace std::chrono_literals;
using orvek::linux_shell::QtEventLoop;
using orvek::platform::Timer;
using Clock = std::chrono::steady_clock;

class EventLoopTest : public ::testing::Test {
protected:
    // Runs the loop until a timer scheduled now with `delay` has fired: every timer due earlier has
    // had its chance by then.
    void runFor(std::chrono::milliseconds delay) {
        bool reached = false;
        auto sentinel = loop.schedule(delay, false, [&] { reached = true; });
        ASSERT_TRUE(itest::spinUntil([&] { return reached; }));
    }

    QtEventLoop loop;
};

TEST_F(EventLoopTest, OneShotTimerFiresOnceAfterItsDelay) {
    int fired = 0;
    Clock::time_point firedAt;
    auto start = Clock::now();
    auto timer = loop.schedule(30ms, false, [&] {
        ++fired;
        firedAt = Clock::now();
    });
    ASSERT_TRUE(itest::spinUntil([&] { return fired > 0; }));
    EXPECT_GE(firedAt - start, 30ms);
    runFor(100ms);
    EXPECT_EQ(fired, 1);
}

TEST_F(EventLoopTest, DelayedPostRunsOnceAfterItsDelay) {
    int ran = 0;
    Clock::time_point ranAt;
    auto start = Clock::now();
    loop.postDelayed(30ms, [&] {
        ++ran;
        ranAt = Clock::now();
    });
    ASSERT_TRUE(itest::spinUntil([&] { return ran > 0; }));
    EXPECT_GE(ranAt - start, 30ms);
    runFor(100ms);
    EXPECT_EQ(ran, 1);
}

TEST_F(EventLoopTest, RepeatingTimerFiresEveryIntervalUntilItsHandleIsDestroyed) {
    std::vector<Clock::time_point> firings;
    auto start = Clock::now();
    auto timer = loop.schedule(20ms, true, [&] { firings.push_back(Clock::now()); });
    ASSERT_TRUE(itest::spinUntil([&] { return firings.size() >= 3; }));
    EXPECT_GE(firings[0] - start, 20ms);  // the first firing is one interval in, not at once
    timer.reset();
    std::size_t seen = firings.size();
    runFor(100ms);
    EXPECT_EQ(firings.size(), seen);
}

// Long delays too (the 15-second tick, the 4-second grace before a kill): a timer the dispatcher
// is allowed to round would fire up to 5% early here.
TEST_F(EventLoopTest, DelaysOfSecondsAreNeverCutShort) {
    constexpr auto interval = 2100ms;
    std::vector<Clock::time_point> firings;
    Clock::time_point postedRan;
    auto start = Clock::now();
    auto timer = loop.schedule(interval, true, [&] { firings.push_back(Clock::now()); });
    loop.postDelayed(interval, [&] { postedRan = Clock::now(); });
    ASSERT_TRUE(itest::spinUntil([&] { return firings.size() >= 3; }, 30s));
    EXPECT_GE(postedRan - start, interval);
    for (std::size_t k = 0; k < 3; ++k) EXPECT_GE(firings[k] - start, (k + 1) * interval) << "firing " << k;
}

TEST_F(EventLoopTest, DestroyedHandleCancelsTimerThatHasNotFiredYet) {
    bool fired = false;
    auto timer = loop.schedule(10ms, false, [&] { fired = true; });
    timer.reset();
    runFor(60ms);
    EXPECT_FALSE(fired);
}

TEST_F(EventLoopTest, HandleDestroyedInsideItsOwnCallbackStopsTheTimer) {
    // Interval 0 makes the timer due again on every pass of the loop, the hardest case for a timer
    // that is torn down inside its own signal.
    for (bool repeating : {true, false}) {
        SCOPED_TRACE(repeating ? "repeating" : "one-shot");
        int fired = 0;
        std::unique_ptr<Timer> timer;
        timer = loop.schedule(0ms, repeating, [&] {
            ++fired;
            timer.reset();
        });
        runFor(50ms);
        EXPECT_EQ(fired, 1);
        EXPECT_EQ(timer, nullptr);
    }
}

TEST_F(EventLoopTest, PostedWorkRunsLaterInOrder) {
    std::vector<int> order;
    loop.post([&] {
        order.push_back(1);
        loop.post([&] { order.push_back(4); });  // behind everything already queued
    });
    loop.post([&] { order.push_back(2); });
    loop.post([&] { order.push_back(3); });
    EXPECT_TRUE(order.empty());  // never inside post itself
    ASSERT_TRUE(itest::spinUntil([&] { return order.size() == 4; }));
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
}

TEST_F(EventLoopTest, WorkStillQueuedWhenTheLoopGoesIsDropped) {
    bool ran = false;
    {
        QtEventLoop shortLived;
        shortLived.post([&] { ran = true; });
    }
    runFor(20ms);
    EXPECT_FALSE(ran);
}

}  // namespace
