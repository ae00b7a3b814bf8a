// The shutdown inhibitor is held exactly while a node process exists; the controller tells the shell.
#include <gtest/gtest.h>

#include <vector>

#include "controller_fixture.h"

namespace orvek::fake {
namespace {

using NodeProcessHookTest = ControllerTest;

TEST_F(NodeProcessHookTest, TheShellIsToldWhenANodeProcessComesAndWhenItsExitHasBeenHandled) {
    std::vector<bool> told;
    Platform withHook = platform();
    withHook.nodeProcessChanged = [&](bool running) {
        told.push_back(running);
        // The field is read when the hook runs, through the fixture's app. The hook must therefore
        // not fire from inside the constructor, when app does not yet point to the new delegate.
        EXPECT_EQ(running, app->process != nullptr) << "told before the field agrees";
    };
    Startup startup;
    startup.dataFolder = data;
    startup.resources = resources;
    startup.directory = directory;
    app = std::make_unique<AppDelegate>(std::move(withHook), std::move(startup));
    app->applicationDidFinishLaunching();
    EXPECT_EQ(told, std::vector<bool>{true});

    app->stopNode();
    loop.runUntilIdle();
    // Asking the node to stop adds no entry: the hook follows the life of the process, not the
    // intention to end it.
    EXPECT_EQ(told, std::vector<bool>{true}) << "a node being stopped still holds shutdown back";

    processes.exit(node(), {platform::ExitStatus::Kind::exited, 0});
    loop.runUntilIdle();
    EXPECT_EQ(told, (std::vector<bool>{true, false}));

    processes.failNextLaunch("No such file or directory");
    app->startNode();
    loop.runUntilIdle();
    // Comparing the whole history also catches a true that is quickly followed by a false, which a
    // check of the last value would miss.
    EXPECT_EQ(told, (std::vector<bool>{true, false})) << "a start that failed ran no node";
}

}  // namespace
}  // namespace orvek::fake
