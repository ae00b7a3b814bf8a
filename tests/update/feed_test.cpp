/*
 * Follows an update feed from its address to the statement that gets signed. First the address is
 * chosen and checked, then the feed text is parsed into a release, and that release is compared
 * with the running version or turned into the signed text. Parsing checks the form of the digest
 * and signature, so made-up digits of the right length are enough here.
 */
#include <gtest/gtest.h>

#include <string>

#include "update/feed.h"

namespace orvek::update {
namespace {

// 64 digits stand for the 32 bytes of a SHA-256 digest, and each pair `aa` becomes the byte 0xaa.
const std::string sha(64, 'a');
const std::string signature(128, '0');

// The size goes in without quotes, so a caller can pass a number, a negative number or a quoted
// text and get exactly that JSON type.
std::string feedText(const std::string& version, const std::string& url, const std::string& size,
                     const std::string& shaText = sha, const std::string& signatureText = signature) {
    return R"({"version":")" + version + R"(","url":")" + url + R"(","size":)" + size + R"(,"sha256":")" +
           shaText + R"(","signature":")" + signatureText + R"("})";
}

TEST(UpdateFeed, DefaultFeedIsHttpsForTheArchitectureAndOverridesFollowTheDirectoryRule) {
    EXPECT_EQ(*feedUrl(std::nullopt, "aarch64"), "https://updates.orvek.network/linux/aarch64/feed.json");
    for (const char* good : {"https://mirror.example.org/feed.json", "http://127.0.0.1:8080/x/feed.json",
                             "http://[::1]:9/feed.json?v=1", "http://localhost/feed.json"})
        EXPECT_TRUE(feedUrl(std::string(good), "x86_64").ok()) << good;
    for (const char* bad : {"http://mirror.example.org/feed.json", "http://10.0.0.1/feed.json", "ftp://x.org/f",
                            "https://mirror.example.org", "https://user@x.org/feed.json", "feed.json",
                            "https://x.org/a b.json"}) {
        auto url = feedUrl(std::string(bad), "x86_64");
        ASSERT_FALSE(url.ok()) << bad;
        // A search backwards from position 0 can match only at the start, so this checks that the
        // message begins by naming the variable the user has to correct.
        EXPECT_EQ(url.error().description.rfind("ORVEK_UPDATE_FEED_URL must be an https:// address", 0), 0u);
    }
}

TEST(UpdateFeed, ReadsAWellFormedFeed) {
    auto release = parseFeed(feedText("0.2.10", "https://updates.example.org/a.tar", "4096"));
    ASSERT_TRUE(release.ok()) << release.error().description;
    EXPECT_EQ(release->version, "0.2.10");
    EXPECT_EQ(release->size, 4096u);
    EXPECT_EQ(release->sha256[0], 0xaa);
    // Versions compare number by number, not as text: 10 is above 9, although "0.2.10" sorts
    // before "0.2.9". Versions of different length compare too, and 0.2.10 is older than 0.3.
    EXPECT_EQ(compareWithRunning(*release, {0, 2, 9}), Offer::newer);
    EXPECT_EQ(compareWithRunning(*release, {0, 2, 10}), Offer::same);
    EXPECT_EQ(compareWithRunning(*release, {0, 3}), Offer::older);
}

TEST(UpdateFeed, RefusesFeedsThatCannotBeTrusted) {
    struct Case {
        std::string text;
        const char* why;
    };
    const std::string url = "https://u.example.org/a.tar";
    // Each case is matched to its own message, so a feed refused for another reason fails the
    // test. Deep nesting is reported as such, not as a wrong top-level type, although the text
    // starts with an array. A size of 0 is a number outside the range, while -5 and a quoted 12 do
    // not count as a size at all. One byte above `maxArchiveBytes` is refused, and a digest two
    // digits short or a signature two digits long is refused rather than padded or cut.
    const Case cases[] = {
        {"[1,2]", "not a JSON object"},
        {"{", "not valid JSON"},
        {std::string(100000, '[') + std::string(100000, ']'), "nested more than 128 levels"},
        {R"({"url":"https://u.example.org/a.tar"})", "no version"},
        {feedText("0.2-rc1", url, "1"), "not a version number"},
        {feedText("0.2", "http://u.example.org/a.tar", "1"), "neither https:// nor on this computer"},
        {feedText("0.2", url, "0"), "not between 1 byte and 512 MiB"},
        {feedText("0.2", url, "-5"), "no archive size"},
        {feedText("0.2", url, "\"12\""), "no archive size"},
        {feedText("0.2", url, std::to_string(maxArchiveBytes + 1)), "not between 1 byte and 512 MiB"},
        {feedText("0.2", url, "1", sha.substr(2)), "SHA-256 is not 64 hexadecimal digits"},
        {feedText("0.2", url, "1", std::string(64, 'g')), "SHA-256 is not 64 hexadecimal digits"},
        {feedText("0.2", url, "1", sha, signature + "00"), "signature is not 128 hexadecimal digits"},
    };
    for (const Case& c : cases) {
        auto release = parseFeed(c.text);
        ASSERT_FALSE(release.ok()) << c.text;
        EXPECT_NE(release.error().description.find(c.why), std::string::npos)
            << c.text << " → " << release.error().description;
    }
}

// The signature covers these exact bytes, so the order of the lines, the single spaces and the
// final line break are all part of the format. The download address is not in the statement, so
// the same archive can move to another address under the same signature.
TEST(UpdateFeed, TheSignedStatementBindsVersionSizeAndDigest) {
    auto release = parseFeed(feedText("1.0", "https://u.example.org/a.tar", "10"));
    ASSERT_TRUE(release.ok());
    EXPECT_EQ(releaseStatement(*release),
              "orvek-menu-node release\nversion 1.0\nsize 10\nsha256 " + sha + "\n");
}

}  // namespace
}  // namespace orvek::update
