#include "linux/port_probe.h"

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <string>
#include <vector>

#include "platform/files.h"

namespace orvek::linux_shell {

namespace {

struct BindAttempt {
    bool socketMade = false;
    int error = 0;  // of the socket when none was made, else of the bind; 0 once bound
};

// Binds a TCP socket to `address` for a moment.
BindAttempt tryBind(const in6_addr& address, int port) {
    int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {false, errno};
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in6 socketAddress{};
    socketAddress.sin6_family = AF_INET6;
    socketAddress.sin6_port = htons(static_cast<uint16_t>(port));
    socketAddress.sin6_flowinfo = 0;
    socketAddress.sin6_addr = address;
    socketAddress.sin6_scope_id = 0;
    const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&socketAddress), sizeof socketAddress);
    const int error = bound == 0 ? 0 : errno;
    ::close(fd);
    return {true, error};
}

}  // namespace

platform::PortProbe::State PosixPortProbe::check(int port) {
    const BindAttempt wildcard = tryBind(in6addr_any, port);
    // A kernel without IPv6 (booted with ipv6.disable=1) makes no IPv6 socket at all.
    if (!wildcard.socketMade) return wildcard.error == EAFNOSUPPORT ? State::noLoopbackIPv6 : State::noSocket;
    if (wildcard.error != 0) return State::inUse;
    // The wildcard binds even where the loopback has IPv6 turned off (disable_ipv6 on lo, common
    // advice on forums); the node's RPC and IPC on [::1] would not, and the node would end at once.
    const BindAttempt loopback = tryBind(in6addr_loopback, port);
    return loopback.socketMade && loopback.error == EADDRNOTAVAIL ? State::noLoopbackIPv6 : State::free;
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
