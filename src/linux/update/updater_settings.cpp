#include "linux/update/updater_settings.h"

#ifdef ORVEK_UPDATE_TEST_HOOKS
#include <fstream>
#include <iterator>
#endif
#include <utility>

#include "linux/paths.h"
#include "linux/update/release_architecture.h"
#include "update/feed.h"

namespace orvek::update {

UpdaterSettings applicationUpdaterSettings(const Startup& startup, std::vector<std::string> ownArguments,
                                           std::function<void()> endApplication, bool watchLaunch) {
    using linux_shell::environmentValue;
    UpdaterSettings settings;
    auto feed = feedUrl(environmentValue(feedUrlVariable), releaseArchitecture);
    if (feed) {
        settings.feedUrl = *feed;
    } else {
        settings.feedProblem = feed.error().description;
    }
    settings.runningVersion = ORVEK_VERSION;
    settings.architecture = releaseArchitecture;
    settings.publicKeyHex = ORVEK_UPDATE_PUBLIC_KEY;
    settings.resources = startup.resources;
    settings.dataFolder = startup.dataFolder;
    settings.relaunchArguments = std::move(ownArguments);
    settings.endApplication = std::move(endApplication);
#ifdef ORVEK_UPDATE_TEST_HOOKS
    // Only in the copy of a module that the updater's end-to-end tests install and update: a
    // throwaway release key and certificate authority, and a first check soon after the launch. The
    // application itself has no way to change whom it trusts.
    if (auto key = environmentValue("ORVEK_TEST_UPDATE_KEY")) settings.publicKeyHex = *key;
    if (auto ca = environmentValue("ORVEK_TEST_UPDATE_CA_FILE")) {
        std::ifstream file(*ca);
        settings.extraCaCertificatesPem.emplace_back(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }
    if (auto delay = environmentValue("ORVEK_TEST_UPDATE_FIRST_CHECK_MS"))
        settings.firstCheck = std::chrono::milliseconds(std::stol(*delay));
    // Every version the tests serve is this same program; the feed marks each tree with the version
    // it stands for.
    if (std::ifstream marker(startup.resources + "/release-version"); marker) std::getline(marker, settings.runningVersion);
#endif
    // Before the launch reads its manifest, which is what a failed update trips on first.
    if (watchLaunch) watchFirstLaunch(settings);
    return settings;
}

}  // namespace orvek::update
