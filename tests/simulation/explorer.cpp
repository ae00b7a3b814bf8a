/*
 * Drives the application, inside a simulated world, through a random but repeatable schedule of
 * events and looks for broken promises after each one. Each step draws one event from the seeded
 * generator: a reply, a jump in time, a child's exit, a menu command or a disturbance. A check
 * then compares the controller's state with what the world recorded. The first violation ends the
 * schedule; without one, a schedule whose application is still up finishes by quitting it. The
 * order of the random draws is part of what a seed means, so adding, removing or moving a draw
 * changes every later event of that schedule.
 */
#include "explorer.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <random>

#include <gtest/gtest.h>

#include "connectivity/network_rules.h"
#include "sim_world.h"
#include "ui/menu_model.h"

namespace orvek::sim {

namespace {

using namespace std::chrono_literals;
using platform::ExitStatus;
using platform::HttpResponse;

// mt19937_64 is fully specified, and taking remainders keeps away from the library's distributions,
// which may differ between standard libraries: a seed means the same schedule everywhere.
class Rng {
public:
    explicit Rng(std::uint64_t seed) : engine_(seed) {}
    // `n` must not be 0, so pick() needs a list with something in it.
    std::uint64_t below(std::uint64_t n) { return engine_() % n; }
    bool chance(int percent) { return below(100) < static_cast<std::uint64_t>(percent); }
    // The reference points into `from`: with a temporary list the element has to be copied within
    // the same statement, as the callers here do.
    template <class T>
    const T& pick(const std::vector<T>& from) { return from[below(from.size())]; }

private:
    std::mt19937_64 engine_;
};

Result<HttpResponse> ok(const Json& body) { return HttpResponse{200, body.dump()}; }
// The body is valid JSON, so the status code alone marks the reply as a failure; notJson() is the
// reverse, a 200 whose body cannot be parsed.
Result<HttpResponse> status(int code) { return HttpResponse{code, "{}"}; }
Result<HttpResponse> notJson() { return HttpResponse{200, "<html>busy</html>"}; }
Result<HttpResponse> unreachable() { return Error{"Could not connect to the server."}; }

std::string seconds(Duration d) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1fs", std::chrono::duration<double>(d).count());
    return text;
}

std::string describe(ExitStatus s) {
    return (s.kind == ExitStatus::Kind::exited ? "exit " : "signal ") + std::to_string(s.value);
}

class Explorer {
public:
    // The generator is seeded here; the seed given to run() is only copied into the outcome, so
    // both must be the same for a reported seed to reproduce its schedule.
    Explorer(std::uint64_t seed, const std::string& base) : rng_(seed), w_(base) {}

    ScheduleOutcome run(std::uint64_t seed, int steps);

private:
    // ---- events ----
    // Returns whether the loop ran everything due afterwards.
    bool step();
    void answerPending();
    Result<HttpResponse> replyFor(std::size_t index);
    void moveTime();
    void exitSomeChild(const std::vector<std::shared_ptr<FakeChild>>& children);
    void writeStatusFile();
    void disturbNextStart();
    void killedChildrenDie();
    void finale();

    // ---- checks ----
    void check(bool drained);
    // Keeps the first violation only, since later ones are often consequences of it. It does not
    // stop the check under way; the loops in run() and finale() look at violation_ before going
    // on.
    void fail(const std::string& what) {
        if (!violation_) violation_ = what;
    }
    void note(const std::string& event) {
        log_.push_back("t=" + seconds(w_.f.loop.elapsed()) + " " + event);
    }
    // Null when no node is recorded. Needs w_.app, which check() tests before calling it.
    FakeChild* current() const { return static_cast<FakeChild*>(w_.app->process.get()); }

    Rng rng_;
    World w_;
    std::vector<std::string> log_;
    std::optional<std::string> violation_;
    // Index of the first request not yet examined, so each record is judged once, however many
    // steps pass. launchesChecked_ does the same for launches.
    std::size_t sentChecked_ = 0;
    std::size_t launchesChecked_ = 0;
    // When a check first saw that a runtime had been sent SIGTERM; the 4 s it may take to end are
    // counted from there.
    std::map<const FakeChild*, TimePoint> terminatedAt_;
    // The state at the previous check, for promises about what may change between two steps.
    bool compared_ = false;  // the first check has nothing to compare with
    bool hadNode_ = false;
    std::string lastNetworkStatus_;
    std::size_t lastLaunches_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Events

bool Explorer::step() {
    // In 30 of 100 steps the loop may be left with work queued, so that the next event arrives
    // before the previous one has been handled.
    bool drainAfter = rng_.chance(70);
    // Per mille, so that the ways out stay rare enough for schedules to reach deep states.
    const int roll = static_cast<int>(rng_.below(1000));
    // The limits are cumulative: replies take 330 in 1000, time 220, node exits 60. A roll of 772
    // lands between 770 and 776, which makes Quit a 0.6 % event.
    if (roll < 330) {
        answerPending();
    } else if (roll < 550) {
        moveTime();
        drainAfter = true;
    } else if (roll < 610) {
        exitSomeChild(w_.nodes());
    } else if (roll < 650) {
        exitSomeChild(w_.runtimes());
    } else if (roll < 690) {
        note("menu: Start Node");
        w_.menu(MenuCommand::startNode);
    } else if (roll < 730) {
        note("menu: Stop Node");
        w_.menu(MenuCommand::stopNode);
    } else if (roll < 770) {
        note("menu: Refresh Status");
        w_.menu(MenuCommand::refreshStatus);
    } else if (roll < 776) {
        note("menu: Quit");
        w_.menu(MenuCommand::quit);
    } else if (roll < 786) {
        note("menu: Check for Updates");
        w_.menu(MenuCommand::checkForUpdates);
    } else if (roll < 792) {
        note("system asks to terminate");
        w_.systemTermination();
    } else if (roll < 800) {
        note("updater: install on quit");
        w_.updateNotice();
    } else if (roll < 840) {
        writeStatusFile();
    } else if (roll < 860) {
        disturbNextStart();
    } else {
        note("loop runs");
        drainAfter = true;
    }
    // Comes before the drain, so that the loop runs with the killed child already ended.
    killedChildrenDie();
    if (drainAfter) w_.drain();
    return drainAfter;
}

// Answers one waiting request. With none waiting the step is not wasted: the loop runs instead.
void Explorer::answerPending() {
    const std::optional<std::size_t> index = w_.pendingRequest();
    if (!index) {
        note("loop runs");
        w_.drain();
        return;
    }
    Result<HttpResponse> reply = replyFor(*index);
    note("reply to " + w_.sent[*index].label + " #" + std::to_string(*index) + ": " +
         (reply ? std::to_string(reply->status) + " " + reply->body.substr(0, 80) : reply.error().description));
    w_.answer(*index, std::move(reply));
}

// Rolls 0 to 72 give a healthy reply, 73 to 82 an odd one, 83 to 85 a body that is not JSON, 86 to
// 89 a server error and 90 to 99 no connection. The last three are settled before the label
// matters.
Result<HttpResponse> Explorer::replyFor(std::size_t index) {
    SentRecord& r = w_.sent[index];
    const int roll = static_cast<int>(rng_.below(100));
    if (roll >= 90) return unreachable();
    if (roll >= 86) return status(rng_.chance(50) ? 503 : 500);
    if (roll >= 83) return notJson();
    const bool odd = roll >= 73;  // well formed, but not what a healthy service says

    const Json& m = w_.manifest;
    if (r.label == "directory") {
        // The odd directory has an object where the list belongs, or no "nodes" at all.
        if (odd) return ok(rng_.chance(50) ? Json{{"nodes", Json::object()}} : Json::object());
        Json nodes = Json::array();
        const int n = rng_.pick(std::vector<int>{0, 3, 100, 101});
        for (int i = 0; i < n; ++i) nodes.push_back({{"address", "n" + std::to_string(i)}});
        return ok({{"nodes", nodes}});
    }
    if (r.label == "block_info") {
        if (odd) return ok(rng_.chance(50) ? Json{{"error", "Block not found"}}
                                           : Json{{"contents", {{"source", "another genesis"}}}});
        // Noted on the record of this request; the block_count branch reads it through `probe` to
        // decide whether the node may count as confirmed.
        r.genesisGood = true;
        return ok({{"contents", {{"type", "open"}, {"source", m["genesisPublicKey"]}}}});
    }
    // The serial of the node being probed goes into the replies, so that check() can tell whose
    // answer is on display. It is 0 for a request outside a probe.
    const int serial = r.probe ? w_.serialOf(w_.sent[*r.probe].node.get()) : 0;
    if (r.label == "peers") {
        if (odd) return ok({{"peers", "none"}});
        Json peers = Json::object();
        // The number of peers follows the serial: node #6 gets 6 % 4 = 2, on ports 17000 and
        // 17001.
        for (int i = 0; i < serial % 4; ++i) peers["[::1]:" + std::to_string(17000 + i)] = "20";
        return ok({{"peers", peers}});
    }
    if (r.label == "block_count") {
        // Only a node whose genesis was the manifest's may ever be shown running.
        if (r.probe && w_.sent[*r.probe].genesisGood && w_.sent[*r.probe].node)
            w_.confirmed.push_back(w_.sent[*r.probe].node.get());
        // A bare number where a text is expected. The node has been added to `confirmed` by now,
        // so showing it as running is allowed after this reply too.
        if (odd) return ok({{"count", serial}});
        return ok({{"count", "b" + std::to_string(serial)}, {"unchecked", "0"}});
    }
    if (r.label == "challenge") {
        // The index makes each nonce different. An odd challenge names another network or carries
        // a number as its nonce.
        Json challenge = {{"nonce", "nonce-" + std::to_string(index)}, {"network", m["network"]},
                          {"genesisHash", m["genesisHash"]}};
        if (odd) {
            if (rng_.chance(50))
                challenge["network"] = "Orvek-Test";
            else
                challenge["nonce"] = 7;
        }
        return ok(challenge);
    }
    if (r.label == "register") return ok(Json::object());
    // A label not handled above gets no connection.
    return unreachable();
}

// Durations count microseconds. The three ranges fall on both sides of the limits check() watches,
// 4 s, 10 s and 300 s: a roll of 95 with a draw of 285,000,000 moves the clock by 305 s.
void Explorer::moveTime() {
    Duration by;
    const int roll = static_cast<int>(rng_.below(100));
    if (roll < 60)
        by = Duration(100'000 + static_cast<Duration::rep>(rng_.below(4'900'000)));  // 0.1 to 5 s
    else if (roll < 90)
        by = Duration(5'000'000 + static_cast<Duration::rep>(rng_.below(15'000'000)));  // 5 to 20 s
    else
        by = Duration(20'000'000 + static_cast<Duration::rep>(rng_.below(380'000'000)));  // up to 400 s
    note("time passes: " + seconds(by));
    w_.advance(by);
}

// Children already ending are left out, so that none is given a second exit. With no candidate the
// step does nothing and draws nothing more.
void Explorer::exitSomeChild(const std::vector<std::shared_ptr<FakeChild>>& children) {
    std::vector<std::shared_ptr<FakeChild>> live;
    for (const auto& c : children)
        if (!w_.ending(c.get())) live.push_back(c);
    if (live.empty()) return;
    std::shared_ptr<FakeChild> child = rng_.pick(live);
    ExitStatus s;
    // A signalled child ends with exit 0 in 76 of 100 cases: 70 here, and a fifth of the other 30
    // from the list below.
    const bool signalled = child->interrupts + child->terminates > 0;
    // A signalled child mostly ends as asked; any child may also end by itself, in any way.
    if (signalled && rng_.chance(70))
        s = {ExitStatus::Kind::exited, 0};
    else
        s = rng_.pick(std::vector<ExitStatus>{{ExitStatus::Kind::exited, 0},
                                              {ExitStatus::Kind::exited, 1},
                                              {ExitStatus::Kind::exited, 255},
                                              {ExitStatus::Kind::signalled, 9},
                                              {ExitStatus::Kind::signalled, 11}});
    const bool isNode = child->spec.program == w_.nodeProgram();
    note(std::string(isNode ? "node #" + std::to_string(w_.serialOf(child.get())) : "runtime") + " ends: " +
         describe(s));
    w_.exitChild(child, s);
}

// Of 100 rolls 10 remove the file, 10 leave JSON cut off in the middle and 80 write a whole
// status, so the reader meets a missing, a broken and an outdated file.
void Explorer::writeStatusFile() {
    if (!w_.app) return;
    const std::string path = w_.dataFile("p2p-status.json");
    const int roll = static_cast<int>(rng_.below(100));
    if (roll < 10) {
        note("status file removed");
        std::remove(path.c_str());
        return;
    }
    if (roll < 20) {
        note("status file half written");
        fake::writeText(path, "{\"updated\": 17", 0600);
        return;
    }
    // Milliseconds, gathered around one minute: 59,999, 60,000 and 61,000. The age of -5,000 puts
    // the time stamp 5 s ahead of the clock.
    const double age = rng_.pick(std::vector<double>{0, 30'000, 59'999, 60'000, 61'000, 600'000, -5'000});
    // Taken from the simulated loop's clock, the one moveTime() advances, so the age does not
    // depend on the real time.
    Json status = {{"updated", millisecondsSinceEpoch(w_.f.loop.now()) - age},
                   {"connected", static_cast<int>(rng_.below(3))},
                   {"direct", static_cast<int>(rng_.below(4))},
                   {"relayed", 1},
                   {"knownNodes", 14},
                   {"relayReservations", 2}};
    if (rng_.chance(30)) status["error"] = "No relay reachable";
    note("status file written, " + std::to_string(static_cast<int>(age)) + " ms old");
    fake::writeText(path, status.dump(), 0600);
}

void Explorer::disturbNextStart() {
    if (rng_.chance(50)) {
        note("the next launch fails");
        w_.f.processes.failNextLaunch("The program could not be run.");
    } else {
        // Works as a switch: an empty map means the port is free and gets taken, otherwise
        // clearing the map frees it.
        const bool busy = w_.f.ports.states.empty();
        note(busy ? "another program takes port 17677" : "port 17677 is free again");
        if (busy)
            w_.f.ports.states[17677] = platform::PortProbe::State::inUse;
        else
            w_.f.ports.states.clear();
    }
}

// SIGKILL cannot be ignored: a child that got it is gone by the next step.
void Explorer::killedChildrenDie() {
    for (const auto& c : w_.f.processes.children())
        if (c->kills > 0 && !w_.ending(c.get())) {
            note("killed runtime ends");
            w_.exitChild(c, {ExitStatus::Kind::signalled, 9});
        }
}

// Whatever happened, the person can still quit, and then the application ends with no node left.
void Explorer::finale() {
    // Each round refuses at most one waiting request, ends the children that were signalled, and
    // lets 1 s pass, for up to 200 rounds. A child that was never signalled is not ended here, so
    // an application that forgets to stop its node runs out of rounds and is reported.
    note("-- the person quits");
    w_.menu(MenuCommand::quit);
    for (int round = 0; round < 200 && !w_.ended() && !violation_; ++round) {
        if (std::optional<std::size_t> index = w_.pendingRequest()) w_.answer(*index, unreachable());
        for (const auto& c : w_.f.processes.children())
            if ((c->interrupts + c->terminates + c->kills) > 0) w_.exitChild(c, {ExitStatus::Kind::exited, 0});
        killedChildrenDie();
        w_.drain();
        check(true);
        if (!w_.ended()) w_.advance(1s);
        check(true);
    }
    if (!violation_ && !w_.ended()) fail("the application did not end after Quit");
}

// ---------------------------------------------------------------------------------------------
// Checks

void Explorer::check(bool drained) {
    // `drained` says that the loop has run everything due. The checks up to the early return hold
    // at any moment; those after it only hold once no report is waiting in the queue.
    if (!w_.app) return;
    const AppDelegate& a = *w_.app;
    FakeChild* node = current();
    const auto contains = [](const auto& list, const auto& item) {
        return std::find(list.begin(), list.end(), item) != list.end();
    };

    // Turns a failure recorded by a fake into a violation, which stops the schedule and ties it to
    // the seed. HasFailure() covers the whole current test, so a failure recorded earlier in it
    // counts as well.
    if (::testing::Test::HasFailure()) fail("a fake reported a misuse (see the messages above)");
    if (w_.f.http.maxInFlight() > 1) fail("two requests were in flight at once");
    if (w_.f.processes.signalsAfterReap() > 0) fail("a signal was sent to a child that had been reaped");

    // The node's texts: only the current, confirmed node is ever shown running, and a stop or an
    // exit is never written over.
    if (a.stopping && (!node || a.status != "Stopping…"))
        fail("stopping is set, but the status reads \"" + a.status + "\"");
    // Without a node the status must be none of these four texts, and both counts must be back at
    // the dash.
    if (!node) {
        for (const char* busy : {"Running", "Starting…", "Stopping…", "Starting / RPC unavailable"})
            if (a.status == busy) fail("no node is recorded, but the status reads \"" + a.status + "\"");
        if (a.peerCount != "—" || a.blockCount != "—")
            fail("no node is recorded, but the counts read " + a.peerCount + " / " + a.blockCount);
    }
    // Confirmed means that replyFor() answered block_count in a probe whose block_info had carried
    // the manifest's genesis key. Even a single count on display requires it.
    if ((a.status == "Running" || a.peerCount != "—" || a.blockCount != "—") &&
        !(node && contains(w_.confirmed, static_cast<const platform::ChildProcess*>(node))))
        fail("node #" + std::to_string(w_.serialOf(node)) + " is shown as \"" + a.status + "\" with " + a.peerCount +
             " peers without a whole probe of its own");
    // Node #2 showing "b1" has kept a reply meant for node #1. The peer count cannot show this, as
    // it repeats with every fourth serial.
    if (a.blockCount != "—" && node && a.blockCount != "b" + std::to_string(w_.serialOf(node)))
        fail("node #" + std::to_string(w_.serialOf(node)) + " shows the block count " + a.blockCount +
             " of another node");

    // The processes.
    for (const auto& c : w_.nodes()) {
        if (!c->reaped && c.get() != node) fail("a node process runs that the controller does not record");
        if (c->interrupts > 1) fail("a node was interrupted twice");
    }
    // Together with the limit of one interrupt above, a stop must have sent exactly one by the
    // time it is visible.
    if (node && a.stopping && node->interrupts != 1) fail("a stopping node was not interrupted");
    if (a.networkProcess && (!node || a.stopping)) fail("the connectivity runtime is recorded without a running node");
    const auto runtimes = w_.runtimes();
    for (std::size_t i = 0; i < runtimes.size(); ++i) {
        const auto& c = runtimes[i];
        // A runtime still alive must either be the recorded one or have had its SIGTERM; otherwise
        // no later stop would reach it.
        if (!c->reaped && c->terminates == 0 && c != a.networkProcess)
            fail("connectivity runtime #" + std::to_string(i + 1) + " of " + std::to_string(runtimes.size()) +
                 " runs, but nobody will stop it" + (a.networkProcess ? "" : " (none is recorded)"));
        if (c->terminates > 1 || c->kills > 1) fail("a connectivity runtime was signalled twice");
        // Set once per child, as resetting it at each check would keep the 4 s from running out.
        // First seen at 10.0 s, the runtime may still be there at 14.0 s, but at 14.1 s it must
        // have been killed.
        if (c->terminates > 0 && !terminatedAt_.count(c.get())) terminatedAt_[c.get()] = w_.f.loop.now();
        // Once the application has ended (or handed over to an update), its loop no longer runs: the
        // kill is then the guardian's, which the launch must have asked for.
        const bool guarded = w_.ended() && c->spec.killAfterParentDeath > std::chrono::seconds(0) &&
                             c->spec.killAfterParentDeath <= std::chrono::seconds(4);
        if (!c->reaped && c->terminates > 0 && c->kills == 0 && !guarded &&
            w_.f.loop.now() - terminatedAt_[c.get()] > std::chrono::seconds(4))
            fail("a connectivity runtime ignored SIGTERM for more than 4 s and was not killed");
    }

    // What was true when each launch and request was made.
    for (; launchesChecked_ < w_.launches.size(); ++launchesChecked_) {
        // The record holds the state at the launch itself; by now the controller may have moved
        // on, so its present fields would not do.
        const LaunchRecord& l = w_.launches[launchesChecked_];
        if (l.program == w_.nodeProgram() && l.nodeRecorded) fail("a second node was launched beside the first");
        if (l.program == w_.runtimeProgram()) {
            if (!l.nodeRecorded || l.stopping || !l.nodeRunning)
                fail("the connectivity runtime was launched without a running node");
            // Compares with every earlier launch of the runtime. The limit is inclusive: attempts
            // at 20.0 s and 30.0 s fail, at 20.0 s and 30.1 s they pass.
            for (std::size_t i = 0; i < launchesChecked_; ++i)
                if (w_.launches[i].program == l.program && l.at - w_.launches[i].at <= std::chrono::seconds(10))
                    fail("two runtime launch attempts within 10 s");
        }
    }
    for (; sentChecked_ < w_.sent.size(); ++sentChecked_) {
        const SentRecord& r = w_.sent[sentChecked_];
        // The other labels, such as "directory" and "block_count", are not bound by this rule.
        if ((r.label == "block_info" || r.label == "challenge" || r.label == "register") &&
            (!r.node || r.stopping || !r.nodeRunning))
            fail("\"" + r.label + "\" was sent without a running node that is not stopping");
        // Counted per node, so a new node may announce itself at once. A gap of exactly 300 s is
        // still too short.
        if (r.label == "challenge")
            for (std::size_t i = 0; i < sentChecked_; ++i)
                if (w_.sent[i].label == "challenge" && w_.sent[i].node == r.node && r.at - w_.sent[i].at <= 300s)
                    fail("two announcements for one node within 300 s");
        if (r.label == "register") {
            // Looks only at the request directly before: anything sent between the challenge and
            // the registration breaks the pair.
            const bool challenged = sentChecked_ > 0 && w_.sent[sentChecked_ - 1].label == "challenge" &&
                                    w_.sent[sentChecked_ - 1].node == r.node;
            if (!challenged) fail("a registration without a challenge for the same node just before it");
        }
    }

    // The updater's actions.
    for (const auto& action : w_.installs) {
        // An action may run once at most, and only with no node recorded, after its notice was
        // answered and while no later notice has replaced it.
        if (action->calls > 1) fail("an install-now action ran twice");
        if (action->calls > 0 && action->nodeRecordedAtCall) fail("an install-now action ran while a node was recorded");
        if (action->calls > 0 && action->calledInsideNotice) fail("an install-now action ran before the notice was answered");
        if (action->calls > 0 && action->replaced) fail("an install-now action ran after a later notice replaced it");
    }

    if (w_.f.application.ended && node) fail("the application ended while a node process was recorded");
    // With no node nothing starts the runtime or reads its file, and the exit report of a runtime
    // already let go must not speak for it: the connectivity line stays as the stop left it.
    if (compared_ && !hadNode_ && !node && w_.launches.size() == lastLaunches_ && a.networkStatus != lastNetworkStatus_)
        fail("the connectivity line changed to \"" + a.networkStatus + "\" while no node ran");
    // Stored after the comparison and before the early return, so that checks made with work still
    // queued also serve as the previous state.
    compared_ = true;
    hadNode_ = node != nullptr;
    lastNetworkStatus_ = a.networkStatus;
    lastLaunches_ = w_.launches.size();

    if (!drained || w_.ended()) return;
    // The loop has nothing left to do now: every report has been handled.
    const bool inFlight = w_.f.http.inFlight() == 1;
    // During a refresh exactly one request is waiting, and outside one none is. A mismatch either
    // way is a refresh that will not finish or a request nobody accounts for.
    if (a.refreshing != inFlight)
        fail(a.refreshing ? "refreshing is set, but no refresh is waiting for anything"
                          : "a request is in flight outside any refresh");
    // Wrong only after a drain: until then the exit may still be waiting to be reported.
    if (node && node->reaped) fail("the node's exit was reported, but the node is still recorded");
    if (a.networkProcess && static_cast<FakeChild*>(a.networkProcess.get())->reaped)
        fail("the runtime's exit was reported, but the runtime is still recorded");
    // The newest action must have run, or be stored while a node is still there to wait for.
    if (!w_.installs.empty() && w_.installs.back()->calls == 0 && !(a.installUpdate && node))
        fail("the latest install-now action is neither stored nor run");
    if (a.quitting && !node && !w_.ended()) fail("quitting with no node left, yet the application goes on");
    if (!a.refreshing && w_.f.desktop.statusItem) {
        const auto& menus = w_.f.desktop.statusItem->menus;
        // The expected menu comes from the same menuEntries() the interface offers, so this shows
        // whether the menu on display is up to date, not whether its wording is right. It is left
        // out during a refresh.
        const auto expected = menuEntries(MenuState{a.status, a.peerCount, a.blockCount, a.registryCount,
                                                    a.announcement, a.networkStatus, ORVEK_VERSION, node != nullptr,
                                                    a.stopping});
        if (menus.empty() || menus.back() != expected) fail("the menu shown does not match the state");
        if (w_.f.desktop.statusItem->toolTip != toolTipText(a.status)) fail("the tool tip does not match the status");
    }
}

// Launches the application, runs up to `steps` events with a check after each, and then quits it
// if it is still up and nothing was violated.
ScheduleOutcome Explorer::run(std::uint64_t seed, int steps) {
    ScheduleOutcome out;
    out.seed = seed;
    // Sometimes the launch follows an update: the stored flag decides whether the node starts.
    switch (rng_.below(6)) {
        // The flag has to be stored before launch(). Each of its two values comes up in one launch
        // out of 6, and the other 4 find no flag.
        case 0: w_.f.defaults.values[resumeAfterUpdateKey] = true; note("launch after an update (node ran)"); break;
        case 1: w_.f.defaults.values[resumeAfterUpdateKey] = false; note("launch after an update (node stopped)"); break;
        default: note("launch"); break;
    }
    w_.launch();
    // Nothing has drained the loop since the launch, so only the checks that hold at any moment
    // apply.
    check(false);
    int n = 0;
    // `n` includes the step that failed: a violation in the sixth step gives 6. The rounds of
    // finale() are not counted.
    for (; n < steps && !w_.ended() && !violation_; ++n) {
        const bool drained = step();
        check(drained);
    }
    if (!violation_ && !w_.ended()) finale();
    // Read after finale(), which can find a violation of its own.
    out.violation = violation_;
    for (const SentRecord& r : w_.sent) ++out.requests[r.label];
    out.log = std::move(log_);
    out.steps = n;
    return out;
}

}  // namespace

// Each schedule gets a new Explorer and with it a new World, so no controller state or log passes
// from one seed to the next.
ScheduleOutcome runSchedule(std::uint64_t seed, const std::string& base, int steps) {
    Explorer explorer(seed, base);
    return explorer.run(seed, steps);
}

}  // namespace orvek::sim
