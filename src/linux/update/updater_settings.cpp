#include "linux/update/updater_settings.h"

#include <utility>

#include "linux/paths.h"
#include "linux/architecture.h"
#include "linux/update/updater_test_hooks.h"
#include "update/feed.h"

namespace orvek::updater {

UpdaterSettings applicationUpdaterSettings(const Startup& startup, std::vector<std::string> ownArguments,
                                           std::function<void()> endApplication, bool watchLaunch) {
    using linux_shell::environmentValue;
    UpdaterSettings settings;
    auto feed = update::feedUrl(environmentValue(update::feedUrlVariable), linux_shell::buildArchitecture.release);
    if (feed) {
        settings.feedUrl = *feed;
    } else {
        settings.feedProblem = feed.error().description;
    }
    settings.runningVersion = ORVEK_VERSION;
    settings.architecture = linux_shell::buildArchitecture.release;
    settings.publicKeyHex = ORVEK_UPDATE_PUBLIC_KEY;
    settings.resources = startup.resources;
    settings.dataFolder = startup.dataFolder;
    settings.relaunchArguments = std::move(ownArguments);
    settings.endApplication = std::move(endApplication);
    // Nothing in the shipped modules; the tests' copy of the desktop module takes its throwaway key
    // and authority here (updater_test_hooks.cpp).
    applyTestHooks(settings, startup);
    // Before the launch reads its manifest, which is what a failed update trips on first.
    if (watchLaunch) watchFirstLaunch(settings);
    return settings;
}

}  // namespace orvek::updater
