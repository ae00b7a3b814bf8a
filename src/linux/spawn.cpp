#include "linux/spawn.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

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

void reap(pid_t pid) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace orvek::linux_shell
