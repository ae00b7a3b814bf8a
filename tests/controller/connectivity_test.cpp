// The connectivity runtime beside the node: when it starts, what it is given, how it is stopped,
// and the status line read from its status file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>

#include "common/data_files.h"
#include "controller_fixture.h"

namespace orvek::fake {
namespace {

using namespace std::chrono_literals;

// The tests compare these texts for equality with `networkStatus` and with menu titles, so a
// changed word, or three dots in place of the single ellipsis character, makes them fail.
const char* const connecting = "Connecting automatically…";
const char* const unavailable = "Connectivity unavailable; retrying";
const char* const reconnecting = "Connectivity reconnecting…";
const char* const stopped = "Automatic connectivity stopped";

// Sets variables of this process for one test and puts back what was there.
class ScopedEnvironment {
public:
    // Each old value is copied before setenv() replaces it, since the pointer from getenv() may
    // not outlive that call. An empty optional records a variable that was not set, as distinct
    // from one set to an empty text.
    explicit ScopedEnvironment(std::vector<std::pair<std::string, std::string>> values) {
        for (const auto& [name, value] : values) {
            const char* old = std::getenv(name.c_str());
            saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
            ::setenv(name.c_str(), value.c_str(), 1);
        }
    }
    // Values go back in the order they were saved, so each name belongs in the list once: for a
    // repeated name the second saved value is already the first override.
    ~ScopedEnvironment() {
        for (const auto& [name, old] : saved_) {
            if (old)
                ::setenv(name.c_str(), old->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

class ConnectivityTest : public ControllerTest {
protected:
    // The first healthy refresh starts the runtime.
    void launchRunning() {
        // A fatal assertion returns only from the function it stands in. The wrapper passes the
        // base helper's failure on, so that this one stops before asking for a runtime.
        ASSERT_NO_FATAL_FAILURE(ControllerTest::launchRunning());
        ASSERT_TRUE(runtime());
    }
    // Counts attempts rather than children, so a launch that fails is included, while a start
    // given up before the launcher is reached is not.
    std::size_t runtimeLaunches() const { return processes.attemptsOf(runtimeProgram()); }
    // Looks only at the newest menu, since the record keeps every menu handed over and an earlier
    // one may still hold the text. The whole title has to match.
    bool menuShows(const std::string& text) const {
        if (!desktop.statusItem || desktop.statusItem->menus.empty()) return false;
        for (const MenuEntry& entry : desktop.statusItem->menus.back())
            if (entry.title == text) return true;
        return false;
    }
    // remove() accepts a missing file, so the first write and later replacements take the same
    // path.
    void writeStatusFile(const Json& status) {
        std::filesystem::remove(dataFile("p2p-status.json"));
        writeText(dataFile("p2p-status.json"), status.dump());
    }
    // Milliseconds on the virtual clock, the unit of the status file's `updated`. A file's age
    // therefore depends on how far a test advances the loop and not on the time of day.
    std::int64_t nowMs() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(loop.now().time_since_epoch()).count();
    }
};

TEST_F(ConnectivityTest, RuntimeRunsItsScriptWithOurEnvironmentAndItsLogAsOutput) {
    // Set before the launch, because the runtime's environment is derived from this process's own.
    // The first two must be overridden and the third passed on; its value holds an equals sign, so
    // a copy that split entries at the last one would fail.
    ScopedEnvironment inherited({{"ORVEK_APP_DATA", "/inherited/elsewhere"},
                                 {"ORVEK_NODE_PORT", "1"},
                                 {"ORVEK_CONNECTIVITY_TEST", "kept = as it is"}});
    launchRunning();

    const std::shared_ptr<FakeChild> r = runtime();
    EXPECT_EQ(app->networkProcess, r);
    EXPECT_EQ(app->networkStatus, connecting);
    EXPECT_EQ(app->networkLastStart, FakeLoop::start);
    EXPECT_EQ(r->spec.program, resources + "/connectivity/orvek-network-runtime");
    EXPECT_EQ(r->spec.arguments, std::vector<std::string>{resources + "/connectivity/p2p/mac-main.mjs"});
    EXPECT_EQ(r->spec.parentDeathSignal, SIGTERM) << "the runtime never outlives the application";
    EXPECT_EQ(r->spec.killAfterParentDeath, 4s) << "not even when it ignores that signal";
    EXPECT_EQ(r->outputPath, dataFile("connectivity.log"));
    EXPECT_NE(::fcntl(r->spec.outputFd, F_GETFD) & FD_CLOEXEC, 0) << "the runtime gets its log only as its output";
    EXPECT_EQ(modeOf(dataFile("connectivity.log")), 0600);

    // Has to be fatal: the next line dereferences the optional.
    ASSERT_TRUE(r->spec.environment);
    const platform::Environment& env = *r->spec.environment;
    EXPECT_EQ(env.at("ORVEK_APP_DATA"), data);
    EXPECT_EQ(env.at("ORVEK_NODE_PORT"), "17675");
    EXPECT_EQ(env.at("ORVEK_CONNECTIVITY_TEST"), "kept = as it is");
    std::size_t names = 0;
    // Compares against the live environment, which still holds the overrides above. The two
    // replaced names are skipped because their values are meant to differ.
    for (char** entry = environ; *entry; ++entry) {
        const std::string text = *entry;
        const std::string name = text.substr(0, text.find('='));
        if (name == "ORVEK_APP_DATA" || name == "ORVEK_NODE_PORT") continue;
        ++names;
        ASSERT_TRUE(env.count(name)) << name;
        EXPECT_EQ(env.at(name), std::getenv(name.c_str())) << name;
    }
    // The loop shows that nothing is missing, the size that nothing was added: with 40 other
    // variables the runtime must get exactly 42.
    EXPECT_EQ(env.size(), names + 2) << "nothing but ours and the two";

    // While it runs, later refreshes start no other.
    loop.advance(1min);
    EXPECT_EQ(runtimeLaunches(), 1u);
    EXPECT_EQ(app->networkProcess, r);
}

struct StartFault {
    const char* name;
    // The two faults strike at different steps: `launchFails` lets the log open and has the
    // launcher refuse, while `logIsAFolder` stops the start at the log, before the launcher is
    // called.
    enum { launchFails, logIsAFolder } fault;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in failure
// messages instead of the raw bytes of the struct.
void PrintTo(const StartFault& c, std::ostream* out) { *out << c.name; }

class FailedStartAttempt : public ConnectivityTest, public ::testing::WithParamInterface<StartFault> {};

// A start that fails must still record its time. Otherwise a lasting fault would be tried again at
// each call, with no pause between attempts.
TEST_P(FailedStartAttempt, CountsForTheTenSecondSpacing) {
    const StartFault& c = GetParam();
    answerAsHealthy();
    launch();
    // The fault hits whichever program is launched next, so it is set after launch() has dealt
    // with the node and before the loop runs the first refresh, which starts the runtime.
    if (c.fault == StartFault::launchFails)
        processes.failNextLaunch(runtimeProgram() + ": No such file or directory");
    else
        std::filesystem::create_directories(dataFile("connectivity.log"));
    loop.runUntilIdle();

    EXPECT_EQ(app->status, "Running");
    EXPECT_EQ(app->networkStatus, unavailable);
    EXPECT_FALSE(app->networkProcess);
    EXPECT_FALSE(app->networkLog) << "nothing is left open for a runtime that is not there";
    EXPECT_EQ(app->networkLastStart, FakeLoop::start);
    const std::size_t attempts = runtimeLaunches();
    // The log is opened before the program is launched, so a folder in the log's place leaves no
    // launch attempt at all.
    EXPECT_EQ(attempts, c.fault == StartFault::launchFails ? 1u : 0u);

    // Calls startNetwork() directly, since the next refresh comes only at 15 seconds. Exactly 10
    // seconds is still too soon: the spacing must be exceeded, not just reached.
    loop.advance(10s);
    app->startNetwork();
    EXPECT_EQ(runtimeLaunches(), attempts) << "10.0 seconds later";
    EXPECT_EQ(app->networkLastStart, FakeLoop::start);
    EXPECT_EQ(app->networkStatus, unavailable);

    // Only the folder needs clearing away, as the launch failure applied to a single launch.
    if (c.fault == StartFault::logIsAFolder) std::filesystem::remove(dataFile("connectivity.log"));
    loop.advance(100ms);
    app->startNetwork();
    EXPECT_EQ(runtimeLaunches(), attempts + 1) << "10.1 seconds later";
    EXPECT_EQ(app->networkLastStart, FakeLoop::start + 10100ms);
    EXPECT_EQ(app->networkProcess, runtime());
    EXPECT_EQ(app->networkStatus, connecting);
}

INSTANTIATE_TEST_SUITE_P(Faults, FailedStartAttempt,
                         ::testing::Values(StartFault{"LaunchFails", StartFault::launchFails},
                                           StartFault{"LogIsAFolder", StartFault::logIsAFolder}),
                         ByName{});

TEST_F(ConnectivityTest, LogKeepsEveryRunsOutputAndIsRecreatedPrivate) {
    answerAsHealthy();
    launch();
    // Written between launch() and the first turn of the loop: the data folder exists by then, and
    // the runtime's log has not been opened yet.
    writeText(dataFile("connectivity.log"), "earlier run\n", 0600);
    processes.writeOnLaunch("first\n");
    loop.runUntilIdle();
    processes.exit(runtime(), exitedWith(1));
    processes.writeOnLaunch("second\n");
    // The refresh at 15 seconds starts the second run, which is also past the ten-second spacing
    // from the first start.
    loop.advance(15s);
    ASSERT_EQ(runtimeLaunches(), 2u);
    EXPECT_EQ(readText(dataFile("connectivity.log")), "earlier run\nfirst\nsecond\n");

    processes.exit(runtime(), exitedWith(1));
    // With the file gone, the next start must open the log by its path again. A descriptor kept
    // from an earlier run would write to the deleted file, and nothing would appear here.
    std::filesystem::remove(dataFile("connectivity.log"));
    processes.writeOnLaunch("third\n");
    loop.advance(15s);
    ASSERT_EQ(runtimeLaunches(), 3u);
    EXPECT_EQ(readText(dataFile("connectivity.log")), "third\n");
    EXPECT_EQ(modeOf(dataFile("connectivity.log")), 0600);
}

// Both children's logs, past the limit when their child starts: set aside whole, with a new one begun.
TEST_F(ConnectivityTest, LogsPastTheirLimitAreMovedAsideWhenTheirChildStarts) {
    // Both logs must be in place before the launch, because the node's is opened during it, so the
    // test creates the folder itself.
    std::filesystem::create_directories(data);
    for (const char* name : {"node.log", "connectivity.log"}) {
        writeText(dataFile(name), std::string("earlier ") + name + "\n", 0600);
        // Growing the file keeps its first line and fills the rest with zero bytes, up to one byte
        // past the limit. That line later identifies the file that was moved.
        std::filesystem::resize_file(dataFile(name), logSizeLimit + 1);
        // An older set-aside log is already there, so the move has to replace it.
        writeText(dataFile(name) + ".1", "older still\n", 0600);
    }
    processes.writeOnLaunch("this run\n");
    launchRunning();

    for (const char* name : {"node.log", "connectivity.log"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(readText(dataFile(name)), "this run\n");
        EXPECT_EQ(modeOf(dataFile(name)), 0600);
        EXPECT_EQ(std::filesystem::file_size(dataFile(name) + ".1"), static_cast<std::uintmax_t>(logSizeLimit + 1));
        // rfind() from position 0 can match only at the start, which makes this a prefix test.
        EXPECT_EQ(readText(dataFile(name) + ".1").rfind(std::string("earlier ") + name + "\n", 0), 0u);
    }
}

TEST_F(ConnectivityTest, RuntimeThatEndsOnItsOwnShowsReconnectingUntilTheNextRefreshStartsOne) {
    launchRunning();
    // Taken after the launch has settled, so that the runtime's end can be shown to rebuild the
    // menu exactly once.
    const std::size_t menus = desktop.menusShown();

    processes.exit(runtime(), killedBy(SIGSEGV));
    loop.runUntilIdle();
    EXPECT_FALSE(app->networkProcess);
    EXPECT_FALSE(app->networkLog);
    EXPECT_EQ(app->networkStatus, reconnecting);
    EXPECT_EQ(desktop.menusShown(), menus + 1);
    EXPECT_TRUE(menuShows(reconnecting));
    EXPECT_EQ(runtimeLaunches(), 1u) << "its end restarts nothing";

    loop.advance(15s);
    EXPECT_EQ(runtimeLaunches(), 2u);
    EXPECT_EQ(app->networkStatus, connecting);
}

enum class Late { afterItsStop, afterANewerOneStarted };

class LateExitReport : public ConnectivityTest, public ::testing::WithParamInterface<Late> {};

// The controller drops its runtime when it sends SIGTERM, but the exit report arrives later. If
// that report were not matched to the current runtime, it would clear a newer one or replace the
// stopped text with the reconnecting one.
TEST_P(LateExitReport, OfARuntimeLetGoChangesNothing) {
    launchRunning();
    const std::shared_ptr<FakeChild> old = runtime();
    app->stopNode();
    if (GetParam() == Late::afterANewerOneStarted) {
        processes.exit(node(), exitedWith(0));
        loop.runUntilIdle();
        // Moves past the ten-second spacing counted from the first runtime's start. Any sooner,
        // the new node would run without a new runtime, and runtime() would still return the old
        // one.
        loop.advance(11s);
        app->startNode();
        loop.runUntilIdle();
        ASSERT_NE(runtime(), old);
        ASSERT_EQ(app->networkProcess, runtime());
    }
    // Null after a plain stop, the newer runtime in the other case, so the same comparisons below
    // serve both.
    const std::shared_ptr<platform::ChildProcess> current = app->networkProcess;
    const std::string line = app->networkStatus;
    const std::size_t menus = desktop.menusShown();

    processes.exit(old, killedBy(SIGTERM));
    loop.runUntilIdle();
    EXPECT_EQ(app->networkProcess, current);
    EXPECT_EQ(app->networkStatus, line);
    EXPECT_EQ(desktop.menusShown(), menus) << "no rebuild for a runtime that is not the current one";
}

std::string lateName(const ::testing::TestParamInfo<Late>& info) {
    return info.param == Late::afterItsStop ? "AfterItsStop" : "AfterANewerOneStarted";
}

INSTANTIATE_TEST_SUITE_P(Cases, LateExitReport, ::testing::Values(Late::afterItsStop, Late::afterANewerOneStarted),
                         lateName);

class StoppedRuntime : public ConnectivityTest, public ::testing::WithParamInterface<bool> {};

// The pending SIGKILL must be dropped once the runtime is reaped, since its process identifier may
// by then belong to another process.
TEST_P(StoppedRuntime, GetsSigtermAndSigkillOnlyIfStillRunningFourSecondsLater) {
    const bool endsInTime = GetParam();
    launchRunning();
    const std::shared_ptr<FakeChild> r = runtime();

    app->stopNetwork();
    EXPECT_EQ(r->terminates, 1);
    EXPECT_EQ(r->kills, 0);
    EXPECT_FALSE(app->networkProcess);
    EXPECT_FALSE(app->networkLog);
    EXPECT_EQ(app->networkStatus, stopped);

    if (endsInTime) {
        loop.advance(3999ms);
        processes.exit(r, killedBy(SIGTERM));
    } else {
        loop.advance(3999ms);
        EXPECT_EQ(r->kills, 0) << "not before four seconds";
    }
    loop.advance(1ms);
    EXPECT_EQ(r->kills, endsInTime ? 0 : 1);
    // Brings the total to 9 seconds, enough to show that no signal is repeated, yet short of the
    // refresh at 15 seconds that would start another runtime.
    loop.advance(5s);
    EXPECT_EQ(r->terminates, 1);
    EXPECT_EQ(r->kills, endsInTime ? 0 : 1);
    EXPECT_EQ(app->networkStatus, stopped);
    // The fixture's tear-down checks that no signal reached a reaped child.

    app->networkStatus = "left alone";
    app->stopNetwork();
    EXPECT_EQ(app->networkStatus, "left alone") << "with no runtime there is nothing to stop";
}

std::string endName(const ::testing::TestParamInfo<bool>& info) {
    return info.param ? "EndsWithinFourSeconds" : "IgnoresSigterm";
}

INSTANTIATE_TEST_SUITE_P(Cases, StoppedRuntime, ::testing::Bool(), endName);

// Whatever ends the application, the runtime's SIGKILL comes four seconds after its SIGTERM and
// never sooner: a runtime that takes its time to end cleanly gets that time. What is left of the
// four seconds when the application has gone is the guardian's (see the launch spec above).
class ApplicationEnd : public ConnectivityTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ApplicationEnd, LeavesTheRuntimeItsFourSecondsAfterSigterm) {
    const bool update = GetParam();
    launchRunning();
    const std::shared_ptr<FakeChild> r = runtime();

    bool installed = false;
    if (update) {
        // The callback is to be called only once the node has ended, so `installed` is checked
        // after the node's exit below.
        EXPECT_TRUE(app->updaterWillInstallOnQuit([&installed] { installed = true; }));
    } else {
        app->quit();
    }
    // Checked before the loop runs: SIGTERM goes out within the call itself, and the four seconds
    // count from here, since runUntilIdle() does not move the clock.
    EXPECT_EQ(r->terminates, 1);
    processes.exit(node(), exitedWith(0));  // a node that stops at once
    loop.runUntilIdle();
    EXPECT_EQ(r->kills, 0) << "not when the node has gone";
    if (!update) {
        // The application has ended, and its loop with it: the kill is the guardian's now.
        EXPECT_TRUE(application.ended);
        EXPECT_EQ(r->spec.killAfterParentDeath, 4s);
        return;
    }
    // On this path the loop keeps running after the callback, so the controller's own timer has to
    // deliver the SIGKILL.
    EXPECT_TRUE(installed);
    loop.advance(3999ms);
    EXPECT_EQ(r->kills, 0) << "not before four seconds";
    loop.advance(1ms);
    EXPECT_EQ(r->kills, 1);
}

std::string applicationEndName(const ::testing::TestParamInfo<bool>& info) { return info.param ? "Update" : "Quit"; }

INSTANTIATE_TEST_SUITE_P(Cases, ApplicationEnd, ::testing::Bool(), applicationEndName);

class NodeEndStopsTheRuntime : public ConnectivityTest, public ::testing::WithParamInterface<bool> {};

TEST_P(NodeEndStopsTheRuntime, AndNothingStartsItUntilTheNodeRunsAgain) {
    const bool userStops = GetParam();
    launchRunning();
    const std::shared_ptr<FakeChild> r = runtime();

    // Only a stop by the user signals the runtime at once. After a crash the SIGTERM follows from
    // the node's exit report, which the loop delivers.
    if (userStops) {
        app->stopNode();
        EXPECT_EQ(r->terminates, 1) << "before the node is even told to stop";
        EXPECT_EQ(app->networkStatus, stopped);
    }
    processes.exit(node(), exitedWith(userStops ? 0 : 1));
    loop.runUntilIdle();
    EXPECT_EQ(r->terminates, 1);
    EXPECT_FALSE(app->networkProcess);
    EXPECT_EQ(app->networkStatus, stopped);

    // A fresh status file is not read while the node is stopped.
    writeStatusFile({{"updated", nowMs() + 30000}, {"connected", 1}});
    // Covers four refresh intervals of 15 seconds. The file is dated 30 seconds ahead, so it is at
    // most 30 seconds old at the end, and its age cannot be why it is ignored.
    loop.advance(1min);
    EXPECT_EQ(runtimeLaunches(), 1u);
    EXPECT_EQ(app->networkStatus, stopped);
    EXPECT_TRUE(menuShows(stopped));
}

std::string nodeEndName(const ::testing::TestParamInfo<bool>& info) {
    return info.param ? "UserStopsTheNode" : "NodeCrashes";
}

INSTANTIATE_TEST_SUITE_P(Cases, NodeEndStopsTheRuntime, ::testing::Bool(), nodeEndName);

TEST_F(ConnectivityTest, FreshStatusFileSetsTheLineAtEachHealthyRefreshUntilItIsSixtySecondsOld) {
    answerAsHealthy();
    launch();
    writeStatusFile({{"updated", nowMs()}, {"connected", 2}, {"direct", 1}, {"relayed", 1}, {"knownNodes", 14},
                     {"relayReservations", 3}});
    // `connected` has no place in the text; the other four counts appear in the order they were
    // written, with `relayReservations` as the relay slots.
    const std::string counts = "Automatic: 1 direct · 1 relayed · 14 known nodes · 3 relay slots";
    loop.runUntilIdle();
    EXPECT_EQ(app->networkStatus, counts) << "read right after the runtime's start";
    EXPECT_TRUE(menuShows(counts));

    // Left by a runtime that has since ended, the file still speaks while it is fresh.
    processes.exit(runtime(), exitedWith(1));
    loop.runUntilIdle();
    ASSERT_EQ(app->networkStatus, reconnecting);
    loop.advance(15s);
    EXPECT_EQ(runtimeLaunches(), 2u);
    EXPECT_EQ(app->networkStatus, counts);

    // Moves from 15 to 45 seconds, where the file is still fresh. The runtime then has to end,
    // because its restart at 60 is what resets the line; otherwise the counts shown at 45 would
    // simply remain.
    loop.advance(30s);
    processes.exit(runtime(), exitedWith(1));
    loop.runUntilIdle();
    loop.advance(15s);  // the refresh at exactly 60 seconds
    EXPECT_EQ(runtimeLaunches(), 3u);
    EXPECT_EQ(app->networkStatus, connecting) << "a file 60 seconds old leaves the runtime's own text";
}

TEST_F(ConnectivityTest, StatusFileProblemsLeaveTheLineAlone) {
    const std::string path = dataFile("p2p-status.json");
    struct Case {
        const char* name;
        std::function<void()> place;
    };
    // Each case spoils one thing. The last is valid JSON with a current time, but its error text
    // of 2 << 20, or 2,097,152, characters leaves size as the only reason to reject it.
    const Case cases[] = {
        {"missing", [] {}},
        {"folder", [&] { std::filesystem::create_directories(path); }},
        // A read waiting for a writer would stall the whole application.
        {"FIFO", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
        {"half written", [&] { writeText(path, R"({"updated":17724)"); }},
        {"larger than any status",
         [&] { writeStatusFile({{"updated", nowMs()}, {"error", std::string(2 << 20, 'x')}}); }},
    };
    launchRunning();
    for (const Case& c : cases) {
        // Clears whatever the previous case left, be it a file, a folder or a FIFO, and accepts a
        // path that does not exist.
        std::filesystem::remove_all(path);
        c.place();
        // A text the controller has no reason to write, so any change to the line shows. The
        // runtime is already up, so the refresh does not reset the line by starting one.
        app->networkStatus = "as it was";
        app->refreshClicked();
        loop.runUntilIdle();
        EXPECT_EQ(app->status, "Running") << c.name;
        // A refresh stuck on the file would leave this set and hold up later ones.
        EXPECT_FALSE(app->refreshing) << c.name;
        EXPECT_EQ(app->networkStatus, "as it was") << c.name;
    }
}

TEST_F(ConnectivityTest, SmokeModeStartsNoRuntimeAndAnnouncesNothing) {
    // The directory would answer an announcement if one were made, so an unwanted call would
    // succeed and show up among the labels checked below.
    http.setResponder(firstOf({directoryAnnouncements(manifest), healthyNode(genesisPublicKey)}));
    launch({"--smoke-test"});
    loop.advance(1s);
    ASSERT_EQ(console.lines.size(), 1u);
    ASSERT_EQ(console.lines[0].rfind("PASS: ", 0), 0u) << console.lines[0];

    EXPECT_EQ(runtimeLaunches(), 0u);
    EXPECT_FALSE(std::filesystem::exists(dataFile("connectivity.log")));
    EXPECT_FALSE(std::filesystem::exists(dataFile("announcement-key.raw")));
    for (const std::string& label : http.labels())
        EXPECT_TRUE(label == "block_info" || label == "peers" || label == "block_count") << label;
    // Both lines still hold their initial texts, which shows that neither the runtime nor the
    // announcement was attempted.
    EXPECT_EQ(app->networkStatus, "Automatic connectivity starting…");
    EXPECT_EQ(app->announcement, "Not announced");
}

}  // namespace
}  // namespace orvek::fake
