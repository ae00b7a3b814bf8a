/*
 * Checks the rules for the network runtime and the menu text about it: when it may start again,
 * whether it ended too early, which log line gives the reason, what environment it gets and what
 * its status file says. Times, log text, variables and file bytes are passed in as arguments, so
 * no process, file or real clock takes part. The tests share no state, and the tables print the
 * failing case's name or values.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "connectivity/network_rules.h"

namespace orvek {
namespace {

using namespace std::chrono_literals;

// The gap must be longer than ten seconds: exactly 10 s is refused, 10 s + 1 µs is accepted.
TEST(NetworkRules, StartAttemptsAreMoreThanTenSecondsApart) {
    const TimePoint last = TimePoint{std::chrono::sys_days{std::chrono::year{2026} / 3 / 2}.time_since_epoch()};
    struct Case {
        TimePoint lastStart;
        TimePoint now;
        bool due;
    };
    const Case cases[] = {
        {last, last + 5s, false},
        {last, last + 10s, false},
        {last, last + 10s + 1us, true},
        {last, last + 10100ms, true},
        {distantPast, last, true},
        {last, last, false},
        // The clock was set back: waiting for it to pass `last` again could take days.
        {last, last - 1s, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(networkStartDue(c.lastStart, c.now), c.due) << (c.now - c.lastStart).count() << " µs";
}

// Here 10 s - 1 µs still counts as ended at the start and exactly 10 s does not. networkStartDue
// draws its line on the other side of the same point, so the two limits cannot share one
// comparison.
TEST(NetworkRules, ARuntimeEndingWithinTenSecondsOfItsStartEndedAtItsStart) {
    const TimePoint start = TimePoint{std::chrono::sys_days{std::chrono::year{2026} / 3 / 2}.time_since_epoch()};
    EXPECT_TRUE(endedAtItsStart(start, start + 50ms));
    EXPECT_TRUE(endedAtItsStart(start, start + 10s - 1us));
    EXPECT_FALSE(endedAtItsStart(start, start + 10s));
    EXPECT_FALSE(endedAtItsStart(start, start + 1h));
    // The clock was set back meanwhile: nothing says it ran long.
    EXPECT_TRUE(endedAtItsStart(start, start - 1h));
}

// The result is the last line holding more than blanks, trimmed at both ends; a log without such a
// line gives an empty string.
TEST(NetworkRules, TheReasonIsTheLogsLastLineOfTextMadeOneMenuLine) {
    const std::string missing = "orvek-network-runtime: Node.js is not installed; install the nodejs package";
    const std::string longLine(200, 'x');
    struct Case {
        const char* name;
        std::string tail;
        std::string reason;
    };
    // The length is counted in characters, not bytes: 200 x become 119 x and an ellipsis, which is
    // 120 characters but 122 bytes. An escape byte turns into a space while the printable [0m
    // after it stays. In the case cut inside a character, two UTF-8 continuation bytes are
    // dropped, and then the blank behind them.
    const Case cases[] = {
        {"empty log", "", ""},
        {"blank lines only", "\n  \r\n\t\n", ""},
        {"last line", "connecting to [::1]:17676\n" + missing + "\n", missing},
        {"no final line feed", "earlier\n" + missing, missing},
        {"blank lines after it, and a CR LF", "earlier\r\n  " + missing + "  \r\n\n \n", missing},
        {"control characters", "file:///p2p/mac-main.mjs:3\n\tthrow new Error(\"bad\x1b[0m\")\n",
         "throw new Error(\"bad [0m\")"},
        {"a long line is cut", "earlier\n" + longLine + "\n", std::string(119, 'x') + "…"},
        // The tail may start inside a character of its only line.
        {"cut inside a character", std::string("\x97\xa9 tail of a long line"), "tail of a long line"},
        {"text kept whole", "échec — à refaire\n", "échec — à refaire"},
    };
    for (const Case& c : cases) EXPECT_EQ(lastLogLine(c.tail), c.reason) << c.name;
}

// The application's own variables (an update's relaunch sets them) never reach a child.
TEST(NetworkRules, RuntimeEnvironmentKeepsOursAndSetsItsOwnTwo) {
    // Shaped like environ, with a null pointer as its end. A name stops at the first equals sign,
    // so EQUALS keeps a=b; the first of two PATH entries counts; entries without a sign or a name
    // are dropped.
    const char* const inherited[] = {"PATH=/usr/bin:/bin",
                                     "ORVEK_APP_DATA=/somewhere/else",
                                     "ORVEK_NODE_PORT=1",
                                     "EQUALS=a=b",
                                     "EMPTY=",
                                     "PATH=/second/ignored",
                                     "NO_EQUALS_SIGN",
                                     "=nameless",
                                     "ORVEK_UPDATE_CONFIRM_FD=3",
                                     "ORVEK_UPDATE_ROLLED_BACK=1",
                                     nullptr};
    // The inherited data folder and port give way to the two arguments. EMPTY stays, since a
    // variable set to nothing differs from one that is not set.
    const platform::Environment expected = {
        {"PATH", "/usr/bin:/bin"},
        {"ORVEK_APP_DATA", "/home/u/.local/share/Orvek Menu Node"},
        {"ORVEK_NODE_PORT", "17675"},
        {"EQUALS", "a=b"},
        {"EMPTY", ""},
    };
    EXPECT_EQ(runtimeEnvironment(inherited, "/home/u/.local/share/Orvek Menu Node", 17675), expected);

    const char* const none[] = {nullptr};
    EXPECT_EQ(runtimeEnvironment(none, "/d", 18675),
              (platform::Environment{{"ORVEK_APP_DATA", "/d"}, {"ORVEK_NODE_PORT", "18675"}}));
}

// A fresh file with a connected count of at least 1 gives the line of counts. Otherwise the first
// line of its error is shown, or the connecting text if that is empty or not a string.
TEST(NetworkRules, StatusLineFromTheStatusFile) {
    // 2026-03-02T09:00:00.250Z in milliseconds: a fraction, as the clock has one.
    const double now = 1772442000250.0;
    // The cast prints the stamp as 1772442000250, where to_string on the double would add
    // decimals. Stamp and clock are equal, so age does not decide the cases built with file().
    const std::string updated = "\"updated\":" + std::to_string(static_cast<long long>(now));
    auto file = [&](const std::string& members) {
        return "{" + updated + (members.empty() ? "" : ",") + members + "}";
    };
    // No value means the file offers nothing to show, being stale, unreadable or without a numeric
    // stamp. The connecting text, by contrast, is an answer.
    const std::optional<std::string> unchanged;
    const char* const connecting = "Connecting automatically…";
    struct Case {
        const char* name;
        std::string bytes;
        std::optional<std::string> line;
    };
    // The age must be below 60 000 ms: 1772442000250 - 1772441940251 = 59 999 passes, a stamp one
    // lower gives 60 000 and fails. A count must be a whole number within int64, so 2.5, 1e30 and
    // 9223372036854775808 show as 0. The half-written file ends after 30 bytes, inside the key
    // connected. Only an error's first line is measured, so 119 e and é before a line break keep
    // their 120 characters without an ellipsis.
    const Case cases[] = {
        {"connected", file(R"("connected":2,"direct":1,"relayed":1,"knownNodes":14,"relayReservations":3)"),
         "Automatic: 1 direct · 1 relayed · 14 known nodes · 3 relay slots"},
        {"connected without counts", file(R"("connected":1)"),
         "Automatic: 0 direct · 0 relayed · 0 known nodes · 0 relay slots"},
        {"connected hides the error", file(R"("connected":1,"direct":2,"error":"relay refused")"),
         "Automatic: 2 direct · 0 relayed · 0 known nodes · 0 relay slots"},
        {"whole floats count, fractions and huge values do not",
         file(R"("connected":3.0,"direct":2.5,"relayed":1e30,"knownNodes":14.0,"relayReservations":-2)"),
         "Automatic: 0 direct · 0 relayed · 14 known nodes · -2 relay slots"},
        {"int64 limits",
         file(R"("connected":1,"direct":9223372036854775807,"relayed":9223372036854775808,)"
              R"("knownNodes":-9223372036854775808,"relayReservations":-9223372036854775809)"),
         "Automatic: 9223372036854775807 direct · 0 relayed · -9223372036854775808 known nodes · 0 relay slots"},
        {"counts of other types",
         file(R"("connected":1,"direct":"4","relayed":true,"knownNodes":null,"relayReservations":[3])"),
         "Automatic: 0 direct · 0 relayed · 0 known nodes · 0 relay slots"},
        {"not connected shows the error",
         file(R"("connected":0,"direct":5,"error":"No relay reachable · retrying…")"),
         "No relay reachable · retrying…"},
        {"connected missing shows the error", file(R"("error":"offline")"), "offline"},
        {"connected as text is not connected", file(R"("connected":"2","error":"offline")"), "offline"},
        {"connected negative", file(R"("connected":-1,"error":"offline")"), "offline"},
        {"connected fraction", file(R"("connected":0.5)"), connecting},
        {"keys are case-sensitive", file(R"("Connected":1)"), connecting},
        {"not connected, empty error", file(R"("connected":0,"error":"")"), connecting},
        {"an error whose first line is empty", file(R"("connected":0,"error":"\nreason")"), connecting},
        {"not connected, no error", file(R"("connected":0)"), connecting},
        {"error not a text", file(R"("error":42)"), connecting},
        {"59 999 ms old is fresh", R"({"updated":1772441940251,"connected":1})",
         "Automatic: 0 direct · 0 relayed · 0 known nodes · 0 relay slots"},
        {"exactly 60 000 ms old is stale", R"({"updated":1772441940250,"connected":1})", unchanged},
        {"fractional stamp just inside", R"({"updated":1772441940250.5,"error":"x"})", "x"},
        {"fractional stamp just outside", R"({"updated":1772441940249.5,"error":"x"})", unchanged},
        {"stamp ahead of the clock is fresh", R"({"updated":1772445600000,"error":"x"})", "x"},
        {"updated as text", R"({"updated":"1772442000250","error":"x"})", unchanged},
        {"updated missing", R"({"connected":1})", unchanged},
        {"updated null", R"({"updated":null,"connected":1})", unchanged},
        {"top-level array", "[" + file(R"("connected":1)") + "]", unchanged},
        {"half written", file(R"("connected":1)").substr(0, 30), unchanged},
        {"empty file", "", unchanged},
        {"not UTF-8", file("\"error\":\"\xff\xfe\""), unchanged},
        // An error is one menu line: the first line of it, cut to a length a menu can show.
        {"error of many lines", file(R"("error":"relay refused\nstack:\r\n  at x")"), "relay refused"},
        {"error with a tab", file(R"("error":"a\tb")"), "a b"},
        {"error of 120 characters", file("\"error\":\"" + std::string(119, 'e') + "é\""), std::string(119, 'e') + "é"},
        {"error of 121 characters", file("\"error\":\"" + std::string(120, 'e') + "é\""), std::string(119, 'e') + "…"},
        {"long error cut before its line break", file("\"error\":\"" + std::string(119, 'e') + "é\\nmore\""),
         std::string(119, 'e') + "é"},
        {"error of 900 KiB", file("\"error\":\"" + std::string(900 * 1024, 'x') + "\""), std::string(119, 'x') + "…"},
    };
    for (const Case& c : cases) EXPECT_EQ(networkStatusLine(c.bytes, now), c.line) << c.name << ": " << c.bytes;
}

}  // namespace
}  // namespace orvek
