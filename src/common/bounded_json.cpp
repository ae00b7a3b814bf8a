#include "common/bounded_json.h"

#include <cstdint>
#include <string>
#include <vector>

namespace orvek {

namespace {

using Json = nlohmann::json;

// What nlohmann::json allocates, near enough: a 16-byte value for everything, a heap string or
// container behind it, a tree node with its key for every member of an object, and the spare
// capacity of growing arrays. Allocator overhead is counted as 16 bytes an allocation.
constexpr std::size_t valueCost = 16;
constexpr std::size_t allocationCost = 16;
constexpr std::size_t stringCost = 32 + allocationCost;
constexpr std::size_t objectCost = 48 + allocationCost;
constexpr std::size_t arrayCost = 24 + allocationCost;
constexpr std::size_t memberCost = 32 + 32 + allocationCost;  // tree node and key
constexpr std::size_t arraySlackCost = valueCost;              // a vector grows by doubling

std::size_t textCost(std::size_t length) {
    // Short texts live inside the std::string itself.
    return length > 15 ? length + 1 + allocationCost : 0;
}

class Judge final : public nlohmann::json_sax<Json> {
public:
    explicit Judge(std::size_t limit) : limit_(limit) {}

    bool null() override { return value(0); }
    bool boolean(bool) override { return value(0); }
    bool number_integer(number_integer_t) override { return value(0); }
    bool number_unsigned(number_unsigned_t) override { return value(0); }
    bool number_float(number_float_t, const string_t&) override { return value(0); }
    bool string(string_t& text) override { return value(stringCost + textCost(text.size())); }
    bool binary(binary_t&) override { return false; }  // never produced by the text parser

    bool start_object(std::size_t) override { return open(objectCost, false); }
    bool key(string_t& name) override { return spend(memberCost + textCost(name.size())); }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(arrayCost, true); }
    bool end_array() override { return close(); }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    bool spend(std::size_t bytes) {
        spent_ += bytes;
        return spent_ <= limit_;
    }
    // Counts the value's slot, and the spare room it may take in the array that holds it.
    bool value(std::size_t extra) {
        const bool inArray = !inArray_.empty() && inArray_.back();
        return spend(valueCost + extra + (inArray ? arraySlackCost : 0));
    }
    bool open(std::size_t cost, bool isArray) {
        if (depth_ >= maxJsonDepth) return false;
        if (!value(cost)) return false;
        ++depth_;
        inArray_.push_back(isArray);
        return true;
    }
    bool close() {
        --depth_;
        inArray_.pop_back();
        return true;
    }

    std::size_t limit_;
    std::size_t spent_ = 0;
    std::size_t depth_ = 0;
    std::vector<bool> inArray_;
};

}  // namespace

bool jsonWithinBounds(std::string_view text, std::size_t limit) {
    Judge judge(limit);
    // The library's own reader is a loop with an explicit stack, not a recursion: any depth of
    // text reaches the judge, which stops it at the bound.
    return Json::sax_parse(text, &judge, nlohmann::detail::input_format_t::json, true, false);
}

Result<Json> parseBoundedJson(std::string_view text) {
    if (!jsonWithinBounds(text, jsonMemoryLimit(text.size()))) {
        // Told apart only for the message: a text that is not JSON at all says so.
        if (!Json::accept(text)) return Error{"not valid JSON"};
        return Error{"JSON nested more than " + std::to_string(maxJsonDepth) + " levels deep or too large for its size"};
    }
    Json parsed = Json::parse(text, nullptr, false);
    if (parsed.is_discarded()) return Error{"not valid JSON"};
    return parsed;
}

}  // namespace orvek
