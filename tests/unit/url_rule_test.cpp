/*
 * Checks the judgement of addresses: HTTPS may go to any host, plain HTTP only to this computer,
 * and anything malformed is refused. One function both judges the address and splits it, so the
 * tests read the verdict first and the parts after it. Hosts are judged by their spelling alone,
 * without a name lookup.
 */
#include <gtest/gtest.h>

#include "common/url_rule.h"

namespace orvek {
namespace {

using V = AddressVerdict;

TEST(AddressRule, HttpsAnywhereAndPlainHttpOnlyToThisComputer) {
    struct Case {
        const char* url;
        AddressVerdict verdict;
        const char* host = "";  // for verdicts that read the host
    };
    // Hosts come back in lower case, without brackets or port. Plain HTTP passes for `localhost`,
    // for four plain decimal numbers starting with 127, and for the IPv6 loopback in short or long
    // form. Other spellings that some programs read as loopback, such as `127.1`, `2130706433` or
    // the mapped IPv6 form, count as elsewhere. A user name, backslash, fragment, space or
    // non-ASCII byte makes the address invalid, and so does a port that is empty, 0 or above
    // 65535. A foreign scheme has its own verdict, even with an empty host as in the `file` case.
    const Case cases[] = {
        {"https://directory.orvek.network", V::allowed, "directory.orvek.network"},
        {"HTTPS://Dir.Example.ORG:8443/api/nodes?x=1", V::allowed, "dir.example.org"},
        {"https://[2001:DB8::1]/feed.json", V::allowed, "2001:db8::1"},
        {"https://localhost./", V::allowed, "localhost."},
        {"http://localhost:9000/", V::allowed, "localhost"},
        {"http://LocalHost/", V::allowed, "localhost"},
        {"http://127.0.0.1:8080", V::allowed, "127.0.0.1"},
        {"http://127.255.3.4/x", V::allowed, "127.255.3.4"},
        {"http://[::1]:17676", V::allowed, "::1"},
        {"http://[0:0:0:0:0:0:0:1]/", V::allowed, "0:0:0:0:0:0:0:1"},
        {"http://127.0.0.1?q", V::allowed, "127.0.0.1"},
        // The final dot hands the name to the resolver, which may answer anything.
        {"http://localhost./", V::plainHttpElsewhere, "localhost."},
        {"http://localhost.example.com/", V::plainHttpElsewhere, "localhost.example.com"},
        {"http://foo.localhost/", V::plainHttpElsewhere, "foo.localhost"},
        {"http://127.0.0.1.evil.org/", V::plainHttpElsewhere, "127.0.0.1.evil.org"},
        {"http://128.0.0.1/", V::plainHttpElsewhere, "128.0.0.1"},
        {"http://127.1/", V::plainHttpElsewhere, "127.1"},
        {"http://127.0.0.01/", V::plainHttpElsewhere, "127.0.0.01"},  // octal to some readers
        {"http://127.0.0.256/", V::plainHttpElsewhere, "127.0.0.256"},
        {"http://2130706433/", V::plainHttpElsewhere, "2130706433"},
        {"http://[::ffff:127.0.0.1]/", V::plainHttpElsewhere, "::ffff:127.0.0.1"},
        {"http://[2001:db8::1]/", V::plainHttpElsewhere, "2001:db8::1"},
        {"ftp://[::1]/", V::unsupportedScheme},
        {"file:///etc/passwd", V::unsupportedScheme},
        {"not a url", V::invalid},
        {"//localhost/", V::invalid},
        {"https://", V::invalid},
        {"https:///path", V::invalid},
        {"http://localhost@evil.org/", V::invalid},
        {"http://evil.org\\@localhost/", V::invalid},
        {"http://localhost#@evil.org/", V::invalid},
        {"http://localhost/a b", V::invalid},
        {"http://localhost/\xc3\xa9", V::invalid},
        {"http://[::1]x/", V::invalid},
        {"http://[::1/", V::invalid},
        {"https://[:]", V::invalid},
        {"https://[1::2::3]", V::invalid},
        {"https://[fe80::1%25eth0]/", V::invalid},
        {"https://[]", V::invalid},
        {"https://-dir.example.org", V::invalid},
        {"https://dir.example.org:", V::invalid},
        {"https://dir.example.org:0", V::invalid},
        {"https://dir.example.org:65536", V::invalid},
        {"https://dir.example.org:80:80", V::invalid},
    };
    for (const Case& c : cases) {
        const JudgedAddress judged = judgeAddress(c.url);
        EXPECT_EQ(judged.verdict, c.verdict) << c.url;
        // The host is compared for these two verdicts only, as the other cases in the table name
        // none.
        if (c.verdict == V::allowed || c.verdict == V::plainHttpElsewhere) {
            EXPECT_EQ(judged.address.host, c.host) << c.url;
        }
    }
}

// The brackets are gone from the host, so the `ipv6` flag is what tells a caller to put them back
// when it writes the address again. The port stays text, and the query stays joined to the path.
TEST(AddressRule, SplitsWhatItAllows) {
    const JudgedAddress judged = judgeAddress("http://[::1]:8080/api/nodes?all=1");
    // Stops here on another verdict, since the parts below would then say nothing.
    ASSERT_EQ(judged.verdict, V::allowed);
    EXPECT_EQ(judged.address.scheme, "http");
    EXPECT_TRUE(judged.address.ipv6);
    EXPECT_EQ(judged.address.port, "8080");
    EXPECT_EQ(judged.address.rest, "/api/nodes?all=1");
}

}  // namespace
}  // namespace orvek
