#include "app/node_state.h"

namespace orvek {

namespace {

// What the status line calls the end: the exit code after a normal exit, the signal's number for a
// node that a signal ended.
int terminationNumber(const platform::ExitStatus& exit) {
    switch (exit.kind) {
        case platform::ExitStatus::Kind::exited: return exit.value;
        case platform::ExitStatus::Kind::signalled: return exit.value;
    }
    return exit.value;
}

}  // namespace

std::string nodeStatusText(NodeState state, std::optional<platform::ExitStatus> exit) {
    switch (state) {
        case NodeState::stopped: {
            const int n = exit ? terminationNumber(*exit) : 0;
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
