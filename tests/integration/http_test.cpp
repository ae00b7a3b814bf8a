#include "linux/http_client.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "hostile_server.h"
#include "support.h"
#include "test_certificates.h"

namespace {

using namespace std::chrono_literals;
using orvek::Result;
using orvek::linux_shell::QtHttpClient;
using orvek::platform::HttpRequest;
using orvek::platform::HttpResponse;
using orvek::platform::maxReplyBytes;
using orvek::platform::PendingRequest;

// Sends and runs the loop until the completion. The completion drops the request handle itself,
// which the client must allow.
std::optional<Result<HttpResponse>> fetch(QtHttpClient& client, HttpRequest request) {
    std::optional<Result<HttpResponse>> result;
    std::unique_ptr<PendingRequest> pending;
    pending = client.send(std::move(request), [&](Result<HttpResponse> r) {
        EXPECT_FALSE(result.has_value()) << "completed twice";
        result.emplace(std::move(r));
        pending.reset();
    });
    EXPECT_TRUE(itest::spinUntil([&] { return result.has_value(); }, 20s)) << "no completion";
    return result;
}

HttpRequest get(std::string url, std::chrono::milliseconds timeout = 10s) {
    HttpRequest r;
    r.url = std::move(url);
    r.timeout = timeout;
    return r;
}

// A server on a thread of its own, stopped before it goes. Handlers that stall wait for `release`.
template <class Server>
class Running {
public:
    template <class... Args>
    explicit Running(Args&&... args) : server(std::forward<Args>(args)...) {}
    ~Running() { stop(); }

    void start(const char* host = "::1") {
        port = server.bind_to_any_port(host);
        ASSERT_GT(port, 0);
        thread_ = std::thread([this] { server.listen_after_bind(); });
        // httplib's stop() does nothing before its accept loop has begun, and it has no way to tell
        // when that happens but this flag.
        auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!server.is_running() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(1ms);
        }
        ASSERT_TRUE(server.is_running());
    }
    void stop() {
        {
            std::lock_guard lock(mutex_);
            released_ = true;
        }
        wake_.notify_all();
        server.stop();
        if (thread_.joinable()) thread_.join();
    }
    void stall() {
        std::unique_lock lock(mutex_);
        wake_.wait_for(lock, 30s, [this] { return released_; });
    }
    std::string url(const std::string& scheme, const std::string& path) const {
        return scheme + "://[::1]:" + std::to_string(port) + path;
    }

    Server server;
    int port = 0;
    std::atomic<int> requests{0};

private:
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool released_ = false;
};

class HttpTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto& s = web.server;
        s.Get("/json", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(R"({"height": 42})", "application/json");
        });
        s.Get("/broken", [](const httplib::Request&, httplib::Response& res) {
            res.status = 500;
            res.set_content("the node is unwell", "text/plain");
        });
        auto echo = [](const httplib::Request& req, httplib::Response& res) {
            res.set_content(req.method + "|" + req.get_header_value("Content-Type") + "|" +
                                (req.has_header("Content-Length") ? req.get_header_value("Content-Length") : "none") +
                                "|" + req.get_header_value("X-Orvek-Token") + "|" + req.body,
                            "text/plain");
        };
        s.Get("/echo", echo);
        s.Post("/echo", echo);
        s.Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
            web.stall();
            res.set_content("too late", "text/plain");
        });
        s.Get("/size/(\\d+)", [](const httplib::Request& req, httplib::Response& res) {
            res.set_content(std::string(std::stoul(req.matches[1]), 'x'), "application/octet-stream");
        });
        s.Get("/chunked/(\\d+)", [](const httplib::Request& req, httplib::Response& res) {
            auto total = std::make_shared<std::size_t>(std::stoul(req.matches[1]));
            res.set_chunked_content_provider("application/octet-stream", [total](std::size_t offset, httplib::DataSink& sink) {
                if (offset >= *total) {
                    sink.done();
                    return true;
                }
                std::string chunk(std::min<std::size_t>(64 * 1024, *total - offset), 'y');
                return sink.write(chunk.data(), chunk.size());
            });
        });
        // Announces far more than the cap, sends a little, then stalls: only a client that believes the
        // announcement fails at once.
        s.Get("/announced-huge", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content_provider(std::size_t{1} << 30, "application/octet-stream",
                                     [this](std::size_t, std::size_t, httplib::DataSink& sink) {
                                         std::string start(1024, 'z');
                                         sink.write(start.data(), start.size());
                                         web.stall();
                                         return false;
                                     });
        });
        s.Get("/redirect-out", [](const httplib::Request&, httplib::Response& res) {
            res.set_redirect("http://example.com/elsewhere");
        });
        s.Get("/redirect-in", [this](const httplib::Request&, httplib::Response& res) {
            res.set_redirect(web.url("http", "/json"));
        });
        s.set_logger([this](const httplib::Request&, const httplib::Response&) { ++web.requests; });
        web.start();
    }

    Running<httplib::Server> web;
    QtHttpClient client;
};

TEST_F(HttpTest, SuccessfulReplyCarriesStatusAndBody) {
    auto result = fetch(client, get(web.url("http", "/json")));
    ASSERT_TRUE(result && result->ok()) << (result ? result->error().description : "");
    EXPECT_EQ((*result)->status, 200);
    EXPECT_EQ((*result)->body, R"({"height": 42})");
}

TEST_F(HttpTest, ErrorStatusIsAReplyForTheCallerToJudgeNotATransportFailure) {
    auto result = fetch(client, get(web.url("http", "/broken")));
    ASSERT_TRUE(result && result->ok()) << (result ? result->error().description : "");
    EXPECT_EQ((*result)->status, 500);
    EXPECT_EQ((*result)->body, "the node is unwell");

    auto missing = fetch(client, get(web.url("http", "/nowhere")));
    ASSERT_TRUE(missing && missing->ok());
    EXPECT_EQ((*missing)->status, 404);
}

TEST_F(HttpTest, GetSendsNoBodyAndPostSendsItsBodyAndHeader) {
    struct Case {
        std::string method;
        std::optional<std::pair<std::string, std::string>> header;
        std::optional<std::string> body;
        std::string seen;
    };
    const Case cases[] = {
        {"GET", std::nullopt, std::nullopt, "GET||none||"},
        {"GET", std::pair{"X-Orvek-Token", "t0k3n"}, std::nullopt, "GET||none|t0k3n|"},
        {"POST", std::pair{"Content-Type", "application/json"}, R"({"method":"getinfo"})",
         R"(POST|application/json|20||{"method":"getinfo"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method);
        HttpRequest request = get(web.url("http", "/echo"));
        request.method = c.method;
        request.header = c.header;
        request.body = c.body;
        auto result = fetch(client, request);
        ASSERT_TRUE(result && result->ok()) << (result ? result->error().description : "");
        EXPECT_EQ((*result)->body, c.seen);
    }
}

TEST_F(HttpTest, StalledServerRunsIntoTheRequestTimeout) {
    auto start = std::chrono::steady_clock::now();
    auto result = fetch(client, get(web.url("http", "/stall"), 300ms));
    ASSERT_TRUE(result);
    ASSERT_FALSE(result->ok());
    EXPECT_EQ(result->error().description, "The request timed out");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

// The time-out bounds the whole exchange: a server that keeps sending a little, in the body or in
// endless headers, still cannot hold the caller past it.
TEST(HttpDeadline, AReplyThatNeverEndsIsCutOffAtTheDeadline) {
    const std::string flood = "X-Flood: " + std::string(1000, 'f') + "\r\n";
    struct Case {
        const char* name;
        itest::HostileServer::Script script;
    };
    const Case cases[] = {
        {"body trickled within its length",
         {"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100000\r\n\r\n", " ", 200ms}},
        {"chunked body trickled", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", "1\r\n \r\n", 200ms}},
        {"headers trickled", {"HTTP/1.1 200 OK\r\n", "X-Slow: 1\r\n", 200ms}},
        {"headers flooded", {"HTTP/1.1 200 OK\r\n", flood, 0ms}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        itest::HostileServer server(c.script);
        ASSERT_GT(server.port, 0);
        QtHttpClient client;
        HttpRequest request = get(server.url("/api/nodes"), 1500ms);
        auto result = fetch(client, request);
        ASSERT_TRUE(result);
        ASSERT_FALSE(result->ok());
        EXPECT_EQ(result->error().description, "The request timed out");
        EXPECT_EQ(server.requests, 1);
    }
}

TEST_F(HttpTest, RefusedConnectionIsATransportFailure) {
    // A port that was just free: bound, never listened on, closed.
    int s = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(s, 0);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&address), length), 0);
    ASSERT_EQ(::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length), 0);
    int port = ntohs(address.sin6_port);
    ::close(s);

    auto result = fetch(client, get("http://[::1]:" + std::to_string(port) + "/json"));
    ASSERT_TRUE(result);
    ASSERT_FALSE(result->ok());
    EXPECT_EQ(result->error().description, "Connection refused");
}

TEST_F(HttpTest, RepliesOverFourMebibytesFail) {
    const std::string limit = std::to_string(maxReplyBytes);
    const std::string over = std::to_string(maxReplyBytes + 1);
    struct Case {
        std::string path;
        bool fits;
    };
    const Case cases[] = {
        {"/size/" + limit, true},
        {"/chunked/" + limit, true},
        {"/size/" + over, false},     // announced by Content-Length
        {"/chunked/" + over, false},  // found out while it arrives
        {"/announced-huge", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        auto result = fetch(client, get(web.url("http", c.path), 5s));
        ASSERT_TRUE(result);
        if (c.fits) {
            ASSERT_TRUE(result->ok()) << result->error().description;
            EXPECT_EQ((*result)->body.size(), maxReplyBytes);
        } else {
            ASSERT_FALSE(result->ok());
            EXPECT_EQ(result->error().description, "The reply is larger than 4 MiB");
        }
    }
}

TEST_F(HttpTest, PlainHttpBeyondThisComputerIsRefusedWithoutSending) {
    const std::string plainOnlyHere = ": plain http is allowed only to this computer";
    struct Case {
        std::string url;
        std::string description;
    };
    const Case cases[] = {
        {"http://example.com/", "Refusing to send an unencrypted request to example.com" + plainOnlyHere},
        {"http://localhost.example.com/", "Refusing to send an unencrypted request to localhost.example.com" + plainOnlyHere},
        {"http://localhost./", "Refusing to send an unencrypted request to localhost." + plainOnlyHere},
        {"http://10.1.2.3:7001/", "Refusing to send an unencrypted request to 10.1.2.3" + plainOnlyHere},
        {"http://[2001:db8::1]/", "Refusing to send an unencrypted request to 2001:db8::1" + plainOnlyHere},
        {"ftp://[::1]/", "Unsupported address: ftp://[::1]/"},
        {"file:///etc/passwd", "Unsupported address: file:///etc/passwd"},
        {"not a url", "Invalid address: not a url"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        std::optional<Result<HttpResponse>> result;
        auto pending = client.send(get(c.url), [&](Result<HttpResponse> r) { result.emplace(std::move(r)); });
        EXPECT_FALSE(result.has_value()) << "completed from inside send";
        ASSERT_TRUE(itest::spinUntil([&] { return result.has_value(); }));
        ASSERT_FALSE(result->ok());
        EXPECT_EQ(result->error().description, c.description);
    }
}

TEST_F(HttpTest, RedirectsFollowTheSameRuleAsRequests) {
    auto inside = fetch(client, get(web.url("http", "/redirect-in")));
    ASSERT_TRUE(inside && inside->ok()) << (inside ? inside->error().description : "");
    EXPECT_EQ((*inside)->body, R"({"height": 42})");

    auto outside = fetch(client, get(web.url("http", "/redirect-out")));
    ASSERT_TRUE(outside);
    ASSERT_FALSE(outside->ok());
    EXPECT_NE(outside->error().description.find("example.com"), std::string::npos) << outside->error().description;
}

TEST_F(HttpTest, DroppedRequestNeverCompletes) {
    bool completed = false;
    for (const char* path : {"/stall", "/json"}) {
        auto pending = client.send(get(web.url("http", path)), [&](Result<HttpResponse>) { completed = true; });
        pending.reset();
    }
    {
        auto pending = client.send(get("http://example.com/"), [&](Result<HttpResponse>) { completed = true; });
    }
    // A later request completes after anything the dropped ones could still have delivered.
    auto later = fetch(client, get(web.url("http", "/json")));
    ASSERT_TRUE(later && later->ok());
    EXPECT_FALSE(completed);
}

// HTTPS against a server whose certificate comes from an authority made here.
class HttpsTest : public ::testing::Test {
protected:
    itest::TestAuthority authority{"Orvek Test Authority"};
};

TEST_F(HttpsTest, ServerIsTrustedOnlyThroughTheGivenAuthorityAndOnlyForItsOwnName) {
    itest::Issued forLoopback = authority.issue("localhost", {"DNS:localhost", "IP:::1"});
    itest::Issued forElsewhere = authority.issue("directory.example", {"DNS:directory.example"});
    struct Case {
        const char* name;
        const itest::Issued& served;
        bool clientTrustsAuthority;
        bool succeeds;
    };
    const Case cases[] = {
        {"trusted authority, matching name", forLoopback, true, true},
        {"unknown authority", forLoopback, false, false},
        {"trusted authority, other name", forElsewhere, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Running<httplib::SSLServer> web(c.served.certificate.get(), c.served.key.get());
        ASSERT_TRUE(web.server.is_valid());
        web.server.Get("/status", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("ok", "text/plain");
        });
        web.server.set_logger([&](const httplib::Request&, const httplib::Response&) { ++web.requests; });
        web.start();

        QtHttpClient tlsClient(c.clientTrustsAuthority ? std::vector<std::string>{authority.pem()}
                                                       : std::vector<std::string>{});
        auto result = fetch(tlsClient, get(web.url("https", "/status")));
        ASSERT_TRUE(result);
        if (c.succeeds) {
            ASSERT_TRUE(result->ok()) << result->error().description;
            EXPECT_EQ((*result)->status, 200);
            EXPECT_EQ((*result)->body, "ok");
        } else {
            ASSERT_FALSE(result->ok());
            EXPECT_FALSE(result->error().description.empty());
            EXPECT_EQ(web.requests, 0) << "the request went out over an unverified connection";
        }
    }
}

}  // namespace
