#pragma once
// A deterministic stand-in for every platform service the controller uses. Time is virtual and only
// moves when a test moves it; every completion (a child's exit, an HTTP reply) is delivered from the
// loop, later, as the real platform does, so the controller meets the same interleavings.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app_delegate.h"
#include "platform/event_loop.h"
#include "platform/http.h"
#include "platform/processes.h"
#include "platform/shell.h"
#include "platform/time.h"

namespace orvek::fake {

using Json = nlohmann::json;

// ---------------------------------------------------------------------------------------------
// Main loop and clock.

class FakeLoop final : public platform::EventLoop, public platform::Clock {
public:
    // 2026-03-02T09:00:00Z: any fixed date far from the distant past will do.
    static const TimePoint start;

    FakeLoop();
    ~FakeLoop() override;

    TimePoint now() const override { return now_; }
    void post(std::function<void()> work) override;
    std::unique_ptr<platform::Timer> schedule(Duration delay, bool repeating, std::function<void()> callback) override;
    void postDelayed(Duration delay, std::function<void()> work) override;

    // Runs everything due by now, work posted meanwhile included, by due time and then posting order.
    void runUntilIdle();
    // Moves the clock forward, running each entry at its own due time on the way.
    void advance(Duration by);
    // The process has ended: from now on nothing runs, though time may still be moved.
    void halt() { halted_ = true; }
    bool halted() const { return halted_; }

    Duration elapsed() const { return now_ - start; }
    std::size_t pending() const;

private:
    struct Entry;
    class Handle;
    void enqueue(const std::shared_ptr<Entry>& entry);
    bool runOneDueBy(TimePoint limit);

    TimePoint now_;
    std::uint64_t nextSeq_ = 0;
    bool halted_ = false;
    std::map<std::pair<TimePoint, std::uint64_t>, std::shared_ptr<Entry>> queue_;
};

// ---------------------------------------------------------------------------------------------
// Child processes.

class FakeChild final : public platform::ChildProcess {
public:
    bool isRunning() const override { return !reaped; }
    void interrupt() override;
    void terminate() override;
    void kill() override;

    platform::LaunchSpec spec;
    std::string outputPath;  // the file the output descriptor referred to at launch
    int interrupts = 0;
    int terminates = 0;
    int kills = 0;
    int signalsAfterReap = 0;  // a real platform would have hit whatever reused the identifier
    bool reaped = false;
    std::function<void(platform::ExitStatus)> onExit;
};

class FakeProcesses final : public platform::ProcessLauncher {
public:
    explicit FakeProcesses(FakeLoop& loop) : loop_(loop) {}

    Result<std::shared_ptr<platform::ChildProcess>> launch(const platform::LaunchSpec& spec,
                                                           std::function<void(platform::ExitStatus)> onExit) override;

    void failNextLaunch(std::string description) { failNext_ = std::move(description); }
    // What every child writes to its output descriptor as it starts, as the node writes to its log.
    void writeOnLaunch(std::string text) { startOutput_ = std::move(text); }

    // The child ends: it is reaped at once, and its exit report is delivered from the loop, later.
    void exit(const std::shared_ptr<FakeChild>& child, platform::ExitStatus status);

    const std::vector<platform::LaunchSpec>& attempts() const { return attempts_; }
    const std::vector<std::shared_ptr<FakeChild>>& children() const { return children_; }
    std::shared_ptr<FakeChild> last() const { return children_.empty() ? nullptr : children_.back(); }
    // The node and the connectivity runtime are launched side by side; these tell them apart.
    std::vector<std::shared_ptr<FakeChild>> childrenOf(const std::string& program) const;
    std::size_t attemptsOf(const std::string& program) const;
    int signalsAfterReap() const;

private:
    FakeLoop& loop_;
    std::optional<std::string> failNext_;
    std::string startOutput_;
    std::vector<platform::LaunchSpec> attempts_;
    std::vector<std::shared_ptr<FakeChild>> children_;
};

inline platform::ExitStatus exitedWith(int code) { return {platform::ExitStatus::Kind::exited, code}; }
inline platform::ExitStatus killedBy(int signal) { return {platform::ExitStatus::Kind::signalled, signal}; }

// ---------------------------------------------------------------------------------------------
// HTTP.

class FakeHttp final : public platform::HttpClient {
public:
    // An automatic answer, or nothing to leave the request pending for the test.
    using Reply = std::optional<Result<platform::HttpResponse>>;
    using Responder = std::function<Reply(const platform::HttpRequest&)>;

    explicit FakeHttp(FakeLoop& loop) : loop_(loop) {}

    std::unique_ptr<platform::PendingRequest> send(platform::HttpRequest request,
                                                   std::function<void(Result<platform::HttpResponse>)> done) override;

    void setResponder(Responder responder) { responder_ = std::move(responder); }
    void reply(std::size_t index, int status, std::string body);
    void reply(std::size_t index, const Json& body) { reply(index, 200, body.dump()); }
    void fail(std::size_t index, std::string description);

    std::size_t count() const { return sent_.size(); }
    const platform::HttpRequest& request(std::size_t index) const;
    TimePoint sentAt(std::size_t index) const;
    bool pending(std::size_t index) const;    // sent, neither answered nor abandoned
    bool abandoned(std::size_t index) const;  // the caller let go of it before its answer came
    std::size_t inFlight() const;
    std::size_t maxInFlight() const { return maxInFlight_; }
    // One label a request, in order: "directory" for the node list, the action's name for a node command.
    std::vector<std::string> labels() const;
    std::string label(std::size_t index) const;
    std::size_t countOf(const std::string& label) const;

private:
    struct Sent;
    class Handle;
    void deliver(std::size_t index, Result<platform::HttpResponse> result);

    FakeLoop& loop_;
    Responder responder_;
    std::vector<std::shared_ptr<Sent>> sent_;
    std::size_t maxInFlight_ = 0;
};

// "directory" for the directory's node list, "challenge" and "register" for the announcement's calls,
// the action's name for a node command, else method and URL.
std::string labelOf(const platform::HttpRequest& request);

// Answers the node's three commands as a node on the manifest's genesis with `peers` peers would.
FakeHttp::Responder healthyNode(std::optional<std::string> genesisSource, int peers = 2);
// Answers GET …/api/nodes with a list of `nodes` entries.
FakeHttp::Responder directoryListing(int nodes);
// The first responder that answers wins.
FakeHttp::Responder firstOf(std::vector<FakeHttp::Responder> responders);
// Answers the announcement's challenge as a directory serving the manifest's network and genesis
// hash would, with the nonces "nonce-1", "nonce-2", …, and accepts every registration.
FakeHttp::Responder directoryAnnouncements(const Json& manifest);

// ---------------------------------------------------------------------------------------------
// The rest of the shell.

class FakePorts final : public platform::PortProbe {
public:
    State check(int port) override;
    std::optional<int> nodeUsing(const std::string& program, const std::string& dataFolder) override {
        return leftover && leftover->first == program && leftover->second == dataFolder ? std::optional<int>(4242)
                                                                                       : std::nullopt;
    }
    std::map<int, State> states;  // ports not listed are free
    std::vector<int> checked;
    std::optional<std::pair<std::string, std::string>> leftover;  // a node left running: program, data folder
};

class FakeConsole final : public platform::Console {
public:
    explicit FakeConsole(const FakeLoop& loop) : loop_(loop) {}
    void printLine(std::string_view line) override;
    std::vector<std::string> lines;
    std::vector<Duration> printedAt;  // since the loop's start

private:
    const FakeLoop& loop_;
};

// Models the shell's side of termination: a request is answered by the controller from the loop, and
// the application ends on an immediate answer, on a deferred answer's reply, or on exit.
class FakeApplication final : public platform::Application {
public:
    explicit FakeApplication(FakeLoop& loop) : loop_(loop) {}

    void requestTermination() override;
    void replyToTermination(bool allow) override;
    void exit(int status) override;

    // A termination request from the desktop session, handled at once as the shell would.
    TerminateReply systemRequestsTermination();

    std::function<TerminateReply()> shouldTerminate;  // the controller's termination handler
    int terminationRequests = 0;
    std::vector<TerminateReply> answers;
    std::vector<bool> replies;
    int exitCalls = 0;
    std::optional<int> exitStatus;
    bool deferred = false;
    bool ended = false;

private:
    void end();
    FakeLoop& loop_;
};

// The desktop session: tray icon, application icon, browser and viewer, updater.
struct StatusItemRecord {
    std::string logoPath;
    std::function<void(MenuCommand)> onCommand;
    std::vector<std::vector<MenuEntry>> menus;  // every menu handed over, in order
    std::string toolTip;
    bool destroyed = false;
};

class FakeDesktop final : public platform::Desktop {
public:
    std::unique_ptr<platform::StatusItem> createStatusItem(const std::string& logoPath,
                                                           std::function<void(MenuCommand)> onCommand) override;
    void setApplicationIcon(const std::string& path) override { icons.push_back(path); }
    void openUrl(const std::string& url) override { urls.push_back(url); }
    void openFile(const std::string& path) override { files.push_back(path); }
    std::unique_ptr<platform::Updater> createUpdater(platform::InstallOnQuitNotice notice) override;

    // The updater's install-on-quit notice, as the updater delivers it; returns the controller's answer.
    bool noticeInstallOnQuit(std::function<void()> installNow);
    std::size_t menusShown() const { return statusItem ? statusItem->menus.size() : 0; }

    std::shared_ptr<StatusItemRecord> statusItem;  // absent until one is created
    std::vector<std::string> icons;
    std::vector<std::string> urls;
    std::vector<std::string> files;
    int updatersCreated = 0;
    std::shared_ptr<int> updateChecks = std::make_shared<int>(0);
    platform::InstallOnQuitNotice notice;
};

class FakeDefaults final : public platform::UserDefaults {
public:
    Value read(const std::string& key) override;
    void setBool(const std::string& key, bool value) override;
    void remove(const std::string& key) override;

    bool holds(const std::string& key) const { return values.count(key) != 0; }
    std::map<std::string, Value> values;
    std::vector<std::pair<std::string, bool>> writes;
    std::vector<std::string> removals;
};

class FakeDialogs final : public platform::Dialogs {
public:
    void alert(const std::string& message, const std::string& informative) override {
        alerts.emplace_back(message, informative);
    }
    std::vector<std::pair<std::string, std::string>> alerts;
};

}  // namespace orvek::fake
