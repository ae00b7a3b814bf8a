#pragma once
// Children started with fork and execve, watched through pidfds on the Qt loop. Construct after the
// QCoreApplication, on the main thread, and launch from that thread: a child's parent-death signal is
// tied to the thread that forked it.
#include <functional>
#include <memory>
#include <unordered_map>

#include "platform/processes.h"

namespace orvek::linux_shell {

class PosixProcessLauncher final : public platform::ProcessLauncher {
public:
    PosixProcessLauncher();
    // Children still running are no longer watched; the ones started with a parent-death signal end
    // with the application.
    ~PosixProcessLauncher() override;
    PosixProcessLauncher(const PosixProcessLauncher&) = delete;
    PosixProcessLauncher& operator=(const PosixProcessLauncher&) = delete;

    Result<std::shared_ptr<platform::ChildProcess>> launch(
        const platform::LaunchSpec& request, std::function<void(platform::ExitStatus)> onExit) override;

    struct Child;

private:
    void reap(Child* child);

    // Every child until its exit has been observed, whether or not anybody still holds its handle.
    std::unordered_map<Child*, std::shared_ptr<Child>> running_;
};

}  // namespace orvek::linux_shell
