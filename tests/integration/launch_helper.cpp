// Launches `/bin/sh -c SCRIPT` with parent-death signal SIGNO (and a kill that many milliseconds
// after its parent's death, when given; it then prints "guarded" once the child's guardian is in
// place) through the launcher, then runs until it is killed.
// Usage: orvek_launch_helper SIGNO SCRIPT [KILL_AFTER_MS]
#include <QCoreApplication>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "linux/process_launcher.h"

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: %s SIGNO SCRIPT [KILL_AFTER_MS]\n", argv[0]);
        return 2;
    }
    QCoreApplication app(argc, argv);
    orvek::linux_shell::PosixProcessLauncher launcher;
    orvek::platform::LaunchSpec launch;
    launch.program = "/bin/sh";
    launch.arguments = {"-c", argv[2]};
    launch.parentDeathSignal = std::atoi(argv[1]);
    if (argc == 4) launch.killAfterParentDeath = std::chrono::milliseconds(std::atoi(argv[3]));
    auto child = launcher.launch(launch, [](orvek::platform::ExitStatus) { QCoreApplication::exit(0); });
    if (!child) {
        std::fprintf(stderr, "%s\n", child.error().description.c_str());
        return 1;
    }
    if (argc == 4) {
        std::printf("guarded\n");
        std::fflush(stdout);
    }
    return QCoreApplication::exec();
}
