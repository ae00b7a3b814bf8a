// The development node: a stand-in for the ledger node the application bundles, honest about what
// it is. It checks the configuration the application wrote as strictly as it can, holds the same
// ports the real node would, and answers the few RPC actions the application uses.
#include "config_check.h"
#include "ledger.h"
#include "listener.h"
#include "log.h"
#include "manifest.h"
#include "options.h"
#include "rpc_server.h"
#include "rpc_service.h"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <optional>

extern char** environ;

namespace orvek::devnode {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kExitUsage = 2;
constexpr int kExitBind = 3;
constexpr auto kBlockInterval = std::chrono::minutes(1);

[[noreturn]] void crash(const Faults& faults)
{
    if (faults.crashSignal) {
        const int sig = *faults.crashSignal;
        logInfo("dying by signal " + std::to_string(sig) + " (fault switch)");
        // A deliberate crash should not leave a core file in whatever folder the node runs in.
        const rlimit noCore{0, 0};
        ::setrlimit(RLIMIT_CORE, &noCore);
        std::signal(sig, SIG_DFL);
        sigset_t only;
        sigemptyset(&only);
        sigaddset(&only, sig);
        pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
        std::raise(sig);
        std::_Exit(128 + sig);
    }
    logInfo("exiting with status " + std::to_string(faults.crashStatus) + " (fault switch)");
    std::_Exit(faults.crashStatus);
}

timespec toTimespec(Clock::duration duration)
{
    const auto clamped = std::max(duration, Clock::duration::zero());
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(clamped);
    const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(clamped - seconds);
    return timespec{static_cast<time_t>(seconds.count()), static_cast<long>(nanoseconds.count())};
}

int run(int argc, char** argv)
{
    const auto started = Clock::now();

    // Signals are taken synchronously by the main thread with sigtimedwait; blocking them before
    // any thread exists makes every later thread inherit the mask, so none of them gets one. The
    // entry point (entry.S) has blocked them already; this keeps the rule where it is relied on.
    // A parent may have left SIGINT ignored (a shell does for background jobs). Linux queues a
    // blocked signal even then, but POSIX leaves open whether an ignored one reaches sigtimedwait,
    // so the default is restored rather than relied upon.
    sigset_t handled;
    sigemptyset(&handled);
    sigaddset(&handled, SIGINT);
    sigaddset(&handled, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &handled, nullptr);
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    std::signal(SIGPIPE, SIG_IGN);

    Options options;
    if (const auto problem = parseArguments(argc, argv, options); !problem.empty()) {
        logError(problem);
        return kExitUsage;
    }
    Faults faults;
    if (const auto problem = readFaults(environ, faults); !problem.empty()) {
        logError(problem);
        return kExitUsage;
    }
    Manifest manifest;
    try {
        manifest = loadManifest();
    } catch (const std::exception& e) {
        logError(e.what());
        return kExitUsage;
    }
    logInfo("development node for " + manifest.network + " starting (pid " +
            std::to_string(::getpid()) + ", data path " + options.dataPath + ")");

    NodeConfig config;
    if (const auto problem = checkConfiguration(options.dataPath, manifest, config);
        !problem.empty()) {
        logError(problem);
        return kExitUsage;
    }
    const int peeringPort = config.basePort;
    const int rpcPort = config.basePort + 1;
    const int ipcPort = config.basePort + 2;
    logInfo("configuration accepted: peering " + std::to_string(peeringPort) + ", rpc " +
            std::to_string(rpcPort) + ", ipc " + std::to_string(ipcPort));

    std::string problem;
    const auto peering = HoldingListener::open("::", peeringPort, true, problem);
    if (!peering) {
        logError("peering port: " + problem);
        return kExitBind;
    }
    const auto ipc = HoldingListener::open("::1", ipcPort, false, problem);
    if (!ipc) {
        logError("IPC port: " + problem);
        return kExitBind;
    }

    Ledger ledger(manifest, options.dataPath);
    const RpcService service(
        manifest, faults, [&ledger] { return ledger.blockCount(); },
        [&peering] { return peering->connections(); });
    RpcServer rpc([&service](const std::string& body) { return service.handle(body); });
    if (faults.readyDelay.count() == 0 && !rpc.bind("::1", rpcPort, problem)) {
        logError("RPC port: " + problem);
        return kExitBind;
    }
    logInfo("ports bound: peering [::]:" + std::to_string(peeringPort) + ", ipc [::1]:" +
            std::to_string(ipcPort) +
            (rpc.bound() ? ", rpc [::1]:" + std::to_string(rpcPort)
                         : "; rpc starts " + std::to_string(faults.readyDelay.count()) +
                               " ms after start (fault switch)"));

    if (problem = ledger.load(); !problem.empty()) {
        logError(problem);
        return kExitUsage;
    }
    if (problem = ledger.append("start"); !problem.empty()) {
        logError(problem);
        return kExitUsage;
    }
    logInfo("ledger holds " + std::to_string(ledger.blockCount()) + " blocks");
    peering->start("node-peering");
    ipc->start("node-ipc");
    const auto rpcAt = started + faults.readyDelay;
    const auto startRpc = [&] {
        if (!rpc.bound() && !rpc.bind("::1", rpcPort, problem)) {
            logError("RPC port: " + problem);
            return false;
        }
        rpc.serve();
        logInfo("rpc listening on [::1]:" + std::to_string(rpcPort));
        return true;
    };
    if (rpc.bound()) {
        startRpc();
    }

    const std::optional<Clock::time_point> crashAt =
        faults.crashAfter ? std::optional(started + *faults.crashAfter) : std::nullopt;
    auto nextBlockAt = Clock::now() + kBlockInterval;
    while (true) {
        const auto now = Clock::now();
        if (crashAt && now >= *crashAt) {
            crash(faults);
        }
        if (!rpc.running() && now >= rpcAt && !startRpc()) {
            return kExitBind;
        }
        if (now >= nextBlockAt) {
            if (problem = ledger.append("minute"); !problem.empty()) {
                logError(problem);
            }
            nextBlockAt = now + kBlockInterval;
        }

        auto wakeAt = nextBlockAt;
        if (!rpc.running()) {
            wakeAt = std::min(wakeAt, rpcAt);
        }
        if (crashAt) {
            wakeAt = std::min(wakeAt, *crashAt);
        }
        const timespec timeout = toTimespec(wakeAt - now);
        siginfo_t info{};
        const int sig = sigtimedwait(&handled, &info, &timeout);
        if (sig < 0) {
            continue;  // EAGAIN (a deadline came) or EINTR
        }
        if (sig == SIGINT && faults.ignoreSigint) {
            logInfo("SIGINT ignored (fault switch)");
            continue;
        }
        logInfo(std::string(sig == SIGINT ? "SIGINT" : "SIGTERM") + " received, shutting down");
        break;
    }

    rpc.stop();
    peering->stop();
    ipc->stop();
    if (faults.stopDelay.count() > 0) {
        logInfo("writing the ledger out (" + std::to_string(faults.stopDelay.count()) + " ms)");
        const timespec delay = toTimespec(faults.stopDelay);
        timespec left{};
        for (timespec wait = delay; nanosleep(&wait, &left) != 0 && errno == EINTR;) wait = left;
    }
    if (problem = ledger.save(); !problem.empty()) {
        logError(problem);
        return 1;
    }
    logInfo("stopped with " + std::to_string(ledger.blockCount()) + " blocks");
    return 0;
}

}  // namespace
}  // namespace orvek::devnode

int main(int argc, char** argv) { return orvek::devnode::run(argc, argv); }
