#pragma once
#include "platform/shell.h"

namespace orvek {

// Binds an IPv6 wildcard socket for a moment: the node will fail to bind exactly when this does.
class PosixPortProbe final : public platform::PortProbe {
public:
    State check(int port) override;
};

}  // namespace orvek
