#pragma once
// What every mode shares (the smoke test in the executable, the tray and the service in their
// modules): the platform services they run on, the answer to termination requests, the start-up
// facts, and the one way a mode assembles and runs its controller.
#include <QCoreApplication>
#include <QTimer>

#include <cstdio>
#include <string>
#include <vector>

#include "app/app_delegate.h"
#include "linux/console.h"
#include "linux/event_loop.h"
#include "linux/http_client.h"
#include "linux/process_launcher.h"
#include "linux/user_defaults.h"
#include "linux/port_probe.h"
#include "linux/signal_watcher.h"

namespace orvek::linux_shell {

// Termination requests, from the controller itself, from signals or from the desktop session, go
// through the controller's answer; a deferred one waits until the controller says the node has gone.
class ApplicationShell final : public platform::Application {
public:
    void attach(AppDelegate* controller) { controller_ = controller; }

    // A termination asked for while the launch runs can only follow a failed launch (the alert has
    // been shown); ending with status 1 then tells scripts and service managers that it failed.
    void setLaunching(bool launching) { launching_ = launching; }

    void requestTermination() override {
        if (ending_ || !controller_) return;
        if (controller_->applicationShouldTerminate() == TerminateReply::now) {
            end(launching_ ? 1 : 0);
        } else {
            deferred_ = true;
        }
    }

    void replyToTermination(bool allow) override {
        if (!deferred_) return;
        deferred_ = false;
        if (allow) end(0);
    }

    void exit(int status) override { end(status); }

private:
    void end(int status) {
        if (ending_) return;
        ending_ = true;
        std::fflush(stdout);
        // Leaves every loop, a modal dialog's included.
        QCoreApplication::exit(status);
    }

    AppDelegate* controller_ = nullptr;
    bool deferred_ = false;
    bool ending_ = false;
    bool launching_ = false;
};

// The services both modes share. Construct after the application object.
struct Services {
    QtEventLoop loop;
    SystemClock clock;
    PosixProcessLauncher processes;
    CurlHttpClient http;
    PosixPortProbe ports;
    ConsoleStdout console;
    JsonUserDefaults defaults{defaultUserDefaultsPath()};
    ApplicationShell shell;
};

Startup makeStartup(std::vector<std::string> arguments);

// The controller's platform: the shared services, with the mode's dialogs and desktop (none for the
// smoke test). The mode adds its own hooks (menuShown, nodeProcessChanged) before it makes the controller.
inline Platform platformOf(Services& services, platform::Dialogs* dialogs = nullptr,
                           platform::Desktop* desktop = nullptr) {
    return Platform{services.loop,    services.clock, services.processes, services.http,   services.ports,
                    services.console, services.shell, services.defaults,  dialogs, desktop};
}

// Runs the controller until the application ends, as every mode does: it answers the shell's
// termination requests, SIGINT, SIGTERM and SIGHUP ask for one, and it launches on the loop's first
// turn, where a termination asked for by a failed launch ends the process with status 1. The mode's
// own ways in (the session bus, the notice, the session's end) are made before, and outlive it.
inline int runController(Services& services, AppDelegate& controller) {
    services.shell.attach(&controller);
    SignalWatcher signalWatcher([&services](int) { services.shell.requestTermination(); });
    QTimer::singleShot(0, QCoreApplication::instance(), [&services, &controller] {
        services.shell.setLaunching(true);
        controller.applicationDidFinishLaunching();
        services.shell.setLaunching(false);
    });
    return QCoreApplication::exec();
}

// The tray application lives in a module beside the resources, loaded only when there is a desktop,
// so that the headless smoke test never maps the GUI libraries. The executable exports everything
// the module uses from the core and the platform layer.
inline constexpr const char* desktopModuleName = "orvek-menu-node-desktop.so";
inline constexpr const char* desktopEntryName = "orvek_menu_node_run_tray";
using DesktopEntry = int (*)(int argc, char** argv);

// The command line's client of the running copy ("orvek-menu-node status", …), on the session bus:
// a module of its own, so that the executable does not carry the D-Bus libraries into the smoke test.
inline constexpr const char* clientModuleName = "orvek-menu-node-client.so";
inline constexpr const char* clientEntryName = "orvek_menu_node_run_client";
using ClientEntry = int (*)(int argc, char** argv, const char* command);

// The application without a desktop ("--service"): QtCore and QtDBus, no GUI library, so a module of
// its own rather than the desktop module; the smoke test loads neither.
inline constexpr const char* serviceModuleName = "orvek-menu-node-service.so";
inline constexpr const char* serviceEntryName = "orvek_menu_node_run_service";
using ServiceEntry = int (*)(int argc, char** argv);

}  // namespace orvek::linux_shell
