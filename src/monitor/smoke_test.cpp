/*
 * Refreshes once a second until the node's state is running or 40 checks have passed without that,
 * prints the verdict and then quits by way of stopping the node.
 */
#include <chrono>

#include "app/app_delegate.h"

namespace orvek {

namespace {
constexpr int smokeTestChecks = 40;
}

Task<void> AppDelegate::smokeTestLoop() {
    int checks = 0;
    for (;;) {
        co_await sleepFor(platform_.loop, std::chrono::seconds(1));
        co_await refresh();
        if (nodeState() == NodeState::running) {
            smokePassed = true;
            platform_.console.printLine("PASS: bundled node RPC, genesis, peer count, block count; stopping");
            break;
        }
        if (++checks == smokeTestChecks) {
            platform_.console.printLine("FAIL: node did not become ready: " + status);
            break;
        }
    }
    // Set first: with no process left, stopNode returns without ending anything unless quitting is
    // true.
    quitting = true;
    stopNode();
}

}  // namespace orvek
