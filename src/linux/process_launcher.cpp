#include "linux/process_launcher.h"

#include <fcntl.h>
#include <poll.h>
#include <time.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "linux/event_loop.h"
#include "linux/landlock.h"
#include "linux/spawn.h"
#include "platform/files.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvek::linux_shell {

using platform::ExitStatus;

namespace {

// Through syscall(): the C library of this distribution declares it without C linkage for C++.
int pidfdSendSignal(int pidfd, int signo) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signo, nullptr, 0));
}

// Everything the child needs, laid out before fork: between fork and exec the child of a
// multi-threaded process may call only async-signal-safe functions, so nothing may allocate there.
struct ChildSetup {
    const char* program;
    char* const* argv;
    char* const* envp;
    int inputFd;     // /dev/null
    int outputFd;
    int deathSignal;
    pid_t parent;
    int errorFd;     // the write end of the exec-failure pipe
    int rulesetFd;   // the Landlock ruleset it confines itself with, or -1
    const char* note;  // a line for its log about its confinement, or empty
    std::size_t noteLength;
};

// Runs in the child, its signals reset by startHelper: the handlers of the application must never
// run there, and a signal it ignores or blocks must not stay ignored in a program that knows nothing
// of it.
[[noreturn]] void runChild(void* context) {
    const ChildSetup& s = *static_cast<const ChildSetup*>(context);
    // Its own process group: a Ctrl-C in the application's terminal is for the application, which
    // then stops the child in order, rather than killing both at once.
    ::setpgid(0, 0);

    if (s.deathSignal != 0) {
        ::prctl(PR_SET_PDEATHSIG, s.deathSignal);
        // The parent may have died before the request above, and then nobody would send the signal.
        if (::getppid() != s.parent) ::raise(s.deathSignal);
    }

    // The child leads a process group of its own, so it is never in the terminal's foreground: reading
    // a terminal would stop it with SIGTTIN. It gets nothing to read instead.
    if (s.inputFd == STDIN_FILENO) {
        ::fcntl(STDIN_FILENO, F_SETFD, 0);  // dup2 onto itself would leave close-on-exec set
    } else {
        ::dup2(s.inputFd, STDIN_FILENO);
    }
    if (s.outputFd >= 0) {
        for (int target : {STDOUT_FILENO, STDERR_FILENO}) {
            if (s.outputFd == target) {
                ::fcntl(target, F_SETFD, 0);  // dup2 onto itself would leave close-on-exec set
            } else {
                ::dup2(s.outputFd, target);
            }
        }
    }

    // Only 0, 1 and 2 go on into the new program, whatever the rest of the application (or a library
    // it uses) left without close-on-exec. The error pipe already has it, so it closes on success.
    closeDescriptorsExcept(3, {s.errorFd, s.rulesetFd});

    // Said in its own log, before it writes anything: how far it is confined on this kernel.
    if (s.noteLength > 0 && s.outputFd >= 0) {
        [[maybe_unused]] ssize_t n = ::write(STDOUT_FILENO, s.note, s.noteLength);
    }
    if (s.rulesetFd >= 0) {
        if (!applyConfinement(s.rulesetFd)) {
            static constexpr char refused[] = "orvek-menu-node: the kernel refused the confinement; running unconfined.\n";
            [[maybe_unused]] ssize_t n = ::write(STDOUT_FILENO, refused, sizeof refused - 1);
        }
        ::close(s.rulesetFd);
    }

    ::execve(s.program, s.argv, s.envp);
    int err = errno;
    [[maybe_unused]] ssize_t n = ::write(s.errorFd, &err, sizeof err);
    ::_exit(127);
}

// The guardian's whole life, in a forked copy of the application: only system calls from here on.
// It waits for either end: the child's (then it has nothing left to do) or the application's, seen
// as the end of file of a pipe whose other end only the application holds, however it died. Then
// the child has had its parent-death signal; what still runs after the delay is killed.
[[noreturn]] void guard(int applicationGone, int childPidfd, int delayMs) {
    pollfd ends[2] = {{childPidfd, POLLIN, 0}, {applicationGone, POLLIN, 0}};
    while (::poll(ends, 2, -1) < 0 && errno == EINTR) {
    }
    if (ends[0].revents != 0) ::_exit(0);
    pollfd child{childPidfd, POLLIN, 0};
    timespec start{};
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        const long long elapsed = (now.tv_sec - start.tv_sec) * 1000LL + (now.tv_nsec - start.tv_nsec) / 1000000;
        const int left = elapsed >= delayMs ? 0 : static_cast<int>(delayMs - elapsed);
        const int r = ::poll(&child, 1, left);
        if (r > 0) ::_exit(0);
        if (r == 0) break;
        if (errno != EINTR) break;
    }
    // The pidfd names this very process, even if it was reaped meanwhile and its number reused.
    pidfdSendSignal(childPidfd, SIGKILL);
    ::_exit(0);
}

// Starts the guardian of the child behind `childPidfd`: the descriptor the application keeps open for
// as long as it wants the guardian to wait, and a pidfd of the guardian, through which the application
// waits for it on its way out; both closed (-1) if none could be started. The guardian is the
// application's child, so that its number cannot be reused before the pidfd is taken.
struct GuardianSetup {
    int applicationGone;
    int childPidfd;
    int delayMs;
};

[[noreturn]] void runGuardian(void* context) {
    const GuardianSetup& g = *static_cast<const GuardianSetup*>(context);
    // Out of the application's session and process group, so that what is sent to those (a Ctrl-C,
    // a hang-up) does not end the guardian before it has done its work.
    ::setsid();
    // So that a look at the process list tells it from the application it was forked from.
    ::prctl(PR_SET_NAME, "orvek-guardian");
    // Nothing of the application's stays open here but the two descriptors it needs: least of all
    // the pipe's write end, or the guardian would wait for itself.
    closeDescriptorsExcept(0, {g.applicationGone, g.childPidfd});
    guard(g.applicationGone, g.childPidfd, g.delayMs);
}

struct Guardian {
    FileHandle applicationGone;
    FileHandle pidfd;
};

Guardian startGuardian(int childPidfd, std::chrono::milliseconds delay) {
    int gone[2];
    if (::pipe2(gone, O_CLOEXEC) != 0) return {};
    GuardianSetup setup{gone[0], childPidfd,
                        static_cast<int>(std::min<std::chrono::milliseconds::rep>(delay.count(), INT_MAX))};
    const pid_t started = startHelper(runGuardian, &setup, false);
    const int forkError = errno;
    ::close(gone[0]);
    if (started < 0) {
        ::close(gone[1]);
        errno = forkError;
        return {};
    }
    Guardian guardian{FileHandle(gone[1]), FileHandle(pidfdOpen(started))};
    if (!guardian.pidfd.isOpen()) {
        const int err = errno;
        ::kill(started, SIGKILL);
        reap(started);
        errno = err;
        return {};
    }
    return guardian;
}

// Waits up to `limit` for the process behind `pidfd` to end; whether it did.
bool endsWithin(int pidfd, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd ended{pidfd, POLLIN, 0};
        const int r = ::poll(&ended, 1, static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0)));
        if (r > 0) return true;
        if (r == 0) return false;
        if (errno != EINTR) return false;
    }
}

void reapPidfd(int pidfd) {
    siginfo_t info{};
    while (::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED) < 0 && errno == EINTR) {
    }
}

}  // namespace

struct PosixProcessLauncher::Child {
    FileHandle pidfd;
    FileHandle guardian;  // closing it tells the guardian that it is no longer needed
    FileHandle guardianPidfd;
    std::chrono::milliseconds killAfterParentDeath{0};
    int parentDeathSignal = 0;
    // When it was first asked to end, for the application's own way out.
    std::optional<std::chrono::steady_clock::time_point> signalled;
    bool reaped = false;
    std::function<void(ExitStatus)> onExit;
    // Declared after the descriptor it watches, so that it goes first.
    std::unique_ptr<DescriptorWatch> watch;

    void signal(int signo) {
        // Once reaped, the process identifier may belong to somebody else; the pidfd never does, and
        // it is closed then anyway.
        if (reaped || !pidfd.isOpen()) return;
        if (!signalled) signalled = std::chrono::steady_clock::now();
        pidfdSendSignal(pidfd.fd(), signo);
    }
};

namespace {

class PosixChildProcess final : public platform::ChildProcess {
public:
    explicit PosixChildProcess(std::shared_ptr<PosixProcessLauncher::Child> child) : child_(std::move(child)) {}
    bool isRunning() const override { return !child_->reaped; }
    void interrupt() override { child_->signal(SIGINT); }
    void terminate() override { child_->signal(SIGTERM); }
    void kill() override { child_->signal(SIGKILL); }

private:
    std::shared_ptr<PosixProcessLauncher::Child> child_;
};

}  // namespace

PosixProcessLauncher::PosixProcessLauncher() = default;

PosixProcessLauncher::~PosixProcessLauncher() {
    for (auto& [raw, child] : running_) child->watch.reset();
    // Nothing of ours outlives the application on an ordinary way out, so that a service manager finds
    // nothing left to kill: a guarded child (the connectivity runtime) is asked to end as its parent's
    // death would ask it and has the same time before it is killed, and every guardian is waited for,
    // which ends as soon as its child has. Children without a guardian (the node, which the
    // application waits for anyway) are left to their parent-death signal.
    for (auto& [raw, child] : running_) {
        if (child->killAfterParentDeath <= std::chrono::milliseconds::zero() || child->reaped) continue;
        if (!child->signalled && child->parentDeathSignal != 0) child->signal(child->parentDeathSignal);
        const auto since = child->signalled.value_or(std::chrono::steady_clock::now());
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            since + child->killAfterParentDeath - std::chrono::steady_clock::now());
        if (!endsWithin(child->pidfd.fd(), std::max(left, std::chrono::milliseconds::zero())))
            pidfdSendSignal(child->pidfd.fd(), SIGKILL);
        if (endsWithin(child->pidfd.fd(), std::chrono::seconds(5))) reapPidfd(child->pidfd.fd());
        child->reaped = true;
        child->guardian.close();
        if (child->guardianPidfd.isOpen()) guardians_.push_back(std::move(child->guardianPidfd));
    }
    for (FileHandle& guardian : guardians_)
        if (endsWithin(guardian.fd(), std::chrono::seconds(2))) reapPidfd(guardian.fd());
}

Result<std::shared_ptr<platform::ChildProcess>> PosixProcessLauncher::launch(
    const platform::LaunchSpec& request, std::function<void(ExitStatus)> onExit) {
    const std::string failure = "Could not run " + request.program;

    std::vector<std::string> arguments;
    arguments.reserve(request.arguments.size() + 1);
    arguments.push_back(request.program);
    arguments.insert(arguments.end(), request.arguments.begin(), request.arguments.end());
    std::vector<char*> argv = execList(arguments);

    std::vector<std::string> variables;
    std::vector<char*> envp;
    if (request.environment) {
        for (const auto& [name, value] : *request.environment) variables.push_back(name + "=" + value);
        envp = execList(variables);
    }

    FileHandle input(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!input.isOpen()) return Error{describeErrno(failure, errno)};
    int errorPipe[2];
    if (::pipe2(errorPipe, O_CLOEXEC) != 0) return Error{describeErrno(failure, errno)};
    FileHandle errorRead(errorPipe[0]);
    FileHandle errorWrite(errorPipe[1]);

    PreparedConfinement confinement;
    if (request.confinement) {
        confinement = prepareConfinement(*request.confinement, request.program);
        if (!confinement.note.empty()) confinement.note += '\n';
    }

    ChildSetup setup{request.program.c_str(),
                     argv.data(),
                     request.environment ? envp.data() : environ,
                     input.fd(),
                     request.outputFd,
                     request.parentDeathSignal,
                     ::getpid(),
                     errorWrite.fd(),
                     confinement.ruleset.fd(),
                     confinement.note.c_str(),
                     confinement.note.size()};

    const pid_t pid = startHelper(runChild, &setup, false);
    const int forkError = errno;
    input.close();
    errorWrite.close();
    confinement.ruleset.close();
    if (pid < 0) return Error{describeErrno(failure, forkError)};

    // Reaches end of file when execve succeeds and closes the pipe; holds errno when it fails.
    int childError = 0;
    const Result<std::size_t> reported =
        readFull(errorRead.fd(), std::span(reinterpret_cast<unsigned char*>(&childError), sizeof childError), failure);
    errorRead.close();
    if (reported && *reported == sizeof childError) {
        linux_shell::reap(pid);
        return Error{describeErrno(failure, childError)};
    }

    // The child is not reaped yet, so its identifier cannot have been reused in between.
    const int pidfd = pidfdOpen(pid);
    if (pidfd < 0) {
        int err = errno;
        ::kill(pid, SIGKILL);
        linux_shell::reap(pid);
        return Error{describeErrno(failure, err)};
    }

    auto child = std::make_shared<Child>();
    child->pidfd = FileHandle(pidfd);
    child->killAfterParentDeath = request.killAfterParentDeath;
    child->parentDeathSignal = request.parentDeathSignal;
    if (request.killAfterParentDeath > std::chrono::milliseconds::zero()) {
        Guardian guardian = startGuardian(pidfd, request.killAfterParentDeath);
        child->guardian = std::move(guardian.applicationGone);
        child->guardianPidfd = std::move(guardian.pidfd);
        if (!child->guardian.isOpen()) {
            // Without its guardian the child could outlive us for good; better not to run it.
            const int err = errno;
            pidfdSendSignal(pidfd, SIGKILL);
            linux_shell::reap(pid);
            return Error{describeErrno(failure, err)};
        }
    }
    child->onExit = std::move(onExit);
    // A pidfd turns readable when its process ends: no polling, and no waitpid(-1) that could steal
    // the exit of a child that somebody else started.
    Child* raw = child.get();
    child->watch = std::make_unique<DescriptorWatch>(pidfd, DescriptorWatch::Direction::read, [this, raw] { reap(raw); });
    running_.emplace(raw, child);
    return std::shared_ptr<platform::ChildProcess>(std::make_shared<PosixChildProcess>(std::move(child)));
}

void PosixProcessLauncher::collectGuardians() {
    // Those that have ended, without waiting for the others; then a watch on the first one left.
    guardianWatch_.reset();
    std::erase_if(guardians_, [](FileHandle& guardian) {
        if (!endsWithin(guardian.fd(), std::chrono::milliseconds::zero())) return false;
        reapPidfd(guardian.fd());
        return true;
    });
    if (!guardians_.empty())
        guardianWatch_ = std::make_unique<DescriptorWatch>(guardians_.front().fd(), DescriptorWatch::Direction::read,
                                                           [this] { collectGuardians(); });
}

void PosixProcessLauncher::reap(Child* raw) {
    auto it = running_.find(raw);
    if (it == running_.end()) return;
    std::shared_ptr<Child> child = it->second;

    siginfo_t info{};
    int r;
    do {
        r = ::waitid(P_PIDFD, static_cast<id_t>(child->pidfd.fd()), &info, WEXITED | WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == 0 && info.si_pid == 0) return;  // woken early: not ended yet

    ExitStatus status;
    if (r == 0 && info.si_code == CLD_EXITED) {
        status = {ExitStatus::Kind::exited, info.si_status};
    } else if (r == 0) {
        status = {ExitStatus::Kind::signalled, info.si_status};
    } else {
        // Only possible if some other part of the process reaped our child; its status is lost.
        status = {ExitStatus::Kind::exited, -1};
    }

    child->reaped = true;
    // Before the descriptor it watches closes.
    child->watch.reset();
    child->pidfd.close();
    child->guardian.close();
    // The guardian ends now that its child has; reaped when it has, and waited for on the way out.
    if (child->guardianPidfd.isOpen()) {
        guardians_.push_back(std::move(child->guardianPidfd));
        collectGuardians();
    }
    running_.erase(it);

    std::function<void(ExitStatus)> onExit = std::move(child->onExit);
    child->onExit = nullptr;
    if (onExit) onExit(status);
}

}  // namespace orvek::linux_shell
