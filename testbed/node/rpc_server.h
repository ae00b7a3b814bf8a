#pragma once

#include "rpc_service.h"

#include <functional>
#include <string>
#include <thread>

namespace orvek::devnode {

// The node's JSON RPC over HTTP/1.1: a POST to any path, its body of a stated length, connections
// kept alive. One thread serves every connection and sleeps in poll() until a client sends, a
// reply can go on, or a connection has been silent for long enough to close it. Nothing runs
// between requests, however many clients hold a connection open.
class RpcServer {
public:
    using Handler = std::function<RpcReply(const std::string& body)>;

    explicit RpcServer(Handler handler);
    ~RpcServer();
    RpcServer(const RpcServer&) = delete;
    RpcServer& operator=(const RpcServer&) = delete;

    // Claims address:port. Binding and serving are apart so that the port is claimed (or found
    // busy) together with the node's others; until serve(), clients wait in the backlog.
    // Returns false with error set on failure.
    bool bind(const std::string& address, int port, std::string& error);
    bool bound() const { return listenFd_ >= 0; }
    void serve();
    bool running() const { return thread_.joinable(); }
    // Closes the listener and every connection at once, in whatever state they are.
    void stop();

private:
    void run();

    Handler handler_;
    int listenFd_ = -1;
    int wakeRead_ = -1;
    int wakeWrite_ = -1;
    std::thread thread_;
};

}  // namespace orvek::devnode
