#include "connectivity/network_rules.h"

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "common/bounded_json.h"

namespace orvek {

using nlohmann::json;

bool networkStartDue(TimePoint lastStart, TimePoint now) {
    const Duration elapsed = now - lastStart;
    return elapsed > networkStartSpacing || elapsed < Duration::zero();
}

platform::Environment childEnvironment(const char* const* inherited) {
    platform::Environment environment;
    for (const char* const* entry = inherited; entry && *entry; ++entry) {
        const std::string_view text(*entry);
        const std::size_t equals = text.find('=');
        if (equals == std::string_view::npos || equals == 0) continue;
        environment.emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
    }
    for (const char* name : applicationOnlyVariables) environment.erase(name);
    return environment;
}

platform::Environment runtimeEnvironment(const char* const* inherited, const std::string& dataFolder,
                                         std::int64_t port) {
    platform::Environment environment = childEnvironment(inherited);
    environment["ORVEK_APP_DATA"] = dataFolder;
    environment["ORVEK_NODE_PORT"] = std::to_string(port);
    return environment;
}

double millisecondsSinceEpoch(TimePoint time) {
    return std::chrono::duration<double, std::milli>(time.time_since_epoch()).count();
}

namespace {

// A JSON number with a whole value that fits 64 signed bits: 3 and 3.0 count, 2.5 and 1e30 do not.
std::optional<std::int64_t> wholeNumber(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end()) return std::nullopt;
    if (it->is_number_unsigned()) {
        const auto value = it->get<std::uint64_t>();
        if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(value);
    }
    if (it->is_number_integer()) return it->get<std::int64_t>();
    if (it->is_number_float()) {
        const double value = it->get<double>();
        // Out here a double no longer tells the value written: -9223372036854775809 arrives as -2^63.
        // Integers written as integers up to the limits come as integer kinds above.
        constexpr double limit = 9223372036854775808.0;
        if (!std::isfinite(value) || std::trunc(value) != value || value <= -limit || value >= limit)
            return std::nullopt;
        return static_cast<std::int64_t>(value);
    }
    return std::nullopt;
}

// A menu entry is one line: the text up to its first line break, other control characters as
// spaces, and at most menuLineLength characters, the last of them "…" when it was cut.
std::string menuLine(const std::string& text) {
    std::string out;
    std::size_t characters = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte == '\n' || byte == '\r') break;
        const bool starts = (byte & 0xC0) != 0x80;  // the text is UTF-8, as JSON texts are
        if (starts && ++characters == menuLineLength) {
            // The last place: the text's own last character, or the mark of a cut.
            const std::size_t next = text.find_first_of("\r\n", i);
            std::size_t end = i + 1;
            while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
            if (end == text.size() || end == next) {
                out.append(text, i, end - i);
            } else {
                out += "…";
            }
            break;
        }
        out += byte < 0x20 || byte == 0x7F ? ' ' : text[i];
    }
    return out;
}

}  // namespace

bool endedAtItsStart(TimePoint started, TimePoint now) { return now - started < networkEarlyEnd; }

std::string lastLogLine(std::string_view logTail) {
    constexpr std::string_view blank = " \t\r\v\f";
    std::size_t end = logTail.size();
    while (end > 0) {
        const std::size_t newline = logTail.rfind('\n', end - 1);
        const std::size_t from = newline == std::string_view::npos ? 0 : newline + 1;
        std::string_view line = logTail.substr(from, end - from);
        // A tail read from the middle of a long line may begin inside a character.
        while (from == 0 && !line.empty() && (static_cast<unsigned char>(line.front()) & 0xC0) == 0x80)
            line.remove_prefix(1);
        const std::size_t first = line.find_first_not_of(blank);
        if (first != std::string_view::npos)
            return menuLine(std::string(line.substr(first, line.find_last_not_of(blank) - first + 1)));
        if (newline == std::string_view::npos) break;
        end = newline;
    }
    return {};
}

std::optional<std::string> networkStatusLine(std::string_view fileBytes, double nowMs) {
    const Result<json> parsed = parseBoundedJson(fileBytes);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const json& status = *parsed;
    auto updated = status.find("updated");
    if (updated == status.end() || !updated->is_number()) return std::nullopt;
    // Only age disqualifies: a stale file speaks for a runtime that may be gone, while a time stamp
    // a little ahead of our clock is just as current as one a little behind it.
    if (!(nowMs - updated->get<double>() < networkStatusLifetimeMs)) return std::nullopt;

    const std::optional<std::int64_t> connected = wholeNumber(status, "connected");
    if (connected && *connected > 0) {
        auto count = [&](const char* key) { return std::to_string(wholeNumber(status, key).value_or(0)); };
        return "Automatic: " + count("direct") + " direct · " + count("relayed") + " relayed · " +
               count("knownNodes") + " known nodes · " + count("relayReservations") + " relay slots";
    }
    auto error = status.find("error");
    if (error != status.end() && error->is_string()) {
        // An error whose first line is empty ("\nreason") would be an empty menu entry.
        std::string shown = menuLine(error->get_ref<const std::string&>());
        if (!shown.empty()) return shown;
    }
    return networkConnecting;
}

}  // namespace orvek
