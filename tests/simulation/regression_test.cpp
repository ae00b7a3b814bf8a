// Schedules the explorer found, kept as plain cases.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "sim_world.h"

namespace orvek::sim {
namespace {

using namespace std::chrono_literals;

std::string scratch() { return ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : std::filesystem::temp_directory_path().string(); }

// Answers every request as a healthy node and directory would, until nothing is pending.
void answerAsHealthy(World& w) {
    while (std::optional<std::size_t> index = w.pendingRequest()) {
        const std::string& label = w.sent[*index].label;
        Json body = Json::object();
        if (label == "directory") body = {{"nodes", Json::array()}};
        if (label == "block_info") body = {{"contents", {{"source", w.manifest["genesisPublicKey"]}}}};
        if (label == "peers") body = {{"peers", Json::object()}};
        if (label == "block_count") body = {{"count", "1"}};
        if (label == "challenge")
            body = {{"nonce", "n"}, {"network", w.manifest["network"]}, {"genesisHash", w.manifest["genesisHash"]}};
        w.answer(*index, platform::HttpResponse{200, body.dump()});
        w.drain();
    }
}

TEST(SimulationRegression, ANodeStartedBeforeAPostedInstallRunsEndsFirst) {
    World w(scratch());
    w.f.defaults.values[resumeAfterUpdateKey] = false;
    w.launch();
    w.drain();
    ASSERT_FALSE(w.app->process);

    // The notice finds no node, so its action is posted; the person starts the node before it runs.
    w.updateNotice();
    w.menu(MenuCommand::startNode);
    w.drain();
    ASSERT_TRUE(w.app->process);
    EXPECT_EQ(w.installs.back()->calls, 0);
    EXPECT_EQ(w.app->status, "Stopping…");
    EXPECT_EQ(w.nodes().back()->interrupts, 1);

    w.exitChild(w.nodes().back(), {platform::ExitStatus::Kind::exited, 0});
    w.drain();
    EXPECT_EQ(w.installs.back()->calls, 1);
    EXPECT_FALSE(w.installs.back()->nodeRecordedAtCall);
}

TEST(SimulationRegression, ARuntimeStillEndingWhenTheApplicationEndsIsLeftToItsGuardian) {
    World w(scratch());
    w.launch();
    w.drain();
    answerAsHealthy(w);
    ASSERT_EQ(w.app->status, "Running");
    ASSERT_EQ(w.runtimes().size(), 1u);
    const std::shared_ptr<FakeChild> runtime = w.runtimes().back();

    // Quit; the node ends within a second, long before the runtime's 4-second grace is over.
    w.menu(MenuCommand::quit);
    EXPECT_EQ(runtime->terminates, 1);
    w.advance(500ms);
    w.exitChild(w.nodes().back(), {platform::ExitStatus::Kind::exited, 0});
    w.drain();
    ASSERT_TRUE(w.f.application.ended);
    // Never killed sooner than 4 s after its SIGTERM: a runtime that takes its time to end cleanly
    // gets it. One that ignores SIGTERM is killed by its guardian 4 s after the application's end.
    EXPECT_EQ(runtime->kills, 0);
    EXPECT_EQ(runtime->spec.killAfterParentDeath, 4s);
}

}  // namespace
}  // namespace orvek::sim
