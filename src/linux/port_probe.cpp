/*
 * Finds out whether a port can be bound right now, and which running process was started with a
 * given program and data folder. The bind test closes its socket at once, so its answer holds for
 * that moment and reserves nothing. The process search walks the numbered folders of /proc, splits
 * the command lines it can read into arguments and stops at the first match. The two share no
 * state and can be called in either order.
 */
#include "linux/port_probe.h"

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <string>
#include <vector>

#include "platform/files.h"

namespace orvek::linux_shell {

platform::PortProbe::State PosixPortProbe::check(int port) {
    int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return State::noSocket;
    // Without this, connections of a finished server still in TIME_WAIT could make the bind fail.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(static_cast<uint16_t>(port));
    address.sin6_flowinfo = 0;
    address.sin6_addr = in6addr_any;
    address.sin6_scope_id = 0;
    const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    ::close(fd);
    // A failed bind counts as inUse whatever its errno; noSocket means that no IPv6 socket could
    // be created.
    return bound == 0 ? State::free : State::inUse;
}

namespace {

// The arguments of a process, or nothing once it has gone or cannot be read.
std::vector<std::string> argumentsOf(const std::string& pid) {
    const int fd = ::open(("/proc/" + pid + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    const FileHandle handle(fd);
    // No node's command line is this long.
    const Result<std::string> bytes = readAll(fd, pid, 1 << 16);
    if (!bytes) return {};
    std::vector<std::string> arguments;
    std::size_t from = 0;
    // A NUL ends each argument: "a\0b\0" gives "a" with from at 2, then "b" with from at 4, the
    // size, so no empty argument is added at the end.
    while (from < bytes->size()) {
        const std::size_t end = bytes->find('\0', from);
        arguments.push_back(bytes->substr(from, end == std::string::npos ? std::string::npos : end - from));
        if (end == std::string::npos) break;
        from = end + 1;
    }
    return arguments;
}

}  // namespace

std::optional<int> PosixPortProbe::nodeUsing(const std::string& program, const std::string& dataFolder) {
    DIR* proc = ::opendir("/proc");
    if (!proc) return std::nullopt;
    // Compared as a whole argument, so the folder must be spelled exactly as on the node's command
    // line.
    const std::string dataPath = "--data_path=" + dataFolder;
    std::optional<int> found;
    while (const dirent* entry = ::readdir(proc)) {
        const std::string name = entry->d_name;
        if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
        const std::vector<std::string> arguments = argumentsOf(name);
        // The program itself, or the script an interpreter runs.
        const bool ours = (!arguments.empty() && arguments[0] == program) ||
                          (arguments.size() > 1 && arguments[1] == program);
        if (!ours) continue;
        for (const std::string& argument : arguments) {
            if (argument == dataPath) {
                found = std::stoi(name);
                break;
            }
        }
        if (found) break;
    }
    ::closedir(proc);
    return found;
}

}  // namespace orvek::linux_shell
