#pragma once
// How the launch reads "orvek-alpha.json": a JSON object, or an error that ends the launch with its
// text. Everything taken from the manifest later relies on it being an object.
#include <string>

#include <nlohmann/json.hpp>

#include "common/bounded_json.h"
#include "platform/result.h"

namespace orvek {

inline Result<nlohmann::json> readManifest(const std::string& text, const std::string& path) {
    Result<nlohmann::json> parsed = parseBoundedJson(text);
    if (!parsed) return Error{"The manifest " + path + " could not be read because it is " + parsed.error().description + "."};
    if (!parsed->is_object())
        return Error{"The manifest " + path + " could not be read because it is not a JSON object."};
    return parsed;
}

}  // namespace orvek
