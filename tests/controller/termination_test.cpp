// The ways out: quit, a termination request from the desktop, and an update installed on quit.
#include <unistd.h>

#include <chrono>

#include "controller_fixture.h"

namespace orvek::fake {
namespace {

using namespace std::chrono_literals;

// Follows the application to its end by quit, by a termination request and by an update notice,
// with the node running, stopping or absent. The application fake keeps apart what the controller
// asks for (terminationRequests), what it answers on the spot (answers) and what it answers after
// a deferral (replies). With a node, the tests expect a single interrupt and no end until
// processes.exit is delivered and the loop has run. Once an update is waiting, its action takes
// the place of both the request and the reply.
class TerminationTest : public ControllerTest {};

TEST_F(TerminationTest, QuitWithoutANodeEndsAtOnce) {
    launchWithoutNode();
    loop.runUntilIdle();

    app->quit();
    EXPECT_TRUE(app->quitting);
    EXPECT_EQ(application.terminationRequests, 1);
    // The request is made inside quit(), but its answer is seen only after the loop has run.
    loop.runUntilIdle();
    EXPECT_EQ(application.answers, std::vector<TerminateReply>{TerminateReply::now});
    EXPECT_TRUE(application.ended);
    // The resume flag belongs to updates; a plain quit must not write it.
    EXPECT_TRUE(defaults.writes.empty());
}

TEST_F(TerminationTest, QuitWithTheNodeRunningEndsOnlyAfterTheNodeHasExited) {
    // A fatal failure inside a helper returns from the helper alone, so the test has to check for
    // it here or go on without a running node.
    ASSERT_NO_FATAL_FAILURE(launchRunning());

    app->quit();
    EXPECT_EQ(app->status, "Stopping…");
    EXPECT_EQ(node()->interrupts, 1);
    // Termination is not even asked for yet: quit() holds the request back until the node has
    // gone, and by then the answer can be "now".
    EXPECT_EQ(application.terminationRequests, 0);

    // Asked again while the node stops: no second signal, and no time limit.
    app->quit();
    loop.advance(10min);
    EXPECT_EQ(node()->interrupts, 1);
    EXPECT_FALSE(application.ended);

    processes.exit(node(), exitedWith(0));
    loop.runUntilIdle();
    EXPECT_EQ(app->status, "Stopped");
    EXPECT_EQ(application.replies, std::vector<bool>{true});
    EXPECT_EQ(application.terminationRequests, 1);
    EXPECT_EQ(application.answers, std::vector<TerminateReply>{TerminateReply::now});
    EXPECT_TRUE(application.ended);
    EXPECT_TRUE(defaults.writes.empty());
}

TEST_F(TerminationTest, TerminationRequestWithTheNodeRunningIsDeferredUntilItExits) {
    ASSERT_NO_FATAL_FAILURE(launchRunning());

    EXPECT_EQ(application.systemRequestsTermination(), TerminateReply::later);
    EXPECT_TRUE(app->quitting);
    EXPECT_EQ(app->status, "Stopping…");
    // A second request is deferred like the first but adds no interrupt, and the two deferrals
    // together get one reply further down.
    EXPECT_EQ(application.systemRequestsTermination(), TerminateReply::later);
    EXPECT_EQ(node()->interrupts, 1);
    loop.advance(1min);
    EXPECT_FALSE(application.ended);

    // How the node ends makes no difference: death by a signal releases the deferred termination
    // just as a normal exit does.
    processes.exit(node(), killedBy(15));
    loop.runUntilIdle();
    EXPECT_EQ(application.replies, std::vector<bool>{true});
    EXPECT_TRUE(application.ended);
}

TEST_F(TerminationTest, TerminationRequestWithoutANodeIsAnsweredNowAndChangesNothing) {
    launchWithoutNode();
    loop.runUntilIdle();

    EXPECT_EQ(application.systemRequestsTermination(), TerminateReply::now);
    // With no node to wait for, the request is granted without entering the quitting state.
    EXPECT_FALSE(app->quitting);
    EXPECT_TRUE(application.ended);
}

// ---------------------------------------------------------------------------------------------
// An update to be installed on quit.

struct Notice {
    const char* name;
    enum { running, stopping, stopped } node;
    // The value expected under resumeAfterUpdateKey. It is true only for a node that was running
    // when the notice came; one already being stopped by request is not to be started again.
    bool resume;
};

class InstallOnQuit : public TerminationTest, public ::testing::WithParamInterface<Notice> {};

TEST_P(InstallOnQuit, StoresTheResumeFlagAndInstallsOnceTheNodeIsGone) {
    const Notice& c = GetParam();
    if (c.node == Notice::stopped) {
        launchWithoutNode();
        loop.runUntilIdle();
    } else {
        ASSERT_NO_FATAL_FAILURE(launchRunning());
    }
    // This stop sends the interrupt itself, so the single interrupt expected below shows that the
    // notice adds no second one.
    if (c.node == Notice::stopping) app->stopNode();

    int installs = 0;
    bool fieldClearedFirst = false;
    EXPECT_TRUE(desktop.noticeInstallOnQuit([&] {
        ++installs;
        // Read from inside the action, since afterwards it could not be told whether the field was
        // emptied before the call or after it.
        fieldClearedFirst = !app->installUpdate;
    }));

    // Checked before the loop runs again: the flag must be stored by the time the notice returns,
    // not when the installation starts.
    EXPECT_EQ(defaults.writes, (std::vector<std::pair<std::string, bool>>{{resumeAfterUpdateKey, c.resume}}));
    EXPECT_EQ(installs, 0) << "the updater gets its answer before the installation begins";
    if (c.node != Notice::stopped) {
        EXPECT_EQ(node()->interrupts, 1);
        EXPECT_EQ(app->status, "Stopping…");
        loop.advance(1min);
        EXPECT_EQ(installs, 0) << "not while the node runs";
        processes.exit(node(), exitedWith(0));
    }
    // Where there was no node, this run of the loop is what starts the installation; in the other
    // cases it first has the node's exit to deliver.
    loop.runUntilIdle();

    EXPECT_EQ(installs, 1);
    if (c.node != Notice::stopped) {
        EXPECT_TRUE(fieldClearedFirst);
    }
    EXPECT_EQ(application.terminationRequests, 0);
    EXPECT_TRUE(application.replies.empty());
    EXPECT_FALSE(application.ended) << "the updater ends the application, not us";
    loop.advance(1min);
    EXPECT_EQ(installs, 1);
}

INSTANTIATE_TEST_SUITE_P(NodeStates, InstallOnQuit,
                         ::testing::Values(Notice{"NodeRunning", Notice::running, true},
                                           Notice{"NodeStopping", Notice::stopping, false},
                                           Notice{"NodeStopped", Notice::stopped, false}),
                         ByName{});

TEST_F(TerminationTest, OfTwoNoticesOnlyTheLaterActionRuns) {
    ASSERT_NO_FATAL_FAILURE(launchRunning());
    int earlier = 0;
    int later = 0;
    EXPECT_TRUE(desktop.noticeInstallOnQuit([&] { ++earlier; }));
    // The second notice replaces the action of the first, while the node, already interrupted, is
    // not signalled again.
    EXPECT_TRUE(desktop.noticeInstallOnQuit([&] { ++later; }));
    EXPECT_EQ(node()->interrupts, 1);

    processes.exit(node(), exitedWith(0));
    loop.runUntilIdle();
    loop.advance(1min);
    EXPECT_EQ(earlier, 0);
    EXPECT_EQ(later, 1);
}

TEST_F(TerminationTest, QuitWhileWaitingForAnUpdateLeavesTheEndToTheUpdate) {
    ASSERT_NO_FATAL_FAILURE(launchRunning());
    int installs = 0;
    EXPECT_TRUE(desktop.noticeInstallOnQuit([&] { ++installs; }));
    // Neither quit() nor the desktop's request displaces the waiting installation: once the node
    // exits the action runs, and the controller itself ends nothing.
    app->quit();
    EXPECT_EQ(application.systemRequestsTermination(), TerminateReply::later);
    EXPECT_EQ(node()->interrupts, 1);

    processes.exit(node(), exitedWith(0));
    loop.runUntilIdle();
    EXPECT_EQ(installs, 1);
    EXPECT_TRUE(application.replies.empty()) << "the deferred termination is not answered by us";
    EXPECT_EQ(application.terminationRequests, 0);
    EXPECT_FALSE(application.ended);
}

TEST_F(TerminationTest, CheckForUpdatesAsksTheUpdaterWhereThereIsOne) {
    launch();
    app->checkForUpdates();
    EXPECT_EQ(*desktop.updateChecks, 1);

    Fakes smokeFakes;
    ::close(app->lockFD);
    // The descriptor has just been closed and its number may be reused by the next open, so the
    // controller must not go on holding it as its lock.
    app->lockFD = -1;
    std::unique_ptr<AppDelegate> smoke = makeController(smokeFakes, {"--smoke-test"});
    smoke->applicationDidFinishLaunching();
    smoke->checkForUpdates();  // no updater in smoke-test mode: nothing to ask, nothing to break
    EXPECT_EQ(smokeFakes.desktop.updatersCreated, 0);
    EXPECT_EQ(*smokeFakes.desktop.updateChecks, 0);
    ::close(smoke->lockFD);
}

TEST_F(TerminationTest, ControllerTornDownMidRefreshLeavesNothingBehind) {
    launch();
    loop.runUntilIdle();
    ASSERT_EQ(http.count(), 1u);
    // Keeps the child alive beyond the controller, so that its exit can still be delivered after
    // the teardown.
    const std::shared_ptr<FakeChild> child = node();
    ::close(app->lockFD);
    app.reset();

    EXPECT_TRUE(http.abandoned(0));
    // Late events for a controller that is gone: its node's exit, a reply, timer ticks.
    processes.exit(child, exitedWith(0));
    loop.advance(1min);
    // Still the one request from before the teardown: a minute of ticks starts no new refresh.
    EXPECT_EQ(http.count(), 1u);
    EXPECT_TRUE(console.lines.empty());
    EXPECT_EQ(application.terminationRequests, 0);
}

}  // namespace
}  // namespace orvek::fake
