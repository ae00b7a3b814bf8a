#pragma once
// Turns SIGTERM, SIGINT and SIGHUP into a callback on the main loop, so that a termination request
// from a terminal, a session manager or `kill` goes through the same orderly shutdown as the menu.
#include <signal.h>

#include <functional>
#include <iterator>
#include <memory>

#include "linux/event_loop.h"

namespace orvek::linux_shell {

class SignalWatcher {
public:
    // Construct on the main thread after the QCoreApplication. Only one may exist at a time; the
    // previous handling of the three signals comes back when it is destroyed.
    explicit SignalWatcher(std::function<void(int signo)> onSignal);
    ~SignalWatcher();
    SignalWatcher(const SignalWatcher&) = delete;
    SignalWatcher& operator=(const SignalWatcher&) = delete;

    static constexpr int watchedSignals[] = {SIGTERM, SIGINT, SIGHUP};

private:
    void drain();

    std::function<void(int)> onSignal_;
    int readFd_ = -1;
    int writeFd_ = -1;
    struct sigaction previous_[std::size(watchedSignals)] = {};
    std::unique_ptr<DescriptorWatch> watch_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace orvek::linux_shell
