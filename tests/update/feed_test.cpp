/*
 * Checks how an update feed is located, read and judged. Feed text is built by feedText, with one
 * part changed where a refusal is wanted, and goes through parseFeed; the resulting release is
 * then compared with a running version, turned into the statement a signature covers, or judged by
 * product, architecture and expiry. A fault in the release's own fields refuses the feed, while a
 * fault in its list of deltas costs only the entries concerned. No network is used.
 */
#include <gtest/gtest.h>

#include <string>

#include "update/feed.h"

namespace orvek::update {
namespace {

// Both have just the form a feed needs, 64 and 128 hexadecimal digits; the refusal cases shorten
// or lengthen them.
const std::string sha(64, 'a');
const std::string signature(128, '0');

// The members that tie a release to a product, an architecture and a period of 14 days. There is
// no comma at either end, since feedText adds those.
const std::string terms =
    R"("product":"orvek-menu-node","architecture":"x86_64","signed":"2027-01-04T12:00:00Z","expires":"2027-01-18T12:00:00Z")";

// The size goes in without quotes, so a case can pass -5 or a quoted "12" and get that very JSON.
// The text ends with the closing brace, which the delta tests rely on to insert a further member
// before it.
std::string feedText(const std::string& version, const std::string& url, const std::string& size,
                     const std::string& shaText = sha, const std::string& signatureText = signature,
                     const std::string& termsText = terms) {
    return R"({"version":")" + version + R"(","url":")" + url + R"(","size":)" + size + R"(,"sha256":")" +
           shaText + R"(",)" + termsText + R"(,"signature_v2":")" + signatureText + R"("})";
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
        // rfind with position 0 can match only at the start, so this tests for a prefix.
        EXPECT_EQ(url.error().description.rfind("ORVEK_UPDATE_FEED_URL must be an https:// address", 0), 0u);
    }
}

TEST(UpdateFeed, ReadsAWellFormedFeed) {
    auto release = parseFeed(feedText("0.2.10", "https://updates.example.org/a.tar", "4096"));
    ASSERT_TRUE(release.ok()) << release.error().description;
    EXPECT_EQ(release->version, "0.2.10");
    EXPECT_EQ(release->size, 4096u);
    // Two hexadecimal digits make one byte, so "aa" is read as 0xaa.
    EXPECT_EQ(release->sha256[0], 0xaa);
    // The parts of a version are compared as numbers: 0.2.10 is newer than 0.2.9, though as text
    // it would sort before it. The answer describes the release as seen from the running version.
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
    // A size of -5 or a quoted "12" is not read as a size at all, while 0 and maxArchiveBytes + 1
    // are read and found out of range, hence the two messages. The architecture with \n in it is a
    // JSON escape, so its value really holds a line break; in a statement of one field per line it
    // would add a line of its own, "version 9". February 30 has the right form but is no date.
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
        // What releases before the signed architecture and expiry read, alone.
        {R"({"version":"0.2","url":")" + url + R"(","size":1,"sha256":")" + sha + R"(","signature":")" + signature +
             R"("})",
         "names no product"},
        {feedText("0.2", url, "1", sha, signature, R"("product":"orvek-menu-node","signed":"2027-01-04T12:00:00Z","expires":"2027-01-18T12:00:00Z")"),
         "names no architecture"},
        {feedText("0.2", url, "1", sha, signature, R"("product":"orvek-menu-node","architecture":"x86_64","signed":"2027-01-04T12:00:00Z")"),
         "names no expiry"},
        {feedText("0.2", url, "1", sha, signature,
                  R"("product":"orvek-menu-node","architecture":"x86_64","expires":"2027-01-18T12:00:00Z")"),
         "names no signing time"},
        {feedText("0.2", url, "1", sha, signature,
                  R"("product":"orvek-menu-node","architecture":"x86_64","signed":"2027-01-19T12:00:00Z","expires":"2027-01-18T12:00:00Z")"),
         "expires before it was signed"},
        {feedText("0.2", url, "1", sha, signature,
                  R"("product":"orvek-menu-node","architecture":"x86_64\nversion 9","signed":"2027-01-04T12:00:00Z","expires":"2027-01-18T12:00:00Z")"),
         "names no architecture"},
        {feedText("0.2", url, "1", sha, signature,
                  R"("product":"orvek-menu-node","architecture":"x86_64","signed":"2027-01-04T12:00:00Z","expires":"2027-02-30T12:00:00Z")"),
         "is not a time such as"},
        {feedText("0.2", url, "1", sha, signature,
                  R"("product":"orvek-menu-node","architecture":"x86_64","signed":"2027-01-04T12:00:00Z","expires":"2027-01-18 12:00:00Z")"),
         "is not a time such as"},
    };
    for (const Case& c : cases) {
        auto release = parseFeed(c.text);
        // Stops here if the feed was accepted, since there would be no error to read below.
        ASSERT_FALSE(release.ok()) << c.text;
        EXPECT_NE(release.error().description.find(c.why), std::string::npos)
            << c.text << " → " << release.error().description;
    }
}

TEST(UpdateFeed, TheSignedStatementBindsProductArchitectureVersionSizeDigestAndExpiry) {
    auto release = parseFeed(feedText("1.0", "https://u.example.org/a.tar", "10"));
    ASSERT_TRUE(release.ok());
    // Compared byte for byte, including the order of lines and the final line feed, because a
    // signature over this text fits no other. The url is not part of it, so the archive's address
    // is not bound by the statement.
    EXPECT_EQ(releaseStatement(*release), "orvek-menu-node release 2\nproduct orvek-menu-node\narchitecture x86_64\n"
                                          "version 1.0\nsize 10\nsha256 " + sha +
                                          "\nsigned 2027-01-04T12:00:00Z\nexpires 2027-01-18T12:00:00Z\n");
}

TEST(UpdateFeed, AReleaseIsConsideredOnlyForThisProductAndArchitectureBeforeItsExpiry) {
    auto release = parseFeed(feedText("1.0", "https://u.example.org/a.tar", "10"));
    ASSERT_TRUE(release.ok());
    // The same moment as expires in terms; the two must change together.
    const auto expiry = std::chrono::sys_days{std::chrono::year{2027} / 1 / 18} + std::chrono::hours{12};
    using std::chrono::minutes;
    EXPECT_EQ(judgeRelease(*release, "x86_64", expiry - minutes(1)), Mismatch::none);
    // The allowance is five minutes here, as the release is valid for 14 days and a tenth of that
    // would be far more. Six minutes are too late.
    EXPECT_EQ(judgeRelease(*release, "x86_64", expiry + minutes(5)), Mismatch::none) << "a clock a little ahead";
    EXPECT_EQ(judgeRelease(*release, "x86_64", expiry + minutes(6)), Mismatch::expired);
    EXPECT_EQ(judgeRelease(*release, "aarch64", expiry - minutes(1)), Mismatch::architecture);
    // Signed for ten seconds: a tenth of that is all the clock difference allowed.
    release->signedAt = release->expires - std::chrono::seconds(10);
    // A tenth of ten seconds is one second, so the shorter allowance applies and two seconds are
    // too late.
    EXPECT_EQ(judgeRelease(*release, "x86_64", expiry + std::chrono::seconds(1)), Mismatch::none);
    EXPECT_EQ(judgeRelease(*release, "x86_64", expiry + std::chrono::seconds(2)), Mismatch::expired);
    // Architecture and time are fine here, which leaves the product as the only mismatch.
    release->product = "orvek-wallet";
    EXPECT_EQ(judgeRelease(*release, "x86_64", expiry - minutes(1)), Mismatch::product);
    // 2028 is a leap year, and 23:59:59 is second 86399 of the day.
    EXPECT_EQ(parseUtcTime("2028-02-29T23:59:59Z"),
              std::chrono::sys_days{std::chrono::year{2028} / 2 / 29} + std::chrono::seconds{86399});
    // 2027 has no February 29, hour 24 does not exist, the third lacks its Z, and the last has a
    // sign where a digit belongs, which a general number reader could let through.
    for (const char* bad : {"2027-02-29T00:00:00Z", "2027-01-18T24:00:00Z", "2027-01-18T12:00:00", "+027-01-18T12:00:00Z"})
        EXPECT_FALSE(parseUtcTime(bad)) << bad;
}

}  // namespace
}  // namespace orvek::update

namespace orvek::update {
namespace {

// The deltas a feed offers: an entry that cannot be read is simply no offer, since the full archive
// is always there; the rest of the feed is read as before.
TEST(UpdateFeed, ReadsTheDeltasItCanAndLeavesTheRest) {
    const std::string h64(64, 'b'), h128(128, 'c');
    auto entry = [&](const std::string& from, const std::string& url, const std::string& size,
                     const std::string& digest = std::string(64, 'b')) {
        return R"({"from":")" + from + R"(","from_contents":")" + digest + R"(","contents":")" + h64 + R"(","url":")" +
               url + R"(","size":)" + size + R"(,"sha256":")" + h64 + R"(","signature":")" + h128 + R"("})";
    };
    const std::string good = entry("0.1.0", "https://u.example.org/a.delta", "77");
    // Bad in turn: a plain http address, a version with a suffix, a size of zero, a negative size,
    // a digest that is not hexadecimal, a bare number and an entry with nearly all members absent.
    const std::string bad[] = {entry("0.1", "http://u.example.org/a.delta", "77"), entry("0.1-rc1", "https://u.example.org/a", "77"),
                               entry("0.1", "https://u.example.org/a", "0"), entry("0.1", "https://u.example.org/a", "-3"),
                               entry("0.1", "https://u.example.org/a", "77", "zz"), "7", R"({"from":"0.1"})"};
    std::string list = good;
    for (const std::string& b : bad) list += "," + b;
    std::string text = feedText("0.2.0", "https://u.example.org/a.tar", "4096");
    // size() - 1 is the place of the closing brace, so the list becomes the last member of the
    // object.
    text.insert(text.size() - 1, R"(,"deltas":[)" + list + "]");
    auto release = parseFeed(text);
    ASSERT_TRUE(release.ok()) << release.error().description;
    ASSERT_EQ(release->deltas.size(), 1u);
    EXPECT_EQ(release->deltas[0].from, "0.1.0");
    EXPECT_EQ(release->deltas[0].size, 77u);
    EXPECT_EQ(release->deltas[0].fromContents[0], 0xbb);
    // The result points into the release's own list, so it holds only as long as that list is
    // neither changed nor destroyed.
    EXPECT_EQ(deltaFrom(*release, "0.1.0"), &release->deltas[0]);
    EXPECT_EQ(deltaFrom(*release, "0.1.1"), nullptr);
    // Product, architecture, version and both times come from the release, the rest from the
    // delta. Here size and sha256 are those of the delta, not of the full archive.
    EXPECT_EQ(deltaStatement(*release, release->deltas[0]),
              "orvek-menu-node delta 1\nproduct orvek-menu-node\narchitecture x86_64\nversion 0.2.0\ncontents " + h64 +
                  "\nfrom 0.1.0\nfrom-contents " + h64 + "\nsize 77\nsha256 " + h64 +
                  "\nsigned 2027-01-04T12:00:00Z\nexpires 2027-01-18T12:00:00Z\n");

    // Twenty good entries with different versions: the list is held to maxDeltas, and the feed is
    // still read.
    std::string many;
    for (int i = 0; i < 20; ++i) many += (i ? "," : "") + entry("0.1." + std::to_string(i), "https://u.example.org/d", "9");
    std::string crowded = feedText("0.2.0", "https://u.example.org/a.tar", "4096");
    crowded.insert(crowded.size() - 1, R"(,"deltas":[)" + many + "]");
    EXPECT_EQ(parseFeed(crowded)->deltas.size(), maxDeltas);
    // An object in place of the list gives no deltas, and the release itself still stands.
    std::string notAList = feedText("0.2.0", "https://u.example.org/a.tar", "4096");
    notAList.insert(notAList.size() - 1, R"(,"deltas":{"from":"0.1.0"})");
    EXPECT_TRUE(parseFeed(notAList)->deltas.empty());
}

}  // namespace
}  // namespace orvek::update
