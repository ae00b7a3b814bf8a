/*
 * Opens IPv6 listening sockets and runs a listener that accepts connections, keeps them open and
 * throws away what they send. HoldingListener::open creates the socket and a wake-up pipe, start
 * launches a thread that waits on these and on the clients with poll, and stop writes to the pipe,
 * joins the thread and closes the sockets. The map from descriptor to peer text is shared between
 * that thread and callers of connections(), so the mutex guards it.
 */
#include "listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace orvek::devnode {
namespace {

// Enough for any test or local setup; beyond it, connections are accepted and closed at once so
// that a runaway client cannot exhaust the node's descriptors.
constexpr std::size_t kMaxConnections = 256;

// The address is copied into the matching type instead of being read through a cast pointer, which
// aliasing rules would not allow. An IPv4 peer is written in its IPv6-mapped form, so both kinds
// look alike.
std::string describePeer(const sockaddr_storage& address)
{
    std::array<char, INET6_ADDRSTRLEN> text{};
    if (address.ss_family == AF_INET6) {
        sockaddr_in6 v6{};
        std::memcpy(&v6, &address, sizeof v6);
        ::inet_ntop(AF_INET6, &v6.sin6_addr, text.data(), text.size());
        return "[" + std::string(text.data()) + "]:" + std::to_string(ntohs(v6.sin6_port));
    }
    sockaddr_in v4{};
    std::memcpy(&v4, &address, sizeof v4);
    ::inet_ntop(AF_INET, &v4.sin_addr, text.data(), text.size());
    return "[::ffff:" + std::string(text.data()) + "]:" + std::to_string(ntohs(v4.sin_port));
}

}  // namespace

// Returns a descriptor the caller has to close, or -1 with error filled. The address must be a
// numeric IPv6 one, since no names are looked up, and port must be within 0..65535 because it is
// narrowed to 16 bits.
int openListeningSocket(const std::string& address, int port, bool dualStack, std::string& error)
{
    const std::string where = "[" + address + "]:" + std::to_string(port);
    sockaddr_in6 bindAddress{};
    bindAddress.sin6_family = AF_INET6;
    bindAddress.sin6_port = htons(static_cast<std::uint16_t>(port));
    if (::inet_pton(AF_INET6, address.c_str(), &bindAddress.sin6_addr) != 1) {
        error = "cannot bind " + where + ": not an IPv6 address";
        return -1;
    }
    // Non-blocking, so that the accept loop in run() ends when no connection is waiting.
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        error = "cannot bind " + where + ": " + std::strerror(errno);
        return -1;
    }
    // Lets a restarted node bind again while old connections on the port are still in TIME_WAIT.
    const int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    // Set in both cases, because the system's default can be configured either way.
    const int v6only = dualStack ? 0 : 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&bindAddress), sizeof bindAddress) != 0 ||
        ::listen(fd, 64) != 0) {
        // The message is built before close, which may change errno.
        error = "cannot bind " + where + ": " + std::strerror(errno);
        ::close(fd);
        return -1;
    }
    return fd;
}

std::unique_ptr<HoldingListener> HoldingListener::open(const std::string& address, int port,
                                                       bool dualStack, std::string& error)
{
    const int fd = openListeningSocket(address, port, dualStack, error);
    if (fd < 0) {
        return nullptr;
    }
    std::array<int, 2> wake{};
    if (::pipe2(wake.data(), O_CLOEXEC | O_NONBLOCK) != 0) {
        error = "cannot create a pipe: " + std::string(std::strerror(errno));
        ::close(fd);
        return nullptr;
    }
    // From here on the listener owns all three descriptors; the failure paths above close the
    // socket themselves.
    return std::unique_ptr<HoldingListener>(new HoldingListener(fd, wake[0], wake[1]));
}

HoldingListener::HoldingListener(int listenFd, int wakeRead, int wakeWrite)
    : listenFd_(listenFd), wakeRead_(wakeRead), wakeWrite_(wakeWrite)
{
}

HoldingListener::~HoldingListener()
{
    // The thread polls the pipe, so it has to be finished before the pipe is closed.
    stop();
    ::close(wakeRead_);
    ::close(wakeWrite_);
}

// Must not be called while an earlier thread is still joinable: assigning over it ends the
// program. Linux accepts names of up to 15 characters; a longer one is not set, and the result is
// ignored.
void HoldingListener::start(const char* name)
{
    thread_ = std::thread([this] { run(); });
    ::pthread_setname_np(thread_.native_handle(), name);
}

// May be called again, as the destructor does: by then the thread is no longer joinable, the map
// is empty and listenFd_ is -1.
void HoldingListener::stop()
{
    if (thread_.joinable()) {
        const char byte = 0;
        while (::write(wakeWrite_, &byte, 1) < 0 && errno == EINTR) {
        }
        // Joining before anything is closed keeps run() from using a descriptor whose number has
        // already been given to something else.
        thread_.join();
    }
    const std::lock_guard lock(mutex_);
    for (const auto& [fd, peer] : open_) {
        ::close(fd);
    }
    open_.clear();
    if (listenFd_ >= 0) {
        ::close(listenFd_);
        listenFd_ = -1;
    }
}

// Returns copies taken under the lock, so the list stays valid but may be out of date as soon as
// it is returned.
std::vector<std::string> HoldingListener::connections() const
{
    const std::lock_guard lock(mutex_);
    std::vector<std::string> peers;
    for (const auto& [fd, peer] : open_) {
        peers.push_back(peer);
    }
    return peers;
}

void HoldingListener::run()
{
    std::vector<pollfd> fds;
    std::array<char, 4096> discard{};
    while (true) {
        // Rebuilt on every round: index 0 is the pipe, 1 the listening socket, and the clients
        // start at 2. The code below relies on this order.
        fds.clear();
        fds.push_back({wakeRead_, POLLIN, 0});
        fds.push_back({listenFd_, POLLIN, 0});
        {
            // Only this thread changes the set, but connections() reads it concurrently.
            const std::lock_guard lock(mutex_);
            for (const auto& [fd, peer] : open_) {
                fds.push_back({fd, POLLIN, 0});
            }
        }
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        // Checked first, so a stop request wins over waiting traffic. The clients are left open
        // here for stop() to close.
        if (fds[0].revents != 0) {
            return;
        }
        if (fds[1].revents != 0) {
            while (true) {
                sockaddr_storage peer{};
                socklen_t length = sizeof peer;
                const int fd = ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&peer), &length,
                                         SOCK_CLOEXEC | SOCK_NONBLOCK);
                // Any failure ends the round, not only an empty queue; poll reports the socket
                // again if connections are still waiting.
                if (fd < 0) {
                    break;
                }
                const std::lock_guard lock(mutex_);
                if (open_.size() >= kMaxConnections) {
                    ::close(fd);
                } else {
                    open_[fd] = describePeer(peer);
                }
            }
        }
        // fds was filled before the accepts above, so connections taken in this round are first
        // polled in the next one.
        for (std::size_t i = 2; i < fds.size(); ++i) {
            if (fds[i].revents == 0) {
                continue;
            }
            // Level-triggered: one read per wake-up, anything left comes back on the next poll.
            const auto n = ::read(fds[i].fd, discard.data(), discard.size());
            // Zero means the peer has finished sending. EAGAIN and EINTR only mean there is
            // nothing to read now, so the connection is kept; other errors drop it.
            const bool closed = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK &&
                                           errno != EINTR);
            if (closed) {
                // Closing and erasing under one lock keeps connections() from listing a peer whose
                // descriptor is already closed.
                const std::lock_guard lock(mutex_);
                ::close(fds[i].fd);
                open_.erase(fds[i].fd);
            }
        }
    }
}

}  // namespace orvek::devnode
