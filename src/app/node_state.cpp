#include "app/node_state.h"

namespace orvek {

std::string nodeStatusText(NodeState state, std::optional<platform::ExitStatus> exit) {
    switch (state) {
        case NodeState::stopped: {
            // The exit code after a normal exit, the signal's number for a node a signal ended: the
            // status line gives the number either way.
            const int n = exit ? exit->value : 0;
            return n == 0 ? "Stopped" : "Stopped (exit " + std::to_string(n) + ")";
        }
        case NodeState::starting: return "Starting…";
        case NodeState::rpcUnavailable: return "Starting / RPC unavailable";
        case NodeState::running: return "Running";
        case NodeState::stopping: return "Stopping…";
    }
    return {};
}

}  // namespace orvek
