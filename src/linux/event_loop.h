#pragma once
// The main loop on Qt's event dispatcher. Construct after the QCoreApplication, on the main thread.
#include <QObject>

#include <functional>
#include <memory>

#include "platform/event_loop.h"
#include "platform/time.h"

class QSocketNotifier;

namespace orvek::linux_shell {

// A descriptor watched on the same loop: `ready` runs whenever the descriptor can be read (or
// written) without blocking, while the watch is enabled. Destroying the watch stops it at once,
// also from inside its own callback, so that a descriptor closed right after never reaches the
// loop again. The platform's children, the signals and the HTTP client's sockets are watched so.
class DescriptorWatch {
public:
    enum class Direction { read, write };
    DescriptorWatch(int fd, Direction direction, std::function<void()> ready);
    ~DescriptorWatch();
    DescriptorWatch(const DescriptorWatch&) = delete;
    DescriptorWatch& operator=(const DescriptorWatch&) = delete;

    void setEnabled(bool enabled);

private:
    struct State;
    std::shared_ptr<State> state_;
    QSocketNotifier* notifier_;
};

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
