#pragma once
// The node's Ed25519 identity towards the directory (RFC 8032). Its private half is the 32-byte seed
// in "announcement-key.raw"; in memory it lives only inside one AnnouncementKey, for one attempt.
#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace orvek {

class AnnouncementKey {
public:
    static constexpr std::size_t seedSize = 32;
    using PublicKey = std::array<unsigned char, 32>;
    using Signature = std::array<unsigned char, 64>;

    static Result<std::unique_ptr<AnnouncementKey>> fromSeed(std::span<const unsigned char, seedSize> seed);
    static Result<std::unique_ptr<AnnouncementKey>> generate();

    // Wipes the secret. Neither copyable nor movable, so no copy of it is ever left behind.
    ~AnnouncementKey();
    AnnouncementKey(const AnnouncementKey&) = delete;
    AnnouncementKey& operator=(const AnnouncementKey&) = delete;

    const PublicKey& publicKey() const { return publicKey_; }
    std::span<const unsigned char, seedSize> seed() const;
    // Plain Ed25519: no pre-hashing, no context.
    std::optional<Signature> sign(std::string_view message) const;

private:
    AnnouncementKey() = default;
    std::array<unsigned char, 64> secret_{};  // libsodium's form: the seed, then the public key
    PublicKey publicKey_{};
};

// Reads the key file from the data folder, or creates it with a new key when nothing is there. An
// entry that is not a readable regular file of exactly 32 bytes is a failure and is left as it is.
Result<std::unique_ptr<AnnouncementKey>> loadAnnouncementKey(const std::string& dataFolder);

}  // namespace orvek
