#pragma once
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/result.h"

namespace orvek::platform {

// How a child ended. Kept apart until the one place that turns it into a status text.
struct ExitStatus {
    enum class Kind { exited, signalled };
    Kind kind = Kind::exited;
    int value = 0;  // the exit code, or the number of the signal that ended the child

    friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

using Environment = std::map<std::string, std::string>;

struct LaunchSpec {
    std::string program;                 // absolute path; run directly, never through a shell
    std::vector<std::string> arguments;  // not including the program itself
    std::optional<Environment> environment;  // absent: the application's own environment
    int outputFd = -1;     // becomes the child's stdout and stderr; -1 inherits ours
    int parentDeathSignal = 0;  // sent to the child if the application dies first; 0 for none
    // When not zero, a child still running this long after the application died (however it died)
    // is killed, so that one that ignores its parent-death signal cannot run on alone.
    std::chrono::milliseconds killAfterParentDeath{0};
    // Where the platform can confine a child: the folders it may write in and the ones of ours it
    // may read, beyond what every program needs of the system. Absent: not confined.
    struct Confinement {
        std::vector<std::string> writable;
        std::vector<std::string> readable;
    };
    std::optional<Confinement> confinement;
};

// A launched child, compared by object identity. Once its exit has been observed the handle is
// inert: signalling it does nothing, so it can never reach a recycled process identifier.
class ChildProcess {
public:
    virtual ~ChildProcess() = default;
    virtual bool isRunning() const = 0;
    virtual void interrupt() = 0;  // SIGINT
    virtual void terminate() = 0;  // SIGTERM
    virtual void kill() = 0;       // SIGKILL
};

class ProcessLauncher {
public:
    virtual ~ProcessLauncher() = default;
    // `onExit` runs once, on the main loop, after the child has ended. A program that cannot be
    // executed is a launch failure with its description, not an exit status.
    virtual Result<std::shared_ptr<ChildProcess>> launch(const LaunchSpec& spec,
                                                         std::function<void(ExitStatus)> onExit) = 0;
};

}  // namespace orvek::platform
