/*
 * Checks that parsed versions compare numerically in both directions, and that malformed text
 * yields no version.
 */
#include <gtest/gtest.h>

#include "update/version.h"

namespace orvek::update {
namespace {

TEST(UpdateVersion, ComparesNumberByNumberAndRefusesWhatIsNotAVersion) {
    struct Case {
        const char* a;
        const char* b;
        // Exactly 1, 0 or -1, since the result is matched by equality and negated for the swapped
        // call.
        int order;
    };
    const Case cases[] = {
        {"0.10.0", "0.9.9", 1},  // not text order
        {"1.2", "1.2.0", 0},     {"1.2.0.1", "1.2", 1}, {"0.1.0", "0.1.1", -1},
        {"2", "10", -1},         {"007", "7", 0},
    };
    for (const Case& c : cases) {
        auto a = parseVersion(c.a);
        auto b = parseVersion(c.b);
        // Stops the test before an empty result is dereferenced below.
        ASSERT_TRUE(a && b) << c.a << " " << c.b;
        EXPECT_EQ(compareVersions(*a, *b), c.order) << c.a << " vs " << c.b;
        EXPECT_EQ(compareVersions(*b, *a), -c.order) << c.b << " vs " << c.a;
    }
    // The last entry is refused although 1234567890 fits a signed 32-bit integer.
    for (const char* bad : {"", "1.", ".1", "1..2", "1.2-beta", "v1.2", "1.2 ", "-1", "1234567890.0"})
        EXPECT_FALSE(parseVersion(bad)) << '"' << bad << '"';
}

}  // namespace
}  // namespace orvek::update
