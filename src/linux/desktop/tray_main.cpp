// The tray application's entry, in the desktop module that the executable loads when it is not
// running the headless smoke test.
#include <QApplication>
#include <QEvent>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#ifdef ORVEK_UPDATE_TEST_HOOKS
#include <fstream>
#include <iterator>
#endif
#include <memory>
#include <string>
#include <vector>

#include "linux/application_shell.h"
#include "linux/desktop/desktop_shell.h"
#include "linux/desktop/display_probe.h"
#include "linux/desktop/no_tray_notice.h"
#include "linux/desktop/node_bus_service.h"
#include "linux/desktop/session_end.h"
#include "linux/desktop/shutdown_inhibitor.h"
#include "linux/paths.h"
#include "linux/signal_watcher.h"
#include "linux/update/self_updater.h"
#include "ui/menu_model.h"
#include "update/feed.h"

namespace orvek::linux_shell {
namespace {

// The feed is per architecture, in the names the release archives use.
constexpr const char* feedArchitecture =
#if defined(__x86_64__)
    "x86_64";
#elif defined(__aarch64__)
    "aarch64";
#else
    "unknown";
#endif

update::UpdaterSettings updaterSettings(const Startup& startup, ApplicationShell& shell,
                                        platform::ProcessLauncher& processes) {
    update::UpdaterSettings settings;
    auto feed = update::feedUrl(environmentValue(update::feedUrlVariable), feedArchitecture);
    if (feed) {
        settings.feedUrl = *feed;
    } else {
        settings.feedProblem = feed.error().description;
    }
    settings.runningVersion = ORVEK_VERSION;
    settings.publicKeyHex = ORVEK_UPDATE_PUBLIC_KEY;
    settings.resources = startup.resources;
    settings.dataFolder = startup.dataFolder;
    settings.endApplication = [&shell] { shell.exit(0); };
    settings.processes = &processes;
#ifdef ORVEK_UPDATE_TEST_HOOKS
    // Only in the copy of this module that the updater's end-to-end tests install and update: a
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
    update::watchFirstLaunch(settings);
    return settings;
}

int runTray(int argc, char** argv, std::vector<std::string> arguments) {
    const desktop::PlatformChoice display = desktop::choosePlatform(desktop::DisplayEnvironment::fromProcess());
    if (display.platforms.empty()) {
        std::fprintf(stderr, "%s\n", display.problem.c_str());
        return 1;
    }
    // Handed to Qt as its -platform option rather than through QT_QPA_PLATFORM, which the node and
    // every program opened for the person would inherit.
    std::string platformOption = "-platform";
    std::string platforms = display.platforms;
    std::vector<char*> qtArguments(argv, argv + argc);
    qtArguments.insert(qtArguments.begin() + std::min(argc, 1), {platformOption.data(), platforms.data()});
    int qtArgc = static_cast<int>(qtArguments.size());
    qtArguments.push_back(nullptr);

    QApplication app(qtArgc, qtArguments.data());
    // Closing an alert closes the last window; the application lives in the tray regardless.
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setApplicationName(QStringLiteral("Orvek Node"));
    QApplication::setApplicationDisplayName(QStringLiteral("Orvek Node"));
    QGuiApplication::setDesktopFileName(QStringLiteral("orvek-menu-node"));

    int status = 0;
    {
        Services services;
        desktop::QtDialogs dialogs;
        update::LaunchAlerts launchAlerts(dialogs);
        Startup startup = makeStartup(std::move(arguments));
        desktop::QtDesktop desktop(dialogs, [&services, &dialogs, settings = updaterSettings(startup, services.shell, services.processes)](
                                                platform::InstallOnQuitNotice notice) {
            return std::make_unique<update::SelfUpdater>(settings, services.http, &dialogs, std::move(notice));
        });
        desktop::ShutdownInhibitor inhibitor([&services] { services.shell.requestTermination(); });

        Platform platform{services.loop, services.clock,   services.processes, services.http, services.ports,
                          services.console, services.shell, services.defaults, &launchAlerts, &desktop};
        platform.nodeProcessChanged = [&inhibitor](bool running) { inhibitor.setNodeRunning(running); };
        // The ways in besides the tray: the session bus and, while no tray shows the icon, the
        // notification. They call the controller's operations as the menu does.
        std::unique_ptr<desktop::NodeBusService> busService;
        std::unique_ptr<desktop::NoTrayNotice> noTrayNotice;
        platform.menuShown = [&busService, &noTrayNotice](const MenuState& state) {
            const desktop::ShownState shown = desktop::ShownState::from(state);
            if (busService) busService->show(shown);
            if (noTrayNotice) noTrayNotice->show(shown);
        };
        AppDelegate controller(std::move(platform), std::move(startup));
        auto perform = [&controller](MenuCommand command) { controller.perform(command); };
        busService = std::make_unique<desktop::NodeBusService>(QDBusConnection::sessionBus(), perform);
        noTrayNotice = std::make_unique<desktop::NoTrayNotice>(QDBusConnection::sessionBus(), perform);
        desktop.whenTrayShownChanges([&noTrayNotice](bool shown) {
            if (noTrayNotice) noTrayNotice->setTrayShown(shown);
        });
        services.shell.attach(&controller);
        SignalWatcher signalWatcher([&services](int) { services.shell.requestTermination(); });
        desktop::SessionEnd sessionEnd([&services] { services.shell.requestTermination(); });

        QTimer::singleShot(0, &app, [&services, &controller] {
            services.shell.setLaunching(true);
            controller.applicationDidFinishLaunching();
            services.shell.setLaunching(false);
        });
        status = QApplication::exec();
    }
    // Objects handed to deleteLater in the last turns of the loop (a left click's menu, finished D-Bus
    // calls), so that nothing is left for the leak checker.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return status;
}

}  // namespace
}  // namespace orvek::linux_shell

// Looked up by name with dlsym; its type is DesktopEntry.
extern "C" int orvek_menu_node_run_tray(int argc, char** argv) {
    std::vector<std::string> arguments(argv + std::min(argc, 1), argv + argc);
    return orvek::linux_shell::runTray(argc, argv, std::move(arguments));
}
