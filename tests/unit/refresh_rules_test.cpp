/*
 * Checks the small decisions behind a refresh: how long a request may take, how replies become
 * menu texts, and whether the node runs on the expected ledger. Replies are built as JSON values,
 * so no request is sent. Many cases have members that are missing or of the wrong type, and these
 * must give a fallback text or a plain verdict instead of an exception.
 */
#include <gtest/gtest.h>

#include "monitor/refresh_rules.h"

namespace orvek {
namespace {

using nlohmann::json;

// The whole path must match. A query after it does not matter, but a final slash, a prefix such as
// `/v2`, or the same text inside the query leaves the wait at 8 s.
TEST(RefreshRules, OnlyTheRegisterPathWaitsFifteenSeconds) {
    struct Case {
        const char* url;
        int seconds;
    };
    const Case cases[] = {
        {"https://directory.orvek.network/api/nodes/register", 15},
        {"http://127.0.0.1:9/api/nodes/register", 15},
        {"https://x.org/api/nodes/register?ref=1", 15},
        {"https://x.org/api/nodes/register/", 8},
        {"https://x.org/api/nodes/challenge", 8},
        {"https://x.org/api/nodes", 8},
        {"http://[::1]:17676", 8},
        {"https://x.org?/api/nodes/register", 8},
        {"https://x.org/v2/api/nodes/register", 8},
    };
    for (const Case& c : cases)
        EXPECT_EQ(requestTimeout(c.url), std::chrono::seconds(c.seconds)) << c.url;
}

TEST(RefreshRules, DirectoryCountText) {
    // Makes a reply with `n` empty entries, since only their number counts.
    auto nodes = [](std::size_t n) { return json{{"nodes", json::array_t(n, json::object())}}; };
    struct Case {
        Result<json> reply;
        const char* text;
    };
    // Only exactly 100 gets the plus sign; 101 is shown as it is. A reply without a `nodes` array
    // counts as 0, which keeps it apart from a failed request, shown as unavailable.
    const Case cases[] = {
        {nodes(100), "100+"},
        {nodes(101), "101"},
        {nodes(99), "99"},
        {nodes(0), "0"},
        {json::object(), "0"},
        {json{{"nodes", json::object()}}, "0"},
        {json{{"nodes", "57"}}, "0"},
        {Error{"Service unavailable"}, "Unavailable"},
    };
    for (const Case& c : cases) EXPECT_EQ(registryCountText(c.reply), c.text);
}

// The block's source must equal the manifest's key, letter case included. A side whose value is
// missing or not a text counts as having none, and two sides with none match. So the number 123 in
// the manifest agrees with a block that has no source, but not with the source text "123".
TEST(RefreshRules, GenesisCheck) {
    const json manifest{{"genesisHash", "H"}, {"genesisPublicKey", "KEY"}};
    const json bare = json::object();
    auto block = [](json source) { return json{{"contents", {{"source", source}}}}; };
    struct Case {
        json reply;
        json manifest;
        bool passes;
    };
    const Case cases[] = {
        {block("KEY"), manifest, true},
        {block("key"), manifest, false},
        {block("OTHER"), manifest, false},
        {json{{"error", "Block not found"}}, manifest, false},
        {json{{"contents", "KEY"}}, manifest, false},
        {block(42), manifest, false},
        {block("KEY"), bare, false},
        {block("KEY"), json{{"genesisPublicKey", 5}}, false},
        {json{{"error", "Block not found"}}, bare, true},
        {json::object(), json{{"genesisPublicKey", nullptr}}, true},
        {json{{"contents", {{"type", "open"}}}}, manifest, false},
        {json{{"contents", {{"type", "open"}}}}, bare, true},
        {json{{"contents", {{"type", "open"}}}}, json{{"genesisPublicKey", 123}}, true},
        {block("123"), json{{"genesisPublicKey", 123}}, false},
    };
    for (const Case& c : cases) EXPECT_EQ(genesisMatches(c.reply, c.manifest), c.passes) << c.reply << c.manifest;
}

// The hash goes into the command with its letter case kept. Without one there is no command to
// send.
TEST(RefreshRules, GenesisCommandCarriesTheManifestHashUnchanged) {
    EXPECT_EQ(genesisBlockCommand(json{{"genesisHash", "AbC"}}),
              (json{{"action", "block_info"}, {"hash", "AbC"}, {"json_block", true}}));
    EXPECT_FALSE(genesisBlockCommand(json::object()).has_value());
}

// Peers are counted as the members of an object, so an empty text gives 0, and so does an array of
// two. The block count is passed on as text; a number in its place shows the dash, which differs
// from a count of 0.
TEST(RefreshRules, PeerAndBlockCounts) {
    EXPECT_EQ(peerCountText(json{{"peers", {{"a", "1"}, {"b", "1"}, {"c", "1"}}}}), "3");
    EXPECT_EQ(peerCountText(json{{"peers", ""}}), "0");
    EXPECT_EQ(peerCountText(json{{"peers", json::array({1, 2})}}), "0");
    EXPECT_EQ(peerCountText(json::object()), "0");
    EXPECT_EQ(blockCountText(json{{"count", "1234"}}), "1234");
    EXPECT_EQ(blockCountText(json{{"count", 1234}}), "—");
    EXPECT_EQ(blockCountText(json::object()), "—");
}

}  // namespace
}  // namespace orvek
