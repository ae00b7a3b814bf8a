#pragma once
// What the executable was asked to do. With no argument it is the tray application, and with
// "--smoke-test" anywhere the headless check, exactly as before the command line existed; with
// "--service" the application without a desktop; a single command talks to the copy that runs.
// Arguments it does not know do not keep the application from running: "--smoke-test=1" or
// "--SMOKE-TEST" from a launcher or a habit starts it as if they were not there, and it says which
// ones it ignored. Only a command, --help or --version followed by something more is a usage error.
#include <string>
#include <vector>

namespace orvek::linux_shell {

struct Invocation {
    enum class Kind { tray, smokeTest, service, help, version, client, usageError };
    Kind kind = Kind::tray;
    std::string command;  // client: one of clientCommands; usageError: the argument not understood
    std::vector<std::string> ignored;  // tray: the arguments it runs without
};

Invocation readCommandLine(const std::vector<std::string>& arguments);

inline constexpr const char* clientCommands[] = {"status", "start", "stop", "refresh", "open-log", "quit"};

inline constexpr const char* serviceArgument = "--service";

inline constexpr const char* usageLine =
    "usage: orvek-menu-node [status | start | stop | refresh | open-log | quit | --service | --smoke-test | --help | "
    "--version]";

// What --help prints.
std::string helpText();

// The one line said on standard error when the application runs without the arguments it ignored.
std::string ignoredArgumentsLine(const std::vector<std::string>& ignored);

}  // namespace orvek::linux_shell
