// Starting the node, stopping it, and what its end leaves behind.
#include <fcntl.h>

#include <algorithm>
#include <csignal>
#include <filesystem>

#include "connectivity/network_rules.h"
#include "node/node_config.h"
#include "controller_fixture.h"

namespace orvek::fake {
namespace {

using namespace std::chrono_literals;
using State = platform::PortProbe::State;

using NodeControlTest = ControllerTest;

// Drives the controller through starting the node, stopping it and the node's end, with processes,
// ports, HTTP, console and loop replaced by fakes. A test prepares the fakes first, launches, runs
// the loop until it is idle, then acts and reads back the status, the process pointer and what the
// fakes recorded. An exit given to the fake processes reaches the controller only when the loop
// runs next, so expectations about an ended node come after another run of the loop. The helper
// here sorts the names because a directory iterator promises no order.
std::vector<std::string> entriesOf(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

TEST_F(NodeControlTest, PortsAreCheckedInOrderAndTheFirstBusyOneIsNamed) {
    // A port missing from states counts as free, and checked is the expected order of probing, the
    // failing port included. With only 17677 in use, 17675 and 17676 pass first, so all three are
    // listed.
    struct Case {
        std::map<int, State> states;
        std::vector<int> checked;
        const char* status;
    };
    // The third and fourth rows hold two faults each and differ in which comes first. Probing ends
    // at 17676 in both, so the fault there decides the text and the one at 17677 is never seen.
    const Case cases[] = {
        {{{17675, State::inUse}}, {17675}, "Port 17675 is in use. Stop the other node first."},
        {{{17677, State::inUse}}, {17675, 17676, 17677}, "Port 17677 is in use. Stop the other node first."},
        {{{17676, State::inUse}, {17677, State::noSocket}}, {17675, 17676},
         "Port 17676 is in use. Stop the other node first."},
        {{{17676, State::noSocket}, {17677, State::inUse}}, {17675, 17676}, "Cannot check local ports"},
        {{{17675, State::noLoopbackIPv6}}, {17675}, "The node needs IPv6 on the loopback (::1), which is turned off"},
    };
    launchWithoutNode();
    loop.runUntilIdle();
    // Written once the launch has settled, so a different text at the end would come from one of
    // the failed starts.
    writeText(dataFile("config-node.toml"), "edited by hand");
    writeText(dataFile("config-rpc.toml"), "edited by hand");

    for (const Case& c : cases) {
        ports.states = c.states;
        // The rows share one controller and one set of fakes, so the records of the row before are
        // cleared. The launch attempts are not cleared: their being empty covers the rows so far
        // as well.
        ports.checked.clear();
        console.lines.clear();
        app->startNode();

        EXPECT_EQ(app->status, c.status);
        EXPECT_EQ(console.lines, std::vector<std::string>{std::string("Node start: ") + c.status});
        EXPECT_EQ(ports.checked, c.checked) << c.status;
        EXPECT_TRUE(processes.attempts().empty()) << c.status;
        EXPECT_FALSE(app->process);
    }
    EXPECT_EQ(readText(dataFile("config-node.toml")), "edited by hand");
    EXPECT_EQ(readText(dataFile("config-rpc.toml")), "edited by hand");
    // With the untouched configuration, this fixes the order of a start: the ports are probed
    // before a configuration is rewritten or the log is created.
    EXPECT_FALSE(std::filesystem::exists(dataFile("node.log")));
    EXPECT_FALSE(application.ended);

    // The port is held by the node that a killed run of the application left behind on this folder.
    ports.states = {{17675, State::inUse}};
    // The pair is this node's program and this data folder. Port 17675 is busy as in the first
    // row, but with a matching process found the text names that process instead of asking for the
    // other node to be stopped.
    ports.leftover = {{nodeProgram(), data}};
    app->startNode();
    EXPECT_EQ(app->status, "Port 17675 is in use by the Orvek node that an earlier run of Orvek Node left running "
                           "(process 4242). Start the node again once it has stopped.");
    EXPECT_TRUE(processes.attempts().empty());
}

class ConfigurationFiles : public ControllerTest, public ::testing::WithParamInterface<bool> {};

// The texts themselves are pinned where they are made; the controller chooses what goes into them.
TEST_P(ConfigurationFiles, AreRewrittenPrivateForTheModesPortWithTheDirectoryHostAndTheBundledRpc) {
    const bool smoke = GetParam();
    // Smoke-test mode has a base port of its own, and both configuration files must be made from
    // the same one.
    const std::int64_t port = smoke ? 18675 : 17675;
    // Set before the launch, which writes the configuration. Of this URL only the host,
    // dir.example.test, goes into the node's file, without the scheme or the port 8443.
    directory = directorySettings("https://dir.example.test:8443");
    // Left from an earlier run, edited and opened up since.
    std::filesystem::create_directories(data);
    // Neither the old ports nor the old modes match what is expected later, so a file that was
    // kept, or rewritten with its mode left alone, would show.
    writeText(dataFile("config-node.toml"), "[node]\npeering_port = 1\n", 0644);
    writeText(dataFile("config-rpc.toml"), "port = 2\n", 0666);

    launch(smoke ? std::vector<std::string>{"--smoke-test"} : std::vector<std::string>{});
    ASSERT_EQ(processes.children().size(), 1u);

    // The path of the RPC program stands inside a quoted TOML string, so it is escaped before it
    // goes in.
    EXPECT_EQ(readText(dataFile("config-node.toml")),
              nodeConfigText(port, "dir.example.test", representative, escapeTomlBasicString(resources + "/orvek-rpc")));
    EXPECT_EQ(readText(dataFile("config-rpc.toml")), rpcConfigText(port));
    EXPECT_EQ(modeOf(dataFile("config-node.toml")), 0600);
    EXPECT_EQ(modeOf(dataFile("config-rpc.toml")), 0600);
}

std::string basePortName(const ::testing::TestParamInfo<bool>& info) { return info.param ? "Smoke18675" : "Normal17675"; }

INSTANTIATE_TEST_SUITE_P(BasePorts, ConfigurationFiles, ::testing::Bool(), basePortName);

TEST_F(NodeControlTest, NodeRunsFromTheResourcesWithItsLogAsOutput) {
    // What an update's relaunch hands the application alone.
    ::setenv("ORVEK_UPDATE_CONFIRM_FD", "3", 1);
    launch();
    ::unsetenv("ORVEK_UPDATE_CONFIRM_FD");

    ASSERT_EQ(processes.children().size(), 1u);
    const platform::LaunchSpec& spec = node()->spec;
    EXPECT_EQ(spec.program, resources + "/orvek-node");
    EXPECT_EQ(spec.arguments, (std::vector<std::string>{"--daemon", "--network=test", "--data_path=" + data}));
    // The application's environment, less the application's own variables.
    ASSERT_TRUE(spec.environment);
    // The variable is unset again by now, so the right side is made from an environment without
    // it. Equality therefore holds only if the launch dropped it while it was still set.
    EXPECT_EQ(*spec.environment, childEnvironment(environ));
    EXPECT_FALSE(spec.environment->count("ORVEK_UPDATE_CONFIRM_FD"));
    // An environment emptied altogether would satisfy the check before this one.
    EXPECT_TRUE(spec.environment->count("PATH"));
    EXPECT_EQ(node()->outputPath, dataFile("node.log"));
    EXPECT_NE(::fcntl(spec.outputFd, F_GETFD) & FD_CLOEXEC, 0) << "the node gets its log only as its output";
    // A node that outlived a crashed application would hold the ports against every later start.
    EXPECT_EQ(spec.parentDeathSignal, SIGINT);
    EXPECT_EQ(modeOf(dataFile("node.log")), 0600);

    EXPECT_EQ(app->process, node());
    // Read before the loop has run, since a completed refresh can replace this status.
    EXPECT_EQ(app->status, "Starting…");
    EXPECT_FALSE(app->stopping);
    EXPECT_TRUE(console.lines.empty());

    // One refresh at once, beginning with the directory.
    loop.runUntilIdle();
    EXPECT_EQ(http.labels(), std::vector<std::string>{"directory"});
}

TEST_F(NodeControlTest, NodeLogCollectsEveryRunAndIsRecreatedPrivateWhenDeleted) {
    // The fake writes this text at the next launch, so it has to be set before each start.
    processes.writeOnLaunch("first run\n");
    launch();
    loop.runUntilIdle();
    processes.exit(node(), exitedWith(0));
    loop.runUntilIdle();
    EXPECT_FALSE(app->log) << "the log is closed once the node has ended";

    processes.writeOnLaunch("second run\n");
    app->startNode();
    processes.exit(node(), exitedWith(0));
    loop.runUntilIdle();
    // The second start appended to the file: one that truncated it would leave only "second run".
    EXPECT_EQ(readText(dataFile("node.log")), "first run\nsecond run\n");

    // Removed while no node runs and the log is closed, so the next start has to create the file
    // anew, with its private mode.
    std::filesystem::remove(dataFile("node.log"));
    processes.writeOnLaunch("third run\n");
    app->startNode();
    EXPECT_EQ(readText(dataFile("node.log")), "third run\n");
    EXPECT_EQ(modeOf(dataFile("node.log")), 0600);
    EXPECT_EQ(processes.children().size(), 3u);
}

struct FailedStart {
    const char* name;
    bool smoke;
    // The three faults strike at different points: the process cannot be created, a directory
    // occupies the path of the node's configuration file, or the manifest lacks the representative
    // that the configuration needs.
    enum { launchFails, configurationInTheWay, noRepresentative } fault;
};

class StartFailure : public ControllerTest, public ::testing::WithParamInterface<FailedStart> {};

TEST_P(StartFailure, ShowsItsDescriptionAndStartsNothing) {
    const FailedStart& c = GetParam();
    // Stays empty for the missing representative, where only a mention of that word is required
    // and not an exact text.
    std::string expected;
    switch (c.fault) {
        case FailedStart::launchFails:
            expected = resources + "/orvek-node: No such file or directory";
            // The same text is injected and expected, so the controller must show the launcher's
            // description unaltered.
            processes.failNextLaunch(expected);
            break;
        case FailedStart::configurationInTheWay:
            // This creates the data folder too, as the launch has not run yet.
            std::filesystem::create_directories(dataFile("config-node.toml"));
            expected = dataFile("config-node.toml") + ": Is a directory";
            break;
        case FailedStart::noRepresentative: {
            Json withoutRepresentative = standardManifest();
            withoutRepresentative.erase("representative");
            writeManifest(withoutRepresentative);
            break;
        }
    }

    http.setResponder(directoryListing(1));
    launch(c.smoke ? std::vector<std::string>{"--smoke-test"} : std::vector<std::string>{});
    loop.advance(60s);

    const std::string description = app->status;
    if (!expected.empty()) {
        EXPECT_EQ(description, expected);
    }
    if (c.fault == FailedStart::noRepresentative) {
        EXPECT_NE(description.find("representative"), std::string::npos);
    }
    // The start's own line comes first in both modes. Smoke-test mode adds the FAIL line after it
    // and ends with status 1, while otherwise no exit status is set.
    std::vector<std::string> lines{"Node start: " + description};
    if (c.smoke) lines.push_back("FAIL: " + description);
    EXPECT_EQ(console.lines, lines);
    EXPECT_EQ(application.exitStatus, c.smoke ? std::optional<int>(1) : std::nullopt);
    EXPECT_TRUE(dialogs.alerts.empty()) << "a failed start is no launch failure";

    EXPECT_TRUE(processes.children().empty());
    // Attempts include launches that failed, children do not. A failing launch thus gives one
    // attempt and no child, and the other two faults end the start before it reaches a launch.
    EXPECT_EQ(processes.attempts().size(), c.fault == FailedStart::launchFails ? 1u : 0u);
    EXPECT_FALSE(app->process);
    if (c.fault == FailedStart::configurationInTheWay) {
        // The first failure ends the writing, and no temporary file is left behind.
        EXPECT_EQ(entriesOf(data), (std::vector<std::string>{"app.lock", "config-node.toml"}));
    }
    if (!c.smoke) {
        // Outside smoke-test mode the application carries on with the node stopped.
        EXPECT_FALSE(application.ended);
        // The directory is still asked during the sixty seconds, four times in all, and no request
        // goes to the node that is not there.
        EXPECT_EQ(http.labels(), (std::vector<std::string>{"directory", "directory", "directory", "directory"}));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StartFailure,
    ::testing::Values(FailedStart{"LaunchFails", false, FailedStart::launchFails},
                      FailedStart{"LaunchFailsSmoke", true, FailedStart::launchFails},
                      FailedStart{"ConfigurationInTheWay", false, FailedStart::configurationInTheWay},
                      FailedStart{"ConfigurationInTheWaySmoke", true, FailedStart::configurationInTheWay},
                      FailedStart{"NoRepresentative", false, FailedStart::noRepresentative},
                      FailedStart{"NoRepresentativeSmoke", true, FailedStart::noRepresentative}),
    ByName{});

TEST_F(NodeControlTest, StartWhileANodeProcessExistsDoesNothing) {
    // In all three phases the controller still holds a process, and that alone must make a start
    // do nothing.
    enum Phase { starting, stopping, endedButNotYetReported };
    for (Phase phase : {starting, stopping, endedButNotYetReported}) {
        // Each phase gets fakes and a controller of its own, so nothing carries over from the
        // phase before. The fakes are declared first and so outlive the controller that uses them.
        Fakes fakes;
        std::unique_ptr<AppDelegate> controller = makeController(fakes, {});
        controller->applicationDidFinishLaunching();
        fakes.loop.runUntilIdle();
        std::shared_ptr<FakeChild> first = fakes.processes.last();
        if (phase == stopping) controller->stopNode();
        // The loop is deliberately not run after this, which leaves the exit waiting and the
        // controller still holding the process.
        if (phase == endedButNotYetReported) fakes.processes.exit(first, exitedWith(0));
        const std::string status = controller->status;
        // Cleared after the first start's probing, so an empty list shows that the second start is
        // refused before it looks at a port.
        fakes.ports.checked.clear();

        controller->startNode();

        EXPECT_EQ(fakes.processes.attempts().size(), 1u) << phase;
        EXPECT_TRUE(fakes.ports.checked.empty()) << phase;
        EXPECT_EQ(controller->process, first) << phase;
        EXPECT_EQ(controller->status, status) << phase;
        EXPECT_EQ(controller->stopping, phase == stopping) << phase;

        ::close(controller->lockFD);
    }
}

TEST_F(NodeControlTest, StartAfterTheNodeEndedBeginsAfresh) {
    answerAsHealthy();
    launch();
    loop.runUntilIdle();
    // Makes the last announcement as recent as possible, so that the reset to distantPast by the
    // next start is visible and cannot be a value left over from before.
    app->lastAnnouncement = loop.now();
    app->stopNode();
    processes.exit(node(), exitedWith(0));
    loop.runUntilIdle();
    // Counted after the first node's end is handled, so the difference below belongs to the second
    // start: five requests and then the register.
    const std::size_t requestsBefore = http.count();

    app->startNode();

    ASSERT_EQ(processes.childrenOf(nodeProgram()).size(), 2u);
    EXPECT_EQ(app->process, node());
    EXPECT_EQ(app->status, "Starting…");
    EXPECT_FALSE(app->stopping);
    EXPECT_EQ(app->lastAnnouncement, distantPast) << "the first healthy refresh must announce at once";
    loop.runUntilIdle();
    EXPECT_EQ(http.count() - requestsBefore, 6u) << "exactly one refresh, with its announcement";
    EXPECT_EQ(http.label(http.count() - 1), "register");
    EXPECT_EQ(app->status, "Running");
}

TEST_F(NodeControlTest, StopInterruptsOnceAndWaitsForTheExit) {
    answerAsHealthy();
    launch();
    loop.runUntilIdle();
    ASSERT_TRUE(node());

    app->stopNode();
    // The second stop finds one already under way and must not signal again, which is why one
    // interrupt is expected and not two.
    app->stopNode();

    EXPECT_EQ(node()->interrupts, 1);
    EXPECT_EQ(node()->terminates + node()->kills, 0);
    EXPECT_EQ(app->status, "Stopping…");
    EXPECT_TRUE(app->stopping);
    // No time limit: the node gets no further signal however long it takes.
    loop.advance(10min);
    EXPECT_EQ(node()->interrupts, 1);
    EXPECT_EQ(node()->terminates + node()->kills, 0);
    EXPECT_EQ(app->process, node());
    EXPECT_EQ(app->status, "Stopping…");
}

struct NodeEnd {
    const char* name;
    bool stoppedFirst;
    platform::ExitStatus exit;
    // Exit code 0 gives plain "Stopped", other codes are appended, and a signal is shown by its
    // number, so SIGKILL gives "Stopped (exit 9)".
    const char* status;
};

class NodeEnds : public ControllerTest, public ::testing::WithParamInterface<NodeEnd> {};

TEST_P(NodeEnds, LeavesItStoppedWithItsExitShown) {
    const NodeEnd& c = GetParam();
    // The 42 is the directory's count, which must still be shown after the node's end.
    answerAsHealthy(3, 42);
    launch();
    loop.runUntilIdle();
    // The node has to be running with its figures fetched, or the dashes expected later could
    // simply be the values from before the first refresh.
    ASSERT_EQ(app->status, "Running");
    if (c.stoppedFirst) app->stopNode();

    processes.exit(node(), c.exit);
    EXPECT_EQ(app->process, node()) << "the end is handled from the loop, later";
    loop.runUntilIdle();

    EXPECT_EQ(app->status, c.status);
    EXPECT_FALSE(app->process);
    EXPECT_FALSE(app->stopping);
    EXPECT_FALSE(app->log);
    EXPECT_EQ(app->peerCount, "—");
    EXPECT_EQ(app->blockCount, "—");
    EXPECT_EQ(app->announcement, "Not announcing (stopped)");
    EXPECT_EQ(app->registryCount, "42") << "the directory's count does not depend on the node";

    // Nobody restarts it, and the application stays open.
    loop.advance(2min);
    // Two minutes of loop time would be enough to show a restart, and the count still holds just
    // the launch from the beginning.
    EXPECT_EQ(processes.attemptsOf(nodeProgram()), 1u);
    EXPECT_EQ(app->status, c.status);
    EXPECT_FALSE(application.ended);
    EXPECT_EQ(application.terminationRequests, 0);
}

// SIGINT appears with and without a stop before it: after a stop it is the expected end and reads
// "Stopped", without one it reads "Stopped (exit 2)". A stop does not hide other ends, so exit 1
// and SIGKILL show their numbers either way.
INSTANTIATE_TEST_SUITE_P(Cases, NodeEnds,
                         ::testing::Values(NodeEnd{"StoppedExit0", true, exitedWith(0), "Stopped"},
                                           NodeEnd{"StoppedExit1", true, exitedWith(1), "Stopped (exit 1)"},
                                           NodeEnd{"CrashedExit1", false, exitedWith(1), "Stopped (exit 1)"},
                                           NodeEnd{"CrashedExit255", false, exitedWith(255), "Stopped (exit 255)"},
                                           NodeEnd{"Killed", false, killedBy(SIGKILL), "Stopped (exit 9)"},
                                           NodeEnd{"InterruptedBySomeoneElse", false, killedBy(SIGINT),
                                                   "Stopped (exit 2)"},
                                           // Reached by the stop's interrupt before it could handle it.
                                           NodeEnd{"StoppedBeforeItsHandlerWasThere", true, killedBy(SIGINT), "Stopped"},
                                           NodeEnd{"StoppedButKilled", true, killedBy(SIGKILL), "Stopped (exit 9)"}),
                         ByName{});

}  // namespace
}  // namespace orvek::fake
