#include "linux/signal_watcher.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

namespace orvek::linux_shell {

namespace {

// A self-pipe rather than a signalfd: a signalfd needs the signals blocked in every thread, and Qt
// and its libraries start threads of their own before this object exists. A handler is process-wide.
std::atomic<int> handlerFd{-1};
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void onWatchedSignal(int signo) {
    int saved = errno;
    int fd = handlerFd.load(std::memory_order_relaxed);
    if (fd >= 0) {
        unsigned char byte = static_cast<unsigned char>(signo);
        // A full pipe already holds plenty of wake-ups; losing this byte loses nothing.
        [[maybe_unused]] ssize_t n = ::write(fd, &byte, 1);
    }
    errno = saved;
}

}  // namespace

SignalWatcher::SignalWatcher(std::function<void(int signo)> onSignal) : onSignal_(std::move(onSignal)) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        std::fprintf(stderr, "orvek-menu-node: cannot watch termination signals: %s\n", std::strerror(errno));
        return;
    }
    readFd_ = fds[0];
    writeFd_ = fds[1];
    [[maybe_unused]] int before = handlerFd.exchange(writeFd_);
    assert(before == -1 && "only one SignalWatcher at a time");

    watch_ = std::make_unique<DescriptorWatch>(readFd_, DescriptorWatch::Direction::read, [this] { drain(); });

    sigset_t watched;
    sigemptyset(&watched);
    for (std::size_t i = 0; i < std::size(watchedSignals); ++i) {
        struct sigaction action {};
        action.sa_handler = onWatchedSignal;
        sigfillset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        ::sigaction(watchedSignals[i], &action, &previous_[i]);
        sigaddset(&watched, watchedSignals[i]);
    }
    // The application may have been started with them blocked; then they would never arrive.
    ::pthread_sigmask(SIG_UNBLOCK, &watched, nullptr);
}

SignalWatcher::~SignalWatcher() {
    if (writeFd_ < 0) return;
    for (std::size_t i = 0; i < std::size(watchedSignals); ++i) {
        ::sigaction(watchedSignals[i], &previous_[i], nullptr);
    }
    handlerFd.store(-1);
    watch_.reset();
    ::close(readFd_);
    ::close(writeFd_);
}

void SignalWatcher::drain() {
    std::vector<int> arrived;
    unsigned char buffer[64];
    for (;;) {
        ssize_t n = ::read(readFd_, buffer, sizeof buffer);
        if (n > 0) {
            arrived.insert(arrived.end(), buffer, buffer + n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;
    }
    // The callback may end the application and destroy this object on its way.
    std::weak_ptr<bool> alive = alive_;
    std::function<void(int)> callback = onSignal_;
    for (int signo : arrived) {
        if (alive.expired()) return;
        callback(signo);
    }
}

}  // namespace orvek::linux_shell
