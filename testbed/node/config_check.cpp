/*
 * Checks that a data folder's two TOML files are exactly the ones this node would write itself.
 * checkConfiguration reads and parses both, tests the few values that may vary, then renders both
 * files again from those values and compares the texts byte for byte. The tests on single values
 * come first because they can name the cause, while the final comparison catches whatever else
 * differs and reports the first differing line. Each failure returns at once with its message, and
 * the caller's config is written only after everything has passed.
 */
#include "config_check.h"

#include <toml++/toml.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

namespace orvek::devnode {
namespace {

// The IPC port is the base plus 2, so 65533 is the last base that keeps it within 65535.
constexpr std::int64_t kMaxBasePort = 65533;

// Nothing means the file could not be read. An empty file comes back as empty text, since
// inserting no characters marks only the output stream as failed.
std::optional<std::string> readWholeFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::ostringstream content;
    content << in.rdbuf();
    if (in.bad()) {
        return std::nullopt;
    }
    return content.str();
}

// Shows a line as it is, except that control characters become visible; a stray carriage return
// would otherwise make the message itself unreadable.
std::string visible(std::string_view text)
{
    std::string out = "\"";
    for (const char c : text) {
        // Where char is signed, bytes from 0x80 up are negative and would pass the test for values
        // below 0x20; the cast lets UTF-8 text through unchanged.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (byte < 0x20 || byte == 0x7f) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", byte);
            out += hex;
        } else {
            out.push_back(c);
        }
    }
    return out + "\"";
}

// A final line feed yields one more, empty piece, so "a\nb\n" gives three, and an empty text gives
// one. describeDifference relies on this to notice a trailing line feed. The views point into
// text, which has to outlive them.
std::vector<std::string_view> splitLines(std::string_view text)
{
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (true) {
        const auto end = text.find('\n', start);
        if (end == std::string_view::npos) {
            lines.push_back(text.substr(start));
            return lines;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
}

// Call this only with texts that differ. If all the lines they share are equal, the line counts
// must then be unequal, and the cases after the loop cover one side being longer. With equal texts
// the last return would index past the end of want.
std::string describeDifference(std::string_view name, std::string_view expected,
                               std::string_view found)
{
    const auto want = splitLines(expected);
    const auto have = splitLines(found);
    const std::string file(name);
    for (std::size_t i = 0; i < want.size() && i < have.size(); ++i) {
        if (want[i] != have[i]) {
            return file + " line " + std::to_string(i + 1) + " differs: expected " + visible(want[i]) +
                   ", found " + visible(have[i]);
        }
    }
    // Exactly one extra, empty piece means that only a final line feed was added, which would be
    // hard to see in the general message below.
    if (have.size() == want.size() + 1 && have.back().empty()) {
        return file + " ends with a line feed after line " + std::to_string(want.size()) +
               "; expected none after the last line";
    }
    if (have.size() > want.size()) {
        return file + " has more than " + std::to_string(want.size()) + " lines: line " +
               std::to_string(want.size() + 1) + " is " + visible(have[want.size()]);
    }
    // Here found is the shorter text, so want[have.size()] exists and is the first line it lacks.
    return file + " ends after line " + std::to_string(have.size()) + "; expected line " +
           std::to_string(have.size() + 1) + ": " + visible(want[have.size()]);
}

// An empty found is shown as "missing"; the callers also pass that when the key holds something
// other than an integer.
std::string portMismatch(std::string_view file, std::string_view key, std::int64_t basePort,
                         std::int64_t offset, const std::optional<std::int64_t>& found)
{
    return "ports are not consistent with peering_port " + std::to_string(basePort) + ": " +
           std::string(file) + " " + std::string(key) + " is " +
           (found ? std::to_string(*found) : std::string("missing")) + ", expected " +
           std::to_string(basePort + offset);
}

// The regular-file test is needed because X_OK also succeeds on folders that may be searched. stat
// follows symbolic links, so a link to a program counts.
bool isExecutableFile(const std::string& path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

// Only backslashes and quotes are changed: a"b\c becomes a\"b\\c. Control characters pass through
// as they are.
std::string escapeTomlBasic(std::string_view text)
{
    std::string out;
    for (const char c : text) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '"') {
            out += "\\\"";
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// Every byte counts, including the order of the keys and the absence of a line feed after the last
// line, because checkConfiguration compares the result with the file. Only rpcPath is escaped;
// host and representative go in as they are, so a quote in either would end its string early.
std::string renderNodeConfig(const NodeConfig& config)
{
    const std::string p = std::to_string(config.basePort);
    const std::string ipc = std::to_string(config.basePort + 2);
    return "[node]\n"
           "enable_upnp = false\n"
           "peering_port = " + p + "\n"
           "enable_voting = false\n"
           "preconfigured_peers = [\"127.0.0.1\", \"" + config.host + "\"]\n"
           "allow_local_peers = true\n"
           "preconfigured_representatives = [\"" + config.representative + "\"]\n"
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
           "rpc_path = \"" + escapeTomlBasic(config.rpcPath) + "\"";
}

// The ipc_port here has to be the port renderNodeConfig puts under [node.ipc.tcp], both basePort +
// 2. For a base of 7000 the RPC port is 7001 and the IPC port 7002.
std::string renderRpcConfig(int basePort)
{
    return "address = \"::1\"\n"
           "port = " + std::to_string(basePort + 1) + "\n"
           "enable_control = false\n"
           "[process]\n"
           "io_threads = 2\n"
           "ipc_address = \"::1\"\n"
           "ipc_port = " + std::to_string(basePort + 2) + "\n"
           "num_ipc_connections = 2";
}

std::string checkConfiguration(const std::string& dataPath, const Manifest& manifest,
                               NodeConfig& config)
{
    const std::string nodeName(kNodeConfigName);
    const std::string rpcName(kRpcConfigName);
    const auto nodeText = readWholeFile(dataPath + "/" + nodeName);
    if (!nodeText) {
        return nodeName + " is missing or unreadable in " + dataPath;
    }
    const auto rpcText = readWholeFile(dataPath + "/" + rpcName);
    if (!rpcText) {
        return rpcName + " is missing or unreadable in " + dataPath;
    }

    toml::table node;
    toml::table rpc;
    // The tuples hold pointers, so each parse result lands in node or rpc itself and not in a
    // copy.
    for (auto [name, text, table] : {std::tuple{&nodeName, &*nodeText, &node},
                                     std::tuple{&rpcName, &*rpcText, &rpc}}) {
        try {
            *table = toml::parse(*text, *name);
        } catch (const toml::parse_error& error) {
            return *name + " is not valid TOML at line " +
                   std::to_string(error.source().begin.line) + ": " +
                   std::string(error.description());
        }
    }

    // value_exact does not convert, so a port written as "7000" or 7000.0 is refused like a
    // missing one. Missing tables along the way also give an empty value.
    const auto basePort = node["node"]["peering_port"].value_exact<std::int64_t>();
    if (!basePort) {
        return nodeName + ": [node] peering_port is missing or not an integer";
    }
    // The range has to be settled before the sums below and the cast to int, which could otherwise
    // overflow.
    if (*basePort < 1 || *basePort > kMaxBasePort) {
        return nodeName + ": peering_port " + std::to_string(*basePort) + " is outside 1.." +
               std::to_string(kMaxBasePort) + " (the RPC and IPC ports follow it)";
    }
    const auto nodeIpcPort = node["node"]["ipc"]["tcp"]["port"].value_exact<std::int64_t>();
    // An empty optional is unequal to any number, so a missing port takes this branch too.
    if (nodeIpcPort != *basePort + 2) {
        return portMismatch(nodeName, "[node.ipc.tcp] port", *basePort, 2, nodeIpcPort);
    }
    const auto rpcPort = rpc["port"].value_exact<std::int64_t>();
    if (rpcPort != *basePort + 1) {
        return portMismatch(rpcName, "port", *basePort, 1, rpcPort);
    }
    const auto rpcIpcPort = rpc["process"]["ipc_port"].value_exact<std::int64_t>();
    if (rpcIpcPort != *basePort + 2) {
        return portMismatch(rpcName, "[process] ipc_port", *basePort, 2, rpcIpcPort);
    }

    const auto* peers = node["node"]["preconfigured_peers"].as_array();
    // The size test guards the index. The first peer is not examined here; a wrong one shows up in
    // the comparison of the whole text.
    if (peers == nullptr || peers->size() != 2 || !(*peers)[1].is_string()) {
        return nodeName + ": preconfigured_peers is not a list of two hosts";
    }
    const auto* representatives = node["node"]["preconfigured_representatives"].as_array();
    if (representatives == nullptr || representatives->size() != 1 ||
        !(*representatives)[0].is_string()) {
        return nodeName + ": preconfigured_representatives is not a list of one representative";
    }
    // The is_string test above guarantees a value to dereference.
    const auto representative = *(*representatives)[0].value_exact<std::string>();
    if (representative != manifest.representative) {
        return nodeName + ": representative " + visible(representative) + " is not the " +
               manifest.network + " manifest's " + visible(manifest.representative);
    }
    const auto rpcPath = node["rpc"]["child_process"]["rpc_path"].value_exact<std::string>();
    if (!rpcPath) {
        return nodeName + ": [rpc.child_process] rpc_path is missing or not a text";
    }
    // rpcPath is the unescaped text, as the file system needs it; renderNodeConfig escapes it
    // again.
    if (!isExecutableFile(*rpcPath)) {
        return nodeName + ": rpc_path " + visible(*rpcPath) +
               " does not name an existing executable file";
    }

    // The values are gathered in a local copy, so config stays untouched if a later check fails.
    NodeConfig parsed;
    parsed.basePort = static_cast<int>(*basePort);
    parsed.host = *(*peers)[1].value_exact<std::string>();
    parsed.representative = representative;
    parsed.rpcPath = *rpcPath;
    // renderNodeConfig inserts the host unescaped, so a quote in it is refused before rendering.
    if (parsed.host.find('"') != std::string::npos) {
        return nodeName + ": the peer host " + visible(parsed.host) + " contains a quote";
    }

    const auto expectedNode = renderNodeConfig(parsed);
    // This is stricter than TOML: an added comment, an extra key, other spacing or a final line
    // feed fails here even when the values are all right.
    if (expectedNode != *nodeText) {
        return describeDifference(nodeName, expectedNode, *nodeText);
    }
    const auto expectedRpc = renderRpcConfig(parsed.basePort);
    if (expectedRpc != *rpcText) {
        return describeDifference(rpcName, expectedRpc, *rpcText);
    }
    config = parsed;
    return {};
}

}  // namespace orvek::devnode
