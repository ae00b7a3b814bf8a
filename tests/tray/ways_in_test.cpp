// The ways in besides the tray see what the tray's menu shows: the controller tells the shell the
// state behind every menu, and the notification offers as buttons the commands the menu enables.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "controller_fixture.h"
#include "linux/desktop/no_tray_notice.h"
#include "linux/bus/shown_state.h"

namespace orvek::fake {
namespace {

using namespace std::chrono_literals;
using WaysInTest = ControllerTest;

// The hook has to be in the Platform before the controller takes it by move, so the test builds
// the controller itself.
TEST_F(WaysInTest, TheShellIsToldTheStateBehindEveryMenuTheTrayIsGiven) {
    std::vector<std::vector<MenuEntry>> told;
    Platform withHook = platform();
    withHook.menuShown = [&](const MenuState& shown, std::string_view) { told.push_back(menuEntries(shown)); };
    Startup startup;
    startup.dataFolder = data;
    startup.resources = resources;
    startup.directory = directory;
    app = std::make_unique<AppDelegate>(std::move(withHook), std::move(startup));
    app->applicationDidFinishLaunching();
    app->stopNode();
    // The stop is completed by hand: the fake node ends here, and the loop then has to run for the
    // last menus to come.
    processes.exit(node(), {platform::ExitStatus::Kind::exited, 0});
    loop.runUntilIdle();

    // Two empty lists would be equal too, so a minimum comes first. The comparison after it covers
    // number and order: a menu told twice or left out fails.
    ASSERT_GE(told.size(), 3u);
    EXPECT_EQ(told, desktop.statusItem->menus);
}

// What the ways in away from the tray were last told of connectivity.
struct ToldConnectivity {
    std::string line;  // the menu's
    std::string problem;
};

TEST_F(WaysInTest, ARuntimeThatCouldNotRunHasItsLastWordsShownBesideTheMenusUnchangedLine) {
    const std::string missing = "orvek-network-runtime: Node.js is not installed; install the nodejs package";
    std::vector<ToldConnectivity> told;
    Platform withHook = platform();
    withHook.menuShown = [&](const MenuState& shown, std::string_view problem) {
        told.push_back({std::string(shown.networkStatus), std::string(problem)});
    };
    Startup startup;
    startup.dataFolder = data;
    startup.resources = resources;
    startup.directory = directory;
    answerAsHealthy();
    app = std::make_unique<AppDelegate>(std::move(withHook), std::move(startup));
    // Has to be set before the launch that writes it. Of the two lines only the last is expected
    // as the problem, without its newline.
    processes.writeOnLaunch("starting\n" + missing + "\n");
    app->applicationDidFinishLaunching();
    loop.runUntilIdle();
    ASSERT_TRUE(runtime());

    processes.exit(runtime(), exitedWith(127));
    loop.runUntilIdle();
    ASSERT_FALSE(told.empty());
    EXPECT_EQ(told.back().line, "Connectivity reconnecting…");
    EXPECT_EQ(told.back().problem, missing);
    const MenuEntry* line = nullptr;
    // rfind with position 0 can match only at the start, so this is a prefix test. There is no
    // break: if several entries matched, the last would count.
    for (const MenuEntry& entry : desktop.statusItem->menus.back())
        if (entry.title.rfind("Connectivity", 0) == 0) line = &entry;
    ASSERT_TRUE(line);
    EXPECT_EQ(line->title, "Connectivity reconnecting…") << "the menu's own text stays as it is";

    // On the bus, in the command line's status and in the notification, the line says why.
    MenuState state{"Running", "2", "1", "5", "Not announced", "Connectivity reconnecting…", "0.1.0", true, false};
    // The bus line joins both parts with a dash, while the notification's body puts the reason
    // straight after "Connectivity: " in place of the reconnecting text. Without a problem the
    // line passes through from() unchanged.
    const bus::ShownState shown = bus::ShownState::from(state, told.back().problem);
    EXPECT_EQ(shown.connectivity, QString::fromStdString("Connectivity reconnecting… — " + missing));
    EXPECT_TRUE(desktop::NoTrayNotice::contentFor(shown, true)
                    .body.startsWith(QString::fromStdString("Connectivity: " + missing + "\n")));
    EXPECT_EQ(bus::ShownState::from(state).connectivity, QStringLiteral("Connectivity reconnecting…"));

    // The reason holds through the next attempt, until a runtime has run past its start; one that
    // ends after that has no such reason, even though the log still ends with the earlier one's.
    processes.writeOnLaunch("");
    // These 15 seconds bring the next attempt, with the old reason still told; the 15 after them
    // clear it while the line stays the same. The hook must therefore be called when only the
    // problem changes, not just when the connectivity line does.
    loop.advance(15s);
    EXPECT_EQ(told.back().line, "Connecting automatically…");
    EXPECT_EQ(told.back().problem, missing);
    loop.advance(15s);
    EXPECT_EQ(told.back().line, "Connecting automatically…");
    EXPECT_EQ(told.back().problem, "");
    processes.exit(runtime(), exitedWith(1));
    loop.runUntilIdle();
    EXPECT_EQ(told.back().line, "Connectivity reconnecting…");
    EXPECT_EQ(told.back().problem, "");
}

TEST_F(WaysInTest, WithoutADesktopTheShellIsStillToldTheStateButNeverInTheSmokeTest) {
    // Each pass has fakes of its own, so that the children counted and the states told below
    // belong to one controller only.
    for (const bool smoke : {false, true}) {
        Fakes fakes;
        std::vector<std::string> statuses;
        // No desktop is among the members given, and so the controller ends up without a status
        // item.
        Platform headless{fakes.loop, fakes.loop,        fakes.processes, fakes.http, fakes.ports,
                          fakes.console, fakes.application, fakes.defaults};
        headless.menuShown = [&](const MenuState& shown, std::string_view) { statuses.emplace_back(shown.status); };
        Startup startup;
        startup.arguments = smoke ? std::vector<std::string>{smokeTestArgument} : std::vector<std::string>{};
        // A data folder each, as the first controller keeps its lock.
        startup.dataFolder = data + (smoke ? "-smoke" : "");
        startup.resources = resources;
        startup.directory = directory;
        AppDelegate controller(std::move(headless), std::move(startup));
        controller.applicationDidFinishLaunching();
        EXPECT_EQ(controller.statusItem, nullptr);
        // The smoke test launches and stops a node just as the plain run does, so an empty list of
        // statuses means that the hook was not called, not that nothing happened.
        const auto nodes = fakes.processes.childrenOf(nodeProgram());
        ASSERT_EQ(nodes.size(), 1u);
        controller.stopNode();
        fakes.processes.exit(nodes.back(), {platform::ExitStatus::Kind::exited, 0});
        fakes.loop.runUntilIdle();
        if (smoke) {
            EXPECT_EQ(statuses, std::vector<std::string>{});
        } else {
            EXPECT_EQ(statuses, (std::vector<std::string>{"Stopped", "Starting…", "Stopping…", "Stopped"}));
        }
    }
}

bus::ShownState stateWith(const char* status, bool nodePresent, bool stopping) {
    return bus::ShownState::from(
        MenuState{status, "—", "—", "—", "Not announced", "Automatic connectivity starting…", "0.1.0", nodePresent, stopping});
}

TEST(NoTrayNoticeTest, ItsButtonsAreTheCommandsTheMenuEnablesNow) {
    using desktop::NoTrayNotice;
    // Short enough for GNOME Shell's buttons, which cut the menu's titles.
    const QStringList always{"open-log", "Open Log", "quit", "Quit"};
    // Actions are a flat list of pairs, the key and then its label. "default" is the key a
    // notification server reports for a click on the notification itself.
    const QStringList click{"default", "Orvek Node"};
    struct Case {
        const char* status;
        bool nodePresent;
        bool stopping;
        QStringList actions;
    };
    // The button follows the two flags across different status texts: a node present and not
    // stopping gives Stop, no node gives Start, a stopping one gives neither. So the port message
    // offers Start as "Stopped" does, and "Stopping…" leaves three pairs: the click, Open Log and
    // Quit.
    const Case cases[] = {
        {"Running", true, false, click + QStringList{"stop", "Stop"} + always},
        {"Starting…", true, false, click + QStringList{"stop", "Stop"} + always},
        {"Stopping…", true, true, click + always},
        {"Stopped", false, false, click + QStringList{"start", "Start"} + always},
        {"Port 17675 is in use. Stop the other node first.", false, false,
         click + QStringList{"start", "Start"} + always},
    };
    for (const Case& c : cases) {
        const NoTrayNotice::Content content =
            NoTrayNotice::contentFor(stateWith(c.status, c.nodePresent, c.stopping), true);
        EXPECT_EQ(content.actions, c.actions) << c.status;
        EXPECT_EQ(content.summary, QStringLiteral("Orvek Node · ") + QString::fromUtf8(c.status));
        EXPECT_TRUE(content.resident);
    }
}

TEST(NoTrayNoticeTest, WithoutButtonsItSaysTheSameWhateverTheNodeDoes) {
    using desktop::NoTrayNotice;
    const NoTrayNotice::Content running = NoTrayNotice::contentFor(stateWith("Running", true, false), false);
    // The two states differ in status and in nodePresent, yet the contents compare equal: a notice
    // without buttons does not go out of date when the node starts or stops.
    EXPECT_EQ(running, NoTrayNotice::contentFor(stateWith("Stopped", false, false), false));
    EXPECT_TRUE(running.actions.isEmpty());
    EXPECT_FALSE(running.resident);
    EXPECT_EQ(running.summary, QStringLiteral("Orvek Node is running without a tray icon"));
}

}  // namespace
}  // namespace orvek::fake
