#pragma once
// The controller: one state record and every operation of the system. Its member functions are
// defined in the folder of the subsystem they belong to.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/directory_settings.h"
#include "app/node_error.h"
#include "app/node_state.h"
#include "platform/event_loop.h"
#include "platform/files.h"
#include "platform/processes.h"
#include "platform/shell.h"
#include "platform/task.h"
#include "platform/time.h"

namespace orvek {

using Json = nlohmann::json;

struct MenuState;

// What the process entry hands the controller: the platform's services and what it found at start.
struct Platform {
    platform::EventLoop& loop;
    platform::Clock& clock;
    platform::ProcessLauncher& processes;
    platform::HttpClient& http;
    platform::PortProbe& ports;
    platform::Console& console;
    platform::Application& application;
    platform::UserDefaults& defaults;
    platform::Dialogs* dialogs = nullptr;  // absent without a desktop
    platform::Desktop* desktop = nullptr;  // absent in smoke-test mode
    // Told when a node process has started (true) and when its exit has been handled (false), for a
    // shell that holds something while a node runs (a shutdown inhibitor); may be empty.
    std::function<void(bool running)> nodeProcessChanged = nullptr;
    // Told the state behind every menu, whether or not a status item shows it, for a shell that shows
    // it elsewhere (on the session bus, in a notification); may be empty. Never in smoke-test mode.
    // The texts live only for the call. `networkProblem` is what the connectivity runtime last said
    // before it ended right after its start, while the menu says it is reconnecting or connecting
    // again and no runtime has run since (empty otherwise): the menu's own line cannot say why, the
    // ways in away from the tray do.
    std::function<void(const MenuState& shown, std::string_view networkProblem)> menuShown = nullptr;
};

struct Startup {
    std::vector<std::string> arguments;  // without the program name
    std::string dataFolder;              // resolved by the platform's rules
    std::string resources;               // canonical path of the resources folder
    Result<DirectorySettings> directory = Error{"directory settings not given"};
    std::string architecture;            // as people know it: "x86-64", "ARM64"
};

inline constexpr const char* smokeTestArgument = "--smoke-test";
inline constexpr std::int64_t normalPort = 17675;
inline constexpr std::int64_t smokeTestPort = 18675;
inline constexpr const char* resumeAfterUpdateKey = "OrvekResumeAfterUpdate";

enum class TerminateReply { now, later };

class AppDelegate {
public:
    AppDelegate(Platform platform, Startup startup);
    AppDelegate(const AppDelegate&) = delete;
    AppDelegate& operator=(const AppDelegate&) = delete;
    ~AppDelegate();

    // ---- The state record, in its fixed order. ----
    const FileManager fm;
    const std::string resources;
    const std::string data;
    const std::int64_t port;
    const bool smoke;
    std::shared_ptr<platform::ChildProcess> process;
    std::optional<FileHandle> log;
    std::unique_ptr<platform::StatusItem> statusItem;
    std::unique_ptr<platform::Timer> timer;
    Json manifest = Json::object();
    std::string status = nodeStatusText(NodeState::stopped);
    std::string peerCount = "—";
    std::string blockCount = "—";
    std::string registryCount = "—";
    std::string announcement = "Not announced";
    TimePoint lastAnnouncement = distantPast;
    bool refreshing = false;
    bool stopping = false;
    bool quitting = false;
    std::int32_t lockFD = -1;
    std::unique_ptr<platform::Updater> updaterController;
    std::function<void()> installUpdate;
    bool smokePassed = false;
    std::shared_ptr<platform::ChildProcess> networkProcess;
    std::optional<FileHandle> networkLog;
    std::string networkStatus = "Automatic connectivity starting…";
    TimePoint networkLastStart = distantPast;

    // ---- Application shell ----
    void applicationDidFinishLaunching();
    TerminateReply applicationShouldTerminate();
    void quit();
    void checkForUpdates();
    // The updater's notice that an update will be installed on quit; always answered true.
    bool updaterWillInstallOnQuit(std::function<void()> installNow);

    // ---- Node supervision ----
    Status configure();
    void startNode();
    void stopNode();

    // ---- Node status monitoring ----
    Task<Result<Json>> request(std::string url, std::optional<Json> body);
    Task<Result<Json>> rpc(Json command);
    Task<void> refresh();
    void refreshClicked();

    // ---- Connectivity ----
    void startNetwork();
    void stopNetwork();
    void readNetworkStatus();

    // ---- Directory announcement ----
    Task<void> announce(std::shared_ptr<platform::ChildProcess> node);

    // ---- Interface ----
    void rebuildMenu();
    void perform(MenuCommand command);
    void openWallet();
    void openLog();
    void aboutCounts();
    void aboutNetwork();

    const DirectorySettings& directory() const { return directory_; }
    // What `status` tells, for the rules that depend on the node's state rather than on its text.
    NodeState nodeState() const { return nodeState_; }

private:
    Status launchSteps();
    void launchFailed(const Error& error);
    Status startNodeSteps();
    void setNodeState(NodeState state, std::optional<platform::ExitStatus> exit = std::nullopt);
    void nodeDidTerminate(platform::ExitStatus exit);
    void completeAfterNodeExit();
    void networkDidTerminate(const std::shared_ptr<platform::ChildProcess>& runtime);
    void endSmokeTest();
    Task<void> smokeTestLoop();
    struct NodeCounts {
        std::string peers;
        std::string blocks;
    };
    Task<std::optional<NodeCounts>> probeNode();
    void spawn(Task<void> task);
    std::string dataFile(const char* name) const;

    Platform platform_;
    NodeState nodeState_ = NodeState::stopped;
    Result<DirectorySettings> directorySetting_;
    DirectorySettings directory_;
    std::string architecture_;
    // The last line of the log of a runtime that ended right after its start; empty once one has run
    // for a while, and once the runtime is stopped.
    std::string networkEndReason_;
    // Callbacks that may outlive the controller hold this weakly and check it first.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    // Last: suspended coroutines die before the fields they use.
    TaskScope tasks_;
};

}  // namespace orvek
