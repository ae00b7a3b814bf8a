// The application without a desktop ("orvek-menu-node --service"), in a module of its own that the
// executable loads for it: the same launch, node, refreshes, connectivity, announcements, updater and
// termination as the tray, on QCoreApplication, with the session bus as its only way in. It maps
// QtCore and QtDBus, never a GUI library.
#include <QCoreApplication>
#include <QDBusConnection>
#include <QEvent>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "linux/application_shell.h"
#include "linux/command_line.h"
#include "linux/bus/bus_answers.h"
#include "linux/bus/node_bus_service.h"
#include "linux/bus/shown_state.h"
#include "linux/paths.h"
#include "linux/service/headless_desk.h"
#include "linux/update/installer.h"
#include "linux/update/self_updater.h"
#include "linux/update/updater_settings.h"
#include "ui/menu_model.h"

namespace orvek::linux_shell {
namespace {

// After an update is in place, a copy that a service manager runs ends with this status and the
// manager starts the new version (orvek-node.service restarts on it); a watcher of our own would be
// ended with the service's other processes. Any other copy relaunches itself.
constexpr int restartForUpdateStatus = 75;

// systemd names the process it started; a program started from within a service (a terminal's shell)
// inherits the variable with another process's number.
bool runByServiceManager() { return environmentValue("SYSTEMD_EXEC_PID") == std::to_string(::getpid()); }

int runService(int argc, char** argv, std::vector<std::string> arguments) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("Orvek Node"));

    int status = 0;
    const bool managed = runByServiceManager();
    std::string resources, dataFolder;
    {
        Services services;
        bus::BusAnswers answers;
        Startup startup = makeStartup(std::move(arguments));
        resources = startup.resources;
        dataFolder = startup.dataFolder;
        // A first start of an update that died unconfirmed before this one: the version before it goes
        // back in place, and the manager starts it on this status.
        if (auto layout = update::layoutForResources(resources);
            managed && layout && updater::rollBackAfterAnUnconfirmedStart(*layout, dataFolder)) {
            std::fprintf(stderr, "orvek-menu-node: the last start of this version ended before it was up, so the "
                                 "version before it was put back in %s; it starts as the service starts again\n",
                         layout->root.c_str());
            return restartForUpdateStatus;
        }
        updater::UpdaterSettings settings = updater::applicationUpdaterSettings(
            startup, {serviceArgument},
            [&services, managed] { services.shell.exit(managed ? restartForUpdateStatus : 0); }, !managed);
        settings.serviceManagerRelaunches = managed;
        // In a package install, apt is asked which version it could install.
        settings.processes = &services.processes;
        service::HeadlessDesk desk(answers, [&services, &desk, settings = std::move(settings)](
                                                platform::InstallOnQuitNotice notice) {
            return std::make_unique<updater::SelfUpdater>(settings, services.http, &desk, std::move(notice));
        });
        updater::LaunchAlerts launchAlerts(desk);

        Platform platform = platformOf(services, &launchAlerts, &desk);
        std::unique_ptr<bus::NodeBusService> busService;
        platform.menuShown = [&busService](const MenuState& state, std::string_view networkProblem) {
            if (busService) busService->show(bus::ShownState::from(state, networkProblem));
        };
        AppDelegate controller(std::move(platform), std::move(startup));
        busService = std::make_unique<bus::NodeBusService>(
            QDBusConnection::sessionBus(), [&answers, &controller](MenuCommand command) {
                answers.perform(command, [&controller, command] { controller.perform(command); });
            });
        busService->answerWith(&answers);
        status = runController(services, controller);
    }
    // Finished D-Bus calls handed to deleteLater in the last turns of the loop, so that nothing is
    // left for the leak checker.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // The first start of an update that failed: with the data folder released, the version before it
    // goes back in place, and the manager starts it on this status, as it started this one.
    // Stopped in order before it was up: no sign against this version, which the next start tries again.
    if (managed && status == 0) ::unlink((dataFolder + "/" + updater::startAttemptedNote).c_str());
    if (managed && status != 0 && status != restartForUpdateStatus) {
        if (auto layout = update::layoutForResources(resources);
            layout && updater::rollBackUnconfirmedLaunch(*layout, dataFolder)) {
            std::fprintf(stderr, "orvek-menu-node: this version could not start, so the version before it was put back "
                                 "in %s; it starts as the service starts again\n", layout->root.c_str());
            status = restartForUpdateStatus;
        }
    }
    return status;
}

}  // namespace
}  // namespace orvek::linux_shell

// Looked up by name with dlsym; its type is ServiceEntry.
extern "C" int orvek_menu_node_run_service(int argc, char** argv) {
    std::vector<std::string> arguments(argv + std::min(argc, 1), argv + argc);
    return orvek::linux_shell::runService(argc, argv, std::move(arguments));
}
