#pragma once

#include "manifest.h"

#include <string>
#include <string_view>

namespace orvek::devnode {

inline constexpr std::string_view kNodeConfigName = "config-node.toml";
inline constexpr std::string_view kRpcConfigName = "config-rpc.toml";

// What the two configuration files may vary in; everything else in them is fixed text.
struct NodeConfig {
    int basePort = 0;            // peering; RPC is basePort + 1, IPC basePort + 2
    std::string host;            // the second preconfigured peer
    std::string representative;
    std::string rpcPath;         // as parsed, i.e. unescaped
};

// The node's own rendering of the files, kept apart from the application's writer on purpose:
// comparing the two byte for byte is what catches a drift in either.
std::string renderNodeConfig(const NodeConfig& config);
std::string renderRpcConfig(int basePort);
std::string escapeTomlBasic(std::string_view text);

// Reads and checks both files in dataPath. Returns an empty text and fills config when they are
// exactly what this node expects, otherwise one line saying what differs.
std::string checkConfiguration(const std::string& dataPath, const Manifest& manifest,
                               NodeConfig& config);

}  // namespace orvek::devnode
