// Launches `/bin/sh -c SCRIPT` with parent-death signal SIGNO through the launcher, then runs until it
// is killed. Usage: orvek_launch_helper SIGNO SCRIPT
#include <QCoreApplication>

#include <cstdio>
#include <cstdlib>

#include "linux/process_launcher.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s SIGNO SCRIPT\n", argv[0]);
        return 2;
    }
    QCoreApplication app(argc, argv);
    orvek::linux_shell::PosixProcessLauncher launcher;
    orvek::platform::LaunchSpec launch;
    launch.program = "/bin/sh";
    launch.arguments = {"-c", argv[2]};
    launch.parentDeathSignal = std::atoi(argv[1]);
    auto child = launcher.launch(launch, [](orvek::platform::ExitStatus) { QCoreApplication::exit(0); });
    if (!child) {
        std::fprintf(stderr, "%s\n", child.error().description.c_str());
        return 1;
    }
    return QCoreApplication::exec();
}
