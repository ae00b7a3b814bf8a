#pragma once
#include "platform/shell.h"

namespace orvek::linux_shell {

// Binds an IPv6 wildcard socket for a moment: the node will fail to bind exactly when this does, or
// when the loopback address it listens on, [::1], cannot be bound, which is checked after it.
class PosixPortProbe final : public platform::PortProbe {
public:
    State check(int port) override;
    // From the command lines in /proc; where there is none, nothing is found.
    std::optional<int> nodeUsing(const std::string& program, const std::string& dataFolder) override;
};

}  // namespace orvek::linux_shell
