#pragma once

namespace orvek::update {

// This build's processor as release archives and feeds name it (uname -m): the feed's folder and the
// architecture its signed statement must name.
inline constexpr const char* releaseArchitecture =
#if defined(__x86_64__)
    "x86_64";
#elif defined(__aarch64__)
    "aarch64";
#else
    "unknown";
#endif

}  // namespace orvek::update
