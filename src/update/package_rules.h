#pragma once
// What "Check for Updates…" says in an installation that the package manager owns: apt's own view
// of the package, as `apt-cache policy` prints it, never a download of the repository.
#include <optional>
#include <string>
#include <string_view>

#include "update/install_rules.h"

namespace orvek::update {

inline constexpr const char* debianPackageName = "orvek-menu-node";

struct PackagePolicy {
    std::string installed;
    std::string candidate;  // empty when apt knows no version it could install
};

// The Installed and Candidate lines of `LC_ALL=C apt-cache policy orvek-menu-node`; nothing when
// the package is not installed through apt (a tree copied into /usr/local, say).
std::optional<PackagePolicy> parsePackagePolicy(std::string_view output);

// Debian's order of versions, as `dpkg --compare-versions`: negative, zero or positive.
int compareDebianVersions(std::string_view a, std::string_view b);

// A newer candidate is named; otherwise the installed version is the newest apt knows of.
CheckAnswer packageOfferAnswer(const PackagePolicy& policy);

}  // namespace orvek::update
