#pragma once
// How the launch reads "orvek-alpha.json": a JSON object, or an error that ends the launch with its
// text. Everything taken from the manifest later relies on it being an object.
#include <string>

#include <nlohmann/json.hpp>

#include "platform/result.h"

namespace orvek {

inline Result<nlohmann::json> readManifest(const std::string& text, const std::string& path) {
    nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
    if (parsed.is_discarded()) return Error{"The manifest " + path + " could not be read because it is not valid JSON."};
    if (!parsed.is_object())
        return Error{"The manifest " + path + " could not be read because it is not a JSON object."};
    return parsed;
}

}  // namespace orvek
