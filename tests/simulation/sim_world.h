#pragma once
// One application process on the fake platform, driven from outside one event at a time: the world
// the schedule explorer plays with. Beyond the controller tests' fakes it remembers what was true
// when each request left, lets requests time out as the real client does, and keeps the updater's
// install-now actions so that their calls can be checked.
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/app_delegate.h"
#include "controller_fixture.h"

namespace orvek::sim {

using fake::FakeChild;

// What was true when one request left the controller.
struct SentRecord {
    std::string label;  // "directory", "block_info", "peers", "block_count", "challenge", "register"
    std::shared_ptr<platform::ChildProcess> node;  // the node process recorded at that moment
    bool stopping = false;
    bool nodeRunning = false;
    // For a node command: the index of the "block_info" request that began its probe.
    std::optional<std::size_t> probe;
    bool genesisGood = false;  // a "block_info" answered with the manifest's genesis
    TimePoint at;
};

// One launch attempt, and what was true when it was made.
struct LaunchRecord {
    std::string program;
    TimePoint at;
    bool nodeRecorded = false;
    bool stopping = false;
    bool nodeRunning = false;
};

// One install-now action handed over by the updater.
struct InstallAction {
    int calls = 0;
    bool nodeRecordedAtCall = false;
    bool calledInsideNotice = false;
    bool storedAtNotice = false;  // the notice found a node, so the action waits for its exit
    bool replaced = false;        // a later notice took its place while it was stored
};

class World {
public:
    // `base`: a folder for this world's temporary files (resources and data folders).
    explicit World(const std::string& base);
    ~World();
    World(const World&) = delete;
    World& operator=(const World&) = delete;

    void launch();
    bool ended() const { return f.application.ended || installStarted_; }

    // ---- Events from outside ----
    void menu(MenuCommand command);
    void systemTermination();
    void updateNotice();
    // The child ends. As with the real launcher, it is reaped and its exit reported in one callback
    // from the loop, later; until then it is a zombie, which a signal cannot harm.
    void exitChild(const std::shared_ptr<FakeChild>& child, platform::ExitStatus status);
    bool ending(const FakeChild* child) const { return child->reaped || dying_.count(child) != 0; }
    // Answers the request with the given index; a request that is not pending is left alone.
    void answer(std::size_t index, Result<platform::HttpResponse> reply);
    // Moves time on; a request still unanswered when its time-out passes fails as the client would fail it.
    void advance(Duration by);
    void drain();

    // ---- What the world knows ----
    std::vector<std::shared_ptr<FakeChild>> nodes() const { return f.processes.childrenOf(nodeProgram()); }
    std::vector<std::shared_ptr<FakeChild>> runtimes() const { return f.processes.childrenOf(runtimeProgram()); }
    std::optional<std::size_t> pendingRequest() const;
    // A number for each node process, in launch order, for the texts its replies carry.
    int serialOf(const platform::ChildProcess* node) const;
    std::string nodeProgram() const { return resources + "/orvek-node"; }
    std::string runtimeProgram() const { return resources + "/connectivity/orvek-network-runtime"; }
    std::string dataFile(const std::string& name) const { return data + "/" + name; }

    fake::Fakes f;
    std::unique_ptr<AppDelegate> app;
    std::string root, resources, data;
    Json manifest = fake::standardManifest();
    std::vector<SentRecord> sent;
    std::vector<LaunchRecord> launches;
    std::vector<std::shared_ptr<InstallAction>> installs;
    // Nodes for which a whole probe (the manifest's genesis, then peers and block count) succeeded:
    // only these may ever be shown running.
    std::vector<const platform::ChildProcess*> confirmed;

private:
    // Notes every launch attempt before the fake carries it out.
    class RecordingLauncher final : public platform::ProcessLauncher {
    public:
        explicit RecordingLauncher(World& world) : world_(world) {}
        Result<std::shared_ptr<platform::ChildProcess>> launch(const platform::LaunchSpec& spec,
                                                               std::function<void(platform::ExitStatus)> onExit) override;

    private:
        World& world_;
    };

    RecordingLauncher launcher_{*this};
    void record(const platform::HttpRequest& request);
    void timeOutDueRequests();
    bool installStarted_ = false;
    std::set<const FakeChild*> dying_;
};

}  // namespace orvek::sim
