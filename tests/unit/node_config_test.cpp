#include <gtest/gtest.h>

#include "node/node_config.h"

namespace orvek {
namespace {

TEST(NodeConfig, NodeFileIsExactForEachBasePort) {
    const std::string expected17675 =
        "[node]\n"
        "enable_upnp = false\n"
        "peering_port = 17675\n"
        "enable_voting = false\n"
        "preconfigured_peers = [\"127.0.0.1\", \"directory.orvek.network\"]\n"
        "allow_local_peers = true\n"
        "preconfigured_representatives = [\"orvek_1rep\"]\n"
        "online_weight_minimum = \"1\"\n"
        "io_threads = 2\n"
        "network_threads = 2\n"
        "work_threads = 1\n"
        "signature_checker_threads = 1\n"
        "bootstrap_connections = 2\n"
        "bootstrap_connections_max = 8\n"
        "[node.ipc.tcp]\n"
        "enable = true\n"
        "address = \"::1\"\n"
        "port = 17677\n"
        "[rpc]\n"
        "enable = true\n"
        "[rpc.child_process]\n"
        "enable = false\n"
        "rpc_path = \"/opt/orvek/lib/orvek-menu-node/orvek-rpc\"";
    EXPECT_EQ(nodeConfigText(17675, "directory.orvek.network", "orvek_1rep", "/opt/orvek/lib/orvek-menu-node/orvek-rpc"),
              expected17675);

    const std::string smoke = nodeConfigText(18675, "h", "r", "/p");
    EXPECT_NE(smoke.find("\npeering_port = 18675\n"), std::string::npos);
    EXPECT_NE(smoke.find("[node.ipc.tcp]\nenable = true\naddress = \"::1\"\nport = 18677\n"), std::string::npos);
    EXPECT_EQ(smoke.back(), '"');
}

TEST(NodeConfig, RpcFileIsExactForEachBasePort) {
    EXPECT_EQ(rpcConfigText(17675),
              "address = \"::1\"\nport = 17676\nenable_control = false\n[process]\nio_threads = 2\n"
              "ipc_address = \"::1\"\nipc_port = 17677\nnum_ipc_connections = 2");
    EXPECT_EQ(rpcConfigText(18675),
              "address = \"::1\"\nport = 18676\nenable_control = false\n[process]\nio_threads = 2\n"
              "ipc_address = \"::1\"\nipc_port = 18677\nnum_ipc_connections = 2");
}

TEST(NodeConfig, RpcPathEscapesBackslashesThenQuotes) {
    struct Case {
        const char* path;
        const char* escaped;
    };
    const Case cases[] = {
        {"/plain/path/orvek-rpc", "/plain/path/orvek-rpc"},
        {"/a\\b/orvek-rpc", "/a\\\\b/orvek-rpc"},
        {"/a\"b/orvek-rpc", "/a\\\"b/orvek-rpc"},
        // A quote's escaping backslash must not itself be doubled.
        {"/x\\\"y", "/x\\\\\\\"y"},
        {"/spaces and ü/orvek-rpc", "/spaces and ü/orvek-rpc"},
    };
    for (const Case& c : cases) EXPECT_EQ(escapeTomlBasicString(c.path), c.escaped) << c.path;
}

}  // namespace
}  // namespace orvek
