/*
 * Finds a string inside a JSON object without copying it; the result points into that object.
 */
#include "common/json_text.h"

namespace orvek {

const std::string* textMember(const nlohmann::json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return nullptr;
    return it->get_ptr<const std::string*>();
}

}  // namespace orvek
