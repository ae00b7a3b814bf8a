#pragma once
// The update feed: a small JSON document naming the newest release for this architecture.
//
//   {"version": "0.2.0", "url": "https://…/orvek-menu-node-0.2.0-x86_64.tar.zst", "size": 1234,
//    "sha256": "<64 hex digits>", "product": "orvek-menu-node", "architecture": "x86_64",
//    "signed": "2027-01-04T12:00:00Z", "expires": "2027-01-18T12:00:00Z", "signature_v2": "<128 hex digits>",
//    "signature": "<128 hex digits>"}
//
// "signature_v2" is Ed25519 by the release key over releaseStatement(): it covers the archive through
// its size and SHA-256, the version the feed claims for it (so that an old signed archive cannot be
// passed off as a newer one), the product and architecture it is for (so that a signed release of
// another kind cannot be offered in its place) and the time the feed stops being an answer (so that
// a feed served on and on after newer releases came out is seen to be stale). It is checked before
// anything else the feed says is believed.
//
// "deltas", when there, lists smaller downloads that turn a named earlier release into this one:
//
//   "deltas": [{"from": "0.1.0", "from_contents": "<64 hex>", "contents": "<64 hex>",
//               "url": "https://…/….delta", "size": 1234, "sha256": "<64 hex>", "signature": "<128 hex>"}]
//
// Each is Ed25519 by the release key over deltaStatement(): the release it applies to (its version and
// the digest of its tree, as treeDigest() lists it), the tree it produces, and its own size and
// SHA-256, with the feed's product, architecture, version and times. An entry that cannot be read is
// no offer: the full archive is always there.
//
// "signature" covers only version, size and SHA-256: the statement that releases before the signed
// architecture and expiry check. It is read by them alone, and stays in feeds until none of them
// is left to update.
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/result.h"

namespace orvek::update {

inline constexpr const char* feedUrlVariable = "ORVEK_UPDATE_FEED_URL";

// An archive is the whole installed tree; anything beyond this is not one of ours and is not fetched.
inline constexpr std::uint64_t maxArchiveBytes = 512ull * 1024 * 1024;

inline constexpr const char* productName = "orvek-menu-node";

// A feed is taken as current until this long after its expiry, for clocks a little ahead, but
// never for more than a tenth of the time it was signed for: one signed for seconds, as tests make,
// expires within seconds.
inline constexpr std::chrono::minutes allowedClockDifference{5};

using Digest = std::array<unsigned char, 32>;

struct Delta {
    std::string from;  // the version it applies to
    Digest fromContents{};
    Digest contents{};  // of the tree it produces, which is this release's
    std::string url;
    std::uint64_t size = 0;
    Digest sha256{};
    std::array<unsigned char, 64> signature{};  // over deltaStatement()
};

// A feed names no more deltas than this; entries beyond it are not read.
inline constexpr std::size_t maxDeltas = 8;

struct Release {
    std::string version;
    std::vector<unsigned long> versionParts;
    std::string url;
    std::uint64_t size = 0;
    std::array<unsigned char, 32> sha256{};
    std::string product;
    std::string architecture;
    std::string signedText;   // as the feed writes them: YYYY-MM-DDTHH:MM:SSZ
    std::string expiresText;
    std::chrono::sys_seconds signedAt{};
    std::chrono::sys_seconds expires{};
    std::array<unsigned char, 64> signature{};  // over releaseStatement()
    std::vector<Delta> deltas;  // as read; each is believed only once its own signature holds
};

// The compiled-in feed for `architecture` ("x86_64", "aarch64"), or ORVEK_UPDATE_FEED_URL when set.
// The feed decides what gets installed, so only https is accepted, or plain http to this computer.
Result<std::string> feedUrl(const std::optional<std::string>& override, const std::string& architecture);

// Reads the feed's text; a description of what is wrong otherwise.
Result<Release> parseFeed(const std::string& text);

// The bytes the release key signs for `release`.
std::string releaseStatement(const Release& release);

// The bytes the release key signs for `delta` of `release`.
std::string deltaStatement(const Release& release, const Delta& delta);

// The delta from `running`, if the feed names one; its signature is still to be checked.
const Delta* deltaFrom(const Release& release, const std::string& running);

// Exactly 2 N hexadecimal digits, of either case, as N bytes.
template <std::size_t N>
bool parseHex(const std::string& text, std::array<unsigned char, N>& out);

// What stands between a feed whose signature holds and a download, in this order: a release of
// another product or for another architecture, then a feed past its expiry (allowing for the
// clock difference). Nothing when the release may be considered.
enum class Mismatch { none, product, architecture, expired };
Mismatch judgeRelease(const Release& release, const std::string& architecture, std::chrono::system_clock::time_point now);

// "2027-01-18T12:00:00Z" as a time; nothing for any other form or an impossible date.
std::optional<std::chrono::sys_seconds> parseUtcTime(const std::string& text);

enum class Offer { newer, same, older };
Offer compareWithRunning(const Release& release, const std::vector<unsigned long>& running);

// True for https addresses and for http addresses of this computer.
bool isTrustworthyAddress(const std::string& url);

template <std::size_t N>
bool parseHex(const std::string& text, std::array<unsigned char, N>& out) {
    if (text.size() != 2 * N) return false;
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (std::size_t i = 0; i < N; ++i) {
        const int hi = digit(text[2 * i]);
        const int lo = digit(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        out[i] = static_cast<unsigned char>(hi * 16 + lo);
    }
    return true;
}

}  // namespace orvek::update
