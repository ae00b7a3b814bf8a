#pragma once
// The rules of one announcement to the directory: when it is due, what the challenge must say, and
// what is signed and sent.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/time.h"

namespace orvek {

inline constexpr Duration announcementSpacing = std::chrono::seconds(300);

// True when more than the spacing has passed since the last attempt began, or when the clock has
// been set back behind it, which would otherwise silence the node until the clock caught up.
bool announcementDue(TimePoint lastAttempt, TimePoint now);

// What the node announces itself as: the manifest's network and genesis hash, both texts.
struct AnnouncedNetwork {
    std::string network;
    std::string genesisHash;
};
// Absent when the manifest lacks either, as a text: then there is nothing to sign.
std::optional<AnnouncedNetwork> announcedNetwork(const nlohmann::json& manifest);

// The nonce of a challenge from a directory that serves the manifest's network and genesis, or
// nothing. A member that is not a text counts as absent, and absent matches only absent.
std::optional<std::string> challengeNonce(const nlohmann::json& challenge, const nlohmann::json& manifest);

// "network:genesisHash:nonce:port", signed as its UTF-8 bytes.
std::string announcementMessage(const AnnouncedNetwork& announced, std::string_view nonce, std::int64_t port);

nlohmann::json registerBody(const std::string& nonce, const std::string& publicKeyHex, std::int64_t port,
                            const std::string& signatureHex);

}  // namespace orvek
