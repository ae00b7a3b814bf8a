// A reply body from whatever answers on the node's RPC port, read as the refresh reads it: the genesis
// check, the peer count and the block count.
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "check.h"
#include "monitor/refresh_rules.h"

using nlohmann::json;
using orvek::fuzz::allDigits;
using orvek::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    // As the JSON client takes a reply: anything but an object is a failed call.
    const json reply = json::parse(body, nullptr, false);
    if (reply.is_discarded() || !reply.is_object()) return 0;

    const json withKey = {{"genesisHash", "9F1C"}, {"genesisPublicKey", "3A7D"}};
    const json withoutKey = {{"genesisHash", "9F1C"}, {"genesisPublicKey", 7}};
    const json* contents = reply.contains("contents") ? &reply["contents"] : nullptr;
    const bool hasSource = contents && contents->is_object() && contents->contains("source") &&
                           (*contents)["source"].is_string();
    require(orvek::genesisMatches(reply, withKey) == (hasSource && (*contents)["source"] == "3A7D"),
            "the genesis passes only with the manifest's key as its source");
    require(orvek::genesisMatches(reply, withoutKey) == !hasSource,
            "without a key in the manifest, the genesis passes only without a source");

    const std::string peers = orvek::peerCountText(reply);
    const bool peersObject = reply.contains("peers") && reply["peers"].is_object();
    require(allDigits(peers), "the peer count is a decimal number");
    require(peers == std::to_string(peersObject ? reply["peers"].size() : 0), "the peer count counts the members");

    const std::string blocks = orvek::blockCountText(reply);
    const bool countText = reply.contains("count") && reply["count"].is_string();
    require(blocks == (countText ? reply["count"].get<std::string>() : std::string("—")),
            "the block count is the node's own text, or the dash");
    return 0;
}
