#pragma once
// The names of the files in the data folder and the resources folder that more than one subsystem
// uses. They are part of the contracts with the node, the connectivity runtime and earlier releases
// of the application, so they never change.
namespace orvek {

inline constexpr const char* nodeConfigFile = "config-node.toml";
inline constexpr const char* rpcConfigFile = "config-rpc.toml";
inline constexpr const char* nodeLogFile = "node.log";
inline constexpr const char* networkLogFile = "connectivity.log";
// A log past this size is moved aside when its child next starts, and only the last one moved is
// kept, so that the logs stay near this size however long the application runs.
inline constexpr long long logSizeLimit = 10LL << 20;
inline constexpr const char* announcementKeyFile = "announcement-key.raw";

}  // namespace orvek
