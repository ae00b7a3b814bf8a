#include "linux/process_launcher.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "linux/port_probe.h"
#include "linux/spawn.h"
#include "support.h"

namespace {

using namespace std::chrono_literals;
using orvek::linux_shell::PosixProcessLauncher;
using orvek::platform::ChildProcess;
using orvek::platform::Environment;
using orvek::platform::ExitStatus;
using orvek::platform::LaunchSpec;
using Kind = ExitStatus::Kind;

int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

LaunchSpec shell(const std::string& script, int outputFd = -1) {
    LaunchSpec launch;
    launch.program = "/bin/sh";
    launch.arguments = {"-c", script};
    launch.outputFd = outputFd;
    return launch;
}

std::string describe(const std::optional<ExitStatus>& status) {
    if (!status) return "still running";
    return (status->kind == Kind::exited ? "exited " : "signalled ") + std::to_string(status->value);
}

class ProcessTest : public ::testing::Test {
protected:
    // A launched child and the exit its launcher reported, if it has.
    struct Run {
        std::shared_ptr<ChildProcess> child;
        std::shared_ptr<std::optional<ExitStatus>> exit = std::make_shared<std::optional<ExitStatus>>();
    };

    std::unique_ptr<Run> start(const LaunchSpec& launch) {
        auto run = std::make_unique<Run>();
        auto exit = run->exit;
        auto launched = launcher.launch(launch, [exit](ExitStatus s) {
            EXPECT_FALSE(exit->has_value()) << "onExit ran twice";
            *exit = s;
        });
        if (!launched) {
            ADD_FAILURE() << launched.error().description;
            return nullptr;
        }
        run->child = *launched;
        return run;
    }

    static bool awaitExit(const Run& run) {
        return itest::spinUntil([&] { return run.exit->has_value(); });
    }

    ExitStatus runToEnd(const LaunchSpec& launch) {
        auto run = start(launch);
        if (!run) return {Kind::exited, -1000};
        EXPECT_TRUE(awaitExit(*run)) << "the child did not end";
        EXPECT_FALSE(run->child->isRunning());
        return run->exit->value_or(ExitStatus{Kind::exited, -1000});
    }

    PosixProcessLauncher launcher;
    itest::TempDir dir;
};

TEST_F(ProcessTest, StdoutAndStderrAreAppendedToTheOutputFile) {
    std::string path = dir / "node.log";
    itest::writeFile(path, "from an earlier run\n");
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ExitStatus status = runToEnd(shell("echo to-stdout; echo to-stderr >&2", fd));
    ::close(fd);
    EXPECT_EQ(status, (ExitStatus{Kind::exited, 0}));
    EXPECT_EQ(itest::readFile(path), "from an earlier run\nto-stdout\nto-stderr\n");
}

TEST_F(ProcessTest, EnvironmentIsExactlyTheGivenOneOrElseOurs) {
    std::string path = dir / "env.out";
    auto runEnv = [&](std::optional<Environment> environment) {
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        LaunchSpec launch;
        launch.program = "/usr/bin/env";
        launch.environment = std::move(environment);
        launch.outputFd = fd;
        EXPECT_EQ(runToEnd(launch), (ExitStatus{Kind::exited, 0}));
        ::close(fd);
        return itest::readFile(path);
    };

    ::setenv("ORVEK_TEST_INHERITED", "from the test", 1);
    EXPECT_EQ(runEnv(Environment{{"ALPHA", "1"}, {"WITH_SPACES", "two words"}, {"EMPTY", ""}}),
              "ALPHA=1\nEMPTY=\nWITH_SPACES=two words\n");
    EXPECT_EQ(runEnv(Environment{}), "");
    std::string inherited = runEnv(std::nullopt);
    ::unsetenv("ORVEK_TEST_INHERITED");
    EXPECT_NE(inherited.find("\nORVEK_TEST_INHERITED=from the test\n"), std::string::npos) << inherited;
    EXPECT_NE(inherited.find("PATH="), std::string::npos) << inherited;
}

TEST_F(ProcessTest, ExitIsReportedAsCodeOrSignalAndTheHandleGoesInert) {
    struct Case {
        const char* script;
        ExitStatus expected;
    };
    const Case cases[] = {
        {"exit 0", {Kind::exited, 0}},
        {"exit 7", {Kind::exited, 7}},
        {"exit 255", {Kind::exited, 255}},
        {"kill -TERM $$", {Kind::signalled, SIGTERM}},
        {"kill -KILL $$", {Kind::signalled, SIGKILL}},
        {"kill -SEGV $$", {Kind::signalled, SIGSEGV}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        auto run = start(shell(c.script));
        ASSERT_TRUE(run);
        ASSERT_TRUE(awaitExit(*run));
        EXPECT_EQ(describe(*run->exit), describe(c.expected));
        EXPECT_FALSE(run->child->isRunning());
        // Reaped: these must reach nobody, whoever holds the process identifier now.
        run->child->interrupt();
        run->child->terminate();
        run->child->kill();
        EXPECT_FALSE(run->child->isRunning());
    }
}

TEST_F(ProcessTest, SignalsReachTheChildAndItsDeathIsReportedBySignalNumber) {
    struct Case {
        const char* name;
        void (ChildProcess::*send)();
        int signo;
    };
    const Case cases[] = {
        {"interrupt", &ChildProcess::interrupt, SIGINT},
        {"terminate", &ChildProcess::terminate, SIGTERM},
        {"kill", &ChildProcess::kill, SIGKILL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        itest::Pipe output;
        auto run = start(shell("echo ready; exec sleep 600", output.writeEnd()));
        ASSERT_TRUE(run);
        ASSERT_NE(output.readUntil("ready\n").find("ready\n"), std::string::npos);
        EXPECT_TRUE(run->child->isRunning());
        ((*run->child).*c.send)();
        ASSERT_TRUE(awaitExit(*run));
        EXPECT_EQ(describe(*run->exit), describe(ExitStatus{Kind::signalled, c.signo}));
    }
}

TEST_F(ProcessTest, ChildThatIgnoresInterruptKeepsRunningUntilKilled) {
    // SIGTERM is the probe: it is sent after SIGINT, and the child answers it only if it is still there.
    itest::Pipe output;
    auto run = start(shell("trap '' INT; trap 'echo still-here' TERM; echo ready; while :; do sleep 0.05; done",
                           output.writeEnd()));
    ASSERT_TRUE(run);
    ASSERT_NE(output.readUntil("ready\n").find("ready\n"), std::string::npos);
    run->child->interrupt();
    run->child->terminate();
    EXPECT_NE(output.readUntil("still-here\n").find("still-here\n"), std::string::npos);
    EXPECT_TRUE(run->child->isRunning());
    run->child->kill();
    ASSERT_TRUE(awaitExit(*run));
    EXPECT_EQ(describe(*run->exit), describe(ExitStatus{Kind::signalled, SIGKILL}));
}

TEST_F(ProcessTest, ChildStartsWithDefaultSignalHandlingWhateverTheApplicationDid) {
    // The application ignores one signal and blocks another; a child must inherit neither.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction previousInt {};
    ASSERT_EQ(::sigaction(SIGINT, &ignore, &previousInt), 0);
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGHUP);
    sigset_t previousMask;
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &previousMask), 0);

    std::string path = dir / "status.out";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ExitStatus status = runToEnd(shell("exec grep -E '^Sig(Blk|Ign)' /proc/self/status", fd));
    ::close(fd);
    ::pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
    ::sigaction(SIGINT, &previousInt, nullptr);

    EXPECT_EQ(status, (ExitStatus{Kind::exited, 0}));
    EXPECT_EQ(itest::readFile(path), "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

TEST_F(ProcessTest, OnlyStandardDescriptorsReachTheChild) {
    // Descriptors left open by mistake, without close-on-exec, including one far up; and a proper one.
    int leaked = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked, 3);
    int leakedHigh = ::fcntl(leaked, F_DUPFD, 200);
    ASSERT_GE(leakedHigh, 200);
    itest::Pipe proper;
    // And our standard input a pipe, where the child must not find it.
    int savedInput = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
    ASSERT_GE(savedInput, 0);
    ASSERT_EQ(::dup2(proper.readEnd(), STDIN_FILENO), STDIN_FILENO);

    std::string path = dir / "fds.out";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ExitStatus status = runToEnd(shell("ls /proc/$$/fd; readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2", fd));
    ::close(fd);
    ::close(leaked);
    ::close(leakedHigh);
    ::dup2(savedInput, STDIN_FILENO);
    ::close(savedInput);

    EXPECT_EQ(status, (ExitStatus{Kind::exited, 0}));
    // Standard input is /dev/null: in a process group of its own the child could never read a terminal.
    EXPECT_EQ(itest::readFile(path), "0\n1\n2\n/dev/null\n" + path + "\n" + path + "\n");
}

TEST_F(ProcessTest, UnrunnableProgramIsALaunchFailureNotAnExitStatus) {
    std::string notExecutable = dir / "orvek-node";
    itest::writeFile(notExecutable, "#!/bin/sh\nexit 0\n");
    ASSERT_EQ(::chmod(notExecutable.c_str(), 0644), 0);
    struct Case {
        std::string program;
        int err;
    };
    const Case cases[] = {
        {dir / "missing/orvek-node", ENOENT},
        {notExecutable, EACCES},
        {dir.path(), EACCES},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program);
        bool exited = false;
        LaunchSpec launch;
        launch.program = c.program;
        auto launched = launcher.launch(launch, [&](ExitStatus) { exited = true; });
        ASSERT_FALSE(launched.ok());
        EXPECT_EQ(launched.error().description, "Could not run " + c.program + ": " + std::strerror(c.err));
        EXPECT_FALSE(exited);
    }
}

TEST_F(ProcessTest, ChildLeadsItsOwnProcessGroup) {
    itest::Pipe output;
    auto run = start(shell("read pid comm state ppid pgrp rest < /proc/$$/stat; echo \"$pid $pgrp .\"",
                           output.writeEnd()));
    ASSERT_TRUE(run);
    std::istringstream line(output.readUntil(" .\n"));
    pid_t pid = 0;
    pid_t group = 0;
    line >> pid >> group;
    ASSERT_GT(pid, 0);
    EXPECT_EQ(group, pid);
    EXPECT_NE(group, ::getpgrp());
    ASSERT_TRUE(awaitExit(*run));
}

TEST_F(ProcessTest, DroppedHandleStillGetsItsChildReapedAndReported) {
    itest::Pipe output;
    auto run = start(shell("echo $$; exec sleep 600", output.writeEnd()));
    ASSERT_TRUE(run);
    pid_t pid = std::atoi(output.readUntil("\n").c_str());
    ASSERT_GT(pid, 0);
    // Our own view of the child, to end it and to see that it is reaped; it is still unreaped here.
    int pidfd = pidfdOpen(pid);
    ASSERT_GE(pidfd, 0);

    run->child.reset();
    ASSERT_EQ(::syscall(SYS_pidfd_send_signal, pidfd, SIGTERM, nullptr, 0), 0);
    ASSERT_TRUE(awaitExit(*run));
    EXPECT_EQ(describe(*run->exit), describe(ExitStatus{Kind::signalled, SIGTERM}));

    siginfo_t info{};
    EXPECT_EQ(::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD) << "not reaped: the child is still a zombie";
    ::close(pidfd);
}

TEST_F(ProcessTest, ChildReceivesItsParentDeathSignalWhenTheParentDies) {
    // The helper launches the child through the launcher and is then killed. As a subreaper this test
    // inherits the orphan, and so can see how it ended.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    struct Reset {
        ~Reset() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
    } reset;

    itest::Pipe output;
    LaunchSpec launch;
    launch.program = ORVEK_LAUNCH_HELPER;
    launch.arguments = {std::to_string(SIGTERM), "echo $$; exec sleep 600"};
    launch.outputFd = output.writeEnd();
    auto helper = start(launch);
    ASSERT_TRUE(helper);
    pid_t grandchild = std::atoi(output.readUntil("\n").c_str());
    ASSERT_GT(grandchild, 0);
    int pidfd = pidfdOpen(grandchild);  // still the helper's unreaped child: the identifier is its
    ASSERT_GE(pidfd, 0);

    helper->child->kill();
    ASSERT_TRUE(awaitExit(*helper));
    pollfd ended{pidfd, POLLIN, 0};
    EXPECT_EQ(::poll(&ended, 1, 10000), 1) << "the child outlived its parent";
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED), 0) << std::strerror(errno);
    EXPECT_EQ(info.si_code, CLD_KILLED);
    EXPECT_EQ(info.si_status, SIGTERM);
    ::close(pidfd);
}

// A child that ignores its parent-death signal (a runtime that ignores SIGTERM) once ran on for good
// after the application was killed with SIGKILL, which leaves nobody to send the later SIGKILL.
TEST_F(ProcessTest, AChildThatIgnoresItsParentDeathSignalIsKilledAfterTheDelay) {
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    struct Reset {
        ~Reset() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
    } reset;

    itest::Pipe output;
    LaunchSpec launch;
    launch.program = ORVEK_LAUNCH_HELPER;
    launch.arguments = {std::to_string(SIGTERM), "trap '' TERM; echo pid=$$ end; exec sleep 600", "300"};
    launch.outputFd = output.writeEnd();
    auto helper = start(launch);
    ASSERT_TRUE(helper);
    // Both lines, in whichever order they come: the helper is killed only once the guardian exists.
    output.readUntil("guarded\n");
    const std::string said = output.readUntil(" end\n");
    ASSERT_NE(said.find("pid="), std::string::npos) << said;
    pid_t grandchild = std::atoi(said.c_str() + said.find("pid=") + 4);
    ASSERT_GT(grandchild, 0);
    int pidfd = pidfdOpen(grandchild);
    ASSERT_GE(pidfd, 0);

    helper->child->kill();
    ASSERT_TRUE(awaitExit(*helper));
    pollfd ended{pidfd, POLLIN, 0};
    EXPECT_EQ(::poll(&ended, 1, 10000), 1) << "the child outlived its parent";
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED), 0) << std::strerror(errno);
    EXPECT_EQ(info.si_code, CLD_KILLED);
    EXPECT_EQ(info.si_status, SIGKILL) << "the parent-death signal came first and was ignored";
    ::close(pidfd);

    // The guardian, orphaned to us as the subreaper, ends with its work done.
    EXPECT_TRUE(itest::spinUntil([] { return ::waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD; }));
}

// While the application lives, the guardian waits with it and leaves with the child: an ordinary
// exit is reported as before, and no process is left behind.
TEST_F(ProcessTest, AGuardedChildEndsAsAnyOtherWhileTheApplicationLives) {
    LaunchSpec launch = shell("exit 3");
    launch.killAfterParentDeath = 200ms;
    EXPECT_EQ(describe(runToEnd(launch)), "exited 3");

    itest::Pipe output;
    LaunchSpec longer = shell("trap '' TERM; echo ready; exec sleep 600", output.writeEnd());
    longer.parentDeathSignal = SIGTERM;
    longer.killAfterParentDeath = 200ms;
    auto run = start(longer);
    ASSERT_TRUE(run);
    output.readUntil("ready\n");
    run->child->kill();
    ASSERT_TRUE(awaitExit(*run));
    EXPECT_EQ(describe(*run->exit), "signalled 9");
}

// What the next launch finds when a killed application left its node running on the data folder.
TEST_F(ProcessTest, ANodeLeftRunningOnADataFolderIsFoundByItsCommandLine) {
    const std::string program = dir / "orvek-node";
    itest::writeFile(program, "#!/bin/sh\nsleep 600\n");
    ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
    const int nowhere = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    LaunchSpec launch;
    launch.program = program;
    launch.arguments = {"--daemon", "--network=test", "--data_path=" + dir / "data"};
    launch.outputFd = nowhere;
    auto node = start(launch);
    ::close(nowhere);
    ASSERT_TRUE(node);

    orvek::linux_shell::PosixPortProbe probe;
    std::optional<int> found;
    EXPECT_TRUE(itest::spinUntil([&] { return (found = probe.nodeUsing(program, dir / "data")).has_value(); }));
    EXPECT_FALSE(probe.nodeUsing(program, dir / "other").has_value());
    EXPECT_FALSE(probe.nodeUsing(dir / "elsewhere/orvek-node", dir / "data").has_value());

    // The script and its sleep together: the launcher made the script lead a process group.
    if (found) ::kill(-*found, SIGKILL);
    ASSERT_TRUE(awaitExit(*node));
    // The shell's own fork for the sleep carries the script's command line until it execs, and a
    // killed process keeps it until the kernel has torn it down: gone soon, not at once.
    EXPECT_TRUE(itest::spinUntil([&] { return !probe.nodeUsing(program, dir / "data").has_value(); }));
}

// What the updater's watchers and the runtime's guardian keep of the application's descriptors: the
// ones they name, in any order, and below `from` what was open, whatever lies in between.
struct Kept {
    int from;
    int report;  // a pipe's write end, always kept
    int keep[4];
    unsigned long long open;  // what the helper found open among 0..63, one bit each
    int closeRangeFails;      // the error close_range gives in the helper; 0 where it works
};

// close_range made to fail with `error`, as kernels before 5.9 (ENOSYS) and some containers'
// seccomp profiles (EPERM) have it.
void refuseCloseRange(int error) {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_close_range, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<unsigned>(error) & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
        ::_exit(3);
}

[[noreturn]] void closeAndReport(void* context) {
    Kept& k = *static_cast<Kept*>(context);
    if (k.closeRangeFails != 0) refuseCloseRange(k.closeRangeFails);
    orvek::linux_shell::closeDescriptorsExcept(k.from, {k.keep[0], k.report, k.keep[1], k.keep[2], k.keep[3]});
    k.open = 0;
    for (int fd = 0; fd < 64; ++fd) {
        if (::fcntl(fd, F_GETFD) >= 0) k.open |= 1ULL << fd;
    }
    [[maybe_unused]] ssize_t n = ::write(k.report, &k.open, sizeof k.open);
    ::_exit(0);
}

TEST(Helpers, KeepOnlyTheDescriptorsTheyNameAndWhatLiesBelowWhereTheyBeginToClose) {
    // Descriptors 3 and up, some far apart, none of them close-on-exec.
    std::vector<int> opened;
    for (int i = 0; i < 12; ++i) opened.push_back(::open("/dev/null", O_RDONLY));
    opened.push_back(::fcntl(opened[0], F_DUPFD, 40));
    opened.push_back(::fcntl(opened[0], F_DUPFD, 50));
    for (int fd : opened) ASSERT_GE(fd, 3);
    itest::Pipe report;
    const int high = opened[12], higher = opened[13];

    struct Case {
        const char* what;
        int from;
        int keep[4];
    };
    const Case cases[] = {
        {"out of order, with gaps", 3, {higher, opened[2], opened[5], high}},
        {"next to each other, and one twice", 3, {opened[3], opened[4], opened[4], -1}},
        {"from 0, the standard ones too", 0, {opened[0], -1, -1, -1}},
        {"one below where it begins", 6, {opened[0], high, -1, -1}},
    };
    unsigned long long before = 0;
    for (int fd = 0; fd < 64; ++fd) {
        if (::fcntl(fd, F_GETFD) >= 0) before |= 1ULL << fd;
    }
    for (const Case& c : cases) for (int closeRangeFails : {0, ENOSYS, EPERM}) {
        SCOPED_TRACE(closeRangeFails == 0 ? "close_range works" : std::string("close_range fails: ") + strerror(closeRangeFails));
        Kept kept{c.from, report.writeEnd(), {c.keep[0], c.keep[1], c.keep[2], c.keep[3]}, 0, closeRangeFails};
        const pid_t helper = orvek::linux_shell::startHelper(closeAndReport, &kept, false);
        ASSERT_GT(helper, 0);
        unsigned long long found = 0;
        ASSERT_EQ(::read(report.readEnd(), &found, sizeof found), static_cast<ssize_t>(sizeof found)) << c.what;
        orvek::linux_shell::reap(helper);

        unsigned long long expected = before & ((1ULL << c.from) - 1);
        expected |= 1ULL << report.writeEnd();
        for (int fd : c.keep) {
            if (fd >= c.from) expected |= 1ULL << fd;
        }
        EXPECT_EQ(found, expected) << c.what;
    }
    for (int fd : opened) ::close(fd);
}

}  // namespace
