#include "linux/http_client.h"

#include <netinet/in.h>
#include <openssl/pem.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "connect_proxy.h"
#include "hostile_server.h"
#include "linux/desktop_proxy.h"
#include "support.h"
#include "test_certificates.h"

namespace {

using namespace std::chrono_literals;
using orvek::Result;
using orvek::linux_shell::CurlHttpClient;
using orvek::platform::HttpRequest;
using orvek::platform::HttpResponse;
using orvek::platform::maxReplyBytes;
using orvek::platform::PendingRequest;

// Sends and runs the loop until the completion. The completion drops the request handle itself,
// which the client must allow.
std::optional<Result<HttpResponse>> fetch(CurlHttpClient& client, HttpRequest request) {
    // Declared before the handle, so on an early return the handle is destroyed first, while the
    // variables its completion writes to still exist.
    std::optional<Result<HttpResponse>> result;
    std::unique_ptr<PendingRequest> pending;
    // The completion must not run inside send: it would reset a handle that is still empty, and
    // the assignment would then store that of a finished request.
    pending = client.send(std::move(request), [&](Result<HttpResponse> r) {
        EXPECT_FALSE(result.has_value()) << "completed twice";
        result.emplace(std::move(r));
        pending.reset();
    });
    // Longer than the 10 s that get() allows by default, so a stalled request shows up as the
    // client's own time-out and not as a missing completion.
    EXPECT_TRUE(itest::spinUntil([&] { return result.has_value(); }, 20s)) << "no completion";
    return result;
}

HttpRequest get(std::string url, std::chrono::milliseconds timeout = 10s) {
    HttpRequest r;
    r.url = std::move(url);
    r.timeout = timeout;
    return r;
}

std::string describe(const std::optional<Result<HttpResponse>>& result) {
    // Three outcomes are told apart: nothing arrived, a reply of whatever status, or a transport
    // failure. A 500 is therefore printed as "HTTP 500" and not as an error.
    if (!result) return "no completion";
    return result->ok() ? "HTTP " + std::to_string((*result)->status) : result->error().description;
}

// Environment variables set for one test and put back as they were; libcurl reads them per request.
class ScopedEnvironment {
public:
    // Goes through set(), so the old value of each name is saved before it changes. A nullopt
    // removes the variable, which is not the same as setting it to an empty string.
    ScopedEnvironment(std::initializer_list<std::pair<const char*, std::optional<std::string>>> values) {
        for (const auto& [name, value] : values) set(name, value);
    }
    ~ScopedEnvironment() {
        for (const auto& [name, value] : saved_) put(name, value);
    }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

    void set(const std::string& name, const std::optional<std::string>& value) {
        // The first change to a name saves its value and later ones leave that alone. The proxy
        // test unsets no_proxy and then sets it to a host; the destructor still restores what was
        // there before the test.
        if (!saved_.count(name)) {
            const char* old = std::getenv(name.c_str());
            // Copied into a string at once, because the pointer from getenv may no longer hold
            // after the next setenv or unsetenv.
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        put(name, value);
    }

private:
    static void put(const std::string& name, const std::optional<std::string>& value) {
        if (value) {
            ::setenv(name.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name.c_str());
        }
    }
    std::map<std::string, std::optional<std::string>> saved_;
};

std::size_t threadsOfThisProcess() {
    std::size_t n = 0;
    // Linux keeps one entry in this folder for each live thread of the process.
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

// A server on a thread of its own, stopped before it goes. Handlers that stall wait for `release`.
template <class Server>
class Running {
public:
    // The server is built in place from whatever its type needs: nothing for httplib::Server, a
    // certificate and a key for SSLServer.
    template <class... Args>
    explicit Running(Args&&... args) : server(std::forward<Args>(args)...) {}
    ~Running() { stop(); }

    void start(const char* host = "::1") {
        // Binding happens on the calling thread, so the port is settled before the accept loop has
        // begun and a handler can read it without a race.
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
    // Stalled handlers are released before the server stops and the thread is joined; otherwise
    // the join would wait for them, up to the 30 s of stall(). Calling it again, or after a start
    // that failed, is harmless because of the joinable() check.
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
        // The flag stays set, so a handler that gets here after stop() passes straight through,
        // and a wake-up without a release goes back to waiting.
        wake_.wait_for(lock, 30s, [this] { return released_; });
    }
    // The address is a literal, so a certificate served here must name the IP address ::1 for the
    // client to accept it.
    std::string url(const std::string& scheme, const std::string& path) const {
        return scheme + "://[::1]:" + std::to_string(port) + path;
    }

    Server server;
    int port = 0;
    // Raised by a logger on the server's threads and read by the test, hence atomic. It stays 0 in
    // tests that install no logger.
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
            // Five fields parted by bars: method, Content-Type, Content-Length, token, body. A
            // missing length reads "none", so it can be told from a length of 0; a bare GET gives
            // "GET||none||".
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
            // Held by a shared pointer because the provider runs after this handler has returned.
            auto total = std::make_shared<std::size_t>(std::stoul(req.matches[1]));
            res.set_chunked_content_provider("application/octet-stream", [total](std::size_t offset, httplib::DataSink& sink) {
                // httplib calls the provider again and again with the bytes sent so far. A total
                // of 150000 goes out as 65536, 65536 and 18928 bytes, and the call at offset
                // 150000 ends the body. No length is announced, so the client has to count.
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
                                         // The announced gibibyte can't be delivered, so once
                                         // released the provider gives up and the connection is
                                         // dropped.
                                         return false;
                                     });
        });
        s.Get("/redirect-out", [](const httplib::Request&, httplib::Response& res) {
            res.set_redirect("http://example.com/elsewhere");
        });
        s.Get("/redirect-in", [this](const httplib::Request&, httplib::Response& res) {
            // The port is read when a request arrives, by which time start() has set it.
            res.set_redirect(web.url("http", "/json"));
        });
        // Relative to /redirect-relative this means /json, so the client has to resolve it against
        // the address it asked for.
        s.Get("/redirect-relative", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("json"); });
        s.Get("/redirect-loop", [](const httplib::Request&, httplib::Response& res) {
            res.set_redirect("/redirect-loop");
        });
        s.Get("/redirect-dot", [this](const httplib::Request&, httplib::Response& res) {
            // The final dot makes a name that is not literally "localhost", though a resolver may
            // well lead it to this computer.
            res.set_redirect("http://localhost.:" + std::to_string(web.port) + "/json");
        });
        s.Get("/port", [](const httplib::Request& req, httplib::Response& res) {
            // The port on the client's side identifies the TCP connection the request came over.
            res.set_content(std::to_string(req.remote_port), "text/plain");
        });
        s.set_logger([this](const httplib::Request&, const httplib::Response&) { ++web.requests; });
        web.start();
    }

    // Declared before the client, so the client and its open connections go first, while the
    // server is still running.
    Running<httplib::Server> web;
    CurlHttpClient client;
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

    // No route matches this path, so httplib itself answers 404; that too has to arrive as a
    // reply.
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
    // The expected texts follow the field order of the echo handler. In the POST case 20 is the
    // length of the JSON body, and the empty field behind it is the token that was not sent.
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
    // A loose bound for slow machines, yet well below the 30 s for which the handler would hold
    // the reply.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

// The time-out bounds the whole exchange: a server that keeps sending a little, in the body or in
// endless headers, still cannot hold the caller past it.
TEST(HttpDeadline, AReplyThatNeverEndsIsCutOffAtTheDeadline) {
    struct Case {
        const char* name;
        itest::HostileServer::Script script;
    };
    // A piece comes every 200 ms, about seven within the 1500 ms allowed, so a time-out that
    // starts anew whenever data arrives would not fire. The first body, at one byte a piece, would
    // need over five hours to reach its 100000 bytes.
    const Case cases[] = {
        {"body trickled within its length",
         {"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100000\r\n\r\n", " ", 200ms}},
        {"chunked body trickled", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", "1\r\n \r\n", 200ms}},
        {"headers trickled", {"HTTP/1.1 200 OK\r\n", "X-Slow: 1\r\n", 200ms}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        itest::HostileServer server(c.script);
        ASSERT_GT(server.port, 0);
        // A new client for each case, so that no connection or other state carries over from the
        // one before.
        CurlHttpClient client;
        HttpRequest request = get(server.url("/api/nodes"), 1500ms);
        auto result = fetch(client, request);
        ASSERT_TRUE(result);
        ASSERT_FALSE(result->ok());
        EXPECT_EQ(result->error().description, "The request timed out");
        // The server counts a request once its head has arrived, so 1 also shows that the client
        // did not try again after the time-out.
        EXPECT_EQ(server.requests, 1);
    }
}

// Headers that never end are refused at their cap, as soon as it is reached: neither the time nor the
// memory they take grows with what the server sends.
TEST(HttpHeaderCap, EndlessHeadersFailLongBeforeTheDeadline) {
    struct Case {
        const char* name;
        std::string piece;
        std::optional<std::string> says;  // nullopt: libcurl's own limit on one line, in its words
    };
    // Each piece of the first case completes one header line and adds 1011 bytes, so 64 KiB is
    // passed at about the 65th. The second case never sends a line end, so a single line grows
    // until libcurl refuses it.
    const Case cases[] = {
        {"many lines", "X-Flood: " + std::string(1000, 'f') + "\r\n", "The reply's headers are larger than 64 KiB"},
        {"one endless line", std::string(4096, 'f'), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        itest::HostileServer server({"HTTP/1.1 200 OK\r\nX-Flood: ", c.piece, 0ms});
        ASSERT_GT(server.port, 0);
        CurlHttpClient client;
        const auto start = std::chrono::steady_clock::now();
        // The deadline lies beyond both the 10 s checked below and the 20 s that fetch() waits, so
        // a client that stops only at its deadline fails the test.
        auto result = fetch(client, get(server.url("/api/nodes"), 30s));
        ASSERT_TRUE(result);
        ASSERT_FALSE(result->ok());
        if (c.says) {
            EXPECT_EQ(result->error().description, *c.says);
        }
        EXPECT_NE(result->error().description, "The request timed out");
        EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    }
}

TEST_F(HttpTest, RequestsToTheSameServerShareOneConnection) {
    // The requests run one after the other: the first has to be finished before its connection can
    // be used again. Each body is the client port the server saw, so equal bodies mean one
    // connection.
    auto first = fetch(client, get(web.url("http", "/port")));
    auto second = fetch(client, get(web.url("http", "/port")));
    ASSERT_TRUE(first && first->ok() && second && second->ok()) << describe(first) << " / " << describe(second);
    EXPECT_EQ((*first)->body, (*second)->body) << "the second request came from another client port";
}

// The client works on the main loop: requests under way to this computer (which need no name
// lookup) keep no thread of their own. The server's threads all exist from its start.
TEST_F(HttpTest, RequestsUnderWayToThisComputerKeepNoThread) {
    // The server starts its threads as it begins to accept; one answer shows that it has.
    ASSERT_TRUE(fetch(client, get(web.url("http", "/json")))->ok());
    // Counted after a complete exchange, so threads that the server or the client start on first
    // use are already included.
    const std::size_t before = threadsOfThisProcess();
    bool completed = false;
    std::vector<std::unique_ptr<PendingRequest>> pending;
    // Both forms are tried, the address literal and the name localhost, as neither may cost a
    // thread for a lookup.
    for (const std::string& url : {web.url("http", "/stall"), "http://localhost:" + std::to_string(web.port) + "/stall"})
        pending.push_back(client.send(get(url), [&](Result<HttpResponse>) { completed = true; }));
    // The condition is never true, so this simply turns the loop for 300 ms and lets both requests
    // get under way.
    itest::spinUntil([] { return false; }, 300ms);
    EXPECT_EQ(threadsOfThisProcess(), before);
    // Had one of them already ended, the thread count above would say nothing about requests in
    // progress.
    EXPECT_FALSE(completed);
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
    // Reads back the port the kernel chose, since the bind asked for port 0.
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
    // The limit itself must pass and one byte more must fail, both with a length announced and
    // without one.
    const Case cases[] = {
        {"/size/" + limit, true},
        {"/chunked/" + limit, true},
        {"/size/" + over, false},     // announced by Content-Length
        {"/chunked/" + over, false},  // found out while it arrives
        {"/announced-huge", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // /announced-huge stalls for longer than these 5 s, so a client that merely counted bytes
        // would report a time-out instead of the size.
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
    // Names that only look local are refused like any outside host: one that begins with
    // localhost, one with a final dot, and a private network address. The IPv6 address appears in
    // the message without its brackets.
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
        // Calls send directly, because fetch() would hide whether the completion ran inside it.
        // The handle has to live until the result is there, since dropping it withdraws the
        // request.
        auto pending = client.send(get(c.url), [&](Result<HttpResponse> r) { result.emplace(std::move(r)); });
        EXPECT_FALSE(result.has_value()) << "completed from inside send";
        ASSERT_TRUE(itest::spinUntil([&] { return result.has_value(); }));
        ASSERT_FALSE(result->ok());
        EXPECT_EQ(result->error().description, c.description);
    }
}

TEST_F(HttpTest, RedirectsFollowTheSameRuleAsRequests) {
    struct Case {
        const char* path;
        const char* says;  // the body, or the failure
        bool followed;
    };
    // A followed case is compared by the final body, a refused one by its failure text. Both
    // refusals carry the message of a direct request behind a prefix, and the loop shows that the
    // number of hops is limited.
    const Case cases[] = {
        {"/redirect-in", R"({"height": 42})", true},
        {"/redirect-relative", R"({"height": 42})", true},
        {"/redirect-out", "Refused a redirection: Refusing to send an unencrypted request to example.com: "
                          "plain http is allowed only to this computer", false},
        {"/redirect-dot", "Refused a redirection: Refusing to send an unencrypted request to localhost.: "
                          "plain http is allowed only to this computer", false},
        {"/redirect-loop", "Too many redirections", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        auto result = fetch(client, get(web.url("http", c.path)));
        ASSERT_TRUE(result);
        // Must hold before the next line, which reads the body of a success or the error of a
        // failure according to the expected outcome.
        ASSERT_EQ(result->ok(), c.followed) << describe(result);
        EXPECT_EQ(c.followed ? (*result)->body : result->error().description, c.says);
    }
}

TEST_F(HttpTest, DroppedRequestNeverCompletes) {
    bool completed = false;
    for (const char* path : {"/stall", "/json"}) {
        auto pending = client.send(get(web.url("http", path)), [&](Result<HttpResponse>) { completed = true; });
        // Dropped before the loop has turned. /stall would still be waiting by the end of the
        // test, while /json would have completed soon if it were still alive.
        pending.reset();
    }
    {
        // A refused address is completed from the loop and not by the network, so this covers the
        // other way a completion can be delivered; the end of the block drops the handle.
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
    // "IP:::1" is the prefix "IP:" followed by the address ::1, the host that Running::url puts
    // into its addresses.
    itest::Issued forLoopback = authority.issue("localhost", {"DNS:localhost", "IP:::1"});
    itest::Issued forElsewhere = authority.issue("directory.example", {"DNS:directory.example"});
    struct Case {
        const char* name;
        const itest::Issued& served;
        bool clientTrustsAuthority;
        bool succeeds;
    };
    // Each failing case has one thing wrong: the second a signer the client does not know, the
    // third a certificate from the trusted signer for another name.
    const Case cases[] = {
        {"trusted authority, matching name", forLoopback, true, true},
        {"unknown authority", forLoopback, false, false},
        {"trusted authority, other name", forElsewhere, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new server for each case, so its request count starts at 0 and the check for failed
        // handshakes means something.
        Running<httplib::SSLServer> web(c.served.certificate.get(), c.served.key.get());
        ASSERT_TRUE(web.server.is_valid());
        web.server.Get("/status", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("ok", "text/plain");
        });
        // Runs after a request has been handled, so a connection given up during the handshake
        // leaves the count at 0.
        web.server.set_logger([&](const httplib::Request&, const httplib::Response&) { ++web.requests; });
        web.start();

        CurlHttpClient tlsClient(c.clientTrustsAuthority ? std::vector<std::string>{authority.pem()}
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

// The variables OpenSSL reads name the trusted authorities in place of the system's, so that a
// test, or a machine with a private authority, uses the standard way: alone or together, for the
// server and for an https:// proxy in front of it alike.
TEST_F(HttpsTest, TheStandardVariablesNameTheTrustedAuthorities) {
    itest::Issued forLoopback = authority.issue("localhost", {"DNS:localhost", "DNS:directory.example", "IP:::1"});
    Running<httplib::SSLServer> web(forLoopback.certificate.get(), forLoopback.key.get());
    web.server.Get("/status", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
    web.start();
    itest::Issued forProxy = authority.issue("localhost", {"DNS:localhost"});
    itest::ConnectProxy proxy(web.port, forProxy.certificate.get(), forProxy.key.get());
    ASSERT_GT(proxy.port, 0);
    const std::string outside = "https://directory.example:" + std::to_string(web.port) + "/status";

    itest::TempDir tmp;
    itest::writeFile(tmp / "authority.pem", authority.pem());
    std::filesystem::create_directory(tmp / "certs");
    {
        // A folder of authorities is read by the hash of each one's name.
        const std::string pem = authority.pem();
        BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
        X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
        ASSERT_NE(certificate, nullptr);
        char name[16];
        std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(certificate));
        itest::writeFile(tmp / "certs/" + name, pem);
        X509_free(certificate);
        BIO_free(bio);
    }
    struct Case {
        const char* name;
        std::optional<std::string> file;
        std::optional<std::string> folder;
        bool succeeds;
    };
    const Case cases[] = {
        {"SSL_CERT_FILE", tmp / "authority.pem", std::nullopt, true},
        {"SSL_CERT_DIR", std::nullopt, tmp / "certs", true},
        {"both", tmp / "authority.pem", tmp / "certs", true},
        {"neither", std::nullopt, std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnvironment environment{{"SSL_CERT_FILE", c.file}, {"SSL_CERT_DIR", c.folder},
                                      {"https_proxy", std::nullopt}, {"HTTPS_PROXY", std::nullopt},
                                      {"all_proxy", std::nullopt},   {"ALL_PROXY", std::nullopt}};
        CurlHttpClient tlsClient;
        auto result = fetch(tlsClient, get(web.url("https", "/status")));
        ASSERT_TRUE(result);
        EXPECT_EQ(result->ok(), c.succeeds) << describe(result);

        // The proxy's own TLS is judged by the same authorities as the server's.
        const std::size_t tunnelsBefore = proxy.requestLines().size();
        environment.set("https_proxy", proxy.url());
        CurlHttpClient proxiedClient;
        auto proxied = fetch(proxiedClient, get(outside));
        ASSERT_TRUE(proxied);
        EXPECT_EQ(proxied->ok(), c.succeeds) << describe(proxied);
        // Without a trusted proxy the request never reaches it in the clear, nor goes around it.
        EXPECT_EQ(proxy.requestLines().size(), tunnelsBefore + (c.succeeds ? 1 : 0));
    }
}

// Public authorities vouch for names in subjectAltName alone; a certificate naming its host only
// in its Common Name is refused, from the server and from an https:// proxy alike, before anything
// is sent.
TEST_F(HttpsTest, ACertificateThatNamesItsHostOnlyInItsCommonNameIsRefused) {
    itest::Issued named = authority.issue("localhost", {"DNS:localhost", "DNS:directory.example", "IP:::1"});
    itest::Issued commonNameOnly = authority.issue("localhost", {});
    struct Case {
        const char* name;
        const itest::Issued& server;
        const itest::Issued* proxy;
        bool succeeds;
    };
    const Case cases[] = {
        {"named server", named, nullptr, true},
        {"server named only in its Common Name", commonNameOnly, nullptr, false},
        {"named server through a named proxy", named, &named, true},
        {"proxy named only in its Common Name", named, &commonNameOnly, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Running<httplib::SSLServer> web(c.server.certificate.get(), c.server.key.get());
        web.server.Get("/status", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
        web.server.set_logger([&](const httplib::Request&, const httplib::Response&) { ++web.requests; });
        web.start();
        ScopedEnvironment environment{{"https_proxy", std::nullopt}, {"HTTPS_PROXY", std::nullopt},
                                      {"all_proxy", std::nullopt},   {"ALL_PROXY", std::nullopt}};
        std::optional<itest::ConnectProxy> proxy;
        std::string url = "https://localhost:" + std::to_string(web.port) + "/status";
        if (c.proxy) {
            proxy.emplace(web.port, c.proxy->certificate.get(), c.proxy->key.get());
            ASSERT_GT(proxy->port, 0);
            environment.set("https_proxy", proxy->url());
            url = "https://directory.example:" + std::to_string(web.port) + "/status";
        }
        CurlHttpClient tlsClient({authority.pem()});
        auto result = fetch(tlsClient, get(url));
        ASSERT_TRUE(result);
        EXPECT_EQ(result->ok(), c.succeeds) << describe(result);
        if (!c.succeeds && !result->ok()) {
            EXPECT_NE(result->error().description.find("SSL certificate problem"), std::string::npos)
                << describe(result);
            EXPECT_EQ(web.requests, 0) << "the request went out over a connection it should have refused";
        }
        if (proxy) {
            EXPECT_EQ(proxy->requestLines().size(), c.succeeds ? 1u : 0u);
        }
    }
}

// One request a connection, answered with the client's port: two answers that differ show that a
// second connection was made.
void answerEachConnectionOnce(Running<httplib::SSLServer>& web) {
    web.server.set_keep_alive_max_count(1);
    web.server.Get("/port", [](const httplib::Request& req, httplib::Response& res) {
        res.set_content(std::to_string(req.remote_port), "text/plain");
    });
    web.start();
}

// A server that closes each connection is met again with the TLS session of the last one, not a
// whole new handshake: what a request every few seconds to the directory costs.
TEST_F(HttpsTest, ANewConnectionToTheSameServerResumesItsTlsSession) {
    itest::Issued forLoopback = authority.issue("localhost", {"DNS:localhost", "IP:::1"});
    Running<httplib::SSLServer> web(forLoopback.certificate.get(), forLoopback.key.get());
    answerEachConnectionOnce(web);

    CurlHttpClient tlsClient({authority.pem()});
    auto first = fetch(tlsClient, get(web.url("https", "/port")));
    auto second = fetch(tlsClient, get(web.url("https", "/port")));
    ASSERT_TRUE(first && first->ok()) << describe(first);
    ASSERT_TRUE(second && second->ok()) << describe(second);
    ASSERT_NE((*first)->body, (*second)->body) << "the server kept the connection open";
    SSL_CTX* context = web.server.ssl_context();
    EXPECT_EQ(SSL_CTX_sess_hits(context), 1) << "the second connection made a whole new handshake";
}

// The bundle of authorities is read and parsed once, not for every connection: a whole system
// bundle costs tens of milliseconds each time. A bundle that has become unreadable in between shows
// it, since a new connection that read it again would fail. A folder of authorities (which Debian's
// libcurl names by default) would turn that keeping off, so none is named unless SSL_CERT_DIR does.
TEST_F(HttpsTest, ANewConnectionKeepsTheParsedBundleOfAuthorities) {
    itest::Issued forLoopback = authority.issue("localhost", {"DNS:localhost", "IP:::1"});
    Running<httplib::SSLServer> web(forLoopback.certificate.get(), forLoopback.key.get());
    answerEachConnectionOnce(web);

    itest::TempDir tmp;
    const std::string bundle = tmp / "bundle.pem";
    itest::writeFile(bundle, authority.pem());
    ScopedEnvironment environment{{"SSL_CERT_FILE", bundle}, {"SSL_CERT_DIR", std::nullopt}};
    CurlHttpClient tlsClient;
    auto first = fetch(tlsClient, get(web.url("https", "/port")));
    ASSERT_TRUE(first && first->ok()) << describe(first);
    itest::writeFile(bundle, "no certificate here\n");
    auto second = fetch(tlsClient, get(web.url("https", "/port")));
    ASSERT_TRUE(second && second->ok()) << "the bundle was read again: " << describe(second);
    EXPECT_NE((*first)->body, (*second)->body) << "the server kept the connection open";

    // A new client reads the bundle as it is now, so that the test above shows the keeping.
    CurlHttpClient freshClient;
    auto fresh = fetch(freshClient, get(web.url("https", "/port")));
    ASSERT_TRUE(fresh);
    EXPECT_FALSE(fresh->ok()) << "an unreadable bundle was trusted";
}

// The environment's proxy is the way out for outside hosts; a request for this computer never
// takes it, whatever the environment says.
TEST_F(HttpsTest, TheEnvironmentsProxyCarriesOutsideRequestsOnly) {
    // One certificate serves both ways in: directory.example is checked through the tunnel,
    // localhost and ::1 on the direct connections.
    itest::Issued served = authority.issue("directory.example", {"DNS:directory.example", "DNS:localhost", "IP:::1"});
    Running<httplib::SSLServer> tls(served.certificate.get(), served.key.get());
    tls.server.Get("/status", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
    tls.start();
    Running<httplib::Server> plain;
    plain.server.Get("/status", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
    plain.start("::");  // both loopback addresses
    itest::ConnectProxy proxy(tls.port);
    ASSERT_GT(proxy.port, 0);

    // The other spellings and the exception lists are unset, so settings of the machine running
    // the test can't turn requests away from this proxy or send them to another.
    ScopedEnvironment environment{{"http_proxy", proxy.url()}, {"https_proxy", proxy.url()},
                                  {"HTTPS_PROXY", std::nullopt}, {"all_proxy", proxy.url()},
                                  {"no_proxy", std::nullopt}, {"NO_PROXY", std::nullopt}};
    CurlHttpClient client({authority.pem()});
    // The proxy never looks this name up and leads to the local TLS server, so a success means the
    // client left the name to the proxy. The certificate is still checked against
    // directory.example.
    const std::string outside = "https://directory.example:" + std::to_string(tls.port) + "/status";
    auto through = fetch(client, get(outside));
    ASSERT_TRUE(through && through->ok()) << describe(through);
    EXPECT_EQ((*through)->body, "ok");
    const std::vector<std::string> tunnelled{"CONNECT directory.example:" + std::to_string(tls.port) + " HTTP/1.1"};
    // Compares the whole list: exactly one CONNECT, with the name and port as the client asked for
    // them.
    EXPECT_EQ(proxy.requestLines(), tunnelled);

    const std::string plainPort = std::to_string(plain.port);
    for (const std::string& url : {"http://[::1]:" + plainPort + "/status", "http://127.0.0.1:" + plainPort + "/status",
                                   "http://localhost:" + plainPort + "/status",
                                   "https://[::1]:" + std::to_string(tls.port) + "/status",
                                   "https://localhost:" + std::to_string(tls.port) + "/status"}) {
        SCOPED_TRACE(url);
        auto direct = fetch(client, get(url));
        ASSERT_TRUE(direct && direct->ok()) << describe(direct);
        EXPECT_EQ((*direct)->body, "ok");
    }
    // Still the single line from before, after five requests that each had a proxy set for their
    // scheme.
    EXPECT_EQ(proxy.requestLines(), tunnelled) << "a request for this computer went to the proxy";

    // The environment's own exceptions still hold: this name then goes to the resolver, which does
    // not know it.
    environment.set("no_proxy", "directory.example");
    // The failure is the evidence here: through the proxy this same address succeeded above. The 5
    // s limit how long a slow resolver can hold the test.
    auto excepted = fetch(client, get(outside, 5s));
    ASSERT_TRUE(excepted);
    EXPECT_FALSE(excepted->ok());
    EXPECT_EQ(proxy.requestLines(), tunnelled);
}

// A system that calls itself GNOME but has none of GNOME's settings installed: GIO would end the
// process on reading them, so the request goes as the environment says (directly, here). GIO keeps
// the empty set of settings for the rest of the process; CTest runs each case in a process of its own.
TEST_F(HttpsTest, ADesktopWithoutGnomesSettingsLeavesTheRequestToTheEnvironment) {
    itest::TempDir empty;
    ScopedEnvironment environment{{"https_proxy", std::nullopt}, {"HTTPS_PROXY", std::nullopt},
                                  {"all_proxy", std::nullopt},   {"ALL_PROXY", std::nullopt},
                                  {"XDG_CURRENT_DESKTOP", "GNOME"}, {"GSETTINGS_SCHEMA_DIR", empty.path()},
                                  {"XDG_DATA_DIRS", empty.path()}};
    CurlHttpClient client({authority.pem()});
    auto result = fetch(client, get("https://directory.invalid/status", 5s));
    ASSERT_TRUE(result);
    EXPECT_FALSE(result->ok()) << "a name that does not resolve, reached directly";
}

TEST(DesktopProxyTest, TheResolversListBecomesTheFirstProxyLibcurlSpeaks) {
    using orvek::linux_shell::curlProxyFor;
    struct Case {
        std::vector<std::string> proxies;
        std::optional<std::string> curl;
    };
    const Case cases[] = {
        {{"direct://"}, ""},
        {{"http://127.0.0.1:3128"}, "http://127.0.0.1:3128"},
        {{"https://proxy.example:443", "direct://"}, "https://proxy.example:443"},
        {{"socks://proxy.example:1080"}, "socks5h://proxy.example:1080"},
        {{"socks4://proxy.example:1080"}, "socks4://proxy.example:1080"},
        // Kinds libcurl does not speak are passed over for the next.
        {{"ftp://proxy.example:21", "bogus", "direct://"}, ""},
        {{"ftp://proxy.example:21"}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const Case& c : cases) {
        const std::string first = c.proxies.empty() ? "(none)" : c.proxies.front();
        EXPECT_EQ(curlProxyFor(c.proxies), c.curl) << first;
    }
}

// With no proxy in the environment, as GNOME and KDE Plasma keep it, the desktop's setting for the
// URL is the way out: here GNOME's, read by GIO from a settings file of the test's own. This
// computer is still reached directly, even with no exception for it in the settings.
TEST_F(HttpsTest, TheDesktopsProxyCarriesOutsideRequestsWhenTheEnvironmentNamesNone) {
    itest::Issued served = authority.issue("directory.example", {"DNS:directory.example", "IP:::1"});
    Running<httplib::SSLServer> tls(served.certificate.get(), served.key.get());
    tls.server.Get("/status", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
    tls.start();
    itest::ConnectProxy proxy(tls.port);
    ASSERT_GT(proxy.port, 0);
    itest::TempDir config;
    std::filesystem::create_directories(config / "glib-2.0/settings");
    itest::writeFile(config / "glib-2.0/settings/keyfile",
                     "[system/proxy]\nmode='manual'\nignore-hosts=@as []\n\n[system/proxy/https]\n"
                     "host='[::1]'\nport=" + std::to_string(proxy.port) + "\n");

    ScopedEnvironment environment{{"http_proxy", std::nullopt}, {"https_proxy", std::nullopt},
                                  {"HTTPS_PROXY", std::nullopt}, {"all_proxy", std::nullopt},
                                  {"ALL_PROXY", std::nullopt},   {"no_proxy", std::nullopt},
                                  {"NO_PROXY", std::nullopt},    {"XDG_CURRENT_DESKTOP", "GNOME"},
                                  {"GSETTINGS_BACKEND", "keyfile"}, {"XDG_CONFIG_HOME", config.path()}};
    CurlHttpClient client({authority.pem()});
    auto through = fetch(client, get("https://directory.example:" + std::to_string(tls.port) + "/status"));
    ASSERT_TRUE(through && through->ok()) << describe(through);
    EXPECT_EQ((*through)->body, "ok");
    const std::vector<std::string> tunnelled{"CONNECT directory.example:" + std::to_string(tls.port) + " HTTP/1.1"};
    EXPECT_EQ(proxy.requestLines(), tunnelled);

    auto direct = fetch(client, get("https://[::1]:" + std::to_string(tls.port) + "/status"));
    ASSERT_TRUE(direct && direct->ok()) << describe(direct);
    EXPECT_EQ(proxy.requestLines(), tunnelled) << "a request for this computer went to the proxy";
}

}  // namespace
