/*
 * Accepts clients on one thread and gives each a thread of its own, which reads the request head,
 * records its first line, answers it and, for a CONNECT, copies bytes both ways until one side
 * ends. The waiting loops poll for 50 ms at a time and test a shared stop flag between polls,
 * which is how the destructor ends them. The recorded lines are read by the test while those
 * threads run, so a mutex guards them.
 */
#pragma once
// A forward proxy on the loopback, of the kind http_proxy and https_proxy name: it tunnels every
// CONNECT to the one server it stands in front of, whatever name the client asked for, and notes
// each request line it was sent. A request to be forwarded as it is gets 502.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace itest {

class ConnectProxy {
public:
    // The thread starts in the body, once the members declared after it, such as the flag and the
    // mutex, exist. If listening fails, port stays 0 and no thread is started.
    explicit ConnectProxy(int targetPort) : targetPort_(targetPort) {
        listener_ = listenOnLoopback(port);
        if (listener_ >= 0) acceptor_ = std::thread([this] { serve(); });
    }
    ~ConnectProxy() {
        // The acceptor is joined first because it adds to tunnels_, and the listener is closed
        // last because the acceptor polls it.
        stop_ = true;
        if (acceptor_.joinable()) acceptor_.join();
        for (std::thread& t : tunnels_) t.join();
        if (listener_ >= 0) ::close(listener_);
    }
    ConnectProxy(const ConnectProxy&) = delete;
    ConnectProxy& operator=(const ConnectProxy&) = delete;

    std::string url() const { return "http://[::1]:" + std::to_string(port); }
    // Returns a copy. A line is recorded before its answer is sent, so a client that has its reply
    // will find its line here.
    std::vector<std::string> requestLines() const {
        std::lock_guard lock(mutex_);
        return requestLines_;
    }

    int port = 0;

private:
    static int listenOnLoopback(int& port) {
        int s = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_addr = in6addr_loopback;
        socklen_t length = sizeof address;
        // The address holds port 0, so the kernel picks a free port and getsockname reads it back.
        if (::bind(s, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(s, 8) != 0 ||
            ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ::close(s);
            return -1;
        }
        port = ntohs(address.sin6_port);
        return s;
    }

    // Ready for reading within 50 ms; false otherwise, so that the callers see `stop_` in time.
    static bool readable(int fd) {
        pollfd p{fd, POLLIN, 0};
        // A hang-up or an error counts as ready too; the recv that follows then reports it.
        return ::poll(&p, 1, 50) > 0;
    }

    static bool sendAll(int fd, const char* data, std::size_t size) {
        while (size > 0) {
            // MSG_NOSIGNAL turns a vanished peer into an error return instead of a SIGPIPE that
            // would end the test process.
            ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            data += n;
            size -= static_cast<std::size_t>(n);
        }
        return true;
    }

    void serve() {
        while (!stop_) {
            if (!readable(listener_)) continue;
            int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client >= 0) tunnels_.emplace_back([this, client] { handle(client); });
        }
    }

    void handle(int client) {
        std::string head;
        char buffer[16384];
        // The blank line may arrive split over two reads, so the search covers all that has been
        // gathered.
        while (head.find("\r\n\r\n") == std::string::npos && head.size() < sizeof buffer && !stop_) {
            if (!readable(client)) continue;
            ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            head.append(buffer, static_cast<std::size_t>(n));
        }
        // Without a line end, find gives npos and the whole head is taken; a client that leaves
        // without a word is noted as an empty line.
        const std::string line = head.substr(0, head.find("\r\n"));
        {
            std::lock_guard lock(mutex_);
            requestLines_.push_back(line);
        }
        int server = -1;
        if (line.rfind("CONNECT ", 0) == 0) {
            server = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in6 address{};
            address.sin6_family = AF_INET6;
            address.sin6_addr = in6addr_loopback;
            address.sin6_port = htons(static_cast<uint16_t>(targetPort_));
            if (::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
                ::close(server);
                server = -1;
            }
        }
        const std::string answer = server >= 0 ? "HTTP/1.1 200 Connection established\r\n\r\n"
                                                : "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        if (sendAll(client, answer.data(), answer.size()) && server >= 0) relay(client, server);
        if (server >= 0) ::close(server);
        ::close(client);
    }

    void relay(int a, int b) {
        char buffer[16384];
        while (!stop_) {
            pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
            if (::poll(p, 2, 50) <= 0) continue;
            for (int i = 0; i < 2; ++i) {
                // A closed side may show as POLLHUP without POLLIN; recv then returns 0 or less
                // and the tunnel ends. Data from p[0] goes to p[1] and the reverse, through the
                // index 1 - i.
                if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                ssize_t n = ::recv(p[i].fd, buffer, sizeof buffer, 0);
                if (n <= 0 || !sendAll(p[1 - i].fd, buffer, static_cast<std::size_t>(n))) return;
            }
        }
    }

    int targetPort_;
    int listener_ = -1;
    std::thread acceptor_;
    std::vector<std::thread> tunnels_;  // touched by the acceptor alone until it has been joined
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<std::string> requestLines_;
};

}  // namespace itest
