#pragma once
// The update feed: a small JSON document naming the newest release for this architecture.
//
//   {"version": "0.2.0", "url": "https://…/orvek-menu-node-0.2.0.tar", "size": 1234,
//    "sha256": "<64 hex digits>", "signature": "<128 hex digits>"}
//
// The signature is Ed25519 by the release key over releaseStatement(): it covers the archive through
// its size and SHA-256 together with the version the feed claims for it, so that an old signed
// archive cannot be passed off as a newer one.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/result.h"

namespace orvek::update {

inline constexpr const char* feedUrlVariable = "ORVEK_UPDATE_FEED_URL";

// An archive is the whole installed tree; anything beyond this is not one of ours and is not fetched.
inline constexpr std::uint64_t maxArchiveBytes = 512ull * 1024 * 1024;

struct Release {
    std::string version;
    std::vector<unsigned long> versionParts;
    std::string url;
    std::uint64_t size = 0;
    std::array<unsigned char, 32> sha256{};
    std::array<unsigned char, 64> signature{};
};

// The compiled-in feed for `architecture` ("x86_64", "aarch64"), or ORVEK_UPDATE_FEED_URL when set.
// The feed decides what gets installed, so only https is accepted, or plain http to this computer.
Result<std::string> feedUrl(const std::optional<std::string>& override, const std::string& architecture);

// Reads the feed's text; a description of what is wrong otherwise.
Result<Release> parseFeed(const std::string& text);

// The bytes the release key signs for `release`.
std::string releaseStatement(const Release& release);

enum class Offer { newer, same, older };
Offer compareWithRunning(const Release& release, const std::vector<unsigned long>& running);

// True for https addresses and for http addresses of this computer.
bool isTrustworthyAddress(const std::string& url);

}  // namespace orvek::update
