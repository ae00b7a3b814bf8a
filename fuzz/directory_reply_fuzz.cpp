// Reply bodies from the directory service: the node list behind the registry count, and a challenge,
// which decides whether anything is signed and what.
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "check.h"
#include "directory/announcement_rules.h"
#include "monitor/refresh_rules.h"

using nlohmann::json;
using orvek::fuzz::allDigits;
using orvek::fuzz::require;

namespace {

// The pointer leads into `object` itself, so it holds only while that JSON value lives unchanged.
// A missing key and a value of another type both give null: {"nonce":5} counts as having no nonce.
const std::string* text(const json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

// Two absent texts are equal, one absent text is not. With a manifest that names no genesisHash, a
// reply must name none either.
bool same(const std::string* a, const std::string* b) { return (!a && !b) || (a && b && *a == *b); }

void checkChallenge(const json& reply, const json& manifest) {
    const std::optional<std::string> nonce = orvek::challengeNonce(reply, manifest);
    // Worked out apart from the rule under test. Only the pointer is tested, so an empty nonce
    // text still counts as a nonce.
    const bool wanted = text(reply, "nonce") && same(text(reply, "network"), text(manifest, "network")) &&
                        same(text(reply, "genesisHash"), text(manifest, "genesisHash"));
    require(nonce.has_value() == wanted, "a nonce is taken only from a challenge for the manifest's network");
    if (!nonce) return;
    require(*nonce == *text(reply, "nonce"), "the nonce is taken unchanged");

    const std::optional<orvek::AnnouncedNetwork> announced = orvek::announcedNetwork(manifest);
    // A manifest without both texts gives nothing to sign, so the checks end here.
    if (!announced) return;
    const std::string message = orvek::announcementMessage(*announced, *nonce, 17675);
    // With the first manifest below and the nonce "n" this is "orvek-test:9F1C:n:17675".
    require(message == announced->network + ":" + announced->genesisHash + ":" + *nonce + ":17675",
            "the signed message is network:genesis:nonce:port");

    // Dumping throws on invalid UTF-8, but this nonce came out of parsed JSON. The round trip
    // compares what the service would read.
    const json body = orvek::registerBody(*nonce, std::string(64, 'a'), 17675, std::string(128, 'b'));
    const json sent = json::parse(body.dump());
    require(sent.size() == 4 && sent["nonce"] == *nonce && sent["port"].is_number_integer() && sent["port"] == 17675,
            "the register body carries the nonce unchanged and the port as a number");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    const json reply = json::parse(body, nullptr, false);
    if (reply.is_discarded() || !reply.is_object()) return 0;  // a failed call: "Unavailable", no announcement

    const std::string count = orvek::registryCountText(reply);
    // `contains` has to come first: `[]` on a const object needs the key to exist.
    const bool list = reply.contains("nodes") && reply["nodes"].is_array();
    if (!list)
        require(count == "0", "a reply without a node list counts 0");
    else if (reply["nodes"].size() == 100)
        require(count == "100+", "a full page of 100 reads 100+");
    else
        require(allDigits(count) && count == std::to_string(reply["nodes"].size()), "the count is the list's length");

    // Three manifests reach both sides of `same`: both texts, the network alone, and neither,
    // where a reply with only a nonce is accepted.
    checkChallenge(reply, {{"network", "orvek-test"}, {"genesisHash", "9F1C"}});
    checkChallenge(reply, {{"network", "orvek-test"}});
    checkChallenge(reply, json::object());
    return 0;
}
