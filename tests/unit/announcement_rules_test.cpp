/*
 * Checks the rules of announcing a node against tables of values, without network, disk or the
 * real clock. They cover when an attempt is due, how bytes become hex, which challenge and
 * manifest are accepted, and how the message and the register body are put together. The
 * AnnouncedNetwork that announcedNetwork reads from a manifest is the type announcementMessage
 * takes, together with a nonce and a port.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <vector>

#include "common/hex.h"
#include "directory/announcement_rules.h"

namespace orvek {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

TEST(AnnouncementRules, DueOnlyAfterMoreThanThreeHundredSeconds) {
    // A fixed instant keeps the result independent of when the test runs.
    const TimePoint last = TimePoint{std::chrono::sys_days{std::chrono::year{2026} / 3 / 2}.time_since_epoch()};
    struct Case {
        TimePoint lastAttempt;
        TimePoint now;
        bool due;
    };
    // The limit itself is not yet due: 300 s after the last attempt gives false, and one
    // microsecond more gives true. A last attempt of distantPast is due at once.
    const Case cases[] = {
        {distantPast, last, true},
        {last, last + 15s, false},
        {last, last + 300s, false},
        {last, last + 300s + 1us, true},
        {last, last + 315s, true},
        // The clock was set back: the node would otherwise go unannounced until it caught up.
        {last, last - 1h, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(announcementDue(c.lastAttempt, c.now), c.due) << (c.now - c.lastAttempt).count() << " µs";
}

TEST(AnnouncementRules, HexIsLowercaseTwoDigitsAByte) {
    struct Case {
        std::vector<unsigned char> bytes;
        const char* text;
    };
    const Case cases[] = {
        {{}, ""},
        {{0x00, 0x0f, 0xab}, "000fab"},
        {{0xff, 0x10, 0x01, 0xa0}, "ff1001a0"},
    };
    for (const Case& c : cases) EXPECT_EQ(hex(c.bytes), c.text);

    // Runs through all 256 byte values with snprintf as an independent reference, which would
    // expose a mistake with values from 0x80 up, where a signed char turns negative.
    std::vector<unsigned char> every;
    std::string expected;
    for (int b = 0; b < 256; ++b) {
        every.push_back(static_cast<unsigned char>(b));
        // Two digits and the terminating zero.
        char digits[3];
        std::snprintf(digits, sizeof digits, "%02x", b);
        expected += digits;
    }
    EXPECT_EQ(hex(every), expected);
}

// The network and genesisHash of the reply must equal those of the manifest, letter case included.
// A member that is missing or not a text counts as absent, and absent matches only absent. The
// manifest's genesisPublicKey takes no part: the first case passes although the reply has none.
TEST(AnnouncementRules, ChallengeIsTakenOnlyForTheManifestsNetworkAndGenesis) {
    const json manifest{{"network", "orvek-test"}, {"genesisHash", "9F1C"}, {"genesisPublicKey", "3A7D"}};
    const json bare = json::object();
    // The nonce is passed as JSON and not as a string, so that a case can also send the number 17.
    auto withNonce = [](json nonce) {
        return json{{"nonce", nonce}, {"network", "orvek-test"}, {"genesisHash", "9F1C"}};
    };
    struct Case {
        const char* name;
        json challenge;
        json manifest;
        // No value means the challenge is refused, which differs from an accepted nonce that
        // happens to be empty.
        std::optional<std::string> nonce;
    };
    const Case cases[] = {
        {"same network and genesis", withNonce("n1"), manifest, "n1"},
        {"members the check does not read are ignored",
         {{"nonce", "n1"}, {"network", "orvek-test"}, {"genesisHash", "9F1C"}, {"expires", 60}}, manifest, "n1"},
        {"network differs in case", {{"nonce", "n1"}, {"network", "Orvek-Test"}, {"genesisHash", "9F1C"}}, manifest,
         std::nullopt},
        {"genesis differs in case", {{"nonce", "n1"}, {"network", "orvek-test"}, {"genesisHash", "9f1c"}}, manifest,
         std::nullopt},
        {"both absent from the reply", {{"nonce", "n1"}}, manifest, std::nullopt},
        {"genesis absent from the reply", {{"nonce", "n1"}, {"network", "orvek-test"}}, manifest, std::nullopt},
        {"genesis of another type counts as absent", {{"nonce", "n1"}, {"network", "orvek-test"}, {"genesisHash", 9}},
         manifest, std::nullopt},
        {"absent on both sides matches", {{"nonce", "n1"}}, bare, "n1"},
        {"another type matches absent", {{"nonce", "n1"}, {"network", json::array()}, {"genesisHash", nullptr}}, bare,
         "n1"},
        {"present against absent", {{"nonce", "n1"}, {"network", "orvek-test"}}, bare, std::nullopt},
        {"nonce as a number", withNonce(17), manifest, std::nullopt},
        {"nonce missing", {{"network", "orvek-test"}, {"genesisHash", "9F1C"}}, manifest, std::nullopt},
        {"empty nonce is a nonce", withNonce(""), manifest, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(challengeNonce(c.challenge, c.manifest), c.nonce) << c.name;
}

// This is stricter than challengeNonce, where an empty manifest matches a reply that names neither
// member. Here a manifest lacking either text gives no network at all.
TEST(AnnouncementRules, ManifestMustNameNetworkAndGenesisAsTexts) {
    struct Case {
        json manifest;
        bool usable;
    };
    const Case cases[] = {
        {{{"network", "N1"}, {"genesisHash", "G1"}}, true},
        {{{"genesisHash", "G1"}}, false},
        {{{"network", "N1"}}, false},
        {{{"network", 1}, {"genesisHash", "G1"}}, false},
        {{{"network", "N1"}, {"genesisHash", json::object()}}, false},
    };
    for (const Case& c : cases) {
        const std::optional<AnnouncedNetwork> announced = announcedNetwork(c.manifest);
        // The assertion ends the test on a mismatch, so the values below are read only where a
        // usable manifest was expected.
        ASSERT_EQ(announced.has_value(), c.usable) << c.manifest.dump();
        if (announced) {
            EXPECT_EQ(announced->network, "N1");
            EXPECT_EQ(announced->genesisHash, "G1");
        }
    }
}

TEST(AnnouncementRules, MessageJoinsItsFourPartsWithColons) {
    struct Case {
        AnnouncedNetwork announced;
        std::string nonce;
        std::int64_t port;
        const char* message;
    };
    // The parts are joined as they stand, with no escaping: the nonce "a:b" gives a message with
    // four colons instead of three. Text beyond ASCII passes through unchanged, and empty parts
    // keep their colons, as in ":::0".
    const Case cases[] = {
        {{"N1", "G1"}, "X1", 17675, "N1:G1:X1:17675"},
        {{"orvek-test", "9F1C"}, "a:b", 18675, "orvek-test:9F1C:a:b:18675"},
        {{"réseau", "G"}, "nönce", 7, "réseau:G:nönce:7"},
        {{"", ""}, "", 0, ":::0"},
    };
    for (const Case& c : cases) EXPECT_EQ(announcementMessage(c.announced, c.nonce, c.port), c.message);
}

TEST(AnnouncementRules, RegisterBodyHasExactlyItsFourMembersWithThePortAsANumber) {
    // The lengths are those of an Ed25519 public key and signature in hex: 32 bytes make 64
    // digits, and 64 bytes make 128.
    const json body = registerBody("n1", std::string(64, 'a'), 17675, std::string(128, 'b'));
    // Comparing whole objects also fails on a surplus member, which looking up the four names
    // would miss.
    EXPECT_EQ(body, (json{{"nonce", "n1"}, {"publicKey", std::string(64, 'a')}, {"port", 17675},
                          {"signature", std::string(128, 'b')}}));
    // The JSON library treats 17675 and 17675.0 as equal, so the comparison above does not settle
    // the number's type. The dump then shows how it is written out.
    EXPECT_TRUE(body["port"].is_number_integer());
    EXPECT_NE(body.dump().find("\"port\":17675"), std::string::npos);
}

}  // namespace
}  // namespace orvek
