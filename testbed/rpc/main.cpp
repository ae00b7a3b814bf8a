// The real node ships a separate RPC executable whose path goes into config-node.toml. The
// development node answers RPC itself, so this only has to exist, be executable, and say so when
// someone runs it by hand.
#include <cstdio>

int main()
{
    std::puts("orvek-rpc: development stand-in; the development node serves RPC itself");
    return 0;
}
