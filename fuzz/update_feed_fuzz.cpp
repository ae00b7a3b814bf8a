// The update feed, as anybody between us and the update service could shape it. An accepted feed
// must name a version that compares, an archive address we trust, a size we are willing to fetch, a
// SHA-256 and a signature of the right length; and the signature checks out only when the release
// key really made it over what the feed claims (the seeds carry such signatures, by the key below).
#include <sodium.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "check.h"
#include "update/feed.h"
#include "update/version.h"

using nlohmann::json;
using orvek::fuzz::require;
namespace update = orvek::update;

namespace {

// The harness's release key: the seed is 32 bytes of 0x42, as in fuzz/make_update_seeds.cpp, which
// signed the seeds.
struct Key {
    unsigned char publicKey[crypto_sign_PUBLICKEYBYTES];
    unsigned char secretKey[crypto_sign_SECRETKEYBYTES];
    Key() {
        if (sodium_init() < 0) std::abort();
        unsigned char seed[crypto_sign_SEEDBYTES];
        std::fill(std::begin(seed), std::end(seed), 0x42);
        crypto_sign_seed_keypair(publicKey, secretKey, seed);
    }
};
const Key key;

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

bool digitsOnly(std::string_view text, std::size_t most) {
    return !text.empty() && text.size() <= most && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Written apart from the code under test: https to any plain host name, or http to a loopback
// address; never a user name, a fragment, spaces or control characters; always a path.
bool trustworthy(const std::string& url) {
    const std::size_t schemeEnd = url.find("://");
    if (schemeEnd == std::string::npos) return false;
    const std::string scheme = lower(url.substr(0, schemeEnd));
    const std::size_t pathStart = url.find('/', schemeEnd + 3);
    if (pathStart == std::string::npos) return false;
    const std::string authority = lower(url.substr(schemeEnd + 3, pathStart - schemeEnd - 3));
    for (unsigned char c : url.substr(pathStart))
        if (c <= 0x20 || c >= 0x7f || c == '#') return false;
    if (authority.empty() || authority.find('@') != std::string::npos) return false;
    for (unsigned char c : authority)
        if (!(std::isalnum(c) || c == '-' || c == '.' || c == ':' || c == '[' || c == ']')) return false;
    if (scheme == "https") return true;
    if (scheme != "http") return false;
    std::string host = authority;
    if (host.rfind("[::1]", 0) == 0) {
        host = host.substr(5);
    } else {
        const std::size_t colon = host.find(':');
        const std::string name = host.substr(0, colon);
        host = colon == std::string::npos ? "" : host.substr(colon);
        if (name != "localhost") {
            // 127.a.b.c
            int parts = 0;
            std::size_t pos = 0;
            while (true) {
                const std::size_t dot = name.find('.', pos);
                const std::string part = name.substr(pos, dot == std::string::npos ? std::string::npos : dot - pos);
                if (!digitsOnly(part, 3) || std::stoi(part) > 255 || (parts == 0 && part != "127")) return false;
                ++parts;
                if (dot == std::string::npos) break;
                pos = dot + 1;
            }
            if (parts != 4) return false;
        }
    }
    return host.empty() || (host.front() == ':' && digitsOnly(host.substr(1), 5) && std::stoi(host.substr(1)) >= 1 &&
                            std::stoi(host.substr(1)) <= 65535);
}

std::string hexOf(const unsigned char* bytes, std::size_t n) {
    std::string out(2 * n + 1, '\0');
    sodium_bin2hex(out.data(), out.size(), bytes, n);
    out.pop_back();
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    orvek::Result<update::Release> parsed = update::parseFeed(text);
    if (!parsed) {
        require(!parsed.error().description.empty(), "a refused feed says why");
        return 0;
    }
    const update::Release& release = *parsed;
    const json feed = json::parse(text);  // accepted, so it is JSON

    require(feed.is_object() && feed["version"] == release.version, "the version is the feed's own text");
    const auto parts = update::parseVersion(release.version);
    require(parts && *parts == release.versionParts && !parts->empty(), "the version reads as numbers");
    require(std::all_of(release.version.begin(), release.version.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; }),
            "the version is digits and dots only");
    require(update::compareWithRunning(release, release.versionParts) == update::Offer::same,
            "the version compares equal to itself");
    std::vector<unsigned long> above = release.versionParts;
    ++above.back();
    require(update::compareWithRunning(release, above) == update::Offer::older &&
                update::compareVersions(above, release.versionParts) > 0,
            "the order is strict and antisymmetric");

    require(feed["url"] == release.url && trustworthy(release.url), "the archive address is https or loopback http");
    require(release.size >= 1 && release.size <= update::maxArchiveBytes && feed["size"] == release.size,
            "the size is the feed's and at most 512 MiB");

    const std::string sha = feed["sha256"].get<std::string>();
    const std::string signature = feed["signature_v2"].get<std::string>();
    require(sha.size() == 64 && lower(sha) == hexOf(release.sha256.data(), 32), "the SHA-256 is 64 hex digits, read exactly");
    require(signature.size() == 128 && lower(signature) == hexOf(release.signature.data(), 64),
            "the signature is 128 hex digits, read exactly");

    // The statement names what the feed claims, one field a line, and nothing the feed could smuggle.
    const std::string statement = update::releaseStatement(release);
    for (const char* name : {"product", "architecture", "signed", "expires"})
        require(feed[name].is_string() && feed[name].get<std::string>().find_first_of("\n\r ") == std::string::npos,
                "each word of the statement is one line of the feed's own text");
    require(statement == "orvek-menu-node release 2\nproduct " + release.product + "\narchitecture " +
                             release.architecture + "\nversion " + release.version + "\nsize " +
                             std::to_string(release.size) + "\nsha256 " + hexOf(release.sha256.data(), 32) +
                             "\nsigned " + release.signedText + "\nexpires " + release.expiresText + "\n",
            "the signed statement carries product, architecture, version, size, SHA-256 and times unchanged");
    require(feed["product"] == release.product && feed["architecture"] == release.architecture &&
                feed["signed"] == release.signedText && feed["expires"] == release.expiresText &&
                release.signedAt <= release.expires,
            "the statement's words are the feed's, and it is signed before it expires");

    // The verifier the updater uses on the statement: only the release key's own signature over
    // exactly this statement passes. A seed signed by the key and then altered (another version, size
    // or digest) must fail.
    unsigned char genuine[crypto_sign_BYTES];
    crypto_sign_detached(genuine, nullptr, reinterpret_cast<const unsigned char*>(statement.data()), statement.size(),
                         key.secretKey);
    const bool verifies = crypto_sign_verify_detached(release.signature.data(),
                                                      reinterpret_cast<const unsigned char*>(statement.data()),
                                                      statement.size(), key.publicKey) == 0;
    require(!verifies || std::equal(std::begin(genuine), std::end(genuine), release.signature.begin()),
            "only the key's signature over this very statement verifies");
    return 0;
}
