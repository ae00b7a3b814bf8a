/*
 * Stateless functions that turn a URL or a JSON reply into a timeout, a command, a verdict or a
 * menu text. They can be called in any order, and a missing member yields a fallback text or an
 * empty result.
 */
#include "monitor/refresh_rules.h"

#include <chrono>

#include "common/json_text.h"

namespace orvek {

using nlohmann::json;

std::string_view urlPath(std::string_view url) {
    std::size_t start = url.find("://");
    start = start == std::string_view::npos ? 0 : start + 3;
    const std::size_t slash = url.find('/', start);
    const std::size_t authorityEnd = url.find_first_of("?#", start);
    if (slash == std::string_view::npos || (authorityEnd != std::string_view::npos && authorityEnd < slash)) return {};
    const std::size_t end = url.find_first_of("?#", slash);
    return url.substr(slash, end == std::string_view::npos ? std::string_view::npos : end - slash);
}

Duration requestTimeout(std::string_view url) {
    return urlPath(url) == "/api/nodes/register" ? std::chrono::seconds(15) : std::chrono::seconds(8);
}

std::string registryCountText(const Result<json>& nodeList) {
    if (!nodeList) return "Unavailable";
    auto nodes = nodeList->find("nodes");
    // A failed request reads "Unavailable", but an answer without an array of nodes reads "0".
    if (nodes == nodeList->end() || !nodes->is_array()) return "0";
    // The directory caps its list at 100, so exactly 100 means "at least".
    if (nodes->size() == 100) return "100+";
    return std::to_string(nodes->size());
}

std::optional<json> genesisBlockCommand(const json& manifest) {
    auto hash = manifest.find("genesisHash");
    if (hash == manifest.end()) return std::nullopt;
    return json{{"action", "block_info"}, {"hash", *hash}, {"json_block", true}};
}

bool genesisMatches(const json& blockInfoReply, const json& manifest) {
    const std::string* source = nullptr;
    if (auto contents = blockInfoReply.find("contents"); contents != blockInfoReply.end())
        source = textMember(*contents, "source");
    const std::string* expected = textMember(manifest, "genesisPublicKey");
    // Texts missing on both sides count as a match, a text missing on one side as a mismatch.
    if (!source || !expected) return !source && !expected;
    return *source == *expected;
}

std::string peerCountText(const json& peersReply) {
    auto peers = peersReply.find("peers");
    if (peers == peersReply.end() || !peers->is_object()) return "0";
    return std::to_string(peers->size());
}

std::string blockCountText(const json& blockCountReply) {
    const std::string* count = textMember(blockCountReply, "count");
    return count ? *count : "—";
}

}  // namespace orvek
