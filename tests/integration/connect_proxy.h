#pragma once
// A forward proxy on the loopback, of the kind http_proxy and https_proxy name: it tunnels every
// CONNECT to the one server it stands in front of, whatever name the client asked for, and notes
// each request line it was sent. A request to be forwarded as it is gets 502. Given a certificate,
// it speaks TLS to its clients, as an https:// proxy does.
#include <netinet/in.h>
#include <openssl/ssl.h>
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
    explicit ConnectProxy(int targetPort) : targetPort_(targetPort) {
        listener_ = listenOnLoopback(port);
        if (listener_ >= 0) acceptor_ = std::thread([this] { serve(); });
    }
    ConnectProxy(int targetPort, X509* certificate, EVP_PKEY* key) : targetPort_(targetPort) {
        tls_ = SSL_CTX_new(TLS_server_method());
        if (!tls_ || SSL_CTX_use_certificate(tls_, certificate) != 1 || SSL_CTX_use_PrivateKey(tls_, key) != 1) return;
        listener_ = listenOnLoopback(port);
        if (listener_ >= 0) acceptor_ = std::thread([this] { serve(); });
    }
    ~ConnectProxy() {
        stop_ = true;
        if (acceptor_.joinable()) acceptor_.join();
        for (std::thread& t : tunnels_) t.join();
        if (listener_ >= 0) ::close(listener_);
        if (tls_) SSL_CTX_free(tls_);
    }
    ConnectProxy(const ConnectProxy&) = delete;
    ConnectProxy& operator=(const ConnectProxy&) = delete;

    // An https:// proxy by name, as people name theirs: libcurl checks a proxy's certificate for an
    // IPv6 address only when the server's own address is one.
    std::string url() const { return (tls_ ? "https://localhost:" : "http://[::1]:") + std::to_string(port); }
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

    // The client's side of a tunnel: plain, or TLS once its handshake is done.
    struct ClientSide {
        int fd;
        SSL* ssl = nullptr;
        ~ClientSide() {
            if (ssl) SSL_free(ssl);
        }
        bool pending() const { return ssl && SSL_pending(ssl) > 0; }
        ssize_t receive(char* buffer, std::size_t size) const {
            if (!ssl) return ::recv(fd, buffer, size, 0);
            const int n = SSL_read(ssl, buffer, static_cast<int>(size));
            return n > 0 ? n : -1;
        }
        bool send(const char* data, std::size_t size) const {
            if (!ssl) return sendAll(fd, data, size);
            return size == 0 || SSL_write(ssl, data, static_cast<int>(size)) == static_cast<int>(size);
        }
    };

    void handle(int client) {
        ClientSide side{client};
        if (tls_) {
            side.ssl = SSL_new(tls_);
            SSL_set_fd(side.ssl, client);
            if (SSL_accept(side.ssl) != 1) {
                ::close(client);
                return;
            }
        }
        std::string head;
        char buffer[16384];
        while (head.find("\r\n\r\n") == std::string::npos && head.size() < sizeof buffer && !stop_) {
            if (!side.pending() && !readable(client)) continue;
            ssize_t n = side.receive(buffer, sizeof buffer);
            if (n <= 0) break;
            head.append(buffer, static_cast<std::size_t>(n));
        }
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
        if (side.send(answer.data(), answer.size()) && server >= 0) relay(side, server);
        if (server >= 0) ::close(server);
        if (side.ssl) SSL_shutdown(side.ssl);
        ::close(client);
    }

    void relay(const ClientSide& client, int server) {
        char buffer[16384];
        while (!stop_) {
            pollfd p[2] = {{client.fd, POLLIN, 0}, {server, POLLIN, 0}};
            // Bytes TLS has already read from the socket do not wake poll.
            if (!client.pending() && ::poll(p, 2, 50) <= 0) continue;
            if (client.pending() || (p[0].revents & (POLLIN | POLLHUP | POLLERR))) {
                ssize_t n = client.receive(buffer, sizeof buffer);
                if (n <= 0 || !sendAll(server, buffer, static_cast<std::size_t>(n))) return;
            }
            if (p[1].revents & (POLLIN | POLLHUP | POLLERR)) {
                ssize_t n = ::recv(server, buffer, sizeof buffer, 0);
                if (n <= 0 || !client.send(buffer, static_cast<std::size_t>(n))) return;
            }
        }
    }

    int targetPort_;
    SSL_CTX* tls_ = nullptr;
    int listener_ = -1;
    std::thread acceptor_;
    std::vector<std::thread> tunnels_;  // touched by the acceptor alone until it has been joined
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<std::string> requestLines_;
};

}  // namespace itest
