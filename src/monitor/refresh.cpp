#include <chrono>

#include "app/app_delegate.h"
#include "directory/announcement_rules.h"
#include "monitor/refresh_rules.h"

namespace orvek {

namespace {

// Built outside the coroutine: g++ 12 mishandles initializer lists in a co_await expression.
Json actionCommand(const char* action) {
    Json command = Json::object();
    command["action"] = action;
    return command;
}

}  // namespace

void AppDelegate::refreshClicked() { spawn(refresh()); }

// Every wait below lets menu actions, ticks and the node's exit run in between; so after each one,
// nothing about the node is written unless it is still the same node and no stop was asked for.
Task<void> AppDelegate::refresh() {
    if (refreshing) co_return;
    refreshing = true;
    const bool smokeMode = smoke;

    if (!smokeMode) {
        Result<Json> nodeList = co_await request(directory_.baseUrl + "/api/nodes", std::nullopt);
        registryCount = registryCountText(nodeList);
    }

    std::shared_ptr<platform::ChildProcess> node = process;
    if (node && node->isRunning() && !stopping) {
        std::optional<NodeCounts> counts = co_await probeNode();
        const bool current = process == node && !stopping;
        if (!counts) {
            if (current) setNodeState(NodeState::rpcUnavailable);
        } else if (current) {
            peerCount = std::move(counts->peers);
            blockCount = std::move(counts->blocks);
            setNodeState(NodeState::running);
            if (!smokeMode) {
                startNetwork();
                readNetworkStatus();
                // Stamped before the attempt, so that a failed one waits its turn like a good one.
                const TimePoint now = platform_.clock.now();
                if (announcementDue(lastAnnouncement, now)) {
                    lastAnnouncement = now;
                    co_await announce(node);
                }
            }
        }
    }

    refreshing = false;
    rebuildMenu();
}

// The three node commands, one after the other; nothing on any failure or another genesis.
Task<std::optional<AppDelegate::NodeCounts>> AppDelegate::probeNode() {
    // Without a genesis hash there is nothing to ask the node for; it cannot be shown healthy.
    std::optional<Json> genesisCommand = genesisBlockCommand(manifest);
    if (!genesisCommand) co_return std::nullopt;
    Result<Json> genesis = co_await rpc(std::move(*genesisCommand));
    if (!genesis || !genesisMatches(*genesis, manifest)) co_return std::nullopt;
    Result<Json> peersReply = co_await rpc(actionCommand("peers"));
    if (!peersReply) co_return std::nullopt;
    Result<Json> countReply = co_await rpc(actionCommand("block_count"));
    if (!countReply) co_return std::nullopt;
    co_return NodeCounts{peerCountText(*peersReply), blockCountText(*countReply)};
}

}  // namespace orvek
