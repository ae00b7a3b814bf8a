/*
 * Parses the JSON text compiled into the program and copies four required strings out of it.
 */
#include "manifest.h"

#include "devnode_manifest.h"

#include <nlohmann/json.hpp>

#include <stdexcept>

namespace orvek::devnode {

Manifest loadManifest()
{
    // With exceptions off, bad JSON gives a discarded value; that is no object, so the first
    // text() call throws.
    const auto json = nlohmann::json::parse(kManifestJson, nullptr, false);
    const auto text = [&](const char* key) {
        if (!json.is_object() || !json.contains(key) || !json[key].is_string() ||
            json[key].get<std::string>().empty()) {
            throw std::runtime_error(std::string("the built-in manifest has no \"") + key + "\"");
        }
        return json[key].get<std::string>();
    };
    return Manifest{text("network"), text("genesisHash"), text("genesisPublicKey"),
                    text("representative")};
}

}  // namespace orvek::devnode
