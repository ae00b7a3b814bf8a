// "orvek-alpha.json" as the application reads it at launch, and every rule that takes something from
// it: the genesis command sent to the node, the genesis check, and what is announced.
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/manifest.h"
#include "check.h"
#include "directory/announcement_rules.h"
#include "common/json_text.h"
#include "monitor/refresh_rules.h"

using nlohmann::json;
using orvek::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // As the launch reads it: anything but an object ends the launch with an alert.
    orvek::Result<json> read = orvek::readManifest(std::string(text), "orvek-alpha.json");
    const json reference = json::parse(text, nullptr, false);
    require(read.ok() == (!reference.is_discarded() && reference.is_object()), "the launch accepts exactly a JSON object");
    if (!read) {
        require(read.error().description.find("orvek-alpha.json") != std::string::npos, "a refusal names the manifest");
        return 0;
    }
    const json& manifest = *read;

    const std::optional<json> command = orvek::genesisBlockCommand(manifest);
    require(command.has_value() == manifest.contains("genesisHash"), "the genesis is asked for when named");
    if (command) {
        // Sent as the request body; a text read from JSON is always valid UTF-8, so this cannot throw.
        const json sent = json::parse(command->dump());
        require(sent["action"] == "block_info" && sent["json_block"] == true && sent["hash"] == manifest["genesisHash"],
                "the genesis command carries the manifest's hash unchanged");
    }

    const std::string* key = orvek::textMember(manifest, "genesisPublicKey");
    json block = {{"contents", {{"source", key ? *key : std::string("another")}}}};
    require(orvek::genesisMatches(block, manifest) == (key != nullptr), "a node on the manifest's genesis passes");
    require(orvek::genesisMatches(json::object(), manifest) == (key == nullptr),
            "a node that names no genesis passes only when the manifest names none");

    const std::optional<orvek::AnnouncedNetwork> announced = orvek::announcedNetwork(manifest);
    const std::string* network = orvek::textMember(manifest, "network");
    const std::string* hash = orvek::textMember(manifest, "genesisHash");
    require(announced.has_value() == (network && hash), "something is announced only with both texts");
    json challenge = {{"nonce", "n"}};
    if (network) challenge["network"] = *network;
    if (hash) challenge["genesisHash"] = *hash;
    require(orvek::challengeNonce(challenge, manifest) == std::optional<std::string>("n"),
            "a challenge that echoes the manifest is accepted");
    return 0;
}
