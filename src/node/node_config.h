#pragma once
// The node's two configuration files, as exact texts. The node compares them byte for byte.
#include <cstdint>
#include <string>
#include <string_view>

namespace orvek {

// For a TOML basic string: a backslash or double quote gets a backslash before it, and every control
// character becomes \uXXXX; nothing else changes, so an ordinary value is written as it is.
std::string escapeTomlBasicString(std::string_view text);

// The directory host and the representative are escaped here; the RPC path comes escaped.
std::string nodeConfigText(std::int64_t port, std::string_view directoryHost, std::string_view representative,
                           std::string_view escapedRpcPath);

std::string rpcConfigText(std::int64_t port);

}  // namespace orvek
