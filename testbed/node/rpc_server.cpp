#include "rpc_server.h"

#include "listener.h"
#include "log.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstring>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

namespace orvek::devnode {
namespace {

using Clock = std::chrono::steady_clock;

// Enough for any local client; beyond it, connections are accepted and closed at once so that a
// runaway client cannot exhaust the node's descriptors.
constexpr std::size_t kMaxConnections = 256;
constexpr std::size_t kMaxHead = 8192;
constexpr std::size_t kMaxBody = 1 << 20;
// A connection silent this long is closed: one wake-up for the node, and a client that vanished
// does not hold a descriptor for good. Longer than the application's refresh interval, so that its
// connections carry one refresh after the other instead of being opened anew each time.
constexpr auto kIdleLimit = std::chrono::seconds(30);
// After the last reply of a connection that closes, the time the client gets to read the reply and
// close its end. Closing ours at once with unread input would reset the connection, and a reset
// can destroy the reply before the client has read it.
constexpr auto kLingerLimit = std::chrono::seconds(2);

struct Connection {
    std::string in;
    std::string out;
    Clock::time_point deadline;
    bool continued = false;  // "100 Continue" sent for the request being received
    bool closing = false;    // no further requests: shut our end once `out` is sent
    bool shutDown = false;   // our end is shut; waiting for the client to close its own
};

// What the head of a request (request line and header fields, without the blank line) asks for.
struct Head {
    int error = 0;  // an HTTP status to answer before closing; 0 when the request can be served
    bool keepAlive = true;
    bool expectContinue = false;
    std::size_t contentLength = 0;
};

std::string lower(std::string_view text)
{
    std::string result(text);
    std::transform(result.begin(), result.end(), result.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    return result;
}

std::string_view trim(std::string_view text)
{
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

bool hasToken(std::string_view list, std::string_view token)
{
    while (!list.empty()) {
        const auto comma = list.find(',');
        if (lower(trim(list.substr(0, comma))) == token) {
            return true;
        }
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    }
    return false;
}

Head parseHead(std::string_view text)
{
    Head head;
    const auto fail = [&head](int status) {
        if (head.error == 0) {
            head.error = status;
        }
    };
    const auto lineEnd = text.find("\r\n");
    const auto requestLine = text.substr(0, lineEnd);
    const auto firstSpace = requestLine.find(' ');
    const auto lastSpace = requestLine.rfind(' ');
    if (firstSpace == std::string_view::npos || firstSpace == 0 || lastSpace <= firstSpace + 1) {
        head.error = 400;
        return head;
    }
    const auto method = requestLine.substr(0, firstSpace);
    const auto version = requestLine.substr(lastSpace + 1);
    if (version == "HTTP/1.0") {
        head.keepAlive = false;  // its keep-alive extension is not worth supporting here
    } else if (version != "HTTP/1.1") {
        head.error = 400;
        return head;
    }

    std::optional<std::size_t> length;
    bool transferEncoding = false;
    auto rest = lineEnd == std::string_view::npos ? std::string_view() : text.substr(lineEnd + 2);
    while (!rest.empty()) {
        const auto end = rest.find("\r\n");
        const auto line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
        const auto colon = line.find(':');
        // No name, or white space in it (a folded line included): the message cannot be trusted.
        if (colon == std::string_view::npos || colon == 0 ||
            line.substr(0, colon).find_first_of(" \t") != std::string_view::npos) {
            fail(400);
            continue;
        }
        const auto name = lower(line.substr(0, colon));
        const auto value = trim(line.substr(colon + 1));
        if (name == "content-length") {
            std::size_t parsed = 0;
            const auto [stop, problem] = std::from_chars(value.data(), value.data() + value.size(), parsed);
            if (value.empty() || stop != value.data() + value.size() ||
                (problem != std::errc() && problem != std::errc::result_out_of_range)) {
                fail(400);
            } else if (problem == std::errc::result_out_of_range || parsed > kMaxBody) {
                fail(413);
            } else if (length && *length != parsed) {
                fail(400);  // two lengths: which one the sender meant is anybody's guess
            } else {
                length = parsed;
            }
        } else if (name == "transfer-encoding") {
            transferEncoding = true;
        } else if (name == "connection") {
            if (hasToken(value, "close")) {
                head.keepAlive = false;
            }
        } else if (name == "expect") {
            if (lower(value) == "100-continue") {
                head.expectContinue = true;
            } else {
                fail(417);
            }
        }
    }
    if (transferEncoding) {
        fail(501);  // chunked bodies are not supported; no client of the node sends one
    }
    if (method != "POST") {
        fail(405);
    }
    head.contentLength = length.value_or(0);
    return head;
}

const char* reason(int status)
{
    switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 405: return "Method Not Allowed";
    case 413: return "Content Too Large";
    case 417: return "Expectation Failed";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    default: return "Unknown";
    }
}

// The whole reply is queued at once and usually leaves in one write.
void queueReply(Connection& connection, int status, std::string_view contentType, std::string_view body)
{
    auto& out = connection.out;
    out += "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
    out += "Content-Type: ";
    out += contentType;
    out += "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    if (status == 405) {
        out += "Allow: POST\r\n";
    }
    out += connection.closing ? "Connection: close\r\n\r\n" : "Connection: keep-alive\r\n\r\n";
    out += body;
}

void refuse(Connection& connection, int status)
{
    logInfo("rpc: answering " + std::to_string(status) + " " + reason(status));
    connection.closing = true;
    queueReply(connection, status, "text/plain", std::string(reason(status)) + "\n");
}

// Answers every complete request in the input, in order.
void answer(Connection& connection, const RpcServer::Handler& handler)
{
    auto& in = connection.in;
    while (!connection.closing) {
        // A client may end a body with a stray line break; it does not start a request.
        while (in.starts_with("\r\n")) {
            in.erase(0, 2);
        }
        const auto headEnd = in.find("\r\n\r\n");
        if (headEnd == std::string::npos || headEnd > kMaxHead) {
            if (in.size() > kMaxHead) {
                refuse(connection, 431);
            }
            return;
        }
        const Head head = parseHead(std::string_view(in).substr(0, headEnd));
        if (head.error != 0) {
            refuse(connection, head.error);
            return;
        }
        const auto bodyStart = headEnd + 4;
        if (in.size() - bodyStart < head.contentLength) {
            if (head.expectContinue && !connection.continued) {
                connection.out += "HTTP/1.1 100 Continue\r\n\r\n";
                connection.continued = true;
            }
            return;
        }
        const std::string body = in.substr(bodyStart, head.contentLength);
        in.erase(0, bodyStart + head.contentLength);
        connection.continued = false;
        connection.closing = !head.keepAlive;
        RpcReply reply;
        try {
            reply = handler(body);
        } catch (const std::exception& e) {
            logError(std::string("rpc: ") + e.what());
            reply = RpcReply{500, R"({"error":"Internal server error"})"};
        }
        queueReply(connection, reply.status, "application/json", reply.body);
    }
}

// Sends what it can of the queued output. False when the connection is broken.
bool flush(int fd, Connection& connection, Clock::time_point now)
{
    while (!connection.out.empty()) {
        const auto n = ::send(fd, connection.out.data(), connection.out.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno == EAGAIN || errno == EWOULDBLOCK;
        }
        connection.out.erase(0, static_cast<std::size_t>(n));
        connection.deadline = now + kIdleLimit;
    }
    if (connection.closing && !connection.shutDown) {
        ::shutdown(fd, SHUT_WR);
        connection.shutDown = true;
        connection.in.clear();
        connection.deadline = now + kLingerLimit;
    }
    return true;
}

// Handles what poll() reported for one connection. False when it is to be closed.
bool service(int fd, Connection& connection, short events, const RpcServer::Handler& handler,
             Clock::time_point now)
{
    if ((events & (POLLERR | POLLNVAL)) != 0) {
        return false;
    }
    if ((events & POLLOUT) != 0 && !flush(fd, connection, now)) {
        return false;
    }
    if ((events & (POLLIN | POLLHUP)) == 0) {
        return true;
    }
    std::array<char, 16384> buffer{};
    const auto n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n == 0) {
        return false;  // the client closed; half a request goes with it
    }
    if (n < 0) {
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    }
    if (connection.shutDown) {
        return true;  // the connection is ending; what still arrives is dropped
    }
    connection.in.append(buffer.data(), static_cast<std::size_t>(n));
    connection.deadline = now + kIdleLimit;
    answer(connection, handler);
    return flush(fd, connection, now);
}

}  // namespace

RpcServer::RpcServer(Handler handler) : handler_(std::move(handler)) {}

RpcServer::~RpcServer()
{
    stop();
    for (const int fd : {wakeRead_, wakeWrite_}) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
}

bool RpcServer::bind(const std::string& address, int port, std::string& error)
{
    if (wakeRead_ < 0) {
        std::array<int, 2> wake{};
        if (::pipe2(wake.data(), O_CLOEXEC | O_NONBLOCK) != 0) {
            error = "cannot create a pipe: " + std::string(std::strerror(errno));
            return false;
        }
        wakeRead_ = wake[0];
        wakeWrite_ = wake[1];
    }
    listenFd_ = openListeningSocket(address, port, false, error);
    return listenFd_ >= 0;
}

void RpcServer::serve()
{
    thread_ = std::thread([this] { run(); });
    ::pthread_setname_np(thread_.native_handle(), "node-rpc");
}

void RpcServer::stop()
{
    if (thread_.joinable()) {
        const char byte = 0;
        while (::write(wakeWrite_, &byte, 1) < 0 && errno == EINTR) {
        }
        thread_.join();
    }
    if (listenFd_ >= 0) {
        ::close(listenFd_);
        listenFd_ = -1;
    }
}

void RpcServer::run()
{
    std::map<int, Connection> connections;
    std::vector<pollfd> fds;
    while (true) {
        fds.clear();
        fds.push_back({wakeRead_, POLLIN, 0});
        fds.push_back({listenFd_, POLLIN, 0});
        auto earliest = Clock::time_point::max();
        for (const auto& [fd, connection] : connections) {
            // Input waits while a reply does, so that a client which sends without reading
            // cannot make the queued output grow.
            fds.push_back({fd, static_cast<short>(connection.out.empty() ? POLLIN : POLLOUT), 0});
            earliest = std::min(earliest, connection.deadline);
        }
        int timeout = -1;
        if (!connections.empty()) {
            const auto wait = std::chrono::ceil<std::chrono::milliseconds>(earliest - Clock::now());
            timeout = static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(wait.count(), 0, INT_MAX));
        }
        if (::poll(fds.data(), fds.size(), timeout) < 0) {
            if (errno == EINTR) {
                continue;
            }
            logError("rpc: poll failed: " + std::string(std::strerror(errno)));
            break;
        }
        if (fds[0].revents != 0) {
            break;
        }
        const auto now = Clock::now();
        for (std::size_t i = 2; i < fds.size(); ++i) {
            if (fds[i].revents == 0) {
                continue;
            }
            const auto found = connections.find(fds[i].fd);
            if (!service(found->first, found->second, fds[i].revents, handler_, now)) {
                ::close(found->first);
                connections.erase(found);
            }
        }
        for (auto it = connections.begin(); it != connections.end();) {
            if (now >= it->second.deadline) {
                ::close(it->first);
                it = connections.erase(it);
            } else {
                ++it;
            }
        }
        if (fds[1].revents != 0) {
            while (true) {
                const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (fd < 0) {
                    break;
                }
                if (connections.size() >= kMaxConnections) {
                    ::close(fd);
                    continue;
                }
                // Replies leave in one write, but one split by a full send buffer must not then
                // wait for the client's delayed acknowledgement (about 40 ms on the loopback).
                const int yes = 1;
                ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
                connections[fd].deadline = now + kIdleLimit;
            }
        }
    }
    for (const auto& [fd, connection] : connections) {
        ::close(fd);
    }
}

}  // namespace orvek::devnode
