#include "linux/update/installer.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <poll.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "linux/update/archive_files.h"

extern char** environ;

namespace orvek::update {

namespace {

// Both names exist and trade places in one step, so the installation path never stands empty.
int exchange(const char* a, const char* b) {
    return static_cast<int>(::syscall(SYS_renameat2, AT_FDCWD, a, AT_FDCWD, b, RENAME_EXCHANGE));
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Runs in the forked watcher, which may only make system calls: everything it needs is built before
// the fork.
[[noreturn]] void watch(int parentPidfd, const char* executable, char* const* confirmEnvironment,
                        char* const* plainEnvironment, const char* root, const char* previous) {
    ::setsid();
    // Nothing of the application's stays open here: its data-folder lock least of all.
    if (parentPidfd > 3) ::close_range(3, static_cast<unsigned>(parentPidfd) - 1, 0);
    ::close_range(static_cast<unsigned>(parentPidfd) + 1, UINT_MAX, 0);
    struct pollfd ended {parentPidfd, POLLIN, 0};
    while (::poll(&ended, 1, -1) < 0 && errno == EINTR) {
    }
    ::close(parentPidfd);

    int confirm[2];
    if (::pipe2(confirm, O_CLOEXEC) != 0) ::_exit(1);
    char* const arguments[] = {const_cast<char*>(executable), nullptr};
    const pid_t app = ::fork();
    if (app == 0) {
        // Descriptor 3, as the environment says; dup2 leaves it open across exec.
        if (confirm[1] == 3) {
            ::fcntl(3, F_SETFD, 0);
        } else if (::dup2(confirm[1], 3) < 0) {
            ::_exit(127);
        }
        ::execve(executable, arguments, confirmEnvironment);
        ::_exit(127);
    }
    ::close(confirm[1]);
    char byte = 0;
    ssize_t n;
    while ((n = ::read(confirm[0], &byte, 1)) < 0 && errno == EINTR) {
    }
    if (n == 1 || app < 0) ::_exit(0);

    // The new version ended before it could launch: the previous one takes its place again and runs.
    while (::waitpid(app, nullptr, 0) < 0 && errno == EINTR) {
    }
    if (exchange(previous, root) != 0) ::_exit(1);
    if (::fork() == 0) {
        ::execve(executable, arguments, plainEnvironment);
        ::_exit(127);
    }
    ::_exit(0);
}

}  // namespace

Status swapIn(const InstallLayout& layout) {
    if (!exists(layout.staging)) return Error{"no update is staged"};
    if (Status removed = removeTree(layout.previous); !removed) return removed;
    if (exchange(layout.staging.c_str(), layout.root.c_str()) == 0) {
        // The old tree now sits at the staging path.
        if (::rename(layout.staging.c_str(), layout.previous.c_str()) != 0)
            return Error{"the previous version could not be kept: " + std::string(std::strerror(errno))};
        return {};
    }
    if (errno != EINVAL && errno != ENOSYS) return Error{"the update could not be put in place: " + std::string(std::strerror(errno))};
    // File systems without the exchange: two renames, with a moment in which no tree is in place.
    if (::rename(layout.root.c_str(), layout.previous.c_str()) != 0)
        return Error{"the update could not be put in place: " + std::string(std::strerror(errno))};
    if (::rename(layout.staging.c_str(), layout.root.c_str()) != 0) {
        const int error = errno;
        ::rename(layout.previous.c_str(), layout.root.c_str());
        return Error{"the update could not be put in place: " + std::string(std::strerror(error))};
    }
    return {};
}

Status startRelaunchWatcher(const InstallLayout& layout) {
    const std::string executable = layout.root + "/bin/orvek-menu-node";
    std::vector<std::string> plain;
    for (char** e = environ; *e; ++e) {
        if (std::strncmp(*e, confirmDescriptorVariable, std::strlen(confirmDescriptorVariable)) != 0) plain.emplace_back(*e);
    }
    std::vector<std::string> confirming = plain;
    confirming.push_back(std::string(confirmDescriptorVariable) + "=3");
    auto pointers = [](std::vector<std::string>& strings) {
        std::vector<char*> list;
        for (std::string& s : strings) list.push_back(s.data());
        list.push_back(nullptr);
        return list;
    };
    std::vector<char*> plainList = pointers(plain);
    std::vector<char*> confirmList = pointers(confirming);

    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0));
    if (pidfd < 0) return Error{"the relaunch cannot be arranged: " + std::string(std::strerror(errno))};
    const pid_t watcher = ::fork();
    if (watcher == 0)
        watch(pidfd, executable.c_str(), confirmList.data(), plainList.data(), layout.root.c_str(),
              layout.previous.c_str());
    ::close(pidfd);
    if (watcher < 0) return Error{"the relaunch cannot be arranged: " + std::string(std::strerror(errno))};
    // The watcher goes its own way; its end is of no interest, but it must not stay a zombie of ours.
    // It lives until we are gone, so it is reaped by whoever inherits it.
    return {};
}

void confirmLaunch(const InstallLayout* layout) {
    if (const char* value = std::getenv(confirmDescriptorVariable)) {
        char* end = nullptr;
        const long fd = std::strtol(value, &end, 10);
        if (end != value && *end == '\0' && fd >= 3 && fd < INT_MAX) {
            const char byte = 'y';
            while (::write(static_cast<int>(fd), &byte, 1) < 0 && errno == EINTR) {
            }
            ::close(static_cast<int>(fd));
        }
        ::unsetenv(confirmDescriptorVariable);
    }
    if (layout) (void)removeTree(layout->previous);
}

}  // namespace orvek::update
