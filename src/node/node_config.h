#pragma once
// The node's two configuration files, as exact texts. The node compares them byte for byte.
#include <cstdint>
#include <string>
#include <string_view>

namespace orvek {

// For a TOML basic string: backslashes doubled first, then double quotes escaped; nothing else.
std::string escapeTomlBasicString(std::string_view text);

std::string nodeConfigText(std::int64_t port, std::string_view directoryHost, std::string_view representative,
                           std::string_view escapedRpcPath);

std::string rpcConfigText(std::int64_t port);

}  // namespace orvek
