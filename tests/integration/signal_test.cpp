/*
 * Checks that a raised termination signal reaches the watcher's callback through the Qt loop and
 * not from inside the handler, that a signal blocked beforehand still arrives, and that destroying
 * the watcher brings back the earlier handling.
 */
#include "linux/signal_watcher.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <vector>

#include "support.h"

namespace {

using orvek::linux_shell::SignalWatcher;

TEST(SignalWatcherTest, TerminationSignalsBecomeCallbacksAndTheProcessLivesOn) {
    std::vector<int> received;
    {
        SignalWatcher watcher([&](int signo) { received.push_back(signo); });
        for (int signo : {SIGTERM, SIGINT, SIGHUP}) {
            SCOPED_TRACE(signo);
            received.clear();
            // raise returns only after an unblocked signal's handler has run, so a callback made
            // by the handler itself would already show in received.
            ASSERT_EQ(::raise(signo), 0);
            EXPECT_TRUE(received.empty()) << "the callback must come from the loop, not the handler";
            ASSERT_TRUE(itest::spinUntil([&] { return !received.empty(); }));
            EXPECT_EQ(received, std::vector<int>{signo});
        }
    }
    // Afterwards the handling from before the watcher is back.
    struct sigaction now {};
    ASSERT_EQ(::sigaction(SIGTERM, nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, SIG_DFL);
}

TEST(SignalWatcherTest, SignalArrivesEvenIfTheApplicationStartedWithItBlocked) {
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGHUP);
    sigset_t previous;
    // previous keeps the old mask, so that the block does not outlast this test in the shared
    // process.
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &previous), 0);
    std::vector<int> received;
    {
        SignalWatcher watcher([&](int signo) { received.push_back(signo); });
        ASSERT_EQ(::raise(SIGHUP), 0);
        EXPECT_TRUE(itest::spinUntil([&] { return !received.empty(); }));
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    EXPECT_EQ(received, std::vector<int>{SIGHUP});
}

}  // namespace
