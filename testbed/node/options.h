#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace orvek::devnode {

struct Options {
    std::string dataPath;
};

enum class RpcFault { None, Http500, Malformed, Array };

// Ways to make the node misbehave on purpose, so that the application's handling of a slow,
// wrong, broken or crashing node can be tested against a real process.
struct Faults {
    std::chrono::milliseconds readyDelay{0};
    std::optional<std::string> genesisSource;
    RpcFault rpcFault = RpcFault::None;
    std::optional<std::chrono::milliseconds> crashAfter;
    int crashStatus = 1;
    std::optional<int> crashSignal;
    bool ignoreSigint = false;
    // How long writing the ledger out takes once it was asked to stop, as a real node's may.
    std::chrono::milliseconds stopDelay{0};
};

// Each returns an empty text on success, otherwise one line saying what is wrong.
std::string parseArguments(int argc, const char* const* argv, Options& options);
std::string readFaults(const char* const* environment, Faults& faults);

}  // namespace orvek::devnode
