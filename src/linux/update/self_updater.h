#pragma once
// The signed self-updater behind "Check for Updates…": checks the feed a few minutes after launch and
// then hourly, downloads and verifies a newer release, stages it beside the installation and hands
// the controller the install-on-quit notice. Construct after the QCoreApplication, on the main thread.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/http.h"
#include "platform/processes.h"
#include "platform/shell.h"

namespace orvek::updater {

struct UpdaterSettings {
    std::string feedUrl;      // empty when feedProblem says why there is none
    std::string feedProblem;
    std::string runningVersion;
    std::string architecture;  // as the release archives name it: "x86_64", "aarch64"
    std::string publicKeyHex;  // the release key, a build setting
    std::string resources;     // the installation is the tree around it
    std::string dataFolder;    // where the download lands
    std::vector<std::string> extraCaCertificatesPem;
    std::chrono::milliseconds firstCheck = std::chrono::minutes(3);
    std::chrono::milliseconds interval = std::chrono::hours(1);
    bool relaunch = true;                 // start the new version after installing
    std::vector<std::string> relaunchArguments;  // the application's own, for the version started
    // A service manager starts the new version once this one has ended: no watcher of our own, which
    // the manager would end together with the service's other processes.
    bool serviceManagerRelaunches = false;
    // In an installation the package manager owns, apt is asked which version it could install.
    platform::ProcessLauncher* processes = nullptr;
    std::string aptCache = "/usr/bin/apt-cache";
    // apt-cache answers from lists on disk in well under a second; one that has not answered by then
    // is ended, and the answer is where updates come from.
    std::chrono::milliseconds aptCacheLimit = std::chrono::seconds(20);
    // Where the Debian package installs: apt's answer is about that tree, not one copied elsewhere.
    std::string packageRoot = "/usr";
    std::function<void()> endApplication;  // once the update is in place and the relaunch arranged
    // A download that averages less than this over the window has gone, whatever its size.
    std::uint64_t slowestDownloadBytesPerSecond = 4 * 1024;
    std::chrono::seconds slowestDownloadWindow = std::chrono::minutes(1);
};

class SelfUpdater final : public platform::Updater {
public:
    SelfUpdater(UpdaterSettings settings, platform::HttpClient& http, platform::Dialogs* dialogs,
                platform::InstallOnQuitNotice notice);
    // A staged update whose install-now action was never called goes in place on the way out,
    // without a relaunch.
    ~SelfUpdater() override;

    // Checks now and tells the result in a dialog.
    void checkNow() override;
    // Checks as the schedule does: quietly.
    void checkInBackground();

    // The version staged and waiting to be installed, if any.
    const std::optional<std::string>& staged() const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

// Before the launch of an installation that an update replaced on the way out: should that launch
// fail, the previous version is put back and started (see watchThisLaunch).
void watchFirstLaunch(const UpdaterSettings& settings);

// The application's dialogs, except while a launch that a watcher waits for runs: a failure to
// launch is then written to stderr instead of held in a dialog, and the watcher puts the previous
// version back at once.
class LaunchAlerts final : public platform::Dialogs {
public:
    explicit LaunchAlerts(platform::Dialogs& shown) : shown_(shown) {}
    void alert(const std::string& message, const std::string& informative) override;

private:
    platform::Dialogs& shown_;
};

}  // namespace orvek::updater
