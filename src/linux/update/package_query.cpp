#include "linux/update/package_query.h"

#include <sys/mman.h>
#include <unistd.h>

#include <csignal>
#include <string>

namespace orvek::update {

namespace {

// The policy of one package is a few lines for each version; more than this is not apt-cache's.
constexpr std::size_t outputLimit = 64 * 1024;

struct OwnedFd {
    int fd;
    explicit OwnedFd(int f) : fd(f) {}
    ~OwnedFd() {
        if (fd >= 0) ::close(fd);
    }
    OwnedFd(const OwnedFd&) = delete;
    OwnedFd& operator=(const OwnedFd&) = delete;
};

std::string readBack(int fd) {
    std::string text(outputLimit, '\0');
    std::size_t filled = 0;
    while (filled < text.size()) {
        const ssize_t n = ::pread(fd, text.data() + filled, text.size() - filled, static_cast<off_t>(filled));
        if (n <= 0) break;
        filled += static_cast<std::size_t>(n);
    }
    text.resize(filled);
    return text;
}

}  // namespace

Result<std::shared_ptr<platform::ChildProcess>> queryPackagePolicy(platform::ProcessLauncher& processes,
                                                                   const std::string& aptCache, PolicyAnswer done) {
    // A file in memory rather than a pipe: the launcher gives the child a file for its output and
    // tells us when it has ended, so the output is complete when it is read.
    auto output = std::make_shared<OwnedFd>(::memfd_create("apt-cache-policy", MFD_CLOEXEC));
    if (output->fd < 0) return Error{"no memory file for apt-cache's answer"};

    platform::LaunchSpec spec;
    spec.program = aptCache;
    spec.arguments = {"policy", debianPackageName};
    // Untranslated, so that the Installed and Candidate lines are the ones parsed.
    spec.environment = platform::Environment{{"LC_ALL", "C"}, {"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}};
    spec.outputFd = output->fd;
    spec.parentDeathSignal = SIGTERM;
    return processes.launch(spec, [output, done = std::move(done)](platform::ExitStatus status) {
        const bool answered = status == platform::ExitStatus{platform::ExitStatus::Kind::exited, 0};
        done(answered ? parsePackagePolicy(readBack(output->fd)) : std::nullopt);
    });
}

}  // namespace orvek::update
