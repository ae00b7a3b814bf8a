#pragma once
#include <functional>
#include <memory>

#include "platform/time.h"

namespace orvek::platform {

// Destroying the handle cancels the timer; its callback never runs afterwards.
class Timer {
public:
    virtual ~Timer() = default;
};

// The main loop. Every callback runs on the main thread, after the work that scheduled it has returned.
class EventLoop {
public:
    virtual ~EventLoop() = default;
    virtual void post(std::function<void()> work) = 0;
    // A one-shot timer fires once after `delay`; a repeating one first fires one interval after scheduling.
    virtual std::unique_ptr<Timer> schedule(Duration delay, bool repeating, std::function<void()> callback) = 0;
    // A one-shot that nobody can cancel, for work that must happen even after its owner is gone.
    virtual void postDelayed(Duration delay, std::function<void()> work) = 0;
};

}  // namespace orvek::platform
