/*
 * Answers from a real bind on a throwaway TCP socket that never listens, so the result holds only
 * for the moment of the call.
 */
#include "node/ports.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace orvek {

platform::PortProbe::State PosixPortProbe::check(int port) {
    int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return State::noSocket;
    // Lets the bind succeed over old connections still in TIME_WAIT.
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
    return bound == 0 ? State::free : State::inUse;
}

}  // namespace orvek
