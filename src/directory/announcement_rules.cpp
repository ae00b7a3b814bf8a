/*
 * Stateless rules for one announcement attempt. The caller turns the manifest into the announced
 * texts, then checks the directory's challenge against that same manifest to obtain the nonce.
 * Nonce and port then go both into the signed message and, beside the signature, into the request
 * body, so both calls must be given the same values.
 */
#include "directory/announcement_rules.h"

#include "common/json_text.h"

namespace orvek {

using nlohmann::json;

bool announcementDue(TimePoint lastAttempt, TimePoint now) {
    const Duration elapsed = now - lastAttempt;
    // Strictly more: 300 seconds after the last attempt is not yet due, 301 is. A last attempt 10
    // seconds ahead of now gives -10 and is due at once.
    return elapsed > announcementSpacing || elapsed < Duration::zero();
}

namespace {

bool sameOrBothAbsent(const std::string* a, const std::string* b) {
    if (!a || !b) return !a && !b;
    return *a == *b;
}

}  // namespace

std::optional<AnnouncedNetwork> announcedNetwork(const json& manifest) {
    const std::string* network = textMember(manifest, "network");
    const std::string* genesisHash = textMember(manifest, "genesisHash");
    if (!network || !genesisHash) return std::nullopt;
    return AnnouncedNetwork{*network, *genesisHash};
}

std::optional<std::string> challengeNonce(const json& challenge, const json& manifest) {
    if (!sameOrBothAbsent(textMember(challenge, "network"), textMember(manifest, "network"))) return std::nullopt;
    if (!sameOrBothAbsent(textMember(challenge, "genesisHash"), textMember(manifest, "genesisHash")))
        return std::nullopt;
    const std::string* nonce = textMember(challenge, "nonce");
    if (!nonce) return std::nullopt;
    return *nonce;
}

std::string announcementMessage(const AnnouncedNetwork& announced, std::string_view nonce, std::int64_t port) {
    // Network "net", hash "ab", nonce "n1" and port 8080 give "net:ab:n1:8080".
    std::string message = announced.network;
    message += ':';
    message += announced.genesisHash;
    message += ':';
    message += nonce;
    message += ':';
    message += std::to_string(port);
    return message;
}

json registerBody(const std::string& nonce, const std::string& publicKeyHex, std::int64_t port,
                  const std::string& signatureHex) {
    json body = json::object();
    body["nonce"] = nonce;
    body["publicKey"] = publicKeyHex;
    body["port"] = port;
    body["signature"] = signatureHex;
    return body;
}

}  // namespace orvek
