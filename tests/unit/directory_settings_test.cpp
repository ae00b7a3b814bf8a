/*
 * Checks which directory address the application ends up with: the compiled-in one without an
 * override, otherwise the override in normalised form or a refusal. An accepted address yields a
 * baseUrl for requests and a bare host, without scheme, port or brackets.
 */
#include <gtest/gtest.h>

#include "app/directory_settings.h"

namespace orvek {
namespace {

TEST(DirectorySettings, CompiledInDirectoryIsHttps) {
    // No value means that there is no override. An empty text is not the same: it counts as an
    // override and is refused, as the last row of the table below shows.
    auto settings = directorySettings(std::nullopt);
    ASSERT_TRUE(settings.ok());
    EXPECT_EQ(settings->baseUrl, "https://directory.orvek.network");
    EXPECT_EQ(settings->host, "directory.orvek.network");
}

TEST(DirectorySettings, OverrideAcceptsHttpsAnywhereAndHttpOnlyToThisComputer) {
    struct Case {
        const char* value;
        const char* baseUrl;  // nullptr: refused
        const char* host;
    };
    // Scheme and host come out in lowercase, a single final slash is dropped, and a port stays in
    // baseUrl only. Plain http passes for localhost, the IPv6 loopback and addresses whose first
    // number is 127; 128 is refused, and so is a longer name that merely begins like a loopback
    // address. Ports 0 and 65536 lie just outside the valid range of 1 to 65535.
    const Case cases[] = {
        {"https://dir.example.org", "https://dir.example.org", "dir.example.org"},
        {"https://dir.example.org/", "https://dir.example.org", "dir.example.org"},
        {"HTTPS://Dir.Example.org:8443", "https://dir.example.org:8443", "dir.example.org"},
        {"http://127.0.0.1:8080", "http://127.0.0.1:8080", "127.0.0.1"},
        {"http://127.8.9.10", "http://127.8.9.10", "127.8.9.10"},
        {"http://localhost:9000", "http://localhost:9000", "localhost"},
        {"http://[::1]:9000", "http://[::1]:9000", "::1"},
        {"https://[2001:db8::1]", "https://[2001:db8::1]", "2001:db8::1"},
        {"http://dir.example.org", nullptr, nullptr},
        {"http://10.0.0.1", nullptr, nullptr},
        {"http://128.0.0.1", nullptr, nullptr},
        {"http://127.0.0.1.evil.org", nullptr, nullptr},
        {"ftp://dir.example.org", nullptr, nullptr},
        {"dir.example.org", nullptr, nullptr},
        {"https://", nullptr, nullptr},
        {"https://dir.example.org/api", nullptr, nullptr},
        {"https://dir.example.org?x=1", nullptr, nullptr},
        {"https://user@dir.example.org", nullptr, nullptr},
        {"https://dir.example.org:", nullptr, nullptr},
        {"https://dir.example.org:0", nullptr, nullptr},
        {"https://dir.example.org:65536", nullptr, nullptr},
        {"https://[::1]:", nullptr, nullptr},
        // Brackets hold an IPv6 address or nothing at all.
        {"https://[:]", nullptr, nullptr},
        {"https://[1::2::3]", nullptr, nullptr},
        {"https://[::1::]", nullptr, nullptr},
        {"https://[]", nullptr, nullptr},
        // A name with a final dot is for the resolver: not this computer by definition.
        {"http://localhost.", nullptr, nullptr},
        {"http://localhost.:9000", nullptr, nullptr},
        {"https://dir\".example.org", nullptr, nullptr},
        {"", nullptr, nullptr},
    };
    for (const Case& c : cases) {
        auto settings = directorySettings(std::string(c.value));
        if (!c.baseUrl) {
            ASSERT_FALSE(settings.ok()) << c.value;
            // The message has to name the setting, so that whoever reads it knows what to correct.
            EXPECT_NE(settings.error().description.find("ORVEK_DIRECTORY_URL"), std::string::npos);
            // A refused row has null for the host too, and a string must not be compared with a
            // null pointer, so the checks below are skipped.
            continue;
        }
        ASSERT_TRUE(settings.ok()) << c.value << ": " << settings.error().description;
        EXPECT_EQ(settings->baseUrl, c.baseUrl) << c.value;
        EXPECT_EQ(settings->host, c.host) << c.value;
    }
}

}  // namespace
}  // namespace orvek
