#pragma once
// This build's processor, under its two names: as release archives and feeds name it (uname -m: the
// feed's folder, and the architecture its signed statement must name), and as people know it (the
// counts dialog names it). One table, so that the two cannot disagree.

namespace orvek::linux_shell {

struct Architecture {
    const char* release;
    const char* shown;
};

inline constexpr Architecture buildArchitecture =
#if defined(__x86_64__)
    {"x86_64", "x86-64"};
#elif defined(__aarch64__)
    {"aarch64", "ARM64"};
#else
    {"unknown", ""};
#endif

}  // namespace orvek::linux_shell
