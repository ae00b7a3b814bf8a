// The refresh cycle: what it asks, what it writes, and what it must not write once the node changed.
#include <chrono>
#include <tuple>

#include "controller_fixture.h"
#include "monitor/refresh_rules.h"

namespace orvek::fake {
namespace {

using namespace std::chrono_literals;
using platform::HttpResponse;

using RefreshTest = ControllerTest;

// The status expected in this suite after a failed node command or a failed genesis check; a
// directory failure on its own never leads to it.
const char* const unavailable = "Starting / RPC unavailable";

// Answers one action (or "directory") with `reply`, everything else as a healthy setup would.
FakeHttp::Responder answering(std::string label, FakeHttp::Reply reply, FakeHttp::Responder otherwise) {
    // Captures by value, since the responder is kept and called after this function has returned.
    // Calls can be nested: the outermost label is compared first and any other request falls
    // through to `otherwise`.
    return [=](const platform::HttpRequest& request) -> FakeHttp::Reply {
        if (labelOf(request) == label) return reply;
        return otherwise(request);
    };
}

// A reply with any status code, even 500, is a successful Result here, because the transport did
// its work. Only transportError gives a failed one, so the code under test has to judge the status
// itself.
FakeHttp::Reply status(int code, std::string body) { return Result<HttpResponse>(HttpResponse{code, std::move(body)}); }
FakeHttp::Reply transportError(std::string description) { return Result<HttpResponse>(Error{std::move(description)}); }

// The responder is in place before launch(), so each request is answered as the loop runs and one
// runUntilIdle() carries the start, the refresh and the announcement to their end.
TEST_F(RefreshTest, HealthyNodeShowsRunningWithItsCountsFromFourRequests) {
    answerAsHealthy(3, 57);
    launch();
    loop.runUntilIdle();

    EXPECT_EQ(app->status, "Running");
    EXPECT_EQ(app->peerCount, "3");
    EXPECT_EQ(app->blockCount, "7");
    EXPECT_EQ(app->registryCount, "57");
    EXPECT_FALSE(app->refreshing);
    // The first healthy refresh after a start also announces the node.
    ASSERT_EQ(http.labels(), (std::vector<std::string>{"directory", "block_info", "peers", "block_count", "challenge",
                                                       "register"}));

    const platform::HttpRequest& list = http.request(0);
    EXPECT_EQ(list.method, "GET");
    EXPECT_EQ(list.url, "https://directory.orvek.network/api/nodes");
    EXPECT_FALSE(list.body);
    EXPECT_FALSE(list.header);
    EXPECT_EQ(list.timeout, 8s);

    // In the order the refresh sends them. Request 0 is the directory call, so request i carries
    // commands[i - 1]; requests 4 and 5 belong to the announcement and are left out of the loop.
    const Json commands[] = {
        {{"action", "block_info"}, {"hash", genesisHash}, {"json_block", true}},
        {{"action", "peers"}},
        {{"action", "block_count"}},
    };
    for (std::size_t i = 1; i <= 3; ++i) {
        const platform::HttpRequest& r = http.request(i);
        EXPECT_EQ(r.method, "POST") << i;
        EXPECT_EQ(r.url, "http://[::1]:17676") << i;
        EXPECT_EQ(r.header, (std::pair<std::string, std::string>{"Content-Type", "application/json"})) << i;
        EXPECT_EQ(r.timeout, 8s) << i;
        // Has to be an ASSERT, as the next lines dereference the body.
        ASSERT_TRUE(r.body) << i;
        EXPECT_EQ(Json::parse(*r.body), commands[i - 1]) << *r.body;
        EXPECT_EQ(*r.body, Json::parse(*r.body).dump()) << "compact, with nothing around the command";
    }
}

// No responder is set at first, so the directory request stays open and holds the refresh in its
// first wait while the other triggers arrive.
TEST_F(RefreshTest, TriggersDuringARefreshAreDropped) {
    launch();
    loop.runUntilIdle();
    ASSERT_EQ(http.count(), 1u);
    const std::size_t menus = desktop.menusShown();

    app->refreshClicked();
    loop.advance(15s);  // a timer tick as well
    loop.runUntilIdle();
    EXPECT_EQ(http.count(), 1u);
    EXPECT_EQ(desktop.menusShown(), menus) << "a dropped trigger does not even rebuild the menu";
    EXPECT_TRUE(app->refreshing);
    EXPECT_EQ(app->status, "Starting…");
    EXPECT_EQ(app->registryCount, "—");

    // Serves only the requests still to come. Request 0 was sent before this and needs its reply
    // by hand, below.
    answerAsHealthy(2, 4);
    http.reply(0, Json{{"nodes", Json::array({1, 2, 3, 4})}});
    loop.runUntilIdle();
    EXPECT_EQ(http.count(), 6u) << "the dropped triggers were not queued behind the refresh (4 + announcement)";
    EXPECT_EQ(app->status, "Running");
    EXPECT_FALSE(app->refreshing);
    EXPECT_GT(desktop.menusShown(), menus) << "the menu shows what the refresh found";

    app->refreshClicked();
    loop.runUntilIdle();
    // Four more on top of the six: this trigger is accepted because the refresh has ended, and a
    // node already announced is not announced again.
    EXPECT_EQ(http.count(), 10u);
}

// How a list becomes a count is pinned where the count text is made; here, that every kind of reply
// reaches it as the request judged it, and that without a node nothing else changes.
TEST_F(RefreshTest, DirectoryCountWithoutANode) {
    const Json hundred{{"nodes", Json::array_t(100, Json{{"address", "x"}})}};
    // One error stands for every kind of failure. The cases below fail by status, by JSON type, by
    // syntax and by time-out, yet all expect this same text, so the count must not depend on the
    // error's description.
    const Result<Json> failed = Error{"Service unavailable"};
    struct Case {
        FakeHttp::Reply reply;
        std::string count;
    };
    const Case cases[] = {
        {status(200, hundred.dump()), registryCountText(hundred)},
        {status(200, "{}"), registryCountText(Json::object())},
        {status(503, hundred.dump()), registryCountText(failed)},
        {status(200, "[]"), registryCountText(failed)},
        {status(200, "<html>busy</html>"), registryCountText(failed)},
        {transportError("The request timed out."), registryCountText(failed)},
    };
    launchWithoutNode();
    loop.runUntilIdle();

    for (const Case& c : cases) {
        http.setResponder([&c](const platform::HttpRequest&) { return c.reply; });
        app->refreshClicked();
        loop.runUntilIdle();
        EXPECT_EQ(app->registryCount, c.count) << (c.reply->ok() ? (*c.reply)->body : c.reply->error().description);
        EXPECT_EQ(app->status, "Stopped") << "with no node only the count changes";
        EXPECT_FALSE(app->refreshing);
    }
    // One request per click: the launch itself sent none, and without a node no command follows
    // the directory call, whether that call succeeded or failed.
    EXPECT_EQ(http.count(), std::size(cases));
}

struct Genesis {
    const char* name;
    std::optional<Json> expected;  // the manifest's genesisPublicKey; absent: no such key
    std::string blockInfo;         // the node's reply to block_info, status 200
    // When false, genesisHash is taken out of the manifest. There is then no block to ask for, so
    // the check fails without a block_info request.
    bool manifestHasHash = true;
};

class GenesisCheck : public ControllerTest, public ::testing::WithParamInterface<Genesis> {};

// Which replies pass is pinned where the check is made; here, what a pass or a failure leads to.
TEST_P(GenesisCheck, DecidesBetweenRunningAndUnavailable) {
    const Genesis& c = GetParam();
    Json m = standardManifest();
    if (c.expected)
        m["genesisPublicKey"] = *c.expected;
    else
        m.erase("genesisPublicKey");
    if (!c.manifestHasHash) m.erase("genesisHash");
    // The manifest has to be complete before launch(), so that the first refresh already works
    // with the changed keys.
    writeManifest(m);
    // block_info is caught by the outer responder, so the healthy node behind it needs no key of
    // its own. Its 4 is the peer count expected after a pass.
    http.setResponder(answering("block_info", status(200, c.blockInfo),
                                firstOf({directoryListing(1), healthyNode(std::nullopt, 4)})));
    // The expectation uses the same rule function as its source of truth, but a missing hash fails
    // first, whatever the reply says.
    const bool passes = c.manifestHasHash && genesisMatches(Json::parse(c.blockInfo), m);

    launch();
    loop.runUntilIdle();

    std::vector<std::string> asked{"directory"};
    if (c.manifestHasHash) asked.push_back("block_info");
    // A node that passes is also announced, but with this responder the announcement gets no
    // further than its challenge, so no register call is listed.
    if (passes) asked.insert(asked.end(), {"peers", "block_count", "challenge"});
    EXPECT_EQ(http.labels(), asked) << "nothing more is asked of a node on another genesis";
    EXPECT_EQ(app->status, passes ? "Running" : unavailable);
    EXPECT_EQ(app->peerCount, passes ? "4" : "—");
}

// NoGenesisHashToAskFor has the same key and reply as SameSource, so the missing hash alone makes
// the difference between them.
INSTANTIATE_TEST_SUITE_P(
    Cases, GenesisCheck,
    ::testing::Values(
        Genesis{"SameSource", "ABC123", R"({"contents":{"source":"ABC123"}})"},
        Genesis{"AnotherSource", "ABC123", R"({"contents":{"source":"ABC124"}})"},
        Genesis{"NodeReportsAnError", "ABC123", R"({"error":"Block not found"})"},
        Genesis{"ErrorAndNoKey", std::nullopt, R"({"error":"Block not found"})"},
        Genesis{"NoGenesisHashToAskFor", "ABC123", R"({"contents":{"source":"ABC123"}})", false}),
    ByName{});

// Peers are counted only as the members of an object: three keys give "3", while a string, an
// array of two or a missing field gives "0". A block count must be a string: "42" is shown as it
// stands, while the number 42 or a missing field gives a dash. None of this counts as a failed
// command.
TEST_F(RefreshTest, PeerAndBlockCountsAreReadLeniently) {
    struct Case {
        const char* peers;
        const char* count;
        const char* peerCount;
        const char* blockCount;
    };
    const Case cases[] = {
        {R"({"peers":"[::1]:7075"})", R"({"count":42})", "0", "—"},
        {R"({"peers":["a","b"]})", R"({"count":"42"})", "0", "42"},
        {R"({"peers":{"a":"1","b":"1","c":"1"}})", R"({"unchecked":"0"})", "3", "—"},
        {R"({})", R"({"count":"1234567"})", "0", "1234567"},
    };
    answerAsHealthy();
    launch();
    loop.runUntilIdle();
    // The cases run on one app, so each must also replace what the last one left. In the third,
    // the block count goes from "42" back to a dash.
    for (const Case& c : cases) {
        http.setResponder(answering("peers", status(200, c.peers),
                                    answering("block_count", status(200, c.count),
                                              firstOf({directoryListing(1), healthyNode(genesisPublicKey)}))));
        app->refreshClicked();
        loop.runUntilIdle();
        EXPECT_EQ(app->status, "Running") << c.peers << " " << c.count;
        EXPECT_EQ(app->peerCount, c.peerCount) << c.peers;
        EXPECT_EQ(app->blockCount, c.blockCount) << c.count;
    }
}

TEST_F(RefreshTest, FailedNodeCommandShowsUnavailableAndKeepsTheCounts) {
    struct Case {
        const char* action;
        FakeHttp::Reply reply;
    };
    // Each command fails in two ways. Besides the transport error these are a status other than
    // 200 (201 and 204 included), an object wrapped in an array, and JSON that is cut short.
    const Case cases[] = {
        {"block_info", transportError("Could not connect to the server.")},
        {"block_info", status(500, R"({"contents":{"source":"x"}})")},
        {"peers", status(201, R"({"peers":{}})")},
        {"peers", status(200, R"([{"peers":{}}])")},
        {"block_count", status(204, "")},
        {"block_count", status(200, R"({"count": )")},
    };
    answerAsHealthy(3);
    launch();
    loop.runUntilIdle();
    ASSERT_EQ(app->status, "Running");

    for (const Case& c : cases) {
        http.setResponder(answering(c.action, c.reply, firstOf({directoryListing(1), healthyNode(genesisPublicKey, 9)})));
        const std::size_t first = http.count();
        app->refreshClicked();
        loop.runUntilIdle();

        EXPECT_EQ(app->status, unavailable) << c.action;
        // The responder now reports 9 peers. In the block_count cases that reply has already
        // arrived, and still "3" stays: the counts are written only once all commands have
        // succeeded.
        EXPECT_EQ(app->peerCount, "3") << c.action;
        EXPECT_EQ(app->blockCount, "7") << c.action;
        EXPECT_EQ(http.label(http.count() - 1), c.action) << "nothing is asked after the failed command";
        // Shows that the label checked above comes from this refresh. An earlier healthy refresh
        // may have ended with block_count too.
        EXPECT_GT(http.count(), first);

        // The next healthy refresh recovers.
        answerAsHealthy(3);
        app->refreshClicked();
        loop.runUntilIdle();
        ASSERT_EQ(app->status, "Running");
    }
}

// ---------------------------------------------------------------------------------------------
// The node changes while the refresh waits for one of its four replies.

enum class Change { stopped, exited, replaced };

// Which reply is awaited (0 directory, 1 block_info, 2 peers, 3 block_count), what happens to the
// node meanwhile, and whether the awaited reply then succeeds.
using Interleaving = std::tuple<std::size_t, Change, bool>;

class NodeChangesDuringARefresh : public ControllerTest, public ::testing::WithParamInterface<Interleaving> {
protected:
    // Builds the healthy reply for an open request and delivers it by hand. With no responder set,
    // each request stays open until this is called, so a test can stop the refresh at any of its
    // waits.
    void answerHealthily(std::size_t index) {
        FakeHttp::Reply reply = firstOf({directoryListing(1), healthyNode(genesisPublicKey, 3)})(http.request(index));
        ASSERT_TRUE(reply && reply->ok());
        http.reply(index, (*reply)->status, (*reply)->body);
    }
};

TEST_P(NodeChangesDuringARefresh, NothingAboutTheNodeIsWritten) {
    const auto [wait, change, replyOk] = GetParam();
    const char* const order[] = {"directory", "block_info", "peers", "block_count"};
    launch();
    loop.runUntilIdle();
    // Each answer releases the next request. With wait = 2, directory and block_info are answered
    // and peers is left open, which makes three requests.
    for (std::size_t i = 0; i < wait; ++i) {
        answerHealthily(i);
        loop.runUntilIdle();
    }
    ASSERT_EQ(http.count(), wait + 1);
    ASSERT_EQ(http.label(wait), order[wait]);
    // Keeps the first process object alive, so it can be compared with its successor and its
    // interrupts read after the app has let go of it.
    const std::shared_ptr<FakeChild> first = node();
    ASSERT_TRUE(first);

    switch (change) {
        case Change::stopped: app->stopNode(); break;
        case Change::exited:
            processes.exit(first, exitedWith(2));
            loop.runUntilIdle();
            break;
        case Change::replaced:
            processes.exit(first, exitedWith(0));
            // The app must handle the exit before startNode() is called, or there would still be a
            // current node.
            loop.runUntilIdle();
            app->startNode();
            loop.runUntilIdle();
            ASSERT_NE(app->process, first);
            break;
    }
    // Recorded, not spelled out, because the text depends on the kind of change. The late reply
    // must leave it as it is.
    const std::string statusAfterChange = app->status;
    ASSERT_EQ(app->peerCount, "—");

    // Set only now: any earlier, and the requests would have been answered at once, with no wait
    // to interrupt. The open request still gets its reply by hand.
    answerAsHealthy(3, 1);
    if (replyOk)
        answerHealthily(wait);
    else
        http.fail(wait, "The request timed out.");
    loop.runUntilIdle();

    // Holds for a failed directory reply too, which costs only the registry count and does not
    // stop the node commands.
    if (wait == 0 && change == Change::replaced) {
        // The refresh takes its node only after the directory's answer: the new node is the current one.
        EXPECT_EQ(app->status, "Running");
        EXPECT_EQ(app->peerCount, "3");
    } else {
        EXPECT_EQ(app->status, statusAfterChange);
        EXPECT_EQ(app->peerCount, "—");
        EXPECT_EQ(app->blockCount, "—");
    }
    // The directory count does not belong to the node, so it is written despite the change. For
    // later waits it was already "1" before the node changed.
    EXPECT_EQ(app->registryCount, wait == 0 && !replyOk ? "Unavailable" : "1");
    EXPECT_FALSE(app->refreshing);
    if (change == Change::stopped) {
        EXPECT_EQ(first->interrupts, 1);
    }

    // A trigger is dropped while a refresh is running, so a further request is proof that the flag
    // was really released.
    const std::size_t before = http.count();
    app->refreshClicked();
    loop.runUntilIdle();
    EXPECT_GT(http.count(), before) << "the refresh ended";
}

std::string interleavingName(const ::testing::TestParamInfo<Interleaving>& info) {
    static const char* const waits[] = {"Directory", "BlockInfo", "Peers", "BlockCount"};
    // Indexed by the value of Change, so the order must follow the enum. The tuple (2, exited,
    // false) becomes "PeersExitedReplyFailed"; test names must be unique and free of spaces and
    // punctuation.
    static const char* const changes[] = {"Stopped", "Exited", "Replaced"};
    const auto [wait, change, replyOk] = info.param;
    return std::string(waits[wait]) + changes[static_cast<int>(change)] + (replyOk ? "ReplyOk" : "ReplyFailed");
}

// Four waits, three changes and two outcomes give 24 tests.
INSTANTIATE_TEST_SUITE_P(AllWaits, NodeChangesDuringARefresh,
                         ::testing::Combine(::testing::Values<std::size_t>(0, 1, 2, 3),
                                            ::testing::Values(Change::stopped, Change::exited, Change::replaced),
                                            ::testing::Bool()),
                         interleavingName);

}  // namespace
}  // namespace orvek::fake
