/*
 * Checks the menu text for each node state listed in one table, together with the exit status that
 * may go with it.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <optional>

#include "app/node_state.h"

namespace orvek {
namespace {

using platform::ExitStatus;
using Kind = ExitStatus::Kind;

TEST(NodeState, EveryStateHasItsStatusLine) {
    struct Case {
        NodeState state;
        std::optional<ExitStatus> exit;
        const char* text;
    };
    // The exit status shows only when it tells something: no status and exit code 0 both give the
    // bare word, while any other code is added in brackets, negative ones included. An ended
    // process and a killed one share the same form, so exit code 9 and signal 9 read alike.
    const Case cases[] = {
        {NodeState::stopped, std::nullopt, "Stopped"},
        {NodeState::stopped, ExitStatus{Kind::exited, 0}, "Stopped"},
        {NodeState::stopped, ExitStatus{Kind::exited, 1}, "Stopped (exit 1)"},
        {NodeState::stopped, ExitStatus{Kind::exited, 255}, "Stopped (exit 255)"},
        {NodeState::stopped, ExitStatus{Kind::exited, -1}, "Stopped (exit -1)"},
        // A signal's number stands where an exit code would.
        {NodeState::stopped, ExitStatus{Kind::signalled, SIGKILL}, "Stopped (exit 9)"},
        {NodeState::stopped, ExitStatus{Kind::signalled, SIGINT}, "Stopped (exit 2)"},
        {NodeState::starting, std::nullopt, "Starting\u2026"},
        {NodeState::rpcUnavailable, std::nullopt, "Starting / RPC unavailable"},
        {NodeState::running, std::nullopt, "Running"},
        {NodeState::stopping, std::nullopt, "Stopping\u2026"},
    };
    for (const Case& c : cases) EXPECT_EQ(nodeStatusText(c.state, c.exit), c.text);
}

}  // namespace
}  // namespace orvek
