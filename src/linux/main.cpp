// Process entry: builds the platform's services, hands them to the controller and runs the loop.
#include <QCoreApplication>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <memory>

#include "app/app_delegate.h"
#include "linux/console.h"
#include "linux/event_loop.h"
#include "linux/http_client.h"
#include "linux/paths.h"
#include "linux/process_launcher.h"
#include "linux/signal_watcher.h"
#include "linux/user_defaults.h"
#include "node/ports.h"

namespace orvek::linux_shell {
namespace {

// Termination requests, from the controller itself or from signals, go through the controller's
// answer; a deferred one waits until the controller says the node has gone.
class ApplicationShell final : public platform::Application {
public:
    void attach(AppDelegate* controller) { controller_ = controller; }

    void requestTermination() override {
        if (ending_ || !controller_) return;
        if (controller_->applicationShouldTerminate() == TerminateReply::now) {
            end(0);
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
        QCoreApplication::exit(status);
    }

    AppDelegate* controller_ = nullptr;
    bool deferred_ = false;
    bool ending_ = false;
};

int runApplication(int argc, char** argv) {
    std::vector<std::string> arguments(argv + std::min(argc, 1), argv + argc);
    const bool smoke = std::find(arguments.begin(), arguments.end(), smokeTestArgument) != arguments.end();
    if (!smoke) {
        std::fprintf(stderr,
                     "orvek-menu-node: this build has no tray interface yet; run \"orvek-menu-node --smoke-test\" "
                     "to start and check the bundled node.\n");
        return 2;
    }

    QCoreApplication app(argc, argv);
    QtEventLoop loop;
    SystemClock clock;
    PosixProcessLauncher processes;
    QtHttpClient http;
    PosixPortProbe ports;
    ConsoleStdout console;
    JsonUserDefaults defaults(defaultUserDefaultsPath());
    ApplicationShell shell;

    Startup startup;
    startup.arguments = arguments;
    startup.dataFolder =
        resolveDataFolder(environmentValue("ORVEK_APP_DATA"), environmentValue("XDG_DATA_HOME"), homeFolder());
    startup.resources = resolveResourcesFolder();
    startup.directory = directorySettings(environmentValue("ORVEK_DIRECTORY_URL"));

    AppDelegate controller(Platform{loop, clock, processes, http, ports, console, shell, defaults, nullptr},
                           std::move(startup));
    shell.attach(&controller);
    SignalWatcher signalWatcher([&shell](int) { shell.requestTermination(); });

    QTimer::singleShot(0, &app, [&controller] { controller.applicationDidFinishLaunching(); });
    return QCoreApplication::exec();
}

}  // namespace
}  // namespace orvek::linux_shell

int main(int argc, char** argv) { return orvek::linux_shell::runApplication(argc, argv); }
