#include <gtest/gtest.h>

#include "update/package_rules.h"

namespace orvek::update {
namespace {

int sign(int n) { return (n > 0) - (n < 0); }

TEST(PackageUpdate, VersionsAreOrderedAsDpkgOrdersThem) {
    // Each expectation is what `dpkg --compare-versions A lt|eq|gt B` answers.
    struct Case {
        const char* a;
        const char* b;
        int expected;
    };
    const Case cases[] = {
        {"0.1.0+deb12", "0.1.0+deb12", 0},
        {"0.1.0+deb12", "0.1.1+deb12", -1},
        {"0.1.10+deb12", "0.1.9+deb12", 1},  // numbers, not characters
        {"0.1.0+deb13", "0.1.0+deb12", 1},   // a system upgraded to 13 moves to 13's package
        {"0.2.0+deb12", "0.1.0+deb13", 1},
        {"1.0~rc1+deb12", "1.0+deb12", -1},  // a tilde sorts before everything, even the end
        {"1.0~rc1", "1.0", -1},
        {"1.0", "1.0~~", 1},
        {"1.0a", "1.0+", -1},                // letters before other characters
        {"1.0", "1.0a", -1},
        {"1:0.1", "2.0", 1},                 // the epoch first
        {"0.1-2", "0.1-10", -1},             // then the revision
        {"0.1", "0.1-0", 0},
        {"01.002", "1.2", 0},                // leading zeros are not digits that count
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sign(compareDebianVersions(c.a, c.b)), c.expected) << c.a << " vs " << c.b;
        EXPECT_EQ(sign(compareDebianVersions(c.b, c.a)), -c.expected) << c.b << " vs " << c.a;
    }
}

TEST(PackageUpdate, AptCachePolicyIsReadForTheInstalledAndCandidateVersions) {
    const std::string upgradable =
        "orvek-menu-node:\n"
        "  Installed: 0.1.0+deb12\n"
        "  Candidate: 0.2.0+deb12\n"
        "  Version table:\n"
        "     0.2.0+deb12 500\n"
        "        500 https://updates.orvek.network/apt bookworm/main amd64 Packages\n"
        " *** 0.1.0+deb12 100\n"
        "        100 /var/lib/dpkg/status\n";
    auto policy = parsePackagePolicy(upgradable);
    ASSERT_TRUE(policy);
    EXPECT_EQ(policy->installed, "0.1.0+deb12");
    EXPECT_EQ(policy->candidate, "0.2.0+deb12");

    // Installed by hand with no source: apt knows no version it could install.
    policy = parsePackagePolicy("orvek-menu-node:\n  Installed: 0.1.0+deb12\n  Candidate: (none)\n");
    ASSERT_TRUE(policy);
    EXPECT_EQ(policy->candidate, "");

    // Not apt's to update, or apt says nothing of it: the caller says so in its own words.
    EXPECT_FALSE(parsePackagePolicy("orvek-menu-node:\n  Installed: (none)\n  Candidate: 0.2.0+deb12\n"));
    EXPECT_FALSE(parsePackagePolicy(""));
    EXPECT_FALSE(parsePackagePolicy("N: Unable to locate package orvek-menu-node\n"));
}

TEST(PackageUpdate, TheAnswerNamesANewerCandidateOrSaysThisIsTheNewest) {
    struct Case {
        PackagePolicy policy;
        const char* message;
        const char* informativeStart;
    };
    const Case cases[] = {
        {{"0.1.0+deb12", "0.2.0+deb12"}, "Orvek Node 0.2.0+deb12 is available",
         "Version 0.2.0+deb12 is available from your system's package manager."},
        {{"0.1.0+deb12", "0.1.0+deb12"}, "Orvek Node is up to date",
         "Version 0.1.0+deb12 is the newest version your system's package manager knows of."},
        // A candidate older than the installed one (installed from a file, pinned back) is no offer.
        {{"0.2.0+deb12", "0.1.0+deb12"}, "Orvek Node is up to date", "Version 0.2.0+deb12 is the newest"},
        {{"0.2.0+deb12", ""}, "Orvek Node is up to date", "Version 0.2.0+deb12 is the newest"},
    };
    for (const Case& c : cases) {
        const CheckAnswer answer = packageOfferAnswer(c.policy);
        EXPECT_EQ(answer.message, c.message) << c.policy.installed << " / " << c.policy.candidate;
        EXPECT_TRUE(answer.informative.starts_with(c.informativeStart)) << answer.informative;
    }
}

}  // namespace
}  // namespace orvek::update
