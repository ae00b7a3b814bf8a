// Smoke-test mode: the wait for readiness, its one result line and the exit status.
#include <chrono>

#include "controller_fixture.h"

namespace orvek::fake {
namespace {

using namespace std::chrono_literals;

// Drives the controller in smoke-test mode on a fake clock, with fake HTTP, processes and console,
// and checks when the result line appears and which status the process ends with. A test first
// scripts the node's replies, then launches, then moves the clock; a check falls on each full
// second, up to the fortieth. The verdict is printed while the node may still be running, so a
// test must deliver the node's exit with processes.exit and run the loop before it can expect an
// exit status.
const char* const passLine = "PASS: bundled node RPC, genesis, peer count, block count; stopping";

class SmokeModeTest : public ControllerTest {
protected:
    AppDelegate& launchSmoke() { return launch({"--smoke-test"}); }

    // The node's RPC refuses connections until `readyAfter` has passed since launch, then is healthy.
    void nodeReadyAfter(Duration readyAfter) {
        // The healthy handler is built once and kept in the closure, but the clock is read again
        // for each request. The comparison is strict: with a delay of 40s, a request at 39s is
        // refused and one at exactly 40s is answered.
        http.setResponder([this, readyAfter, healthy = healthyNode(genesisPublicKey)](const platform::HttpRequest& r) {
            if (loop.elapsed() < readyAfter) return FakeHttp::Reply(Result<platform::HttpResponse>(Error{"Connection refused"}));
            return healthy(r);
        });
    }

    std::size_t blockInfoRequestsAfter(Duration since) const {
        std::size_t n = 0;
        // Strictly later than the limit, so that a request sent at 40s, which belongs to the
        // fortieth check, is not counted as a forty-first.
        for (std::size_t i = 0; i < http.count(); ++i)
            if (http.label(i) == "block_info" && http.sentAt(i) > FakeLoop::start + since) ++n;
        return n;
    }
};

TEST_F(SmokeModeTest, AsksOnlyTheNodeAndLeavesTheDirectoryCountAlone) {
    nodeReadyAfter(0s);
    launchSmoke();
    loop.runUntilIdle();

    EXPECT_EQ(http.labels(), (std::vector<std::string>{"block_info", "peers", "block_count"}));
    EXPECT_EQ(http.request(0).url, "http://[::1]:18676");
    EXPECT_EQ(app->status, "Running");
    EXPECT_EQ(app->registryCount, "—");
    EXPECT_EQ(app->networkStatus, "Automatic connectivity starting…");
    EXPECT_EQ(app->lastAnnouncement, distantPast) << "no announcement in smoke-test mode";
}

TEST_F(SmokeModeTest, ReadyAtTheFirstCheckPassesAndExitsZeroOnceTheNodeHasStopped) {
    nodeReadyAfter(0s);
    launchSmoke();
    loop.runUntilIdle();
    ASSERT_TRUE(node());
    EXPECT_TRUE(console.lines.empty()) << "the first check comes a second after launch";

    loop.advance(1s);
    EXPECT_EQ(console.lines, std::vector<std::string>{passLine});
    EXPECT_EQ(console.printedAt, std::vector<Duration>{1s});
    EXPECT_TRUE(app->smokePassed);
    EXPECT_TRUE(app->quitting);
    EXPECT_EQ(app->status, "Stopping…");
    EXPECT_EQ(node()->interrupts, 1);
    EXPECT_EQ(application.exitCalls, 0) << "the process waits for the node";

    // Another minute of ticks must neither repeat the line nor signal the node a second time.
    loop.advance(1min);
    EXPECT_EQ(console.lines.size(), 1u);
    EXPECT_EQ(node()->interrupts, 1);

    processes.exit(node(), exitedWith(0));
    loop.runUntilIdle();
    EXPECT_EQ(application.exitStatus, 0);
    EXPECT_EQ(application.terminationRequests, 0) << "smoke-test mode ends directly";
    EXPECT_TRUE(application.replies.empty());
}

struct Readiness {
    const char* name;
    Duration readyAfter;
    bool passes;
};

class SmokeDeadline : public SmokeModeTest, public ::testing::WithParamInterface<Readiness> {};

// Both cases get their verdict at 40s and differ only in the reply to that check: 40s < 40s is
// false, so the first node answers and passes, while 40s < 41s is true, so the second is refused
// and fails.
TEST_P(SmokeDeadline, FortiethCheckIsTheLast) {
    const Readiness& c = GetParam();
    nodeReadyAfter(c.readyAfter);
    launchSmoke();
    ASSERT_TRUE(node());
    loop.advance(39s);
    EXPECT_TRUE(console.lines.empty());

    loop.advance(1s);
    ASSERT_EQ(console.lines.size(), 1u);
    EXPECT_EQ(console.lines[0], c.passes ? passLine : "FAIL: node did not become ready: Starting / RPC unavailable");
    EXPECT_EQ(console.printedAt[0], 40s);
    EXPECT_EQ(node()->interrupts, 1);

    // Ticks go on while the node stops, but no 41st check reaches the node.
    loop.advance(1min);
    EXPECT_EQ(blockInfoRequestsAfter(40s), 0u);
    EXPECT_EQ(console.lines.size(), 1u);
    EXPECT_EQ(application.exitCalls, 0);

    processes.exit(node(), exitedWith(0));
    loop.runUntilIdle();
    // The node exits with 0 in both cases; the status comes from the verdict already printed.
    EXPECT_EQ(application.exitStatus, c.passes ? 0 : 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, SmokeDeadline,
                         ::testing::Values(Readiness{"ReadyAtTheFortiethCheck", 40s, true},
                                           Readiness{"ReadyOneSecondTooLate", 41s, false}),
                         ByName{});

TEST_F(SmokeModeTest, NodeOnAnotherGenesisFails) {
    http.setResponder(healthyNode("0000000000000000000000000000000000000000000000000000000000000000"));
    launchSmoke();
    loop.advance(40s);

    EXPECT_EQ(console.lines, std::vector<std::string>{"FAIL: node did not become ready: Starting / RPC unavailable"});
    // A wrong genesis ends each check at its first request, so peers and block_count are never
    // asked.
    for (const std::string& label : http.labels()) EXPECT_EQ(label, "block_info");
    processes.exit(node(), exitedWith(0));
    loop.runUntilIdle();
    EXPECT_EQ(application.exitStatus, 1) << "a clean stop does not make a failed test pass";
}

TEST_F(SmokeModeTest, NodeThatCrashesAtStartFailsWithItsExitAndEndsAtOnce) {
    nodeReadyAfter(1h);
    launchSmoke();
    processes.exit(node(), exitedWith(3));
    loop.runUntilIdle();
    EXPECT_EQ(app->status, "Stopped (exit 3)");

    // The crash does not cut the wait short: the line still comes with the fortieth check, and it
    // quotes the status shown at that moment.
    loop.advance(39s);
    EXPECT_TRUE(console.lines.empty());
    EXPECT_EQ(application.exitCalls, 0);

    loop.advance(1s);
    EXPECT_EQ(console.lines, std::vector<std::string>{"FAIL: node did not become ready: Stopped (exit 3)"});
    EXPECT_EQ(application.exitStatus, 1) << "no node is left to wait for";
    EXPECT_EQ(processes.attempts().size(), 1u) << "nothing restarts the node";
}

}  // namespace
}  // namespace orvek::fake
