#include "linux/update/installer.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "linux/spawn.h"
#include "linux/update/archive_files.h"
#include "platform/files.h"

extern char** environ;

namespace orvek::updater {

// The update rules this side carries out on disk and on the network.
using namespace update;

namespace {

// Both names exist and trade places in one step, so the installation path never stands empty.
int exchange(const char* a, const char* b) {
    return static_cast<int>(::syscall(SYS_renameat2, AT_FDCWD, a, AT_FDCWD, b, RENAME_EXCHANGE));
}

// The write end of the pipe whose reader watches this launch, when this process started that
// watcher itself.
int ownWatcherConfirm = -1;

std::vector<std::string> environmentWithout(std::initializer_list<const char*> names) {
    std::vector<std::string> kept;
    for (char** e = environ; *e; ++e) {
        const bool named = std::any_of(names.begin(), names.end(), [e](const char* name) {
            const std::size_t n = std::strlen(name);
            return std::strncmp(*e, name, n) == 0 && (*e)[n] == '=';
        });
        if (!named) kept.emplace_back(*e);
    }
    return kept;
}

// Everything a watcher needs, made before it forks: a fork of the multithreaded application may
// only make system calls.
struct Plan {
    std::string executable;
    std::string root;
    std::string previous;
    std::string failed;
    std::string lock;
    std::string installing;
    std::string rolledBack;
    std::vector<std::string> confirming;      // for the launch to watch: told where to confirm
    std::vector<std::string> afterRollback;   // for the previous version, once put back
    std::vector<std::string> arguments;       // the executable and the application's own arguments
    std::vector<char*> confirmingList;
    std::vector<char*> afterRollbackList;
    std::vector<char*> argumentList;

    Plan(const InstallLayout& layout, const std::string& dataFolder, const std::vector<std::string>& own)
        : executable(layout.root + "/bin/orvek-menu-node"), root(layout.root), previous(layout.previous),
          failed(layout.failed), lock(dataFolder + "/app.lock"), installing(dataFolder + "/" + installingNote),
          rolledBack(dataFolder + "/" + rolledBackNote) {
        arguments.push_back(executable);
        arguments.insert(arguments.end(), own.begin(), own.end());
        argumentList = linux_shell::execList(arguments);
        const std::vector<std::string> plain = environmentWithout({confirmDescriptorVariable, rolledBackVariable});
        confirming = plain;
        confirming.push_back(std::string(confirmDescriptorVariable) + "=3");
        afterRollback = plain;
        afterRollback.push_back(std::string(rolledBackVariable) + "=1");
        confirmingList = linux_shell::execList(confirming);
        afterRollbackList = linux_shell::execList(afterRollback);
    }
};

void waitForEnd(int pidfd) {
    linux_shell::waitReadable(pidfd);
    ::close(pidfd);
}

enum class PutBack { done, anotherCopyRuns, failed };

// The launch has ended without confirming. Unless another copy of the application holds the data
// folder's lock (then that copy's presence, not the new version, is what failed the launch, and it
// must not have its tree exchanged under it), the previous tree takes the installation's place again.
// Only system calls: a watcher runs it in a fork of the multithreaded application.
// `lockHeldHere`: this very process holds the lock (a launch that got as far as taking it), which no
// other copy can then hold.
PutBack putPreviousBack(const Plan& plan, bool lockHeldHere = false) {
    const int lock = lockHeldHere ? -1 : ::open(plan.lock.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (lock >= 0 && ::flock(lock, LOCK_EX | LOCK_NB) != 0) {
        ::close(lock);
        return PutBack::anotherCopyRuns;
    }
    if (exchange(plan.previous.c_str(), plan.root.c_str()) != 0) {
        if (lock >= 0) ::close(lock);
        return PutBack::failed;
    }
    // Out of the previous tree's place, so that nothing ever takes the failed version for one to
    // go back to (the folder was cleared before the watcher started).
    ::rename(plan.previous.c_str(), plan.failed.c_str());
    ::rename(plan.installing.c_str(), plan.rolledBack.c_str());
    // Released before the previous version starts, which takes it.
    if (lock >= 0) ::close(lock);
    return PutBack::done;
}

// In a watcher: the previous tree back in place, and its executable started.
[[noreturn]] void rollBack(const Plan& plan) {
    switch (putPreviousBack(plan)) {
        case PutBack::anotherCopyRuns: ::_exit(0);
        case PutBack::failed: ::_exit(1);
        case PutBack::done: break;
    }
    linux_shell::startProgram(plan.executable.c_str(), plan.argumentList.data(), plan.afterRollbackList.data());
    ::_exit(0);
}

bool confirmed = false;

// Whether this process holds the lock on the file at `path`: the launch keeps its descriptor open
// until the process ends, and a lock is taken again on the same open file without waiting.
bool holdsLock(const std::string& path) {
    struct stat lockFile {};
    if (::stat(path.c_str(), &lockFile) != 0) return false;
    DIR* fds = ::opendir("/proc/self/fd");
    if (!fds) return false;
    bool held = false;
    while (const dirent* entry = ::readdir(fds)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        struct stat open {};
        if (*end != '\0' || fd == ::dirfd(fds) || ::fstat(static_cast<int>(fd), &open) != 0) continue;
        if (open.st_dev == lockFile.st_dev && open.st_ino == lockFile.st_ino &&
            ::flock(static_cast<int>(fd), LOCK_EX | LOCK_NB) == 0) {
            held = true;
            break;
        }
    }
    ::closedir(fds);
    return held;
}

struct Watch {
    int pidfd;         // the application's
    int confirmRead;   // the watched launch's confirmation, when the application watches its own
    const Plan* plan;
};

// Runs in the relaunch watcher.
[[noreturn]] void watchRelaunch(void* context) {
    const Watch& watch = *static_cast<const Watch*>(context);
    const int parentPidfd = watch.pidfd;
    const Plan& plan = *watch.plan;
    ::setsid();
    linux_shell::closeDescriptorsExcept(3, {parentPidfd});
    waitForEnd(parentPidfd);

    int confirm[2];
    if (::pipe2(confirm, O_CLOEXEC) != 0) ::_exit(1);
    // Descriptor 3, as the environment says.
    const pid_t app = linux_shell::startProgram(plan.executable.c_str(), plan.argumentList.data(),
                                                plan.confirmingList.data(), confirm[1]);
    ::close(confirm[1]);
    if (app < 0 || linux_shell::readOneByte(confirm[0])) ::_exit(0);

    // The new version ended before it could launch.
    linux_shell::reap(app);
    rollBack(plan);
}

// Runs in the watcher started for the application's own launch.
[[noreturn]] void watchOwnLaunch(void* context) {
    const Watch& watch = *static_cast<const Watch*>(context);
    const int appPidfd = watch.pidfd;
    const int confirmRead = watch.confirmRead;
    const Plan& plan = *watch.plan;
    ::setsid();
    linux_shell::closeDescriptorsExcept(3, {appPidfd, confirmRead});
    if (linux_shell::readOneByte(confirmRead)) ::_exit(0);
    // The pipe closes as the application ends, maybe before its lock does.
    waitForEnd(appPidfd);
    rollBack(plan);
}

}  // namespace

Status swapIn(const InstallLayout& layout) {
    if (!FileManager().exists(layout.staging)) return Error{"no update is staged"};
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

Status startRelaunchWatcher(const InstallLayout& layout, const std::string& dataFolder,
                            const std::vector<std::string>& arguments) {
    (void)removeTree(layout.failed);
    const Plan plan(layout, dataFolder, arguments);
    const int pidfd = linux_shell::pidfdOpen(::getpid());
    if (pidfd < 0) return Error{"the relaunch cannot be arranged: " + std::string(std::strerror(errno))};
    Watch watch{pidfd, -1, &plan};
    const pid_t watcher = linux_shell::startHelper(watchRelaunch, &watch, false);
    ::close(pidfd);
    if (watcher < 0) return Error{"the relaunch cannot be arranged: " + std::string(std::strerror(errno))};
    // The watcher goes its own way; its end is of no interest, but it must not stay a zombie of ours.
    // It lives until we are gone, so it is reaped by whoever inherits it.
    return {};
}

void watchThisLaunch(const InstallLayout& layout, const std::string& dataFolder,
                     const std::vector<std::string>& arguments) {
    if (launchIsWatched() || std::getenv(rolledBackVariable) || !FileManager().exists(layout.previous)) return;
    (void)removeTree(layout.failed);
    const Plan plan(layout, dataFolder, arguments);
    int confirm[2];
    if (::pipe2(confirm, O_CLOEXEC) != 0) return;
    const int pidfd = linux_shell::pidfdOpen(::getpid());
    if (pidfd < 0) {
        ::close(confirm[0]);
        ::close(confirm[1]);
        return;
    }
    // Orphaned at once: unlike the relaunch watcher it ends while the application runs (when
    // confirmed), and must not stay a zombie of ours. It closes the confirmation's write end with
    // the rest of the application's descriptors.
    Watch watch{pidfd, confirm[0], &plan};
    const pid_t started = linux_shell::startHelper(watchOwnLaunch, &watch, true);
    ::close(pidfd);
    ::close(confirm[0]);
    if (started < 0) {
        ::close(confirm[1]);
        return;
    }
    ownWatcherConfirm = confirm[1];
}

bool launchIsWatched() { return ownWatcherConfirm >= 0 || std::getenv(confirmDescriptorVariable) != nullptr; }

namespace {

// An update put in place whose first start has not confirmed yet: the previous tree beside it and
// the update noted as being installed.
bool updateUnconfirmed(const InstallLayout& layout, const std::string& dataFolder) {
    struct stat previous {};
    return !confirmed && ::lstat(layout.previous.c_str(), &previous) == 0 && S_ISDIR(previous.st_mode) &&
           ::access((dataFolder + "/" + installingNote).c_str(), F_OK) == 0;
}

}  // namespace

bool rollBackUnconfirmedLaunch(const InstallLayout& layout, const std::string& dataFolder) {
    if (!updateUnconfirmed(layout, dataFolder)) return false;
    const Plan plan(layout, dataFolder, {});
    if (putPreviousBack(plan, holdsLock(plan.lock)) != PutBack::done) return false;
    ::unlink((dataFolder + "/" + startAttemptedNote).c_str());
    return true;
}

bool rollBackAfterAnUnconfirmedStart(const InstallLayout& layout, const std::string& dataFolder) {
    if (!updateUnconfirmed(layout, dataFolder)) return false;
    const std::string attempted = dataFolder + "/" + startAttemptedNote;
    if (::access(attempted.c_str(), F_OK) != 0) {
        // This is the first start: noted, so that the next one knows, should this one die unconfirmed.
        (void)FileManager().writeFileAtomically(attempted, "1\n", 0600);
        return false;
    }
    const Plan plan(layout, dataFolder, {});
    if (putPreviousBack(plan) != PutBack::done) return false;
    ::unlink(attempted.c_str());
    return true;
}

void confirmLaunch(const InstallLayout* layout, const std::string& dataFolder) {
    confirmed = true;
    // Any byte confirms; a watcher that is gone needs no confirmation, so a failure is ignored.
    const std::string_view confirmation = "y";
    if (ownWatcherConfirm >= 0) {
        (void)writeAll(ownWatcherConfirm, confirmation, "the launch's confirmation");
        ::close(ownWatcherConfirm);
        ownWatcherConfirm = -1;
    }
    if (const char* value = std::getenv(confirmDescriptorVariable)) {
        char* end = nullptr;
        const long fd = std::strtol(value, &end, 10);
        if (end != value && *end == '\0' && fd >= 3 && fd < INT_MAX) {
            (void)writeAll(static_cast<int>(fd), confirmation, "the launch's confirmation");
            ::close(static_cast<int>(fd));
        }
        ::unsetenv(confirmDescriptorVariable);
    }
    if (layout) {
        (void)removeTree(layout->previous);
        (void)removeTree(layout->failed);
    }
    ::unlink((dataFolder + "/" + installingNote).c_str());
    ::unlink((dataFolder + "/" + startAttemptedNote).c_str());
}

}  // namespace orvek::updater
