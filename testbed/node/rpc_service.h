#pragma once

#include "manifest.h"
#include "options.h"

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace orvek::devnode {

struct RpcReply {
    int status = 200;
    std::string body;
};

// The node's JSON RPC, apart from HTTP: a request body in, a status and body out. Answers take the
// shape a typical ledger node gives, including its habit of reporting errors with status 200.
class RpcService {
public:
    RpcService(Manifest manifest, Faults faults, std::function<std::size_t()> blockCount,
               std::function<std::vector<std::string>()> peers);

    RpcReply handle(const std::string& body) const;

private:
    Manifest manifest_;
    Faults faults_;
    std::function<std::size_t()> blockCount_;
    std::function<std::vector<std::string>()> peers_;
};

}  // namespace orvek::devnode
