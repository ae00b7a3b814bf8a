#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orvek::devnode {

// A TCP listener that accepts connections and keeps them open, reading and discarding whatever
// arrives, until the peer closes. That is all the peering and IPC ports need for clients that
// only look at whether the ports are there and how many peers are connected.
class HoldingListener {
public:
    // Binds and listens on address:port ("::" with dualStack also takes IPv4 clients). Returns
    // nullptr and sets error on failure.
    static std::unique_ptr<HoldingListener> open(const std::string& address, int port,
                                                 bool dualStack, std::string& error);
    ~HoldingListener();
    HoldingListener(const HoldingListener&) = delete;
    HoldingListener& operator=(const HoldingListener&) = delete;

    // Serves in a thread of its own, named `name` (at most 15 characters) for ps and the like.
    void start(const char* name);
    // Closes the listener and every connection it holds.
    void stop();
    // "[address]:port" of every connection currently open.
    std::vector<std::string> connections() const;

private:
    HoldingListener(int listenFd, int wakeRead, int wakeWrite);
    void run();

    int listenFd_;
    int wakeRead_;
    int wakeWrite_;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::map<int, std::string> open_;
};

// A non-blocking listening TCP socket on address:port ("::" with dualStack also takes IPv4
// clients), or -1 with error set. SO_REUSEPORT stays off on purpose: with it a second node could
// bind the same ports and both would half-work.
int openListeningSocket(const std::string& address, int port, bool dualStack, std::string& error);

}  // namespace orvek::devnode
