// Announcing the node to the directory: when, what is signed and sent, and what each failure shows.
#include <sodium.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "controller_fixture.h"

namespace orvek::fake {
namespace {

using namespace std::chrono_literals;
using platform::HttpResponse;

// The one text shown for an unusable key, a manifest without a network, a refused challenge and a
// failed registration alike.
const char* const failed = "Announcement unavailable; will retry";

FakeHttp::Reply ok(const Json& body) { return Result<HttpResponse>(HttpResponse{200, body.dump()}); }
FakeHttp::Reply status(int code, std::string body) { return Result<HttpResponse>(HttpResponse{code, std::move(body)}); }
// An Error in place of a response means that no HTTP answer arrived at all, unlike status(), where
// one arrived with a code.
FakeHttp::Reply transportError(std::string description) { return Result<HttpResponse>(Error{std::move(description)}); }

// The defaults match what the application expects: the same network and genesis hash go into the
// message that it signs. Tests spoil single members of this object.
Json goodChallenge(const std::string& nonce = "nonce-1") {
    return {{"nonce", nonce}, {"network", "orvek-test"}, {"genesisHash", genesisHash}};
}

bool lowercaseHex(const std::string& text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Each pair of digits gives one byte, so "0aff" becomes 10 and 255. A last odd digit is dropped,
// and std::stoi throws if a pair does not begin with a number.
std::vector<unsigned char> fromHex(const std::string& text) {
    std::vector<unsigned char> bytes;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        bytes.push_back(static_cast<unsigned char>(std::stoi(text.substr(i, 2), nullptr, 16)));
    return bytes;
}

// Scripts the directory and the node through one responder, then reads the recorded requests back
// by their labels. The helpers count a step, collect registration bodies, or cut off everything up
// to the node's own queries.
class AnnounceTest : public ControllerTest {
protected:
    // A healthy node; the directory lists one node and answers the announcement's two requests with
    // these replies, or leaves them to the test when a reply is empty.
    void directoryAnswers(FakeHttp::Reply challenge, FakeHttp::Reply registration) {
        FakeHttp::Responder healthy = firstOf({directoryListing(1), healthyNode(genesisPublicKey)});
        // The replies are captured by value, so they outlive this call and serve every later
        // challenge and registration, not just the first. An empty reply leaves the request open
        // until the test answers it by hand.
        http.setResponder([challenge, registration, healthy](const platform::HttpRequest& request) -> FakeHttp::Reply {
            const std::string label = labelOf(request);
            if (label == "challenge") return challenge;
            if (label == "register") return registration;
            return healthy(request);
        });
    }
    std::size_t countOf(const char* step) const {
        const std::vector<std::string> labels = http.labels();
        return static_cast<std::size_t>(std::count(labels.begin(), labels.end(), step));
    }
    // The registration bodies sent so far, in order.
    std::vector<Json> registrations() const {
        std::vector<Json> out;
        for (std::size_t i = 0; i < http.count(); ++i)
            if (http.label(i) == "register") out.push_back(Json::parse(*http.request(i).body));
        return out;
    }
    std::vector<std::string> labelsAfterTheNode() const {
        std::vector<std::string> all = http.labels();
        // Searching from the back finds the last block_count, and base() of a reverse iterator
        // points one past its element. From block_info, peers, block_count, challenge this leaves
        // just challenge. Without any block_count, base() is the beginning and the whole list is
        // returned.
        auto last = std::find(all.rbegin(), all.rend(), "block_count");
        return {last.base(), all.end()};
    }
    std::string keyFile() const { return dataFile("announcement-key.raw"); }
};

// Follows a single announcement from end to end: the order of requests, the form of each, the
// signature over the expected message, and the stored key that made it.
TEST_F(AnnounceTest, FirstHealthyRefreshAnnouncesAtOnceWithAVerifiableSignature) {
    directory = directorySettings("https://dir.example.test:8443");
    directoryAnswers(ok(goodChallenge("c2a1f0-nonce")), ok(Json::object()));
    launch();
    loop.runUntilIdle();

    // A fatal check, because the indexes below depend on this order: the challenge is request 4
    // and the registration request 5.
    ASSERT_EQ(http.labels(), (std::vector<std::string>{"directory", "block_info", "peers", "block_count", "challenge",
                                                       "register"}));
    const std::pair<std::string, std::string> json{"Content-Type", "application/json"};
    const platform::HttpRequest& challenge = http.request(4);
    EXPECT_EQ(challenge.method, "POST");
    EXPECT_EQ(challenge.url, "https://dir.example.test:8443/api/nodes/challenge");
    EXPECT_EQ(challenge.body, "{}");
    EXPECT_EQ(challenge.header, json);
    EXPECT_EQ(challenge.timeout, 8s);

    const platform::HttpRequest& registration = http.request(5);
    EXPECT_EQ(registration.method, "POST");
    EXPECT_EQ(registration.url, "https://dir.example.test:8443/api/nodes/register");
    EXPECT_EQ(registration.header, json);
    EXPECT_EQ(registration.timeout, 15s) << "the directory verifies before it answers";
    ASSERT_TRUE(registration.body);
    const Json body = Json::parse(*registration.body);
    // Nonce, port, public key and signature are the whole body; one member more, for instance
    // anything secret, fails here.
    ASSERT_EQ(body.size(), 4u) << *registration.body;
    EXPECT_EQ(body["nonce"], "c2a1f0-nonce");
    EXPECT_TRUE(body["port"].is_number_integer()) << "a JSON number, not a text";
    EXPECT_EQ(body["port"], 17675);
    const std::string publicKey = body["publicKey"];
    const std::string signature = body["signature"];
    // Hex doubles the length: an Ed25519 public key has 32 bytes and a signature 64.
    EXPECT_EQ(publicKey.size(), 64u);
    EXPECT_EQ(signature.size(), 128u);
    EXPECT_TRUE(lowercaseHex(publicKey) && lowercaseHex(signature)) << publicKey << " " << signature;

    // sodium_init() returns 1 when the library is already initialised in this process, so any
    // result but a negative one will do.
    ASSERT_GE(::sodium_init(), 0);
    // The signed text is network, genesis hash, nonce and port joined by colons. It is rebuilt
    // from values the test knows, not from the body, so a signature over anything else does not
    // verify.
    const std::string message = std::string("orvek-test:") + genesisHash + ":c2a1f0-nonce:17675";
    const std::vector<unsigned char> key = fromHex(publicKey);
    const std::vector<unsigned char> sig = fromHex(signature);
    EXPECT_EQ(::crypto_sign_verify_detached(sig.data(), reinterpret_cast<const unsigned char*>(message.data()),
                                            message.size(), key.data()),
              0);

    // The file holds the RFC 8032 private key whose public half was sent.
    ASSERT_EQ(modeOf(keyFile()), 0600);
    const std::string seed = readText(keyFile());
    // Must be fatal: crypto_sign_seed_keypair reads exactly 32 bytes through the pointer and knows
    // nothing of the string's length.
    ASSERT_EQ(seed.size(), 32u);
    unsigned char derived[crypto_sign_PUBLICKEYBYTES];
    unsigned char secret[crypto_sign_SECRETKEYBYTES];
    ::crypto_sign_seed_keypair(derived, secret, reinterpret_cast<const unsigned char*>(seed.data()));
    EXPECT_EQ(std::vector<unsigned char>(derived, derived + sizeof derived), key);

    // Only the host is shown; the scheme and the port 8443 of the configured address are left out.
    EXPECT_EQ(app->announcement, "Announced to dir.example.test");
    EXPECT_EQ(app->lastAnnouncement, FakeLoop::start);
}

// The parameter is true when the directory is down.
class Spacing : public AnnounceTest, public ::testing::WithParamInterface<bool> {};

TEST_P(Spacing, NextAttemptComesOnlyAfterMoreThanThreeHundredSecondsWhateverTheOutcome) {
    const bool directoryDown = GetParam();
    // The 503 carries a perfectly good challenge in its body, so nothing but the status code can
    // make the attempt fail.
    directoryAnswers(directoryDown ? status(503, goodChallenge().dump()) : ok(goodChallenge()), ok(Json::object()));
    launch();
    loop.runUntilIdle();
    EXPECT_EQ(countOf("challenge"), 1u);
    EXPECT_EQ(app->lastAnnouncement, FakeLoop::start);
    EXPECT_EQ(app->announcement, directoryDown ? failed : "Announced to directory.orvek.network");

    loop.advance(300s);  // twenty refreshes, the last exactly 300 seconds after the attempt began
    EXPECT_EQ(countOf("challenge"), 1u);
    EXPECT_EQ(app->lastAnnouncement, FakeLoop::start);

    // One microsecond past the limit is enough, but the next scheduled refresh is due only at 315
    // seconds, so a click brings one about now.
    loop.advance(1us);
    app->refreshClicked();
    loop.runUntilIdle();
    EXPECT_EQ(countOf("challenge"), 2u);
    EXPECT_EQ(app->lastAnnouncement, FakeLoop::start + 300s + 1us);
}

std::string outcomeName(const ::testing::TestParamInfo<bool>& info) {
    return info.param ? "DirectoryDown" : "Announced";
}

INSTANTIATE_TEST_SUITE_P(Outcomes, Spacing, ::testing::Bool(), outcomeName);

// One row of the outcome table: the directory's two replies, then the requests and the text to
// expect. A registration reply is given even where none may be sent, so that a registration sent
// by mistake would be answered and show up in the list.
struct Exchange {
    const char* name;
    FakeHttp::Reply challenge;
    FakeHttp::Reply registration;
    std::vector<std::string> sent;  // the announcement's requests
    const char* text;
};

// GoogleTest finds this through argument-dependent lookup and prints the row's name in its
// messages instead of the raw bytes of the struct.
void PrintTo(const Exchange& c, std::ostream* out) { *out << c.name; }

class AnnouncementOutcome : public AnnounceTest, public ::testing::WithParamInterface<Exchange> {};

TEST_P(AnnouncementOutcome, ShowsItsTextAndSendsNothingAfterAFailedCheck) {
    const Exchange& c = GetParam();
    directoryAnswers(c.challenge, c.registration);
    launch();
    loop.runUntilIdle();

    // Comparing the whole list shows both that a failed check ends the exchange and that nothing
    // is retried at once.
    EXPECT_EQ(labelsAfterTheNode(), c.sent);
    EXPECT_EQ(app->announcement, c.text);
    EXPECT_EQ(app->status, "Running") << "the node's status does not depend on the directory";
    EXPECT_FALSE(app->refreshing);
}

// Makes a challenge with one member changed. A discarded value means that the member is to be
// removed; null could not serve as that sign without being lost as a value to send.
Json challengeWith(const char* key, Json value) {
    Json challenge = goodChallenge();
    if (value.is_discarded())
        challenge.erase(key);
    else
        challenge[key] = std::move(value);
    return challenge;
}

const std::vector<std::string> challengeOnly{"challenge"};
const std::vector<std::string> both{"challenge", "register"};
// An empty object with status 200 is enough to count as registered, as the last row below shows.
const FakeHttp::Reply accepted = ok(Json::object());

// Where possible a row spoils one detail of an otherwise good exchange. "Orvek-Test" against
// "orvek-test" shows that the network is compared exactly, and the good challenge wrapped in an
// array shows that the outer type is checked. Of the rows that reach registration, the last alone
// succeeds.
INSTANTIATE_TEST_SUITE_P(
    Cases, AnnouncementOutcome,
    ::testing::Values(
        Exchange{"DirectoryUnreachable", transportError("Could not connect to the server."), accepted, challengeOnly,
                 failed},
        Exchange{"ChallengeStatus503", status(503, goodChallenge().dump()), accepted, challengeOnly, failed},
        Exchange{"ChallengeNotAnObject", status(200, "[" + goodChallenge().dump() + "]"), accepted, challengeOnly,
                 failed},
        Exchange{"NoNetworkNorGenesis", ok({{"nonce", "n"}}), accepted, challengeOnly, failed},
        Exchange{"NetworkDiffersInCase", ok(challengeWith("network", "Orvek-Test")), accepted, challengeOnly, failed},
        Exchange{"AnotherGenesis", ok(challengeWith("genesisHash", "00")), accepted, challengeOnly, failed},
        Exchange{"GenesisAsANumber", ok(challengeWith("genesisHash", 9)), accepted, challengeOnly, failed},
        Exchange{"NonceAsANumber", ok(challengeWith("nonce", 17)), accepted, challengeOnly, failed},
        Exchange{"NoNonce", ok(challengeWith("nonce", Json(Json::value_t::discarded))), accepted, challengeOnly,
                 failed},
        Exchange{"RegisterStatus503", ok(goodChallenge()), status(503, "{}"), both, failed},
        Exchange{"RegisterTimesOut", ok(goodChallenge()), transportError("The request timed out."), both, failed},
        Exchange{"RegisterReplyNotJson", ok(goodChallenge()), status(200, "registered"), both, failed},
        Exchange{"RegisterReplyEmptyObject", ok(goodChallenge()), accepted, both,
                 "Announced to directory.orvek.network"}),
    ByName{});

// The parameter is the manifest's network value; null stands for leaving the member out.
class ManifestWithoutNetwork : public AnnounceTest, public ::testing::WithParamInterface<Json> {};

TEST_P(ManifestWithoutNetwork, SendsNothingAndShowsTheFailure) {
    Json m = standardManifest();
    if (GetParam().is_null())
        m.erase("network");
    else
        m["network"] = GetParam();
    writeManifest(m);
    // The challenge lacks the network too, so treating two absent values as equal would let the
    // announcement through.
    directoryAnswers(ok({{"nonce", "n"}, {"genesisHash", genesisHash}}), ok(Json::object()));
    launch();
    loop.runUntilIdle();

    EXPECT_EQ(app->status, "Running");
    EXPECT_TRUE(labelsAfterTheNode().empty()) << "no challenge that could never be signed";
    EXPECT_EQ(app->announcement, failed);
}

std::string networkName(const ::testing::TestParamInfo<Json>& info) {
    return info.param.is_null() ? "Missing" : "NotAText";
}

INSTANTIATE_TEST_SUITE_P(Cases, ManifestWithoutNetwork, ::testing::Values(Json(nullptr), Json(7)), networkName);

// goneName uses these values as indexes into its list of names, so both must keep the same order.
enum class Gone { stopped, stoppedAndExited, crashed, replaced };

class NodeGoneDuringTheChallenge : public AnnounceTest, public ::testing::WithParamInterface<Gone> {};

TEST_P(NodeGoneDuringTheChallenge, RegistersNothingAndLeavesTheText) {
    // The challenge gets no automatic answer, which holds the announcement halfway while the node
    // goes away.
    directoryAnswers(std::nullopt, ok(Json::object()));
    launch();
    loop.runUntilIdle();
    ASSERT_EQ(http.label(http.count() - 1), "challenge");
    // Kept as an index because later requests may follow it, and the late reply must still go to
    // this one.
    const std::size_t challenge = http.count() - 1;
    EXPECT_EQ(app->lastAnnouncement, FakeLoop::start) << "stamped before the attempt, not after it";
    EXPECT_TRUE(app->refreshing) << "the refresh waits for its announcement";

    const std::shared_ptr<FakeChild> first = node();
    // The cases differ in how far the end has come: told to stop but still running, stopped and
    // exited, exited unasked, or exited with a new node in its place. The last drains the loop
    // before starting again, so the old exit is handled first.
    switch (GetParam()) {
        case Gone::stopped: app->stopNode(); break;
        case Gone::stoppedAndExited:
            app->stopNode();
            processes.exit(first, exitedWith(0));
            break;
        case Gone::crashed: processes.exit(first, exitedWith(1)); break;
        case Gone::replaced:
            app->stopNode();
            processes.exit(first, exitedWith(0));
            loop.runUntilIdle();
            app->startNode();
            // With the same process object the case would not test a replacement at all.
            ASSERT_NE(app->process, first);
            break;
    }
    loop.runUntilIdle();
    const std::string text = app->announcement;

    // The challenge is valid, so only the loss of the node it was meant for can prevent a
    // registration.
    http.reply(challenge, goodChallenge());
    loop.runUntilIdle();
    EXPECT_EQ(countOf("register"), 0u);
    EXPECT_EQ(app->announcement, text);
    EXPECT_FALSE(app->refreshing);

    // A node told to stop has not exited yet, so the text changes only once its exit is reported.
    // In the other cases that has already happened before the late reply.
    if (GetParam() == Gone::stopped) {
        EXPECT_EQ(text, "Not announced");
        processes.exit(first, exitedWith(0));
        loop.runUntilIdle();
        EXPECT_EQ(app->announcement, "Not announcing (stopped)");
    } else {
        EXPECT_EQ(text, "Not announcing (stopped)");
    }

    if (GetParam() == Gone::replaced) {
        // The new node announces at its first healthy refresh, not 300 seconds after the old attempt.
        directoryAnswers(ok(goodChallenge()), ok(Json::object()));
        loop.advance(15s);
        EXPECT_EQ(countOf("register"), 1u);
        EXPECT_EQ(app->announcement, "Announced to directory.orvek.network");
    }
}

std::string goneName(const ::testing::TestParamInfo<Gone>& info) {
    const char* const names[] = {"StoppedFromTheMenu", "StoppedAndExited", "Crashed", "Replaced"};
    return names[static_cast<int>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(Cases, NodeGoneDuringTheChallenge,
                         ::testing::Values(Gone::stopped, Gone::stoppedAndExited, Gone::crashed, Gone::replaced),
                         goneName);

// The three announcements show a key that is created, then reused, then replaced because its file
// has gone.
TEST_F(AnnounceTest, KeyIsCreatedPrivateOnceAndKeptUntilTheFileIsRemoved) {
    directoryAnswers(ok(goodChallenge()), ok(Json::object()));
    launch();
    loop.runUntilIdle();
    ASSERT_EQ(modeOf(keyFile()), 0600);
    const std::string seed = readText(keyFile());
    ASSERT_EQ(seed.size(), 32u);

    // Refreshes come every 15 seconds and the spacing must exceed 300, so 315 is the first that
    // may announce again. Each such step adds exactly one registration.
    loop.advance(315s);
    ASSERT_EQ(registrations().size(), 2u);
    EXPECT_EQ(registrations()[1]["publicKey"], registrations()[0]["publicKey"]);
    EXPECT_EQ(readText(keyFile()), seed);
    EXPECT_EQ(modeOf(keyFile()), 0600);

    // Removed while the application runs: the different key in the next registration shows that
    // the file is consulted each time and no earlier key is kept in memory.
    std::filesystem::remove(keyFile());
    loop.advance(315s);
    ASSERT_EQ(registrations().size(), 3u);
    EXPECT_NE(registrations()[2]["publicKey"], registrations()[0]["publicKey"]);
    EXPECT_EQ(modeOf(keyFile()), 0600);
    EXPECT_EQ(app->announcement, "Announced to directory.orvek.network");
}

// What stands in the key file's place: a file of so many bytes, or a folder.
struct KeyEntry {
    const char* name;
    int bytes;  // -1: a folder
};

void PrintTo(const KeyEntry& c, std::ostream* out) { *out << c.name; }

class UnusableKeyEntry : public AnnounceTest, public ::testing::WithParamInterface<KeyEntry> {};

TEST_P(UnusableKeyEntry, FailsBeforeAnyRequestAndIsLeftAsItIs) {
    const KeyEntry& c = GetParam();
    directoryAnswers(ok(goodChallenge()), ok(Json::object()));
    launch();
    // Placed after launch() but before the loop runs, so it is there when the first announcement
    // looks for its key.
    if (c.bytes < 0)
        std::filesystem::create_directories(keyFile());
    else
        writeText(keyFile(), std::string(static_cast<std::size_t>(c.bytes), 'k'), 0644);
    loop.runUntilIdle();

    // Not even a challenge is sent, so the key is checked before the directory is contacted.
    EXPECT_TRUE(labelsAfterTheNode().empty());
    EXPECT_EQ(app->announcement, failed);
    if (c.bytes < 0) {
        EXPECT_TRUE(isDirectory(keyFile()));
        EXPECT_TRUE(std::filesystem::is_empty(keyFile()));
    } else {
        // Neither the contents nor the open mode 0644 may change: an unsuitable file is not
        // overwritten, repaired or made private.
        EXPECT_EQ(readText(keyFile()), std::string(static_cast<std::size_t>(c.bytes), 'k'));
        EXPECT_EQ(modeOf(keyFile()), 0644);
    }
}

// 31 and 33 lie on either side of the one accepted length, 32 bytes.
INSTANTIATE_TEST_SUITE_P(Cases, UnusableKeyEntry,
                         ::testing::Values(KeyEntry{"Empty", 0}, KeyEntry{"ThirtyOneBytes", 31},
                                           KeyEntry{"ThirtyThreeBytes", 33}, KeyEntry{"Folder", -1}),
                         ByName{});

}  // namespace
}  // namespace orvek::fake
