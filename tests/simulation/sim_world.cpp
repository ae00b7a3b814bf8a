/*
 * Runs one controller on the fake platform and turns outside events into calls on it. Launching
 * builds the controller; after that menu commands, notices, child exits, replies and passing time
 * reach it through the fakes, and work posted to the loop runs when the caller drains it or
 * advances time. Requests and launches pass through recorders that note the controller's state at
 * that moment. The node and stopping state are read from the controller, so those records count as
 * false until it exists.
 */
#include "sim_world.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>

namespace orvek::sim {

World::World(const std::string& base) {
    std::string pattern = base + "/orvek-sim-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        ADD_FAILURE() << "mkdtemp in " << base << ": " << std::strerror(errno);
        return;
    }
    root = pattern;
    resources = root + "/lib/orvek-menu-node";
    data = root + "/data/Orvek Menu Node";
    std::filesystem::create_directories(resources);
    fake::writeText(resources + "/orvek-alpha.json", manifest.dump(2));
    // Every request stays pending until the schedule answers it or its time-out passes.
    f.http.setResponder([this](const platform::HttpRequest& request) -> fake::FakeHttp::Reply {
        // Recorded exactly once per request and in order, because callers use an index from
        // pendingRequest to look up the matching entry in sent.
        record(request);
        return std::nullopt;
    });
}

World::~World() {
    if (app) {
        // The lock belongs to the process; here the process outlives the controller.
        if (app->lockFD >= 0) ::close(app->lockFD);
        // The controller goes first, so that nothing of it is left when its data folder is removed
        // below.
        app.reset();
    }
    if (!root.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }
}

void World::launch() {
    Startup startup;
    startup.dataFolder = data;
    startup.resources = resources;
    startup.directory = directorySettings(std::nullopt);
    startup.architecture = "x86-64";
    // launcher_ stands where f.processes would, so that each launch attempt is recorded before the
    // fake carries it out.
    Platform platform{f.loop,    f.loop,       launcher_,  f.http,     f.ports,
                      f.console, f.application, f.defaults, &f.dialogs, &f.desktop};
    app = std::make_unique<AppDelegate>(platform, std::move(startup));
    f.application.shouldTerminate = [this] { return app->applicationShouldTerminate(); };
    app->applicationDidFinishLaunching();
}

Result<std::shared_ptr<platform::ChildProcess>> World::RecordingLauncher::launch(
    const platform::LaunchSpec& spec, std::function<void(platform::ExitStatus)> onExit) {
    LaunchRecord r;
    r.program = spec.program;
    r.at = world_.f.loop.now();
    r.nodeRecorded = world_.app && world_.app->process;
    r.stopping = world_.app && world_.app->stopping;
    r.nodeRunning = r.nodeRecorded && world_.app->process->isRunning();
    world_.launches.push_back(std::move(r));
    return world_.f.processes.launch(spec, std::move(onExit));
}

void World::record(const platform::HttpRequest& request) {
    SentRecord r;
    r.label = fake::labelOf(request);
    r.node = app ? app->process : nullptr;
    r.stopping = app && app->stopping;
    r.nodeRunning = r.node && r.node->isRunning();
    r.at = f.loop.now();
    if (r.label == "block_info") {
        // This record is not appended yet, so the current size is the index it will get: a probe's
        // first request points at itself.
        r.probe = sent.size();
    } else if (r.label == "peers" || r.label == "block_count") {
        // Searches backwards for the latest probe. With block_info at 0, block_info at 3 and peers
        // now at 4, the peers record gets probe 3; without any block_info it stays empty.
        for (std::size_t i = sent.size(); i-- > 0;)
            if (sent[i].label == "block_info") {
                r.probe = i;
                break;
            }
    }
    sent.push_back(std::move(r));
}

void World::menu(MenuCommand command) {
    // Picked from the tray as the shell delivers it.
    if (f.desktop.statusItem) f.desktop.statusItem->onCommand(command);
}

void World::systemTermination() { (void)f.application.systemRequestsTermination(); }

void World::updateNotice() {
    auto action = std::make_shared<InstallAction>();
    // Read before the notice is delivered, so that it tells what the notice found.
    action->storedAtNotice = app && app->process;
    // A stored action gives way to a later one; actions posted for want of a node run in turn.
    for (const auto& earlier : installs)
        if (earlier->calls == 0 && earlier->storedAtNotice && action->storedAtNotice) earlier->replaced = true;
    installs.push_back(action);
    // Shared with the action, which may run long after this frame has gone.
    auto inside = std::make_shared<bool>(true);
    const bool answer = f.desktop.noticeInstallOnQuit([this, action, inside] {
        ++action->calls;
        action->nodeRecordedAtCall = app && app->process;
        action->calledInsideNotice = *inside;
        // The updater now replaces the application and ends it.
        installStarted_ = true;
        // Halting also ends the loop in advance, so no more virtual time passes once the install
        // has begun.
        f.loop.halt();
    });
    *inside = false;
    EXPECT_TRUE(answer) << "the install-on-quit notice is always answered yes";
}

void World::exitChild(const std::shared_ptr<FakeChild>& child, platform::ExitStatus status) {
    // A child ends once; a second exit for it, posted or already reported, is dropped.
    if (!child || ending(child.get())) return;
    dying_.insert(child.get());
    f.loop.post([child, status] {
        child->reaped = true;
        // Moved out and cleared before the call, so the child no longer holds the callback while
        // it runs.
        auto onExit = std::move(child->onExit);
        child->onExit = nullptr;
        if (onExit) onExit(status);
    });
}

std::optional<std::size_t> World::pendingRequest() const {
    // Newest first: with 2 and 5 pending, 5 is returned.
    for (std::size_t i = f.http.count(); i-- > 0;)
        if (f.http.pending(i)) return i;
    return std::nullopt;
}

void World::answer(std::size_t index, Result<platform::HttpResponse> reply) {
    if (index >= f.http.count() || !f.http.pending(index)) return;
    if (reply)
        f.http.reply(index, reply->status, reply->body);
    else
        f.http.fail(index, reply.error().description);
}

void World::timeOutDueRequests() {
    for (std::size_t i = 0; i < f.http.count(); ++i)
        if (f.http.pending(i) && f.loop.now() - f.http.sentAt(i) >= f.http.request(i).timeout)
            f.http.fail(i, "The request timed out.");
}

void World::advance(Duration by) {
    const TimePoint target = f.loop.now() + by;
    while (!f.loop.halted() && f.loop.now() < target) {
        // Stop at the earliest time-out on the way, so that the failure arrives when it is due.
        TimePoint next = target;
        // With a 10 s time-out on a request sent now, advancing 30 s stops at 10 s, fails it, runs
        // what follows, then looks again, so requests sent meanwhile are timed as well.
        for (std::size_t i = 0; i < f.http.count(); ++i)
            if (f.http.pending(i)) next = std::min(next, f.http.sentAt(i) + f.http.request(i).timeout);
        // A time-out already past must not move the clock backwards; the step becomes zero and the
        // request fails at once.
        if (next < f.loop.now()) next = f.loop.now();
        f.loop.advance(next - f.loop.now());
        timeOutDueRequests();
        f.loop.runUntilIdle();
    }
}

void World::drain() { f.loop.runUntilIdle(); }

// Counts from 1 in launch order; 0 means the process is not among the nodes.
int World::serialOf(const platform::ChildProcess* node) const {
    const auto all = nodes();
    for (std::size_t i = 0; i < all.size(); ++i)
        if (all[i].get() == node) return static_cast<int>(i) + 1;
    return 0;
}

}  // namespace orvek::sim
