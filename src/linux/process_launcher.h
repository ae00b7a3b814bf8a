#pragma once
// Children started with fork and execve, watched through pidfds on the Qt loop. Construct after the
// QCoreApplication, on the main thread, and launch from that thread: a child's parent-death signal is
// tied to the thread that forked it.
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

#include "platform/files.h"
#include "platform/processes.h"

namespace orvek::linux_shell {

class DescriptorWatch;

class PosixProcessLauncher final : public platform::ProcessLauncher {
public:
    PosixProcessLauncher();
    // Children still running are no longer watched. A child with a guardian is asked to end and, after
    // its delay, killed, and every guardian is waited for, so that nothing of ours is left behind; the
    // others end with the application through their parent-death signal.
    ~PosixProcessLauncher() override;
    PosixProcessLauncher(const PosixProcessLauncher&) = delete;
    PosixProcessLauncher& operator=(const PosixProcessLauncher&) = delete;

    Result<std::shared_ptr<platform::ChildProcess>> launch(
        const platform::LaunchSpec& request, std::function<void(platform::ExitStatus)> onExit) override;

    struct Child;

private:
    void reap(Child* child);
    void collectGuardians();

    // Every child until its exit has been observed, whether or not anybody still holds its handle.
    std::unordered_map<Child*, std::shared_ptr<Child>> running_;
    // Pidfds of guardians whose child has ended and which have not been seen to end yet: reaped as
    // they end, one watched at a time.
    std::vector<FileHandle> guardians_;
    std::unique_ptr<DescriptorWatch> guardianWatch_;
};

}  // namespace orvek::linux_shell
