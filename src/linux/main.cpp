// Process entry: builds the platform's services, hands them to the controller and runs the loop.
// "--smoke-test" runs headless on QCoreApplication; without it the application lives in the tray,
// from the desktop module, which only then is loaded.
#include <dlfcn.h>

#include <QCoreApplication>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "linux/application_shell.h"
#include "linux/paths.h"
#include "linux/signal_watcher.h"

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

}  // namespace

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

namespace {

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

// The module comes from our own resources folder, found from our own executable, never from a search
// path; it stays loaded until the process ends.
int runTray(int argc, char** argv) {
    const std::string module = resolveResourcesFolder() + "/" + desktopModuleName;
    void* handle = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        std::fprintf(stderr, "Orvek Node cannot load its desktop part: %s\n", dlerror());
        return 1;
    }
    auto entry = reinterpret_cast<DesktopEntry>(dlsym(handle, desktopEntryName));
    if (!entry) {
        std::fprintf(stderr, "Orvek Node cannot load its desktop part: %s has no %s\n", module.c_str(),
                     desktopEntryName);
        return 1;
    }
    return entry(argc, argv);
}

int runApplication(int argc, char** argv) {
    std::vector<std::string> arguments(argv + std::min(argc, 1), argv + argc);
    const bool smoke = std::find(arguments.begin(), arguments.end(), smokeTestArgument) != arguments.end();
    return smoke ? runSmokeTest(argc, argv, std::move(arguments)) : runTray(argc, argv);
}

}  // namespace
}  // namespace orvek::linux_shell

int main(int argc, char** argv) { return orvek::linux_shell::runApplication(argc, argv); }
