#include <gtest/gtest.h>
#include <malloc.h>

#include <string>
#include <vector>

#include "app/manifest.h"
#include "connectivity/network_rules.h"
#include "common/bounded_json.h"
#include "update/feed.h"

namespace orvek {
namespace {

std::string nested(std::size_t depth, const std::string& inside = "") {
    return std::string(depth, '[') + inside + std::string(depth, ']');
}

// `count` copies of `item` in one array, as a hostile reply of about that size would be.
std::string arrayOf(const std::string& item, std::size_t count) {
    std::string out = "[";
    out.reserve(count * (item.size() + 1) + 2);
    for (std::size_t i = 0; i < count; ++i) {
        if (i) out += ',';
        out += item;
    }
    return out + "]";
}

TEST(BoundedJson, HonestDocumentsReadAsBeforeAndDeepOnesFailWithoutACrash) {
    EXPECT_TRUE(parseBoundedJson(R"({"count":"12","nodes":[{"a":1},{"a":2}]})").ok());
    EXPECT_TRUE(parseBoundedJson(nested(maxJsonDepth)).ok());
    EXPECT_FALSE(parseBoundedJson(nested(maxJsonDepth + 1)).ok());
    EXPECT_EQ(parseBoundedJson("{").error().description, "not valid JSON");

    // A million levels: once a SIGSEGV in a recursive copy of the manifest's genesisHash.
    const std::string deep = R"({"representative":"r","genesisHash":)" + nested(1'000'000, "1") + "}";
    Result<nlohmann::json> manifest = readManifest(deep, "orvek-alpha.json");
    ASSERT_FALSE(manifest.ok());
    EXPECT_EQ(manifest.error().description,
              "The manifest orvek-alpha.json could not be read because it is JSON nested more than 128 levels "
              "deep or too large for its size.");
    EXPECT_FALSE(networkStatusLine(R"({"updated":0,"error":)" + nested(1'000'000) + "}", 0).has_value());
    EXPECT_FALSE(update::parseFeed(nested(1'000'000)).ok());
}

// What a 4 MiB reply may cost once read: the documents that fit hold no more than the bound says,
// and the shapes that cost many times their size (once 175 MB for 4 MiB) are refused before
// anything is built.
TEST(BoundedJson, AFourMebibyteDocumentCostsASmallMultipleOfItsSize) {
    constexpr std::size_t size = 4 * 1024 * 1024;
    struct Case {
        const char* name;
        std::string text;
    };
    const Case cases[] = {
        {"nesting", nested(size / 2)},
        {"empty arrays", arrayOf("[]", size / 3)},
        {"empty objects", arrayOf("{}", size / 3)},
        {"small numbers", arrayOf("0", size / 2)},
        {"short texts", arrayOf(R"("")", size / 3)},
        {"long texts", arrayOf('"' + std::string(1000, 't') + '"', size / 1003)},
        {"objects with keys", arrayOf(R"({"a":1,"b":2})", size / 14)},
        {"nested to the limit", arrayOf(nested(maxJsonDepth - 1), size / (2 * maxJsonDepth))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = ::mallinfo2().uordblks;
        Result<nlohmann::json> parsed = parseBoundedJson(c.text);
        const std::size_t held = ::mallinfo2().uordblks - before;
        EXPECT_LE(held, jsonMemoryLimit(c.text.size())) << "accepted: " << parsed.ok();
    }
}

}  // namespace
}  // namespace orvek
