#include <fcntl.h>
#include <unistd.h>

#include <csignal>

#include "app/app_delegate.h"
#include "common/data_files.h"
#include "connectivity/network_rules.h"

namespace orvek {

void AppDelegate::startNode() {
    if (process) return;
    if (Status started = startNodeSteps(); !started) {
        const std::string& description = started.error().description;
        nodeState_ = NodeState::stopped;
        status = description;
        platform_.console.printLine("Node start: " + description);
        rebuildMenu();
        if (smoke) {
            platform_.console.printLine("FAIL: " + description);
            platform_.application.exit(1);
        }
    }
}

Status AppDelegate::startNodeSteps() {
    for (std::int64_t candidate : {port, port + 1, port + 2}) {
        switch (platform_.ports.check(static_cast<int>(candidate))) {
            case platform::PortProbe::State::free: break;
            case platform::PortProbe::State::inUse:
                // A node that a killed copy of the application left behind got its interrupt then
                // and may still be on its way out; that is worth saying rather than just "in use".
                if (std::optional<int> leftover = platform_.ports.nodeUsing(joinPath(resources, "orvek-node"), data))
                    return NodeError{"Port " + std::to_string(candidate) +
                                     " is in use by the Orvek node that an earlier run of Orvek Node left running "
                                     "(process " + std::to_string(*leftover) +
                                     "). Start the node again once it has stopped."};
                return NodeError{"Port " + std::to_string(candidate) + " is in use. Stop the other node first."};
            case platform::PortProbe::State::noSocket: return NodeError{"Cannot check local ports"};
            // Its addresses are fixed, so the one way out is the person's: the README says how.
            case platform::PortProbe::State::noLoopbackIPv6:
                return NodeError{"The node needs IPv6 on the loopback (::1), which is turned off"};
        }
    }

    if (Status configured = configure(); !configured) return configured;

    Result<FileHandle> opened = fm.openLog(dataFile(nodeLogFile), logSizeLimit);
    if (!opened) return opened.error();
    log = std::move(opened).value();

    platform::LaunchSpec spec;
    spec.program = joinPath(resources, "orvek-node");
    spec.arguments = {"--daemon", "--network=test", "--data_path=" + data};
    spec.environment = childEnvironment(environ);
    spec.outputFd = log->fd();
    // A node left behind by a crashed application would hold the ports and block every later start.
    spec.parentDeathSignal = SIGINT;
    // It talks to strangers all day: should one of them take it over, it reaches its own files only.
    spec.confinement = platform::LaunchSpec::Confinement{{data}, {resources}};

    std::weak_ptr<bool> alive = alive_;
    auto launched = platform_.processes.launch(spec, [this, alive](platform::ExitStatus exit) {
        if (alive.lock()) nodeDidTerminate(exit);
    });
    if (!launched) return launched.error();

    process = std::move(launched).value();
    if (platform_.nodeProcessChanged) platform_.nodeProcessChanged(true);
    stopping = false;
    setNodeState(NodeState::starting);
    lastAnnouncement = distantPast;
    rebuildMenu();
    spawn(refresh());
    return {};
}

void AppDelegate::stopNode() {
    if (process) {
        // The interrupt has already been sent; asking again while the node is ending changes
        // nothing.
        if (stopping) return;
        stopNetwork();
        stopping = true;
        setNodeState(NodeState::stopping);
        rebuildMenu();
        process->interrupt();
        return;
    }
    // With no node running there is no exit to wait for, so a quit is completed from here.
    if (!quitting) return;
    if (smoke) {
        endSmokeTest();
        return;
    }
    platform_.application.requestTermination();
}

void AppDelegate::setNodeState(NodeState state, std::optional<platform::ExitStatus> exit) {
    nodeState_ = state;
    status = nodeStatusText(state, exit);
}

void AppDelegate::nodeDidTerminate(platform::ExitStatus exit) {
    // The interrupt of a stop can reach a node before it has taken over its own signals: between
    // the fork and its first instruction, while the system is still loading it, SIGINT has its
    // default action and ends it. It then did just what the stop asked, and that is no crash. An
    // interrupt from anyone else while the node runs still shows as one.
    const bool endedByTheStop = stopping && exit == platform::ExitStatus{platform::ExitStatus::Kind::signalled, SIGINT};
    stopNetwork();
    process.reset();
    if (platform_.nodeProcessChanged) platform_.nodeProcessChanged(false);
    stopping = false;
    setNodeState(NodeState::stopped, endedByTheStop ? std::nullopt : std::optional(exit));
    peerCount = "—";
    blockCount = "—";
    announcement = "Not announcing (stopped)";
    log.reset();
    rebuildMenu();
    completeAfterNodeExit();
}

}  // namespace orvek
