#include "linux/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace orvek::linux_shell {

void resetSignals() {
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    for (int signo = 1; signo < NSIG; ++signo) ::sigaction(signo, &byDefault, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

pid_t startHelper(HelperBody body, void* context, bool orphaned) {
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (orphaned && ::fork() != 0) ::_exit(0);
        resetSignals();
        body(context);
        ::_exit(0);
    }
    const int forkError = errno;
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (pid < 0) {
        errno = forkError;
        return -1;
    }
    if (!orphaned) return pid;
    reap(pid);
    return 0;
}

pid_t startProgram(const char* program, char* const* argv, char* const* envp, int descriptor3) {
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    if (descriptor3 == 3) {
        ::fcntl(3, F_SETFD, 0);  // dup2 onto itself would leave close-on-exec set
    } else if (descriptor3 >= 0 && ::dup2(descriptor3, 3) < 0) {
        ::_exit(127);
    }
    ::execve(program, argv, envp);
    ::_exit(127);
}

// Through syscall(): the C library of this distribution declares it without C linkage for C++.
int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

std::vector<char*> execList(std::vector<std::string>& strings) {
    std::vector<char*> list;
    list.reserve(strings.size() + 1);
    for (std::string& s : strings) list.push_back(s.data());
    list.push_back(nullptr);
    return list;
}

namespace {

// How far a descriptor can go, for closing them one by one; a limit beyond reason is capped, so that
// the loop stays short.
unsigned descriptorLimit() {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > (1u << 20))
        return 1u << 20;
    return static_cast<unsigned>(limit.rlim_cur);
}

// close_range, or where the kernel has none (before 5.9) or a container's seccomp profile refuses it,
// one descriptor at a time up to the limit.
void closeRange(unsigned first, unsigned last) {
    if (first > last || ::close_range(first, last, 0) == 0) return;
    const unsigned limit = descriptorLimit();
    for (unsigned fd = first; fd <= last && fd < limit; ++fd) ::close(static_cast<int>(fd));
}

}  // namespace

void closeDescriptorsExcept(int from, std::initializer_list<int> keep) {
    // Sorted by hand, in place on the stack: no allocation after a fork.
    int kept[8];
    int count = 0;
    for (int fd : keep) {
        if (fd < from || count == 8) continue;
        int at = count++;
        for (; at > 0 && kept[at - 1] > fd; --at) kept[at] = kept[at - 1];
        kept[at] = fd;
    }
    unsigned next = static_cast<unsigned>(from);
    for (int i = 0; i < count; ++i) {
        const auto fd = static_cast<unsigned>(kept[i]);
        if (fd > next) closeRange(next, fd - 1);
        if (fd + 1 > next) next = fd + 1;
    }
    closeRange(next, UINT_MAX);
}

void waitReadable(int fd) {
    pollfd readable{fd, POLLIN, 0};
    while (::poll(&readable, 1, -1) < 0 && errno == EINTR) {
    }
}

bool readOneByte(int fd) {
    char byte = 0;
    ssize_t n;
    while ((n = ::read(fd, &byte, 1)) < 0 && errno == EINTR) {
    }
    return n == 1;
}

void reap(pid_t pid) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace orvek::linux_shell
