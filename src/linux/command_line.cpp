#include "linux/command_line.h"

#include <algorithm>

#include "app/app_delegate.h"

namespace orvek::linux_shell {

Invocation readCommandLine(const std::vector<std::string>& arguments) {
    using Kind = Invocation::Kind;
    // The smoke test has always counted in any position, whatever else the line holds.
    if (std::find(arguments.begin(), arguments.end(), smokeTestArgument) != arguments.end()) return {Kind::smokeTest, {}, {}};
    if (arguments.empty()) return {Kind::tray, {}, {}};
    const std::string& first = arguments.front();
    // Nothing it knows in first place: the application, without any of them (Qt's own options
    // included, which would otherwise change how it runs).
    Invocation invocation{Kind::tray, {}, arguments};
    if (first == "--help" || first == "-h") invocation = {Kind::help, {}, {}};
    if (first == "--version") invocation = {Kind::version, {}, {}};
    if (first == serviceArgument) invocation = {Kind::service, {}, {}};
    for (const char* command : clientCommands) {
        if (first == command) invocation = {Kind::client, first, {}};
    }
    // One thing at a time: the first argument not understood is the one reported.
    if (invocation.kind != Kind::tray && arguments.size() > 1) return {Kind::usageError, arguments[1], {}};
    return invocation;
}

std::string ignoredArgumentsLine(const std::vector<std::string>& ignored) {
    std::string line = ignored.size() == 1 ? "orvek-menu-node: ignoring the argument " : "orvek-menu-node: ignoring the arguments ";
    for (std::size_t i = 0; i < ignored.size(); ++i) line += (i == 0 ? "\"" : ", \"") + ignored[i] + "\"";
    return line + ", which it does not know";
}

std::string helpText() {
    return std::string(usageLine) +
           "\n"
           "\n"
           "Without a command, runs Orvek Node: it starts the bundled ledger node and lives in the system tray.\n"
           "\n"
           "  --service     runs Orvek Node without a desktop, as the tray does but with no icon and no\n"
           "                window, for a machine without one; the commands below reach it, and a\n"
           "                systemd user unit runs it: systemctl --user enable --now orvek-node\n"
           "\n"
           "Commands for the copy that is running in this session:\n"
           "  status      print the status lines of its menu\n"
           "  start       Start Node\n"
           "  stop        Stop Node\n"
           "  refresh     Refresh Status\n"
           "  open-log    Open Node Log; prints the log's path where nothing can open it\n"
           "  quit        Quit Orvek Node: stop the node and wait until the application has ended\n"
           "They exit with status 1 when no copy runs or the command is not available now.\n"
           "\n"
           "  --smoke-test  start the node on its own ports, check it, print PASS or FAIL and stop it\n"
           "  --help        print this text\n"
           "  --version     print the version\n"
           "Other arguments are ignored, and named on standard error.\n";
}

}  // namespace orvek::linux_shell
