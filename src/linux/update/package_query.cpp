#include "linux/update/package_query.h"

#include <sys/mman.h>
#include <unistd.h>

#include <csignal>
#include <span>
#include <string>

#include "platform/files.h"

namespace orvek::updater {

// The update rules this side carries out on disk and on the network.
using namespace update;

namespace {

// The policy of one package is a few lines for each version; more than this is not apt-cache's.
constexpr std::size_t outputLimit = 64 * 1024;

// From the start: the child wrote through the same open file, and left its offset at the end.
std::string readBack(int fd) {
    std::string text(outputLimit, '\0');
    if (::lseek(fd, 0, SEEK_SET) != 0) return {};
    const Result<std::size_t> read =
        readFull(fd, std::span(reinterpret_cast<unsigned char*>(text.data()), text.size()), "apt-cache's answer");
    text.resize(read ? *read : 0);
    return text;
}

}  // namespace

Result<std::shared_ptr<platform::ChildProcess>> queryPackagePolicy(platform::ProcessLauncher& processes,
                                                                   const std::string& aptCache, PolicyAnswer done) {
    // A file in memory rather than a pipe: the launcher gives the child a file for its output and
    // tells us when it has ended, so the output is complete when it is read.
    auto output = std::make_shared<FileHandle>(::memfd_create("apt-cache-policy", MFD_CLOEXEC));
    if (!output->isOpen()) return Error{"no memory file for apt-cache's answer"};

    platform::LaunchSpec spec;
    spec.program = aptCache;
    spec.arguments = {"policy", debianPackageName};
    // Untranslated, so that the Installed and Candidate lines are the ones parsed.
    spec.environment = platform::Environment{{"LC_ALL", "C"}, {"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}};
    spec.outputFd = output->fd();
    spec.parentDeathSignal = SIGTERM;
    return processes.launch(spec, [output, done = std::move(done)](platform::ExitStatus status) {
        const bool answered = status == platform::ExitStatus{platform::ExitStatus::Kind::exited, 0};
        done(answered ? parsePackagePolicy(readBack(output->fd())) : std::nullopt);
    });
}

}  // namespace orvek::updater
