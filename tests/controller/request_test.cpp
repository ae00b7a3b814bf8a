// The one JSON call over HTTP: what goes out, and which replies count as an answer.
#include <chrono>

#include "controller_fixture.h"
#include "monitor/refresh_rules.h"

namespace orvek::fake {
namespace {

using namespace std::chrono_literals;

// Calls app->request directly, with no node running, so the requests counted in each test are its
// own and the first has index 0.
class RequestTest : public ControllerTest {
protected:
    // Starts app->request on the loop; the result lands in the returned slot once it completes.
    std::shared_ptr<std::optional<Result<Json>>> start(std::string url, std::optional<Json> body) {
        // Empty while the call is pending, then holds its Result, so "not finished" and "failed"
        // can be told apart. It is shared because the coroutine and the test both keep it.
        auto slot = std::make_shared<std::optional<Result<Json>>>();
        scope_->spawn(collect(app->request(std::move(url), std::move(body)), slot));
        // Runs the call up to its wait for the reply, so the request can be inspected as soon as
        // start() returns.
        loop.runUntilIdle();
        return slot;
    }

    void SetUp() override {
        launchWithoutNode();
        loop.runUntilIdle();
    }
    void TearDown() override {
        // The calls run on app and loop, so their scope has to go before the base class takes its
        // part down.
        scope_.reset();
        ControllerTest::TearDown();
    }

private:
    // Static and with parameters by value: a coroutine keeps copies of those in its frame, so
    // nothing here refers to the caller's locals after the first suspension.
    static Task<void> collect(Task<Result<Json>> call, std::shared_ptr<std::optional<Result<Json>>> slot) {
        Result<Json> result = co_await std::move(call);
        slot->emplace(std::move(result));
    }
    // Optional so that TearDown can end it early. The loop is a base class member and therefore
    // exists before this is built.
    std::optional<TaskScope> scope_{std::in_place, loop};
};

TEST_F(RequestTest, WithABodyItPostsCompactJson) {
    const Json body = {{"nodeId", "orvek_1abc"}, {"signature", "00ff"}, {"nested", {{"list", {1, 2, 3}}}}};
    auto result = start("https://directory.orvek.network/api/nodes/challenge", body);

    ASSERT_EQ(http.count(), 1u);
    const platform::HttpRequest& r = http.request(0);
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.url, "https://directory.orvek.network/api/nodes/challenge");
    EXPECT_EQ(r.header, (std::pair<std::string, std::string>{"Content-Type", "application/json"}));
    ASSERT_TRUE(r.body);
    EXPECT_EQ(Json::parse(*r.body), body);
    // No string in the body contains white space, so any that is found would come from the
    // formatting.
    EXPECT_EQ(r.body->find_first_of(" \n\t"), std::string::npos) << *r.body;
    EXPECT_FALSE(*result) << "no answer yet";
}

// The presence of a body decides the method, not its content: an empty object is posted as "{}",
// while nullopt gives a GET.
TEST_F(RequestTest, EmptyBodyIsStillAPostOfAnEmptyObject) {
    auto result = start("http://[::1]:17676", Json::object());
    ASSERT_EQ(http.count(), 1u);
    EXPECT_EQ(http.request(0).method, "POST");
    EXPECT_EQ(http.request(0).body, "{}");
    EXPECT_EQ(http.request(0).header, (std::pair<std::string, std::string>{"Content-Type", "application/json"}));
}

TEST_F(RequestTest, WithoutABodyItIsAPlainGet) {
    auto result = start("https://directory.orvek.network/api/nodes", std::nullopt);
    ASSERT_EQ(http.count(), 1u);
    EXPECT_EQ(http.request(0).method, "GET");
    EXPECT_FALSE(http.request(0).body);
    EXPECT_FALSE(http.request(0).header);
}

TEST_F(RequestTest, TextThatIsNotUtf8IsRefusedBeforeAnythingIsSent) {
    // The byte 0xff never occurs in UTF-8. The space after it matters, since the b of "byte" would
    // otherwise be read as another hex digit.
    auto result = start("http://[::1]:17676", Json{{"action", std::string("bad \xff byte")}});
    EXPECT_EQ(http.count(), 0u);
    // The refusal arrives as an ordinary failed Result, without any reply from the network.
    ASSERT_TRUE(*result);
    EXPECT_FALSE((*result)->ok());
}

// Which path waits how long is pinned where the time-out is chosen; here, that each request gets it.
TEST_F(RequestTest, EachRequestWaitsAsLongAsItsPathAllows) {
    const char* const urls[] = {"https://directory.orvek.network/api/nodes/register", "http://[::1]:17676"};
    for (std::size_t i = 0; i < std::size(urls); ++i) {
        auto result = start(urls[i], Json::object());
        ASSERT_EQ(http.count(), i + 1);
        EXPECT_EQ(http.request(i).timeout, requestTimeout(urls[i])) << urls[i];
        // Ends the call before the next one starts, so none is left waiting.
        http.fail(i, "cancelled");
        loop.runUntilIdle();
    }
    // Without this, the comparison above would also hold if both paths had the same time-out.
    EXPECT_NE(http.request(0).timeout, http.request(1).timeout) << "the register call waits longer";
}

TEST_F(RequestTest, OnlyAStatus200WithAJsonObjectIsAnAnswer) {
    struct Case {
        int status;
        const char* body;
        std::optional<Json> answer;  // absent: the call fails
        // Set for the wrong statuses only. For a bad body the text just has to be non-empty.
        const char* error = nullptr;  // the failure's text, where it is ours to fix
    };
    // The status is judged before the body, so a 201 with a good object still fails. A 200 whose
    // object reports an error is an answer; what it means is left to the caller.
    const Case cases[] = {
        {200, "{}", Json::object()},
        {200, R"({"error":"Block not found"})", Json{{"error", "Block not found"}}},
        {200, "  {\"count\" : \"7\"}\n", Json{{"count", "7"}}},
        {201, R"({"count":"7"})", std::nullopt, "Service unavailable"},
        {204, "", std::nullopt, "Service unavailable"},
        {500, R"({"error":"internal"})", std::nullopt, "Service unavailable"},
        {404, "not found", std::nullopt, "Service unavailable"},
        {200, R"([{"count":"7"}])", std::nullopt},
        {200, R"("text")", std::nullopt},
        {200, "", std::nullopt},
        {200, R"({"count":)", std::nullopt},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        auto result = start("http://[::1]:17676", Json{{"action", "block_count"}});
        // Each case sends exactly one request, so the case index is also the request index.
        http.reply(i, c.status, c.body);
        EXPECT_FALSE(*result) << "the answer arrives from the loop, later";
        loop.runUntilIdle();

        ASSERT_TRUE(*result) << c.status << " " << c.body;
        // The first star reaches the slot, the second the Result inside it, which the ASSERT above
        // has shown to be there.
        const Result<Json>& r = **result;
        EXPECT_EQ(r.ok(), c.answer.has_value()) << c.status << " " << c.body;
        if (c.answer && r.ok()) {
            EXPECT_EQ(*r, *c.answer);
        }
        if (!r.ok()) {
            EXPECT_FALSE(r.error().description.empty()) << c.status << " " << c.body;
        }
        if (c.error && !r.ok()) {
            EXPECT_EQ(r.error().description, c.error) << c.status;
        }
    }
}

// Unlike a wrong status, which gets a fixed text, a transport failure keeps its own description.
TEST_F(RequestTest, TransportErrorIsPassedOnUnchanged) {
    auto result = start("https://directory.orvek.network/api/nodes", std::nullopt);
    http.fail(0, "Connection refused");
    loop.runUntilIdle();
    ASSERT_TRUE(*result);
    ASSERT_FALSE((*result)->ok());
    EXPECT_EQ((*result)->error().description, "Connection refused");
}

}  // namespace
}  // namespace orvek::fake
