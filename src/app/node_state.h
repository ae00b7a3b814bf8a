#pragma once
// The node's life as a value. The menu shows it as the status line, which is derived from the state
// here and nowhere else.
#include <optional>
#include <string>

#include "platform/processes.h"

namespace orvek {

enum class NodeState {
    stopped,         // no node process
    starting,        // launched, not yet seen healthy
    rpcUnavailable,  // launched, and its RPC failed or it follows another genesis
    running,         // its RPC answered and it follows the manifest's genesis
    stopping,        // interrupted, its exit not yet seen
};

// The status line of a state. A stopped node that ended shows how it ended; without an exit (the
// launch, a failed start) it shows plain "Stopped".
std::string nodeStatusText(NodeState state, std::optional<platform::ExitStatus> exit = std::nullopt);

}  // namespace orvek
