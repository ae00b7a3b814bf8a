/*
 * Turns apt's policy text into the answer shown to the person. parsePackagePolicy() picks out the
 * installed and candidate versions, and packageOfferAnswer() ranks them with
 * compareDebianVersions(), which compares epoch, then upstream version, then revision. The
 * comparison helpers work on views into the caller's text, which must outlive them, while a
 * PackagePolicy owns its strings.
 */
#include "update/package_rules.h"

#include <cctype>

namespace orvek::update {

namespace {

// The casts matter: std::isspace is undefined for the negative values a plain char may hold.
std::string_view trimmed(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    return text;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A character's weight outside digits: the end and digits weigh nothing, letters sort before other
// characters, and '~' before everything, even the end (so 1.0~rc1 comes before 1.0).
int weight(std::string_view s, std::size_t i) {
    if (i >= s.size() || isDigit(s[i])) return 0;
    if (isAlpha(s[i])) return s[i];
    if (s[i] == '~') return -1;
    // Adding 256 lifts these above the letters: '+' is 43 and becomes 299, past 'z' at 122.
    return s[i] + 256;
}

// dpkg's comparison of one part (upstream version or revision): runs of non-digits by weight,
// then runs of digits by value, alternately.
int comparePart(std::string_view a, std::string_view b) {
    std::size_t i = 0, j = 0;
    while (i < a.size() || j < b.size()) {
        while ((i < a.size() && !isDigit(a[i])) || (j < b.size() && !isDigit(b[j]))) {
            // For 1.0~rc1 against 1.0, '~' meets the end here: -1 against 0, so the candidate is
            // older.
            const int wa = weight(a, i), wb = weight(b, j);
            if (wa != wb) return wa - wb;
            // Equal weights mean the same non-digit on both sides, so neither index can pass its
            // end or skip a digit.
            ++i;
            ++j;
        }
        while (i < a.size() && a[i] == '0') ++i;
        while (j < b.size() && b[j] == '0') ++j;
        // Runs are never converted to numbers, so long ones cannot overflow. For 10 against 9 the
        // first difference is 1 - 9 = -8, but the longer run then wins with 1.
        int firstDifference = 0;
        while (i < a.size() && isDigit(a[i]) && j < b.size() && isDigit(b[j])) {
            if (firstDifference == 0) firstDifference = a[i] - b[j];
            ++i;
            ++j;
        }
        if (i < a.size() && isDigit(a[i])) return 1;
        if (j < b.size() && isDigit(b[j])) return -1;
        if (firstDifference != 0) return firstDifference;
    }
    return 0;
}

struct DebianVersion {
    unsigned long epoch = 0;
    std::string_view upstream;
    std::string_view revision;
};

// "1:2.0-3-1" gives epoch 1, upstream "2.0-3" and revision "1": the first colon and the last dash
// divide it. Without a colon the epoch stays 0.
DebianVersion split(std::string_view version) {
    DebianVersion parts;
    if (const std::size_t colon = version.find(':'); colon != std::string_view::npos) {
        for (char c : version.substr(0, colon))
            if (isDigit(c)) parts.epoch = parts.epoch * 10 + static_cast<unsigned long>(c - '0');
        version.remove_prefix(colon + 1);
    }
    if (const std::size_t dash = version.rfind('-'); dash != std::string_view::npos) {
        parts.revision = version.substr(dash + 1);
        version = version.substr(0, dash);
    }
    parts.upstream = version;
    return parts;
}

}  // namespace

std::optional<PackagePolicy> parsePackagePolicy(std::string_view output) {
    std::optional<std::string> installed, candidate;
    while (!output.empty()) {
        const std::size_t end = output.find('\n');
        const std::string_view line = trimmed(output.substr(0, end));
        // A last line without a newline empties the view, which ends the loop.
        output.remove_prefix(end == std::string_view::npos ? output.size() : end + 1);
        // Only the package's own lines: the version table below them has no "Name:" entries.
        if (line.starts_with("Installed:") && !installed) installed = std::string(trimmed(line.substr(10)));
        if (line.starts_with("Candidate:") && !candidate) candidate = std::string(trimmed(line.substr(10)));
    }
    // Without an installed version there is nothing to compare a candidate with, so the whole
    // result is empty.
    if (!installed || installed->empty() || *installed == "(none)") return std::nullopt;
    PackagePolicy policy{*installed, candidate.value_or("")};
    if (policy.candidate == "(none)") policy.candidate.clear();
    return policy;
}

// The epoch outranks the rest, so 1:1.0 is newer than 2.0. Only the sign of the result has
// meaning.
int compareDebianVersions(std::string_view a, std::string_view b) {
    const DebianVersion x = split(a), y = split(b);
    if (x.epoch != y.epoch) return x.epoch < y.epoch ? -1 : 1;
    if (int upstream = comparePart(x.upstream, y.upstream); upstream != 0) return upstream;
    return comparePart(x.revision, y.revision);
}

CheckAnswer packageOfferAnswer(const PackagePolicy& policy) {
    // An equal, older or missing candidate falls through to the up-to-date answer.
    if (!policy.candidate.empty() && compareDebianVersions(policy.candidate, policy.installed) > 0)
        return {"Orvek Node " + policy.candidate + " is available",
                "Version " + policy.candidate + " is available from your system's package manager. Install it with "
                "\"sudo apt upgrade\"."};
    return {"Orvek Node is up to date",
            "Version " + policy.installed + " is the newest version your system's package manager knows of. "
            "\"sudo apt update\" looks for newer ones."};
}

}  // namespace orvek::update
