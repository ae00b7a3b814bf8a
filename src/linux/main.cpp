// Process entry: builds the platform's services, hands them to the controller and runs the loop.
// "--smoke-test" runs headless on QCoreApplication; without it the application lives in the tray.
#include <QApplication>
#include <QCoreApplication>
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

#include "app/app_delegate.h"
#include "linux/console.h"
#include "linux/desktop/desktop_shell.h"
#include "linux/desktop/display_probe.h"
#include "linux/desktop/session_end.h"
#include "linux/desktop/shutdown_inhibitor.h"
#include "linux/event_loop.h"
#include "linux/http_client.h"
#include "linux/paths.h"
#include "linux/process_launcher.h"
#include "linux/signal_watcher.h"
#include "linux/update/self_updater.h"
#include "linux/user_defaults.h"
#include "node/ports.h"
#include "update/feed.h"

namespace orvek::linux_shell {
namespace {

// This build's processor, as people know it; the counts dialog names it.
constexpr const char* buildArchitecture =
#if defined(__x86_64__)
    "x86-64";
#elif defined(__aarch64__)
    "ARM64";
#else
    "";
#endif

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
    QtHttpClient http;
    PosixPortProbe ports;
    ConsoleStdout console;
    JsonUserDefaults defaults{defaultUserDefaultsPath()};
    ApplicationShell shell;
};

// The feed is per architecture, in the names the release archives use.
constexpr const char* feedArchitecture =
#if defined(__x86_64__)
    "x86_64";
#elif defined(__aarch64__)
    "aarch64";
#else
    "unknown";
#endif

update::UpdaterSettings updaterSettings(const Startup& startup, ApplicationShell& shell) {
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
#ifdef ORVEK_UPDATE_TEST_HOOKS
    // Only in the copy of this program that the updater's end-to-end tests install and update: a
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

Startup makeStartup(std::vector<std::string> arguments) {
    Startup startup;
    startup.arguments = std::move(arguments);
    startup.dataFolder =
        resolveDataFolder(environmentValue("ORVEK_APP_DATA"), environmentValue("XDG_DATA_HOME"), homeFolder());
    startup.resources = resolveResourcesFolder();
    startup.directory = directorySettings(environmentValue("ORVEK_DIRECTORY_URL"));
    startup.architecture = buildArchitecture;
    return startup;
}

int runSmokeTest(int argc, char** argv, std::vector<std::string> arguments) {
    QCoreApplication app(argc, argv);
    Services services;
    AppDelegate controller(Platform{services.loop, services.clock, services.processes, services.http,
                                    services.ports, services.console, services.shell, services.defaults, nullptr},
                           makeStartup(std::move(arguments)));
    services.shell.attach(&controller);
    SignalWatcher signalWatcher([&services](int) { services.shell.requestTermination(); });

    QTimer::singleShot(0, &app, [&controller] { controller.applicationDidFinishLaunching(); });
    return QCoreApplication::exec();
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
        desktop::QtDesktop desktop([&services, &dialogs, settings = updaterSettings(startup, services.shell)](
                                       platform::InstallOnQuitNotice notice) {
            return std::make_unique<update::SelfUpdater>(settings, services.http, &dialogs, std::move(notice));
        });
        desktop::ShutdownInhibitor inhibitor([&services] { services.shell.requestTermination(); });

        Platform platform{services.loop, services.clock,   services.processes, services.http, services.ports,
                          services.console, services.shell, services.defaults, &launchAlerts, &desktop};
        platform.nodeProcessChanged = [&inhibitor](bool running) { inhibitor.setNodeRunning(running); };
        AppDelegate controller(std::move(platform), std::move(startup));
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

int runApplication(int argc, char** argv) {
    std::vector<std::string> arguments(argv + std::min(argc, 1), argv + argc);
    const bool smoke = std::find(arguments.begin(), arguments.end(), smokeTestArgument) != arguments.end();
    return smoke ? runSmokeTest(argc, argv, std::move(arguments)) : runTray(argc, argv, std::move(arguments));
}

}  // namespace
}  // namespace orvek::linux_shell

int main(int argc, char** argv) { return orvek::linux_shell::runApplication(argc, argv); }
