// The launch sequence: data folder, single-instance lock, manifest, the resume flag and the timer.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "controller_fixture.h"

namespace orvek::fake {
namespace {

using namespace std::chrono_literals;

using LaunchTest = ControllerTest;

// Runs the controller's launch against the fakes and checks what it leaves on disk, in the fakes'
// records and in the controller's own fields. Tests that need another controller give it a
// separate set of fakes, so its console lines, dialogs and children are recorded apart while both
// work on the same real data folder. The lock on that folder is tied to a real descriptor, so a
// test closes lockFD before another controller may launch there. Replies and timer ticks arrive
// only when a test runs or advances the loop.
const char* const alreadyRunning = "Orvek Node is already running with this data folder.";

TEST_F(LaunchTest, DataFolderAndMissingParentsAreCreatedPrivate) {
    launch();

    // Every folder from the temporary root down to the data folder was missing.
    for (std::string folder = data; folder != root; folder = std::filesystem::path(folder).parent_path().string()) {
        EXPECT_TRUE(isDirectory(folder)) << folder;
        EXPECT_EQ(modeOf(folder), 0700) << folder;
    }
    EXPECT_EQ(modeOf(dataFile("app.lock")), 0600);
    // Stops here on a failed lock, because the fcntl check below needs a valid descriptor.
    ASSERT_GE(app->lockFD, 0);
    // A node that inherited the lock would keep the folder locked after the application crashed.
    EXPECT_NE(::fcntl(app->lockFD, F_GETFD) & FD_CLOEXEC, 0);
    ASSERT_TRUE(node());
    EXPECT_EQ(node()->spec.arguments.back(), "--data_path=" + data);
}

struct SecondLaunch {
    const char* name;
    std::vector<std::string> arguments;
};

class SecondControllerOnTheSameDataFolder : public ControllerTest, public ::testing::WithParamInterface<SecondLaunch> {};

TEST_P(SecondControllerOnTheSameDataFolder, IsRefusedAndLeavesTheFirstAlone) {
    launch();
    loop.runUntilIdle();

    // The second controller reports to its own fakes and meets the first only through the files on
    // disk, so the lock file is what must tell it that the folder is taken.
    Fakes other;
    std::unique_ptr<AppDelegate> second = makeController(other, GetParam().arguments);
    second->applicationDidFinishLaunching();
    other.loop.runUntilIdle();

    // The same refusal takes two routes: smoke mode prints one FAIL line and exits with status 1,
    // while normal mode shows an alert and then requests termination.
    if (second->smoke) {
        EXPECT_EQ(other.console.lines, std::vector<std::string>{std::string("FAIL: ") + alreadyRunning});
        EXPECT_EQ(other.application.exitStatus, 1);
        EXPECT_TRUE(other.dialogs.alerts.empty());
    } else {
        using Alert = std::pair<std::string, std::string>;
        EXPECT_EQ(other.dialogs.alerts, (std::vector<Alert>{{"Orvek Node could not start", alreadyRunning}}));
        EXPECT_EQ(other.application.terminationRequests, 1);
        EXPECT_TRUE(other.application.ended);
        EXPECT_TRUE(other.console.lines.empty());
    }
    EXPECT_TRUE(other.processes.attempts().empty());
    EXPECT_TRUE(other.ports.checked.empty());
    EXPECT_TRUE(other.defaults.removals.empty()) << "nothing after the lock may run";

    // The first instance still holds the folder and its node.
    EXPECT_EQ(processes.children().size(), 1u);
    EXPECT_TRUE(node()->isRunning());
    EXPECT_EQ(node()->interrupts, 0);
    // The test does not pin whether a refused launch keeps its descriptor, so only a valid one is
    // closed.
    if (second->lockFD >= 0) ::close(second->lockFD);
}

INSTANTIATE_TEST_SUITE_P(Modes, SecondControllerOnTheSameDataFolder,
                         ::testing::Values(SecondLaunch{"Normal", {}}, SecondLaunch{"Smoke", {"--smoke-test"}}),
                         ByName{});

TEST_F(LaunchTest, LockFileLeftByAnEndedInstanceIsTakenAgain) {
    launch();
    // The process of the first instance ends: the system drops its descriptor and with it the lock.
    ::close(app->lockFD);
    // The system may hand a closed number out again at the next open, so the field must not go on
    // naming it: a later close would hit someone else's file.
    app->lockFD = -1;
    app.reset();

    Fakes next;
    std::unique_ptr<AppDelegate> again = makeController(next, {});
    again->applicationDidFinishLaunching();
    EXPECT_TRUE(next.dialogs.alerts.empty());
    // A launched child shows that this launch got past the lock, although the lock file was
    // already there.
    EXPECT_EQ(next.processes.children().size(), 1u);
    ::close(again->lockFD);
}

struct BrokenLaunch {
    const char* name;
    std::optional<std::string> manifestText;  // absent: no manifest file at all
    std::vector<std::string> arguments;
    bool untrustedDirectory = false;
};

class LaunchFailure : public ControllerTest, public ::testing::WithParamInterface<BrokenLaunch> {};

// Every case must fail before the first port check, HTTP request or child, and before the resume
// flag is removed, so a launch that fails does not use the flag up.
TEST_P(LaunchFailure, EndsTheApplicationWithoutStartingAnything) {
    const BrokenLaunch& c = GetParam();
    if (c.manifestText)
        writeManifestText(*c.manifestText);
    else
        std::filesystem::remove(resources + "/orvek-alpha.json");
    if (c.untrustedDirectory) directory = directorySettings("http://directory.example.net");

    launch(c.arguments);
    loop.runUntilIdle();

    // Taken from the FAIL line in smoke mode and from the alert otherwise, so the checks on its
    // wording further down serve both modes.
    std::string description;
    if (app->smoke) {
        ASSERT_EQ(console.lines.size(), 1u);
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test; the prefix is six characters long, which is what substr(6) cuts off.
        ASSERT_EQ(console.lines[0].rfind("FAIL: ", 0), 0u) << console.lines[0];
        description = console.lines[0].substr(6);
        EXPECT_EQ(application.exitStatus, 1);
        EXPECT_TRUE(dialogs.alerts.empty());
    } else {
        ASSERT_EQ(dialogs.alerts.size(), 1u);
        EXPECT_EQ(dialogs.alerts[0].first, "Orvek Node could not start");
        description = dialogs.alerts[0].second;
        EXPECT_EQ(application.terminationRequests, 1);
        // No node was started, so the termination request is answered at once instead of being
        // deferred until a child has ended.
        EXPECT_EQ(application.answers, std::vector<TerminateReply>{TerminateReply::now});
        EXPECT_TRUE(console.lines.empty());
    }
    EXPECT_TRUE(application.ended);
    EXPECT_FALSE(description.empty());

    // Must be tested first: this case also carries a manifest text, a valid one, so its failure
    // can come only from the directory's address.
    if (c.untrustedDirectory) {
        EXPECT_NE(description.find("http://directory.example.net"), std::string::npos) << description;
        EXPECT_FALSE(std::filesystem::exists(data)) << "refused before anything was created on disk";
    } else if (!c.manifestText) {
        EXPECT_EQ(description, resources + "/orvek-alpha.json: No such file or directory");
    } else {
        // Only the file name is pinned for a malformed manifest, which leaves the parser's own
        // wording free to change.
        EXPECT_NE(description.find("orvek-alpha.json"), std::string::npos) << description;
    }
    EXPECT_TRUE(processes.attempts().empty());
    EXPECT_TRUE(ports.checked.empty());
    EXPECT_EQ(http.count(), 0u);
    EXPECT_TRUE(defaults.removals.empty());
    EXPECT_FALSE(app->timer);
    EXPECT_FALSE(desktop.statusItem);
    EXPECT_EQ(desktop.updatersCreated, 0);
}

// The malformed texts fail at different points: the cut-off object is not JSON at all, while the
// array and the quoted text parse but are not the object that a manifest has to be.
INSTANTIATE_TEST_SUITE_P(
    Cases, LaunchFailure,
    ::testing::Values(BrokenLaunch{"ManifestMissing", std::nullopt, {}},
                      BrokenLaunch{"ManifestMissingSmoke", std::nullopt, {"--smoke-test"}},
                      BrokenLaunch{"ManifestNotJson", "{\"network\": ", {}},
                      BrokenLaunch{"ManifestNotJsonSmoke", "{\"network\": ", {"--smoke-test"}},
                      BrokenLaunch{"ManifestIsAnArray", "[\"orvek-test\"]", {"--smoke-test"}},
                      BrokenLaunch{"ManifestIsAText", "\"orvek-test\"", {}},
                      BrokenLaunch{"ManifestIsEmpty", "", {}},
                      BrokenLaunch{"DirectoryOverPlainHttp", standardManifest().dump(), {}, true}),
    ByName{});

// The argument may stand anywhere in the list but must match whole: an added value, other letter
// case, a trailing space or missing dashes all leave the controller in normal mode.
TEST_F(LaunchTest, OnlyTheExactSmokeTestArgumentSelectsSmokeMode) {
    struct Case {
        std::vector<std::string> arguments;
        bool smoke;
    };
    const Case cases[] = {
        {{}, false},
        {{"--smoke-test"}, true},
        {{"-platform", "offscreen", "--smoke-test"}, true},
        {{"--smoke-test=1"}, false},
        {{"--SMOKE-TEST"}, false},
        {{"--smoke-test "}, false},
        {{"smoke-test"}, false},
    };
    for (const Case& c : cases) {
        // The brackets make the ends of each argument visible in a failure message, so the case
        // with a trailing space reads [--smoke-test ].
        std::string shown;
        for (const auto& a : c.arguments) shown += "[" + a + "]";
        Fakes fakes;
        std::unique_ptr<AppDelegate> controller = makeController(fakes, c.arguments);
        controller->applicationDidFinishLaunching();
        fakes.loop.runUntilIdle();

        // The mode picks the first of three consecutive ports: smoke mode checks 18675, 18676 and
        // 18677, which keeps it clear of a normal node on 17675 to 17677.
        const int base = c.smoke ? 18675 : 17675;
        EXPECT_EQ(controller->smoke, c.smoke) << shown;
        EXPECT_EQ(controller->port, base) << shown;
        EXPECT_EQ(fakes.ports.checked, (std::vector<int>{base, base + 1, base + 2})) << shown;
        EXPECT_TRUE(controller->timer) << shown;
        // Smoke-test mode leaves the desktop alone even where there is one.
        if (c.smoke) {
            EXPECT_FALSE(fakes.desktop.statusItem) << shown;
            EXPECT_TRUE(fakes.desktop.icons.empty()) << shown;
            EXPECT_EQ(fakes.desktop.updatersCreated, 0) << shown;
        } else {
            ASSERT_TRUE(fakes.desktop.statusItem) << shown;
            EXPECT_EQ(fakes.desktop.statusItem->logoPath, resources + "/orvek-logo.png");
            EXPECT_FALSE(fakes.desktop.statusItem->menus.empty());
            EXPECT_EQ(fakes.desktop.icons, std::vector<std::string>{resources + "/OrvekNode.icns"});
            EXPECT_EQ(fakes.desktop.updatersCreated, 1) << shown;
        }
        // Smoke-test mode asks nothing of the directory; the first request is the node's.
        ASSERT_EQ(fakes.http.count(), 1u) << shown;
        EXPECT_EQ(fakes.http.label(0), c.smoke ? "block_info" : "directory") << shown;
        // The node's commands go to the second port, 18675 + 1 = 18676 in smoke mode. No responder
        // is set on these fakes, so this first request stays open and the refresh sends no other.
        EXPECT_EQ(fakes.http.request(0).url.rfind(c.smoke ? "http://[::1]:18676" : "https://", 0), 0u) << shown;

        ::close(controller->lockFD);
        // The descriptor had to be closed first, as its number is read through the controller.
        // With the folder removed as well, the next case launches as if for the first time.
        controller.reset();
        std::filesystem::remove_all(data);
    }
}

// Only a stored false keeps the node from starting; true, no key and a value of another type all
// start it.
TEST_F(LaunchTest, ResumeFlagDecidesTheStartOnceAndIsRemoved) {
    using Value = platform::UserDefaults::Value;
    struct Case {
        const char* name;
        std::optional<Value> stored;  // absent: no key at all
        bool starts;
    };
    const Case cases[] = {
        {"true", Value{true}, true},
        {"false", Value{false}, false},
        {"absent", std::nullopt, true},
        {"another type", Value{platform::UserDefaults::OtherType{}}, true},
    };
    for (const Case& c : cases) {
        Fakes fakes;
        if (c.stored) fakes.defaults.values[resumeAfterUpdateKey] = *c.stored;
        std::unique_ptr<AppDelegate> controller = makeController(fakes, {});
        // The loop is not run afterwards, so the checks below see what the launch call itself
        // decided and did.
        controller->applicationDidFinishLaunching();

        EXPECT_EQ(fakes.processes.children().size(), c.starts ? 1u : 0u) << c.name;
        EXPECT_EQ(controller->status, c.starts ? "Starting…" : "Stopped") << c.name;
        EXPECT_FALSE(fakes.defaults.holds(resumeAfterUpdateKey)) << c.name;
        // The removal is recorded once in each case, so it is asked for even when the key is
        // absent.
        EXPECT_EQ(fakes.defaults.removals, std::vector<std::string>{resumeAfterUpdateKey}) << c.name;
        EXPECT_TRUE(fakes.defaults.writes.empty()) << c.name;

        ::close(controller->lockFD);
        // The data folder stays for the next case, which can launch only because the lock's
        // descriptor was closed above.
        controller.reset();
    }
}

TEST_F(LaunchTest, TimerFirstTicksFifteenSecondsAfterLaunchThenEveryFifteen) {
    http.setResponder(directoryListing(3));
    launchWithoutNode();
    loop.runUntilIdle();
    EXPECT_EQ(http.count(), 0u) << "no refresh at launch itself";

    // One microsecond short of the first tick. The next step lands exactly on 15 s, and the 30 s
    // after it cover the ticks at 30 s and 45 s, which makes three requests.
    loop.advance(15s - 1us);
    EXPECT_EQ(http.count(), 0u);
    loop.advance(1us);
    loop.advance(30s);
    ASSERT_EQ(http.count(), 3u);
    // The loop runs each entry at its own due time, so the ticks passed in one 30 s step still
    // carry separate times.
    EXPECT_EQ(http.sentAt(0), FakeLoop::start + 15s);
    EXPECT_EQ(http.sentAt(1), FakeLoop::start + 30s);
    EXPECT_EQ(http.sentAt(2), FakeLoop::start + 45s);
    EXPECT_EQ(app->registryCount, "3");
    EXPECT_EQ(app->status, "Stopped");
}

}  // namespace
}  // namespace orvek::fake
