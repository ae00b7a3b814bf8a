#include "node/node_config.h"

#include "app/app_delegate.h"
#include "common/data_files.h"

namespace orvek {

std::string escapeTomlBasicString(std::string_view text) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // Where char is signed, a UTF-8 byte such as 0xC3 is negative; without the cast it would
        // pass the test for control characters and give a wrong index into digits.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\\' || c == '"') {
            out += '\\';
            out += c;
        } else if (byte < 0x20 || byte == 0x7F) {
            // A control character left as it is ends the string or the line, or is not allowed in
            // TOML at all: either the file breaks or the rest of the value becomes keys of its own.
            out += "\\u00";
            out += digits[byte >> 4];
            out += digits[byte & 0xF];
        } else {
            out += c;
        }
    }
    return out;
}

std::string nodeConfigText(std::int64_t port, std::string_view directoryHost, std::string_view representative,
                           std::string_view escapedRpcPath) {
    std::string t;
    t.reserve(600 + escapedRpcPath.size());
    t += "[node]\n";
    t += "enable_upnp = false\n";
    t += "peering_port = " + std::to_string(port) + "\n";
    t += "enable_voting = false\n";
    t += "preconfigured_peers = [\"127.0.0.1\", \"";
    t += escapeTomlBasicString(directoryHost);
    t += "\"]\n";
    t += "allow_local_peers = true\n";
    t += "preconfigured_representatives = [\"";
    t += escapeTomlBasicString(representative);
    t += "\"]\n";
    t += "online_weight_minimum = \"1\"\n";
    t += "io_threads = 2\n";
    t += "network_threads = 2\n";
    t += "work_threads = 1\n";
    t += "signature_checker_threads = 1\n";
    t += "bootstrap_connections = 2\n";
    t += "bootstrap_connections_max = 8\n";
    // In TOML a key belongs to the nearest table header above it, so the order of lines matters: a
    // key meant for [node] has to be added before this one.
    t += "[node.ipc.tcp]\n";
    t += "enable = true\n";
    t += "address = \"::1\"\n";
    t += "port = " + std::to_string(port + 2) + "\n";
    t += "[rpc]\n";
    t += "enable = true\n";
    t += "[rpc.child_process]\n";
    t += "enable = false\n";
    t += "rpc_path = \"";
    t += escapedRpcPath;
    t += "\"";
    return t;
}

std::string rpcConfigText(std::int64_t port) {
    return "address = \"::1\"\n"
           "port = " + std::to_string(port + 1) + "\n"
           "enable_control = false\n"
           "[process]\n"
           "io_threads = 2\n"
           "ipc_address = \"::1\"\n"
           "ipc_port = " + std::to_string(port + 2) + "\n"
           "num_ipc_connections = 2";
}

Status AppDelegate::configure() {
    const std::string rpcPath = escapeTomlBasicString(joinPath(resources, "orvek-rpc"));
    auto representative = manifest.find("representative");
    if (representative == manifest.end() || !representative->is_string())
        return Error{"The manifest orvek-alpha.json has no \"representative\" text, so the node cannot be configured."};

    const std::string files[2][2] = {
        {nodeConfigFile, nodeConfigText(port, directory_.host, representative->get<std::string>(), rpcPath)},
        {rpcConfigFile, rpcConfigText(port)},
    };
    for (const auto& [name, text] : files) {
        const std::string path = dataFile(name.c_str());
        // Written again before every start of the node, which alone reads them, at its start: not
        // flushed, since the flushes were what delayed a start on a busy disk.
        if (Status written = fm.writeFileAtomically(path, text, 0600, Flush::no); !written) return written;
        if (Status permitted = fm.setPermissions(path, 0600); !permitted) return permitted;
    }
    return {};
}

}  // namespace orvek
