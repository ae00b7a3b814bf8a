/*
 * Pins the text of the two configuration files written for the node and its RPC process, and the
 * escaping of the strings put into them. The files are compared whole, so a changed key, order or
 * line break fails. One base port yields all ports: the base for peering, the next for RPC and the
 * one after for IPC. The last test feeds hostile values through the same writer and checks that
 * the structure of the file stays the same.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "node/node_config.h"

namespace orvek {
namespace {

// The second base port shows that both ports in this file move with the argument: 17675 gives
// 17675 and 17677, and 18675 gives 18675 and 18677.
TEST(NodeConfig, NodeFileIsExactForEachBasePort) {
    // Only the two ports vary, and they are passed as finished text, so the test does not repeat
    // the port arithmetic it checks. The text ends without a line break, and the comparison covers
    // that too.
    auto expected = [](const std::string& peering, const std::string& ipc) {
        return "[node]\n"
               "enable_upnp = false\n"
               "peering_port = " + peering + "\n"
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
               "port = " + ipc + "\n"
               "[rpc]\n"
               "enable = true\n"
               "[rpc.child_process]\n"
               "enable = false\n"
               "rpc_path = \"/opt/orvek/lib/orvek-menu-node/orvek-rpc\"";
    };
    EXPECT_EQ(nodeConfigText(17675, "directory.orvek.network", "orvek_1rep", "/opt/orvek/lib/orvek-menu-node/orvek-rpc"),
              expected("17675", "17677"));
    EXPECT_EQ(nodeConfigText(18675, "directory.orvek.network", "orvek_1rep", "/opt/orvek/lib/orvek-menu-node/orvek-rpc"),
              expected("18675", "18677"));
}

// The IPC port here must equal the one in the node file, 17677 for base 17675, or the RPC process
// would look for the node on the wrong port. Its own port is the one between, 17676.
TEST(NodeConfig, RpcFileIsExactForEachBasePort) {
    EXPECT_EQ(rpcConfigText(17675),
              "address = \"::1\"\nport = 17676\nenable_control = false\n[process]\nio_threads = 2\n"
              "ipc_address = \"::1\"\nipc_port = 17677\nnum_ipc_connections = 2");
    EXPECT_EQ(rpcConfigText(18675),
              "address = \"::1\"\nport = 18676\nenable_control = false\n[process]\nio_threads = 2\n"
              "ipc_address = \"::1\"\nipc_port = 18677\nnum_ipc_connections = 2");
}

// A backslash followed by a quote must come out as three backslashes and a quote. Done in the
// other order, the result would be four backslashes and a bare quote, which ends the string early.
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
        // Control characters would end the line or the string, or are not allowed in TOML at all.
        {"/a\nb", "/a\\u000Ab"},
        {"/a\rb\tc", "/a\\u000Db\\u0009c"},
        {"/a\x1b[0m\x7f", "/a\\u001B[0m\\u007F"},
    };
    for (const Case& c : cases) EXPECT_EQ(escapeTomlBasicString(c.path), c.escaped) << c.path;
    // The length is given because a plain C string would end at the null byte, and the test would
    // then see only the first letter.
    EXPECT_EQ(escapeTomlBasicString(std::string_view("a\0b", 3)), "a\\u0000b");
}

// Whatever the manifest or the directory address hold, the file keeps its 23 lines and their keys:
// nothing from outside can end a string early and add keys or sections of its own.
TEST(NodeConfig, ValuesFromOutsideCannotAddKeysOrBreakTheFile) {
    // Closes the string and the array, then adds a key and a section, and ends inside a new string
    // so that the writer's own closing quote would fit. Unescaped, it would add lines to the file.
    const std::string injected = "x\"]\nenable_voting_injected = true\n[rpc.injected]\nenable = \"";
    const std::string reference = nodeConfigText(17675, "h", "r", "/p");
    // Reduces each line to its key, the text before the first equals sign with spaces around it.
    // Section headers have none and stay whole. Values drop out, so two files compare equal
    // exactly when their keys and sections match in order.
    auto lineStarts = [](const std::string& text) {
        std::vector<std::string> starts;
        std::size_t from = 0;
        for (;;) {
            std::size_t end = text.find('\n', from);
            std::string line = text.substr(from, end == std::string::npos ? std::string::npos : end - from);
            starts.push_back(line.substr(0, line.find(" = ")));
            // The last line has no line break after it, so it is stored before the loop ends.
            if (end == std::string::npos) return starts;
            from = end + 1;
        }
    };
    // The first pair names its type because the braces after it give the compiler nothing to
    // deduce one from. The third value is four bytes long, with a null byte inside and a final
    // backslash that would otherwise escape the closing quote.
    for (const auto& [host, representative] : {std::pair<std::string, std::string>{"h", injected},
                                               {injected, "r"},
                                               {"h", std::string("a\0b\\", 4)}}) {
        const std::string text = nodeConfigText(17675, host, representative, "/p");
        EXPECT_EQ(lineStarts(text), lineStarts(reference)) << text;
    }
    // Equal keys alone would also result if the value were dropped. This shows that it is kept,
    // with its quote and line breaks escaped.
    EXPECT_NE(nodeConfigText(17675, "h", injected, "/p")
                  .find("preconfigured_representatives = [\"x\\\"]\\u000Aenable_voting_injected = true\\u000A"),
              std::string::npos);
}

}  // namespace
}  // namespace orvek
