/*
 * Turns dotted version texts into lists of numbers and orders two such lists. parseVersion does
 * the checking, so compareVersions can work on plain numbers.
 */
#include "update/version.h"

#include <algorithm>

namespace orvek::update {

std::optional<std::vector<unsigned long>> parseVersion(const std::string& text) {
    std::vector<unsigned long> parts;
    std::size_t pos = 0;
    while (true) {
        std::size_t dot = text.find('.', pos);
        std::string part = text.substr(pos, dot == std::string::npos ? std::string::npos : dot - pos);
        // Nine digits keep every component far from overflow.
        if (part.empty() || part.size() > 9 ||
            !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return std::nullopt;
        parts.push_back(std::stoul(part));
        if (dot == std::string::npos) break;
        pos = dot + 1;
    }
    return parts;
}

int compareVersions(const std::vector<unsigned long>& a, const std::vector<unsigned long>& b) {
    const std::size_t n = std::max(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned long x = i < a.size() ? a[i] : 0;
        const unsigned long y = i < b.size() ? b[i] : 0;
        // The first unequal component decides, so {1, 10} is newer than {1, 9, 5}.
        if (x != y) return x < y ? -1 : 1;
    }
    return 0;
}

}  // namespace orvek::update
