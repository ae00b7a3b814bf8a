/*
 * Answers the development node's JSON requests with no ledger behind them: replies are built from
 * the manifest, the fault settings and two callbacks. A request first meets the fault switch,
 * which can replace every answer. Otherwise its body is parsed, and its action picks one of three
 * answers or an error. Nothing is remembered between calls, so what differs from one call to the
 * next comes from the request or from the callbacks, which run on the caller's thread.
 */
#include "rpc_service.h"

#include "log.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>

namespace orvek::devnode {
namespace {

using nlohmann::json;

// The whole supply sits in the genesis account of a fresh network.
constexpr const char* kGenesisAmount = "340282366920938463463374607431768211455";
// The protocol version a peer of this kind reports.
constexpr const char* kPeerProtocolVersion = "18";

std::string upper(std::string text)
{
    // Taking each character as unsigned char keeps bytes above 127 from reaching std::toupper as
    // negative numbers, which is undefined.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

bool isTrue(const json& value)
{
    // Clients may send the flag as true or as the text "true"; 1, "1" and "True" count as false.
    // The type is tested before get<bool>(), which throws on any other type.
    return (value.is_boolean() && value.get<bool>()) || (value.is_string() && value == "true");
}

RpcReply reply(const json& body) { return RpcReply{200, body.dump()}; }
RpcReply error(const char* message) { return reply(json{{"error", message}}); }

}  // namespace

RpcService::RpcService(Manifest manifest, Faults faults, std::function<std::size_t()> blockCount,
                       std::function<std::vector<std::string>()> peers)
    : manifest_(std::move(manifest)),
      faults_(std::move(faults)),
      blockCount_(std::move(blockCount)),
      peers_(std::move(peers))
{
}

RpcReply RpcService::handle(const std::string& body) const
{
    // The faults come before parsing, so even a broken body gets the chosen faulty answer.
    switch (faults_.rpcFault) {
    case RpcFault::Http500:
        logInfo("rpc: answering 500 (fault switch)");
        return RpcReply{500, json{{"error", "Internal server error (development fault switch)"}}.dump()};
    case RpcFault::Malformed:
        logInfo("rpc: answering malformed JSON (fault switch)");
        // The text breaks off after a key, without colon, value or closing brace. As the status is
        // 200, a client notices only when it parses the body.
        return RpcReply{200, "{\"count\": \"1\", \"unchecked\""};
    case RpcFault::Array:
        logInfo("rpc: answering an array (fault switch)");
        return RpcReply{200, "[]"};
    case RpcFault::None:
        break;
    }

    // With exceptions off, bad syntax yields a discarded value, which is not an object. The one
    // check below therefore covers broken text, an empty body and valid JSON of another kind, such
    // as [1].
    const auto request = json::parse(body, nullptr, false);
    if (!request.is_object()) {
        logInfo("rpc: unparsable request");
        return error("Unable to parse JSON");
    }
    // contains() must come first: request is const, and operator[] on a const object may not be
    // given a missing key. An absent or non-text action becomes empty and ends at "Unknown
    // command".
    const auto action = request.contains("action") && request["action"].is_string()
                            ? request["action"].get<std::string>()
                            : std::string();
    logInfo("rpc " + (action.empty() ? std::string("(no action)") : action));

    if (action == "block_count") {
        // Called once for both members, so count and cemented agree within a reply.
        const auto count = std::to_string(blockCount_());
        return reply(json{{"count", count}, {"unchecked", "0"}, {"cemented", count}});
    }
    if (action == "peers") {
        const auto peers = peers_();
        if (peers.empty()) {
            // Real nodes of this kind answer an empty text, not an empty object, when alone.
            return reply(json{{"peers", ""}});
        }
        json members = json::object();
        for (const auto& peer : peers) {
            members[peer] = kPeerProtocolVersion;
        }
        return reply(json{{"peers", members}});
    }
    if (action == "block_info") {
        const auto hash = request.contains("hash") && request["hash"].is_string()
                              ? request["hash"].get<std::string>()
                              : std::string();
        // Case is ignored, so ab12 finds AB12. A missing hash is compared as an empty text.
        if (upper(hash) != upper(manifest_.genesisHash)) {
            return error("Block not found");
        }
        // The genesisSource fault changes only the source member; without it the manifest's key
        // stands there.
        const json contents = {
            {"type", "open"},
            {"source", faults_.genesisSource.value_or(manifest_.genesisPublicKey)},
            {"representative", manifest_.representative},
            // The stand-in does not encode addresses; the representative doubles as the account.
            {"account", manifest_.representative},
            {"work", "0000000000000000"},
            {"signature", std::string(128, '0')},
        };
        const bool jsonBlock = request.contains("json_block") && isTrue(request["json_block"]);
        return reply(json{
            {"block_account", manifest_.representative},
            {"amount", kGenesisAmount},
            {"balance", kGenesisAmount},
            {"height", "1"},
            {"local_timestamp", "0"},
            {"successor", std::string(64, '0')},
            {"confirmed", "true"},
            // Without json_block, nodes of this kind send the block as JSON inside a text.
            {"contents", jsonBlock ? contents : json(contents.dump(4))},
        });
    }
    return error("Unknown command");
}

}  // namespace orvek::devnode
