#include "linux/event_loop.h"

#include <QMetaObject>
#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <climits>
#include <utility>

namespace orvek::linux_shell {

namespace {

int toMilliseconds(Duration d) {
    // Rounded up so that a timer never fires before the delay it was asked for.
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
    return static_cast<int>(std::clamp<decltype(ms)>(ms, 0, INT_MAX));
}

// Every delay the application waits on is a fixed promise (the 15-second tick, the 4-second grace
// before a kill), and a coarse timer may fire up to 5% early. With one or two timers alive there
// are no wake-ups for a coarse timer to merge, so precision costs nothing.
constexpr Qt::TimerType timerType = Qt::PreciseTimer;

class QtTimer final : public platform::Timer {
public:
    QtTimer(Duration delay, bool repeating, std::function<void()> callback)
        : state_(std::make_shared<State>()), timer_(new QTimer) {
        state_->callback = std::move(callback);
        timer_->setSingleShot(!repeating);
        timer_->setTimerType(timerType);
        timer_->setInterval(toMilliseconds(delay));
        connection_ = QObject::connect(timer_, &QTimer::timeout, timer_, [weak = std::weak_ptr<State>(state_)] {
            // The callback may destroy this handle; the local reference keeps the function alive
            // until it returns.
            std::shared_ptr<State> state = weak.lock();
            if (!state || state->cancelled) return;
            ++state->firing;
            state->callback();
            --state->firing;
        });
        timer_->start();
    }

    ~QtTimer() override {
        state_->cancelled = true;
        timer_->stop();
        QObject::disconnect(connection_);
        // Deleting a QTimer from inside its own timeout signal is not allowed; the loop deletes it
        // once the signal has returned.
        if (state_->firing > 0) {
            timer_->deleteLater();
        } else {
            delete timer_;
        }
    }

    QtTimer(const QtTimer&) = delete;
    QtTimer& operator=(const QtTimer&) = delete;

private:
    struct State {
        std::function<void()> callback;
        bool cancelled = false;
        int firing = 0;  // a count, as the callback may run a nested loop in which the timer fires again
    };
    std::shared_ptr<State> state_;
    QTimer* timer_;
    QMetaObject::Connection connection_;
};

}  // namespace

struct DescriptorWatch::State {
    std::function<void()> ready;
    bool stopped = false;
    int firing = 0;  // a count, as the callback may run a nested loop in which the descriptor is ready again
};

DescriptorWatch::DescriptorWatch(int fd, Direction direction, std::function<void()> ready)
    : state_(std::make_shared<State>()),
      notifier_(new QSocketNotifier(fd, direction == Direction::read ? QSocketNotifier::Read : QSocketNotifier::Write)) {
    state_->ready = std::move(ready);
    QObject::connect(notifier_, &QSocketNotifier::activated, notifier_, [weak = std::weak_ptr<State>(state_)] {
        // The callback may destroy the watch; the local reference keeps the function alive until
        // it returns.
        std::shared_ptr<State> state = weak.lock();
        if (!state || state->stopped) return;
        ++state->firing;
        state->ready();
        --state->firing;
    });
}

DescriptorWatch::~DescriptorWatch() {
    state_->stopped = true;
    notifier_->setEnabled(false);
    // Deleting a notifier inside its own signal is not allowed; the loop deletes it once the signal
    // has returned.
    if (state_->firing > 0) {
        notifier_->deleteLater();
    } else {
        delete notifier_;
    }
}

void DescriptorWatch::setEnabled(bool enabled) { notifier_->setEnabled(enabled); }

QtEventLoop::QtEventLoop() : context_(std::make_unique<QObject>()) {}

QtEventLoop::~QtEventLoop() = default;

void QtEventLoop::post(std::function<void()> work) {
    QMetaObject::invokeMethod(context_.get(), std::move(work), Qt::QueuedConnection);
}

std::unique_ptr<platform::Timer> QtEventLoop::schedule(Duration delay, bool repeating,
                                                       std::function<void()> callback) {
    return std::make_unique<QtTimer>(delay, repeating, std::move(callback));
}

void QtEventLoop::postDelayed(Duration delay, std::function<void()> work) {
    QTimer::singleShot(std::chrono::milliseconds(toMilliseconds(delay)), timerType, context_.get(),
                       std::move(work));
}

TimePoint SystemClock::now() const {
    return std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now());
}

}  // namespace orvek::linux_shell
