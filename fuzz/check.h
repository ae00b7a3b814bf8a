#pragma once
// A property that does not hold is a finding: say which, and stop as a crash would, so that libFuzzer
// keeps the input.
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace orvek::fuzz {

inline void require(bool holds, std::string_view property) {
    if (holds) return;
    // On both streams: a harness run with stderr closed (-close_fd_mask=2) still names the property.
    for (std::FILE* stream : {stdout, stderr}) {
        std::fprintf(stream, "property broken: %.*s\n", static_cast<int>(property.size()), property.data());
        std::fflush(stream);
    }
    std::abort();
}

inline bool allDigits(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

}  // namespace orvek::fuzz
