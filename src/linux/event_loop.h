#pragma once
// The main loop on Qt's event dispatcher. Construct after the QCoreApplication, on the main thread.
#include <QObject>

#include <functional>
#include <memory>

#include "platform/event_loop.h"
#include "platform/time.h"

namespace orvek::linux_shell {

class QtEventLoop final : public platform::EventLoop {
public:
    QtEventLoop();
    ~QtEventLoop() override;
    QtEventLoop(const QtEventLoop&) = delete;
    QtEventLoop& operator=(const QtEventLoop&) = delete;

    // Work posted here runs in order; whatever is still queued when the loop object goes is dropped.
    void post(std::function<void()> work) override;
    std::unique_ptr<platform::Timer> schedule(Duration delay, bool repeating,
                                              std::function<void()> callback) override;
    // Like post, it is dropped only if the loop object itself goes first.
    void postDelayed(Duration delay, std::function<void()> work) override;

private:
    std::unique_ptr<QObject> context_;
};

class SystemClock final : public platform::Clock {
public:
    TimePoint now() const override;
};

}  // namespace orvek::linux_shell
