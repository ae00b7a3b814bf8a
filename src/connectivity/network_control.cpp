#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <optional>
#include <span>
#include <string>

#include "app/app_delegate.h"
#include "common/data_files.h"
#include "connectivity/network_rules.h"

namespace orvek {

namespace {

const char* const startFailed = "Connectivity unavailable; retrying";

// Far beyond any status the runtime writes, so a runaway writer cannot make us hold its output.
constexpr std::size_t statusFileLimit = 1 << 20;

// The last bytes of a log, as far as they can be read; nothing is no reason to give.
std::string logTail(const std::string& path) {
    Result<FileHandle> log = openRegularFile(path, O_RDONLY);
    if (!log) return {};
    const off_t size = ::lseek(log->fd(), 0, SEEK_END);
    const off_t from = size > static_cast<off_t>(networkLogTail) ? size - static_cast<off_t>(networkLogTail) : 0;
    if (size < 0 || ::lseek(log->fd(), from, SEEK_SET) < 0) return {};
    std::string tail(networkLogTail, '\0');
    const Result<std::size_t> read =
        readFull(log->fd(), std::span(reinterpret_cast<unsigned char*>(tail.data()), tail.size()), path);
    tail.resize(read ? *read : 0);
    return tail;
}

}  // namespace

void AppDelegate::startNetwork() {
    const TimePoint now = platform_.clock.now();
    if (networkProcess) {
        // A runtime that has outlived its start can run: an earlier one's reason no longer holds.
        if (!endedAtItsStart(networkLastStart, now)) networkEndReason_.clear();
        return;
    }
    if (!networkStartDue(networkLastStart, now)) return;
    networkLastStart = now;

    Result<FileHandle> opened = fm.openLog(dataFile(networkLogFile), logSizeLimit);
    if (!opened) {
        networkStatus = startFailed;
        return;
    }
    networkLog = std::move(opened).value();

    platform::LaunchSpec spec;
    spec.program = joinPath(resources, "connectivity/orvek-network-runtime");
    spec.arguments = {joinPath(resources, "connectivity/p2p/mac-main.mjs")};
    spec.environment = runtimeEnvironment(environ, data, port);
    spec.outputFd = networkLog->fd();
    // A runtime left behind by a crashed application would run on beside the next one, for a node
    // that is gone.
    spec.parentDeathSignal = SIGTERM;
    // One that ignores it is killed as a stopped runtime is, even when we died by SIGKILL and are
    // no longer there to do it.
    spec.killAfterParentDeath = std::chrono::seconds(4);
    // Like the node, it talks to the internet: its own files are all it reaches.
    spec.confinement = platform::LaunchSpec::Confinement{{data}, {resources}};

    // The exit report must name its own runtime, which exists only once the launch returns; a weak
    // reference keeps the report from holding the runtime, and an expired one matches nothing.
    auto self = std::make_shared<std::weak_ptr<platform::ChildProcess>>();
    std::weak_ptr<bool> alive = alive_;
    auto launched = platform_.processes.launch(spec, [this, alive, self](platform::ExitStatus) {
        if (alive.lock()) networkDidTerminate(self->lock());
    });
    if (!launched) {
        // Nothing will write to it, and the next attempt opens it afresh.
        networkLog.reset();
        networkStatus = startFailed;
        return;
    }
    networkProcess = std::move(launched).value();
    *self = networkProcess;
    networkStatus = networkConnecting;
}

void AppDelegate::networkDidTerminate(const std::shared_ptr<platform::ChildProcess>& runtime) {
    // A runtime already let go by stopNetwork, or replaced since, must not touch the current state.
    if (!runtime || networkProcess != runtime) return;
    networkProcess.reset();
    networkLog.reset();
    // Still the current runtime, so it was started at the last start attempt. One that could not run
    // at all has said why as its last words; one that ran a while ended for reasons of its own.
    networkEndReason_ = endedAtItsStart(networkLastStart, platform_.clock.now())
                            ? lastLogLine(logTail(dataFile(networkLogFile)))
                            : std::string();
    networkStatus = networkReconnecting;
    rebuildMenu();
}

void AppDelegate::readNetworkStatus() {
    // Only a regular file is read: a FIFO or device put at the path must not block the main loop.
    const Result<std::string> bytes = fm.readRegularFile(dataFile("p2p-status.json"), statusFileLimit);
    if (!bytes) return;
    if (std::optional<std::string> line = networkStatusLine(*bytes, millisecondsSinceEpoch(platform_.clock.now())))
        networkStatus = std::move(*line);
}

void AppDelegate::stopNetwork() {
    if (!networkProcess) return;
    // Let go of it first, so that its own exit report finds no match and leaves the text alone.
    std::shared_ptr<platform::ChildProcess> runtime = std::move(networkProcess);
    networkProcess.reset();
    runtime->terminate();
    // The handle ignores signals once the runtime has been reaped, so the late kill never reaches
    // a process that merely inherited its identifier. Should the application end before the four
    // seconds are up (a quit, an update), the loop that would deliver the kill ends with it; the
    // runtime's guardian (killAfterParentDeath) then kills it four seconds after the application's
    // end, which is later still: never sooner than four seconds after this SIGTERM, and never more
    // than four seconds after the application.
    platform_.loop.postDelayed(std::chrono::seconds(4), [runtime] {
        if (runtime->isRunning()) runtime->kill();
    });
    networkLog.reset();
    networkEndReason_.clear();
    networkStatus = "Automatic connectivity stopped";
}

}  // namespace orvek
