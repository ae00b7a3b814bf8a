#pragma once
// What the executable was asked to do. With no argument it is the tray application, and with
// "--smoke-test" anywhere the headless check, exactly as before the command line existed; with
// "--service" the application without a desktop; a single command talks to the copy that runs;
// anything else is a usage error.
#include <string>
#include <vector>

namespace orvek::linux_shell {

struct Invocation {
    enum class Kind { tray, smokeTest, service, help, version, client, usageError };
    Kind kind = Kind::tray;
    std::string command;  // client: one of clientCommands; usageError: the argument not understood
};

Invocation readCommandLine(const std::vector<std::string>& arguments);

inline constexpr const char* clientCommands[] = {"status", "start", "stop", "refresh", "open-log", "quit"};

inline constexpr const char* serviceArgument = "--service";

inline constexpr const char* usageLine =
    "usage: orvek-menu-node [status | start | stop | refresh | open-log | quit | --service | --smoke-test | --help | "
    "--version]";

// What --help prints.
std::string helpText();

}  // namespace orvek::linux_shell
