// Process entry: builds the platform's services, hands them to the controller and runs the loop.
// "--smoke-test" runs headless on QCoreApplication; without arguments the application lives in the
// tray, from the desktop module, which only then is loaded; "--service" runs it without a desktop,
// from the service module; a command ("status", "stop", …) talks to the copy that runs, from the
// client module.
#include <dlfcn.h>

#include <QCoreApplication>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "linux/application_shell.h"
#include "linux/architecture.h"
#include "linux/command_line.h"
#include "linux/paths.h"

namespace orvek::linux_shell {

Startup makeStartup(std::vector<std::string> arguments) {
    Startup startup;
    startup.arguments = std::move(arguments);
    startup.dataFolder =
        resolveDataFolder(environmentValue("ORVEK_APP_DATA"), environmentValue("XDG_DATA_HOME"), homeFolder());
    startup.resources = resolveResourcesFolder();
    startup.directory = directorySettings(environmentValue("ORVEK_DIRECTORY_URL"));
    startup.architecture = buildArchitecture.shown;
    return startup;
}

namespace {

int runSmokeTest(int argc, char** argv, std::vector<std::string> arguments) {
    QCoreApplication app(argc, argv);
    Services services;
    AppDelegate controller(platformOf(services), makeStartup(std::move(arguments)));
    return runController(services, controller);
}

// A module comes from our own resources folder, found from our own executable, never from a search
// path; it stays loaded until the process ends.
template <typename Entry>
Entry loadModule(const char* name, const char* entryName) {
    const std::string module = resolveResourcesFolder() + "/" + name;
    void* handle = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        std::fprintf(stderr, "Orvek Node cannot load its part %s: %s\n", name, dlerror());
        return nullptr;
    }
    auto entry = reinterpret_cast<Entry>(dlsym(handle, entryName));
    if (!entry) std::fprintf(stderr, "Orvek Node cannot load its part %s: it has no %s\n", module.c_str(), entryName);
    return entry;
}

int runTray(int argc, char** argv) {
    auto entry = loadModule<DesktopEntry>(desktopModuleName, desktopEntryName);
    return entry ? entry(argc, argv) : 1;
}

int runService(int argc, char** argv) {
    auto entry = loadModule<ServiceEntry>(serviceModuleName, serviceEntryName);
    return entry ? entry(argc, argv) : 1;
}

int runClient(int argc, char** argv, const std::string& command) {
    auto entry = loadModule<ClientEntry>(clientModuleName, clientEntryName);
    return entry ? entry(argc, argv, command.c_str()) : 1;
}

int runApplication(int argc, char** argv) {
    std::vector<std::string> arguments(argv + std::min(argc, 1), argv + argc);
    const Invocation invocation = readCommandLine(arguments);
    switch (invocation.kind) {
        case Invocation::Kind::smokeTest: return runSmokeTest(argc, argv, std::move(arguments));
        case Invocation::Kind::tray:
            if (!invocation.ignored.empty()) std::fprintf(stderr, "%s\n", ignoredArgumentsLine(invocation.ignored).c_str());
            // Only the program's name goes on: the toolkit must not take an ignored "-platform"
            // or "-style" as its own.
            return runTray(std::min(argc, 1), argv);
        case Invocation::Kind::service: return runService(argc, argv);
        case Invocation::Kind::client: return runClient(argc, argv, invocation.command);
        case Invocation::Kind::help: std::fputs(helpText().c_str(), stdout); return 0;
        case Invocation::Kind::version: std::printf("orvek-menu-node %s\n", ORVEK_VERSION); return 0;
        case Invocation::Kind::usageError: break;
    }
    std::fprintf(stderr, "orvek-menu-node: unknown argument \"%s\"\n%s\n", invocation.command.c_str(), usageLine);
    return 2;
}

}  // namespace
}  // namespace orvek::linux_shell

int main(int argc, char** argv) { return orvek::linux_shell::runApplication(argc, argv); }
