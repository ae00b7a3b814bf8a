#pragma once
// A server on the loopback that answers every request with a fixed start and then the same piece
// again and again, with a pause between pieces, until the client goes or the server is stopped: the
// shape of a server that trickles its reply or never ends its headers.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

namespace itest {

class HostileServer {
public:
    struct Script {
        std::string start;                  // sent as soon as the request has arrived
        std::string piece;                  // then this, for ever
        std::chrono::milliseconds pause{};  // between pieces; zero floods
    };

    explicit HostileServer(Script script) : script_(std::move(script)) {
        listener_ = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_addr = in6addr_loopback;
        socklen_t length = sizeof address;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listener_, 8) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        port = ntohs(address.sin6_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~HostileServer() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        ::close(listener_);
    }
    HostileServer(const HostileServer&) = delete;
    HostileServer& operator=(const HostileServer&) = delete;

    std::string url(const std::string& path = "/") const {
        return "http://[::1]:" + std::to_string(port) + path;
    }

    int port = 0;
    std::atomic<int> requests{0};
    std::atomic<long long> bytesSent{0};

private:
    // Waits for `fd` to be ready for `events`, waking now and then to see whether to stop.
    bool ready(int fd, short events) {
        while (!stop_) {
            pollfd p{fd, events, 0};
            int n = ::poll(&p, 1, 50);
            if (n > 0) return true;
            if (n < 0 && errno != EINTR) return false;
        }
        return false;
    }

    void serve() {
        while (ready(listener_, POLLIN)) {
            int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0) continue;
            answer(connection);
            ::close(connection);
        }
    }

    void answer(int connection) {
        std::string request;
        char buffer[4096];
        while (request.find("\r\n\r\n") == std::string::npos) {
            if (!ready(connection, POLLIN)) return;
            ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
            if (n <= 0) return;
            request.append(buffer, static_cast<std::size_t>(n));
        }
        ++requests;
        if (!send(connection, script_.start)) return;
        while (!stop_) {
            if (script_.pause > std::chrono::milliseconds::zero()) {
                auto until = std::chrono::steady_clock::now() + script_.pause;
                while (!stop_ && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            if (!send(connection, script_.piece)) return;
        }
    }

    bool send(int connection, const std::string& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            if (!ready(connection, POLLOUT)) return false;
            ssize_t n = ::send(connection, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
            bytesSent += n;
        }
        return true;
    }

    Script script_;
    int listener_ = -1;
    std::thread thread_;
    std::atomic<bool> stop_{false};
};

}  // namespace itest
