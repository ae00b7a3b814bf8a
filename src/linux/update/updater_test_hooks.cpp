// Only in the copy of the desktop module that the updater's end-to-end tests install and update
// (tests/update/CMakeLists.txt): a throwaway release key and certificate authority, and a first check
// soon after the launch. The shipped modules are built with updater_without_test_hooks.cpp instead, so
// that the application itself has no way to change whom it trusts.
#include <fstream>
#include <iterator>

#include "linux/paths.h"
#include "linux/update/updater_test_hooks.h"

namespace orvek::updater {

void applyTestHooks(UpdaterSettings& settings, const Startup& startup) {
    using linux_shell::environmentValue;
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
}

}  // namespace orvek::updater
