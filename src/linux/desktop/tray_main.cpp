// The tray application's entry, in the desktop module that the executable loads when it is not
// running the headless smoke test.
#include <QApplication>
#include <QEvent>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "linux/application_shell.h"
#include "linux/desktop/desktop_shell.h"
#include "linux/desktop/display_probe.h"
#include "linux/desktop/no_tray_notice.h"
#include "linux/bus/node_bus_service.h"
#include "linux/desktop/session_end.h"
#include "linux/desktop/shutdown_inhibitor.h"
#include "linux/paths.h"
#include "linux/update/self_updater.h"
#include "linux/update/updater_settings.h"
#include "ui/menu_model.h"

namespace orvek::linux_shell {
namespace {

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
        updater::LaunchAlerts launchAlerts(dialogs);
        Startup startup = makeStartup(std::move(arguments));
        updater::UpdaterSettings settings =
            updater::applicationUpdaterSettings(startup, {}, [&services] { services.shell.exit(0); });
        // In a package install, apt is asked which version it could install.
        settings.processes = &services.processes;
        desktop::QtDesktop desktop(dialogs, [&services, &dialogs, settings = std::move(settings)](
                                                platform::InstallOnQuitNotice notice) {
            return std::make_unique<updater::SelfUpdater>(settings, services.http, &dialogs, std::move(notice));
        });
        desktop::ShutdownInhibitor inhibitor([&services] { services.shell.requestTermination(); });

        Platform platform = platformOf(services, &launchAlerts, &desktop);
        platform.nodeProcessChanged = [&inhibitor](bool running) { inhibitor.setNodeRunning(running); };
        // The ways in besides the tray: the session bus and, while no tray shows the icon, the
        // notification. They call the controller's operations as the menu does.
        std::unique_ptr<bus::NodeBusService> busService;
        std::unique_ptr<desktop::NoTrayNotice> noTrayNotice;
        platform.menuShown = [&busService, &noTrayNotice](const MenuState& state, std::string_view networkProblem) {
            const bus::ShownState shown = bus::ShownState::from(state, networkProblem);
            if (busService) busService->show(shown);
            if (noTrayNotice) noTrayNotice->show(shown);
        };
        AppDelegate controller(std::move(platform), std::move(startup));
        auto perform = [&controller](MenuCommand command) { controller.perform(command); };
        busService = std::make_unique<bus::NodeBusService>(QDBusConnection::sessionBus(), perform);
        noTrayNotice = std::make_unique<desktop::NoTrayNotice>(QDBusConnection::sessionBus(), perform);
        desktop.whenTrayShownChanges([&noTrayNotice](bool shown) {
            if (noTrayNotice) noTrayNotice->setTrayShown(shown);
        });
        desktop::SessionEnd sessionEnd([&services] { services.shell.requestTermination(); });
        status = runController(services, controller);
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
