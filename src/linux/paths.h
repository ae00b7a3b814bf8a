#pragma once
#include <optional>
#include <string>

namespace orvek::linux_shell {

// ORVEK_APP_DATA when set, made absolute if it is relative; else the XDG data folder, which must be absolute to count.
std::string resolveDataFolder(const std::optional<std::string>& appData, const std::optional<std::string>& xdgDataHome,
                              const std::string& home);

// The folder lib/orvek-menu-node beside our own bin/, made canonical because its path is written
// into the node's configuration; the tree keeps working wherever it is copied.
std::string resolveResourcesFolder();

std::string homeFolder();

std::optional<std::string> environmentValue(const char* name);

}  // namespace orvek::linux_shell
