// "p2p-status.json" as the connectivity runtime, or anybody who can write the data folder, leaves it.
// The line is absent exactly when the file is unusable or stale, and otherwise one of three forms.
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>
#include <string_view>

#include <nlohmann/json.hpp>

#include "check.h"
#include "connectivity/network_rules.h"

using nlohmann::json;
using orvek::fuzz::require;

namespace {

// 2026-03-02T09:00:00Z; the seeds write time stamps around it.
constexpr double nowMs = 1772442000000.0;

// Independent of the code under test: a whole JSON number in 64 signed bits, greater than zero.
bool positiveWhole(const json& value) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>() > 0 && value.get<std::uint64_t>() <= INT64_MAX;
    if (value.is_number_integer()) return value.get<std::int64_t>() > 0;
    if (value.is_number_float()) {
        const double d = value.get<double>();
        return std::isfinite(d) && std::trunc(d) == d && d > 0 && d < 9223372036854775808.0;
    }
    return false;
}

// "Automatic: N direct · N relayed · N known nodes · N relay slots", N a decimal with an optional minus.
bool countsForm(std::string_view line) {
    const char* parts[] = {"Automatic: ", " direct · ", " relayed · ", " known nodes · ", " relay slots"};
    for (int i = 0; i < 5; ++i) {
        const std::string_view literal = parts[i];
        if (line.substr(0, literal.size()) != literal) return false;
        line.remove_prefix(literal.size());
        if (i == 4) return line.empty();
        if (!line.empty() && line.front() == '-') line.remove_prefix(1);
        std::size_t digits = 0;
        while (digits < line.size() && line[digits] >= '0' && line[digits] <= '9') ++digits;
        if (digits == 0) return false;
        line.remove_prefix(digits);
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const std::optional<std::string> line = orvek::networkStatusLine(bytes, nowMs);

    const json file = json::parse(bytes, nullptr, false);
    const bool usable = !file.is_discarded() && file.is_object() && file.contains("updated") &&
                        file["updated"].is_number() && nowMs - file["updated"].get<double>() < 60000.0;
    require(line.has_value() == usable, "the line is given exactly for a fresh object with a numeric \"updated\"");
    if (!line) return 0;

    const bool connected = file.contains("connected") && positiveWhole(file["connected"]);
    // The error as one menu line: its first line, control characters as spaces, at most 120
    // characters (119 and "…" when cut); none at all when that leaves nothing.
    std::string expected;
    if (file.contains("error") && file["error"].is_string()) {
        const std::string error = file["error"].get<std::string>();
        const std::string first = error.substr(0, error.find_first_of("\r\n"));
        std::vector<std::string> characters;
        for (unsigned char c : first) {
            if ((c & 0xC0) != 0x80 || characters.empty()) characters.emplace_back();
            characters.back() += c < 0x20 || c == 0x7F ? ' ' : static_cast<char>(c);
        }
        const std::size_t kept = characters.size() <= 120 ? characters.size() : 119;
        for (std::size_t i = 0; i < kept; ++i) expected += characters[i];
        if (characters.size() > 120) expected += "…";
    }
    const bool errorShown = !expected.empty() && expected == *line;
    if (connected)
        require(countsForm(*line), "a connected runtime shows the counts line");
    else
        require(errorShown || *line == "Connecting automatically…",
                "an unconnected runtime shows its error text, or that it is connecting");
    return 0;
}
