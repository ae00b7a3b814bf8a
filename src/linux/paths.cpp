#include "linux/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace orvek::linux_shell {

std::optional<std::string> environmentValue(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
}

std::string resolveDataFolder(const std::optional<std::string>& appData, const std::optional<std::string>& xdgDataHome,
                              const std::string& home) {
    // Made absolute against the folder we were started in: the node and the runtime get the path
    // too, and a relative one would mean another folder to them, or nothing once we change folder.
    if (appData) return appData->empty() || appData->front() == '/' ? *appData : std::filesystem::absolute(*appData).string();
    if (xdgDataHome && !xdgDataHome->empty() && xdgDataHome->front() == '/')
        return *xdgDataHome + "/Orvek Menu Node";
    return home + "/.local/share/Orvek Menu Node";
}

std::string homeFolder() {
    if (auto home = environmentValue("HOME"); home && !home->empty()) return *home;
    if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir) return entry->pw_dir;
    return "/";
}

std::string resolveResourcesFolder() {
    std::error_code error;
    const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
    const std::filesystem::path candidate = executable.parent_path() / ".." / "lib" / "orvek-menu-node";
    const std::filesystem::path canonical = std::filesystem::canonical(candidate, error);
    // A missing folder is reported by the first file read from it, with this path in the message.
    return (error ? candidate.lexically_normal() : canonical).string();
}

}  // namespace orvek::linux_shell
