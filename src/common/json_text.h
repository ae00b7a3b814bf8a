#pragma once
// Reading texts out of JSON that came from outside, where any member may hold any kind of value.
#include <string>

#include <nlohmann/json.hpp>

namespace orvek {

// The member's text when the value is an object holding a string under that key; null otherwise,
// so that a number or null where a text belongs counts as absent.
const std::string* textMember(const nlohmann::json& object, const char* key);

}  // namespace orvek
