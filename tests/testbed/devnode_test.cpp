// The development node, driven as the application drives it: configuration files written to a data
// folder, the real executable started with the real arguments, answers read over real loopback
// sockets. The expected file texts are written out here on purpose, apart from any writer, so that
// a drift on either side shows.
#include "test_support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <array>
#include <csignal>
#include <filesystem>
#include <functional>
#include <thread>

namespace orvek::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Bounds a node that should end by itself or after a signal. A run over this limit has exitCode -1
// and so fails the checks for a particular exit code.
constexpr auto kRunTimeout = 10s;
// Bounds the wait for something to appear: a port, an answer, a line of output. RawHttp::fill
// multiplies its count by 1000 to get milliseconds, so it has to stay a number of whole seconds.
constexpr auto kReadyTimeout = 10s;

// 23 lines with no line feed after the last. The drift cases below name lines by number, such as 4
// for enable_voting and 23 for rpc_path, so adding or moving a line here means changing them too.
constexpr const char* kNodeTemplate = R"toml([node]
enable_upnp = false
peering_port = @P@
enable_voting = false
preconfigured_peers = ["127.0.0.1", "@H@"]
allow_local_peers = true
preconfigured_representatives = ["@R@"]
online_weight_minimum = "1"
io_threads = 2
network_threads = 2
work_threads = 1
signature_checker_threads = 1
bootstrap_connections = 2
bootstrap_connections_max = 8
[node.ipc.tcp]
enable = true
address = "::1"
port = @P2@
[rpc]
enable = true
[rpc.child_process]
enable = false
rpc_path = "@E@")toml";

// Eight lines, again with no line feed at the end. The cases that add a line feed or cut the last
// line count on both.
constexpr const char* kRpcTemplate = R"toml(address = "::1"
port = @P1@
enable_control = false
[process]
io_threads = 2
ipc_address = "::1"
ipc_port = @P2@
num_ipc_connections = 2)toml";

std::string replaceAll(std::string text, const std::string& from, const std::string& to)
{
    // Goes on after the inserted text, so a replacement that contains the searched text, such as
    // one backslash turned into two, does not loop forever. from must not be empty.
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// Replaces the one occurrence of from; a case whose edit misses would test nothing.
void replaceOnce(std::string& text, const std::string& from, const std::string& to)
{
    // A failed ASSERT leaves only this function. The test is then marked as failed and goes on
    // with the text unchanged.
    const auto at = text.find(from);
    ASSERT_NE(at, std::string::npos) << "\"" << from << "\" not in:\n" << text;
    ASSERT_EQ(text.find(from, at + 1), std::string::npos) << "\"" << from << "\" occurs twice";
    text.replace(at, from.size(), to);
}

// Backslashes are doubled first; the other way round, those added before quotes would be doubled
// as well. The text a"b\c becomes a\"b\\c.
std::string tomlEscape(const std::string& text)
{
    return replaceAll(replaceAll(text, "\\", "\\\\"), "\"", "\\\"");
}

// A plain TCP client connection, held open for as long as the object lives.
class Connection {
public:
    Connection(const std::string& host, int port)
    {
        // A colon occurs only in numeric IPv6 addresses. Both branches use inet_pton, so host has
        // to be an address and not a name.
        const bool v6 = host.find(':') != std::string::npos;
        fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        bool ok = false;
        if (v6) {
            sockaddr_in6 address{};
            address.sin6_family = AF_INET6;
            address.sin6_port = htons(static_cast<std::uint16_t>(port));
            ::inet_pton(AF_INET6, host.c_str(), &address.sin6_addr);
            ok = ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
        } else {
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(static_cast<std::uint16_t>(port));
            ::inet_pton(AF_INET, host.c_str(), &address.sin_addr);
            ok = ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
        }
        // EXPECT and not ASSERT, because ASSERT returns from the function and cannot be used in a
        // constructor. The test goes on with an unconnected socket, and later steps fail too.
        EXPECT_TRUE(ok) << "cannot connect to " << host << " port " << port;
    }
    ~Connection() { ::close(fd_); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    int fd() const { return fd_; }

private:
    int fd_ = -1;
};

// HTTP written and read by hand on one connection, so that a test decides exactly which bytes the
// node gets and when, and sees exactly what it answers.
class RawHttp {
public:
    // The head is the status line and headers without the blank line after them. A status of -1
    // means that a complete reply came but did not start with HTTP/1.1.
    struct Reply {
        int status = 0;  // 0: the connection ended or nothing came in time
        std::string head;
        std::string body;
    };

    explicit RawHttp(int port) : connection_("::1", port) {}

    // extraHeaders goes in as it is, so each header in it must end with its own line break. The
    // body is the last part of the text, which lets a test cut the request at a known place.
    static std::string post(const std::string& body, const std::string& extraHeaders = "")
    {
        return "POST / HTTP/1.1\r\nHost: [::1]\r\nContent-Type: application/json\r\n" + extraHeaders +
               "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }

    void send(const std::string& bytes)
    {
        // MSG_NOSIGNAL turns writing to a closed connection into a failed assertion; otherwise
        // SIGPIPE could end the whole test program.
        ASSERT_EQ(::send(connection_.fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
    }

    // Takes one reply off the front of buffer_ and reads more only when that reply is incomplete.
    // Replies to several requests sent at once can therefore be fetched one call at a time.
    Reply next()
    {
        Reply reply;
        auto headEnd = std::string::npos;
        while ((headEnd = buffer_.find("\r\n\r\n")) == std::string::npos) {
            if (!fill()) {
                return reply;
            }
        }
        reply.head = buffer_.substr(0, headEnd);
        // Header names may come in any case, so the search runs on a lowered copy. Lowering keeps
        // all positions, so the index found also fits the original head.
        std::string lowered = reply.head;
        std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        const auto at = lowered.find("\r\ncontent-length:");
        // 17 is the length of the searched text: the line break and "content-length:". stoul skips
        // the space after it. Without the header the body counts as empty, as it should for a 100
        // reply.
        const auto length = at == std::string::npos ? 0 : std::stoul(reply.head.substr(at + 17));
        while (buffer_.size() < headEnd + 4 + length) {
            if (!fill()) {
                // The body did not arrive in full. The head is filled in, but status stays 0, so a
                // check for a real status fails.
                return reply;
            }
        }
        // "HTTP/1.1 " has nine characters, so the three digits of the status start at index 9.
        reply.status = reply.head.starts_with("HTTP/1.1 ") ? std::stoi(reply.head.substr(9, 3)) : -1;
        reply.body = buffer_.substr(headEnd + 4, length);
        // Removes the head, the four characters of the blank line and the body. What follows
        // belongs to the next reply.
        buffer_.erase(0, headEnd + 4 + length);
        return reply;
    }

    // True when the node closed the connection and sent nothing more before it did.
    bool endedByNode()
    {
        // Reads until the connection ends or nothing comes for kReadyTimeout. Only the first sets
        // ended_, so a node that keeps the connection open gives false after that wait.
        while (fill()) {
        }
        return ended_ && buffer_.empty();
    }

private:
    // Adds one chunk of at most 4096 bytes to buffer_. Returns false both at the end of the
    // connection and when time runs out; ended_ tells the two apart.
    bool fill()
    {
        pollfd ready{connection_.fd(), POLLIN, 0};
        // The limit holds for one wait, not for a whole reply, so a reply that trickles in may
        // take longer in total.
        if (ended_ || ::poll(&ready, 1, static_cast<int>(kReadyTimeout.count() * 1000)) != 1) {
            return false;
        }
        std::array<char, 4096> chunk{};
        const auto n = ::recv(connection_.fd(), chunk.data(), chunk.size(), 0);
        // A reset connection counts as ended, just like an orderly close.
        if (n <= 0) {
            ended_ = true;
            return false;
        }
        buffer_.append(chunk.data(), static_cast<std::size_t>(n));
        return true;
    }

    Connection connection_;
    // Bytes received but not yet returned by next.
    std::string buffer_;
    bool ended_ = false;
};

// Voluntary context switches of all the process's threads: each one is a thread going back to
// sleep, so their count over a quiet stretch is how often the process woke up.
long long wakeUps(pid_t pid)
{
    long long total = 0;
    // Each entry is a thread that exists right now; the count of one that has ended is no longer
    // included.
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        std::ifstream status(task.path() / "status");
        for (std::string line; std::getline(status, line);) {
            // Compared from the start of the line, so that the nonvoluntary count, whose name
            // contains this one, is left out.
            if (line.starts_with("voluntary_ctxt_switches:")) {
                total += std::stoll(line.substr(line.find(':') + 1));
            }
        }
    }
    return total;
}

// A listening socket that keeps a port busy, bound the way another server would bind it.
class PortBlocker {
public:
    PortBlocker(const std::string& address, int port)
    {
        fd_ = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int yes = 1;
        // Lets a blocker on :: hold the port for IPv4 as well.
        const int no = 0;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
        sockaddr_in6 bound{};
        bound.sin6_family = AF_INET6;
        bound.sin6_port = htons(static_cast<std::uint16_t>(port));
        ::inet_pton(AF_INET6, address.c_str(), &bound.sin6_addr);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<const sockaddr*>(&bound), sizeof bound), 0);
        // Listening is what makes the port busy: on Linux, two sockets with SO_REUSEADDR may both
        // bind a port as long as neither listens.
        EXPECT_EQ(::listen(fd_, 4), 0);
    }
    ~PortBlocker() { ::close(fd_); }
    PortBlocker(const PortBlocker&) = delete;
    PortBlocker& operator=(const PortBlocker&) = delete;

private:
    int fd_ = -1;
};

struct Manifest {
    std::string genesisHash;
    std::string genesisPublicKey;
    std::string representative;
};

Manifest readManifest()
{
    // A manifest that is missing, not JSON or without one of the three keys throws. Harness reads
    // it in its constructor, so the test then fails before its body runs.
    const auto manifest = json::parse(readFile(resourcesDir() + "/orvek-alpha.json"));
    return {manifest.at("genesisHash"), manifest.at("genesisPublicKey"), manifest.at("representative")};
}

// What a test varies in the configuration; the defaults are what the application writes.
struct Settings {
    // The peering port. RPC and IPC take the next two, so 20000 stands for 20000, 20001 and 20002.
    // Harness fills this struct by position, so the order of the fields matters.
    int port = 0;
    // Put into the file without escaping, so it must not contain a quote or a backslash.
    std::string host;
    std::string representative;
    // Kept unescaped; renderTexts escapes it.
    std::string rpcPath;
};

struct ConfigTexts {
    std::optional<std::string> node;  // nullopt: the file is not written
    std::optional<std::string> rpc;
};

ConfigTexts renderTexts(const Settings& s)
{
    // Both templates go through the same replacements, and a marker that a text does not have
    // changes nothing. "@P@" does not match inside "@P1@", because its second @ must follow the P
    // directly.
    const auto fill = [&](std::string text) {
        text = replaceAll(text, "@P@", std::to_string(s.port));
        text = replaceAll(text, "@P1@", std::to_string(s.port + 1));
        text = replaceAll(text, "@P2@", std::to_string(s.port + 2));
        text = replaceAll(text, "@H@", s.host);
        text = replaceAll(text, "@R@", s.representative);
        return replaceAll(text, "@E@", tomlEscape(s.rpcPath));
    };
    return {fill(kNodeTemplate), fill(kRpcTemplate)};
}

class Harness {
public:
    Harness()
        : port_(freePortTrio()),
          manifest_(readManifest()),
          settings_{port_, data_.path(), manifest_.representative, resourcesDir() + "/orvek-rpc"}
    {
    }

    // Three other free ports in place of the first ones, written into the configuration from then on.
    void pickOtherPorts()
    {
        port_ = freePortTrio();
        settings_.port = port_;
    }

    ConfigTexts render(const Settings& s) const { return renderTexts(s); }
    ConfigTexts render() const { return render(settings_); }

    void write(const ConfigTexts& texts) const
    {
        // A text that is not set leaves the folder as it is; it does not delete a file written
        // earlier.
        if (texts.node) {
            writeFile(data_.path() + "/config-node.toml", *texts.node);
        }
        if (texts.rpc) {
            writeFile(data_.path() + "/config-rpc.toml", *texts.rpc);
        }
    }

    std::string nodePath() const { return resourcesDir() + "/orvek-node"; }
    // The node wants exactly these arguments in this order, as RejectsAnyOtherArguments checks.
    std::vector<std::string> args() const
    {
        return {"--daemon", "--network=test", "--data_path=" + data_.path()};
    }
    // For a node that is expected to serve. The returned Child kills it if the test ends early.
    Child start(const Environment& env = {}) const { return Child::start(nodePath(), args(), env); }
    // For a node that is expected to end by itself, because of its configuration, a busy port or a
    // crash switch.
    RunResult runNode(const Environment& env = {}) const
    {
        return run(nodePath(), args(), env, kRunTimeout);
    }

    std::optional<json> rpc(const json& request, int* status = nullptr) const
    {
        const auto body = httpPostJson("::1", port_ + 1, request.dump(), status);
        if (!body) {
            return std::nullopt;
        }
        // Parses without exceptions. nullopt means that no response came, while a body that is not
        // JSON comes back as a discarded value.
        return json::parse(*body, nullptr, false);
    }
    std::string blockCount() const
    {
        const auto answer = rpc({{"action", "block_count"}});
        // contains is false for a discarded value and for an array, so a broken answer does not
        // throw here.
        return answer && answer->contains("count") ? answer->at("count").get<std::string>() : "";
    }
    bool rpcReady() const { return !blockCount().empty(); }
    // Gives up as soon as the node ends, so that a rejected configuration fails the test at once.
    bool waitForRpc(Child& node) const
    {
        // The wait also ends with true when the node has ended, so rpcReady is asked once more to
        // tell the two cases apart.
        return waitUntil([&] { return rpcReady() || !node.running(); }, kReadyTimeout) && rpcReady();
    }
    json peers() const { return rpc({{"action", "peers"}}).value_or(json()).value("peers", json()); }

    // Returns once the process is reaped, so its ports and files are no longer in use when the
    // caller checks them or starts the next node.
    void stopWithSigint(Child& node) const
    {
        node.signal(SIGINT);
        const auto result = node.waitFor(kRunTimeout);
        // Leaves before result is used if the node did not end in time.
        ASSERT_TRUE(result) << "still running after SIGINT";
        EXPECT_EQ(result->exitCode, 0) << result->err;
    }

protected:
    // Members are built in this order, and settings_ is made from the three before it, so it has
    // to stay last. A Child in a test body is gone before the folder is removed.
    TempDir data_;
    int port_;
    Manifest manifest_;
    Settings settings_;
};

// GoogleTest makes a new fixture object for each test, so no test sees the folder or ledger of
// another.
class DevNode : public ::testing::Test, protected Harness {};

// Whether the kernel shows the process with SIGINT blocked. One read, as the kernel writes the file
// whole only for a reader that takes it at once.
bool sigintBlocked(pid_t pid)
{
    const int status = ::open(("/proc/" + std::to_string(pid) + "/status").c_str(), O_RDONLY | O_CLOEXEC);
    std::array<char, 1 << 16> buffer{};
    const ssize_t n = status < 0 ? -1 : ::read(status, buffer.data(), buffer.size());
    if (status >= 0) {
        ::close(status);
    }
    const std::string text(buffer.data(), static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    const auto at = text.find("\nSigBlk:");
    return at != std::string::npos && (std::stoull(text.substr(at + 9, 20), nullptr, 16) >> (SIGINT - 1)) & 1U;
}

// The application stops a node it has just started as soon as it is asked: the interrupt then
// arrives while the node is still being set up. The node blocks it from its entry point on, before
// any of its own start-up, and must then end cleanly once its loop takes it, never by the signal's
// default action, which reads as a crash. (The signal is sent once the kernel shows it blocked: a
// signal sent while the kernel is still replacing the forked copy by the program would reach the
// copy's own, default, handling; a node that has begun to log is past that for certain, and its
// wait for signals shows them unblocked.)
TEST_F(DevNode, StopsCleanlyOnASigintSentWhileItIsStillStarting)
{
    write(render());
    for (int attempt = 0; attempt < 5; ++attempt) {
        auto node = start();
        ASSERT_TRUE(waitUntil(
            [&] { return sigintBlocked(node.pid()) || !node.outSoFar().empty() || !node.running(); },
            kReadyTimeout));
        node.signal(SIGINT);
        const auto result = node.waitFor(kRunTimeout);
        ASSERT_TRUE(result) << "still running after SIGINT";
        EXPECT_EQ(result->signal, 0) << "attempt " << attempt << " ended by a signal";
        EXPECT_EQ(result->exitCode, 0) << "attempt " << attempt << ": " << result->err;
    }
}

TEST_F(DevNode, AnswersRpcForAnAcceptedConfigurationAndReleasesPortsOnSigint)
{
    write(render());
    auto node = start();
    ASSERT_TRUE(waitForRpc(node)) << node.errSoFar();

    // A fresh ledger holds the genesis block, and this start added one.
    const auto count = rpc({{"action", "block_count"}});
    ASSERT_TRUE(count);
    // Counts are strings in this protocol, also when they are numbers. Comparing the whole object
    // makes an additional field fail too.
    EXPECT_EQ(*count, (json{{"count", "2"}, {"unchecked", "0"}, {"cemented", "2"}}));

    const auto genesis =
        rpc({{"action", "block_info"}, {"hash", manifest_.genesisHash}, {"json_block", true}});
    ASSERT_TRUE(genesis && genesis->contains("contents"));
    const auto& contents = genesis->at("contents");
    ASSERT_TRUE(contents.is_object()) << *genesis;
    EXPECT_EQ(contents.value("source", ""), manifest_.genesisPublicKey);
    EXPECT_EQ(contents.value("representative", ""), manifest_.representative);
    EXPECT_EQ(genesis->value("height", ""), "1");

    int status = 0;
    // Complete request bodies, sent through httpPostJson because the last one lacks its closing
    // brace and could not be built as a json value.
    const std::vector<std::pair<std::string, std::string>> errors = {
        {json{{"action", "block_info"}, {"hash", std::string(64, 'A')}, {"json_block", true}}.dump(),
         "Block not found"},
        {R"({"action":"self_destruct"})", "Unknown command"},
        {R"({"action": "block_count")", "Unable to parse JSON"},
    };
    for (const auto& [request, message] : errors) {
        const auto body = httpPostJson("::1", port_ + 1, request, &status);
        ASSERT_TRUE(body) << request;
        // Errors of the protocol are told in the body; the HTTP status stays 200.
        EXPECT_EQ(status, 200) << request;
        EXPECT_EQ(json::parse(*body, nullptr, false), (json{{"error", message}})) << request;
    }

    // Peers are the connections open on the peering port right now, over IPv4 or IPv6.
    EXPECT_EQ(peers(), "");
    {
        // Reaches the same listener as the IPv6 connection, so the node lists it under its mapped
        // address, ::ffff:127.0.0.1.
        const Connection overV4("127.0.0.1", port_);
        // Optional, so that this connection can be closed while the other stays open.
        std::optional<Connection> overV6;
        overV6.emplace("::1", port_);
        ASSERT_TRUE(waitUntil([&] { return peers().size() == 2; }, kReadyTimeout)) << peers();
        // One answer is kept for the next three checks, so that they all look at the same moment.
        const auto connected = peers();
        EXPECT_TRUE(connected.is_object());
        EXPECT_EQ(connected.begin()->get<std::string>(), "18");
        EXPECT_TRUE(connected.dump().find("[::ffff:127.0.0.1]:") != std::string::npos) << connected;
        overV6.reset();
        EXPECT_TRUE(waitUntil([&] { return peers().size() == 1; }, kReadyTimeout)) << peers();
    }
    EXPECT_TRUE(waitUntil([&] { return peers() == ""; }, kReadyTimeout)) << peers();
    EXPECT_TRUE(portOpen("::1", port_ + 2));

    stopWithSigint(node);
    // All three ports, and the peering port over both families, since it is served on both.
    for (const auto& [host, port] : {std::pair{"127.0.0.1", port_}, std::pair{"::1", port_},
                                     std::pair{"::1", port_ + 1}, std::pair{"::1", port_ + 2}}) {
        EXPECT_FALSE(portOpen(host, port)) << host << " port " << port;
    }
    // The output files belong to node and not to the process, so they can still be read after its
    // end.
    EXPECT_NE(node.outSoFar().find("shutting down"), std::string::npos) << node.outSoFar();
}

// The node runs on users' machines all day, so between requests it must sleep, whatever its
// clients leave open: a kept-alive connection after its reply, one that never sent a byte, one
// with half a request, a peer. And each of them still works afterwards.
TEST_F(DevNode, SleepsBetweenRequestsWhateverClientsHoldOpen)
{
    write(render());
    auto node = start();
    ASSERT_TRUE(waitForRpc(node)) << node.errSoFar();

    // Opened on the peering port, so it is the one entry expected in the list of peers below.
    const Connection peer("::1", port_);
    RawHttp silent(port_ + 1);
    RawHttp half(port_ + 1);
    const std::string blockCount = json{{"action", "block_count"}}.dump();
    half.send(RawHttp::post(blockCount).substr(0, 60));
    RawHttp keptAlive(port_ + 1);
    // Asked last, on the connection that stays: its answer shows the node took in the others.
    ASSERT_TRUE(waitUntil(
        [&] {
            keptAlive.send(RawHttp::post(json{{"action", "peers"}}.dump()));
            const auto reply = keptAlive.next();
            const auto answer = json::parse(reply.body, nullptr, false);
            // is_object is checked as well as the size, because a plain JSON string also has size
            // 1.
            const auto peers = answer.is_object() ? answer.value("peers", json()) : json();
            return reply.status == 200 && peers.is_object() && peers.size() == 1;
        },
        kReadyTimeout));

    // Nothing may be sent to the node between the two counts, as each request would wake it.
    const auto before = wakeUps(node.pid());
    std::this_thread::sleep_for(2s);
    // A loop that checks its connections every few milliseconds wakes hundreds of times in this
    // stretch; a couple allow for the node still settling after the last reply.
    EXPECT_LE(wakeUps(node.pid()) - before, 2);

    // From here each connection held open is used again, to show that the quiet stretch did not
    // cost it its place.
    keptAlive.send(RawHttp::post(blockCount));
    EXPECT_EQ(keptAlive.next().status, 200);
    // Continues at byte 60, where the first half stopped; together they are one complete request.
    half.send(RawHttp::post(blockCount).substr(60));
    const auto completed = half.next();
    EXPECT_EQ(completed.status, 200);
    EXPECT_EQ(json::parse(completed.body, nullptr, false).value("count", ""), "2") << completed.body;
    silent.send(RawHttp::post(blockCount));
    EXPECT_EQ(silent.next().status, 200);

    // Connections held open do not delay the stop.
    stopWithSigint(node);
    // The node has ended, so the connection must be closed, with no bytes left after the replies
    // already read.
    EXPECT_TRUE(keptAlive.endedByNode());
}

struct HttpCase {
    const char* name;
    std::string request;
    std::vector<int> statuses;  // of the replies, in order
    bool closes;                // the node closes the connection after the last one
};

// What HTTP/1.1 clients send, well-formed or not, and whether the connection is kept after it.
TEST_F(DevNode, SpeaksHttpAsClientsExpect)
{
    write(render());
    auto node = start();
    ASSERT_TRUE(waitForRpc(node)) << node.errSoFar();

    const auto count = json{{"action", "block_count"}}.dump();
    // The request with two million bytes announces a body but sends none, so the refusal has to
    // come from the head alone. The unfinished head never gets its blank line; the node has to
    // answer once the size is exceeded instead of waiting for the end.
    const std::vector<HttpCase> cases = {
        {"two requests in one write", RawHttp::post(count) + RawHttp::post(count), {200, 200}, false},
        {"client closes", RawHttp::post(count, "Connection: close\r\n"), {200}, true},
        {"HTTP/1.0", "POST / HTTP/1.0\r\nContent-Length: " + std::to_string(count.size()) + "\r\n\r\n" + count,
         {200}, true},
        {"stray line break after a body", RawHttp::post(count) + "\r\n" + RawHttp::post(count), {200, 200}, false},
        {"GET", "GET / HTTP/1.1\r\nHost: [::1]\r\n\r\n", {405}, true},
        {"body too large", "POST / HTTP/1.1\r\nContent-Length: 2000000\r\n\r\n", {413}, true},
        {"length out of any range", "POST / HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n", {413}, true},
        {"length not a number", "POST / HTTP/1.1\r\nContent-Length: 1e3\r\n\r\n", {400}, true},
        {"two lengths", "POST / HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\n{}", {400}, true},
        {"chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n", {501}, true},
        {"not HTTP", "hello there\r\n\r\n", {400}, true},
        {"folded header", "POST / HTTP/1.1\r\nHost: a\r\n b\r\nContent-Length: 0\r\n\r\n", {400}, true},
        {"head too large", "POST / HTTP/1.1\r\nX-Filler: " + std::string(9000, 'a') + "\r\n\r\n", {431}, true},
        {"head too large, unfinished", "POST / HTTP/1.1\r\nX-Filler: " + std::string(9000, 'a'), {431}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new connection for each case, because many of them leave the old one closed.
        RawHttp client(port_ + 1);
        client.send(c.request);
        // Replies must come in the order of the requests, one for each status listed.
        for (const int status : c.statuses) {
            const auto reply = client.next();
            EXPECT_EQ(reply.status, status) << reply.head;
            if (status == 200) {
                EXPECT_EQ(json::parse(reply.body, nullptr, false).value("count", ""), "2") << reply.body;
            }
        }
        // An open connection is proved by one more request on it; waiting for a close that never
        // comes would cost the full timeout.
        if (c.closes) {
            EXPECT_TRUE(client.endedByNode());
        } else {
            client.send(RawHttp::post(count));
            EXPECT_EQ(client.next().status, 200) << "the connection is kept for further requests";
        }
    }

    // A client that waits for leave to send its body gets it, then its answer.
    RawHttp client(port_ + 1);
    const auto request = RawHttp::post(count, "Expect: 100-continue\r\n");
    // The body is the last part of the request, so everything before its length counted from the
    // end is the head.
    const auto bodyAt = request.size() - count.size();
    client.send(request.substr(0, bodyAt));
    // Read before the body is sent. A node that waited for the body first would send nothing, and
    // status would be 0 after the timeout.
    EXPECT_EQ(client.next().status, 100);
    client.send(request.substr(bodyAt));
    const auto reply = client.next();
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(json::parse(reply.body, nullptr, false).value("count", ""), "2") << reply.body;
    stopWithSigint(node);
}

TEST_F(DevNode, LedgerSurvivesRestartsAndGrows)
{
    write(render());
    std::vector<int> counts;
    // Two starts on the same data folder. Each adds a block, so the counts are 2 and then 3.
    for (int i = 0; i < 2; ++i) {
        auto node = start();
        ASSERT_TRUE(waitForRpc(node)) << node.errSoFar();
        counts.push_back(std::stoi(blockCount()));
        stopWithSigint(node);
    }
    EXPECT_EQ(counts[1], counts[0] + 1);
    const auto ledger = data_.path() + "/devnode-ledger.json";
    // Readable and writable by the owner only.
    EXPECT_EQ(fileMode(ledger), 0600U);
    // Read after the node has ended, so this compares what was stored with the count the node
    // reported while it ran.
    EXPECT_EQ(json::parse(readFile(ledger)).at("blocks").size(), static_cast<std::size_t>(counts[1]));
    // No temporary file may remain beside the ledger after a normal stop.
    EXPECT_FALSE(std::filesystem::exists(ledger + ".tmp"));

    // A damaged ledger stops the node rather than being silently replaced by a new one.
    writeFile(ledger, R"({"network": "orvek-alpha", "blocks": [)");
    // The node has to end by itself, with the exit code it also uses for a rejected configuration,
    // and name the damaged file.
    const auto result = runNode();
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_NE(result.err.find("devnode-ledger.json"), std::string::npos) << result.err;
}

// Paths and hosts are what users have: spaces, non-ASCII letters, and in the RPC path even the two
// characters TOML makes special.
TEST_F(DevNode, AcceptsEscapedRpcPathAndAnyHostAndEndsOnSigterm)
{
    // Contains a space, quotes, a backslash and letters outside ASCII. The real folder has these
    // characters unescaped; only the configuration text escapes them.
    const auto odd = data_.path() + "/Orvek \"Node\" \\ ünïcode";
    std::filesystem::create_directory(odd);
    // copy_file also copies the permissions, which matters because the node rejects an rpc_path
    // that is not executable.
    std::filesystem::copy_file(resourcesDir() + "/orvek-rpc", odd + "/orvek-rpc");
    // A copy, so that the ports and representative stay those of the fixture and only the two
    // paths change.
    Settings settings = settings_;
    settings.rpcPath = odd + "/orvek-rpc";
    settings.host = "/home/jo smith/.orvek ünïcode";
    write(render(settings));

    auto node = start();
    ASSERT_TRUE(waitForRpc(node))
        << node.errSoFar() << readFile(data_.path() + "/config-node.toml");
    node.signal(SIGTERM);
    const auto result = node.waitFor(kRunTimeout);
    ASSERT_TRUE(result);
    // SIGTERM is a normal stop like SIGINT, so the node exits with 0 and is not reported as killed
    // by a signal.
    EXPECT_EQ(result->exitCode, 0) << result->err;
}

struct DriftCase {
    // Becomes part of the test's name, so it has to be unique and made of letters, digits or
    // underscores.
    const char* name;
    std::function<void(ConfigTexts&, const Settings&)> edit;  // of the accepted texts
    // Searched for within the line, so a case may give only the part that identifies the
    // difference.
    const char* expected;                                      // in the one line the node prints
};

class ConfigDrift : public ::testing::TestWithParam<DriftCase>, protected Harness {};

TEST_P(ConfigDrift, IsRejectedWithALineNamingTheDifference)
{
    // Starts from texts the node accepts, so the edit is the only reason for a rejection.
    auto texts = render();
    GetParam().edit(texts, settings_);
    write(texts);
    const auto result = runNode();
    EXPECT_EQ(result.exitCode, 2) << result.out << result.err;
    // Has to pass for the next check to mean something: with empty output, both sides of that
    // comparison would be the same largest value.
    EXPECT_NE(result.err.find(GetParam().expected), std::string::npos) << result.err;
    // One line, so that it reads well in the application's log.
    EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << result.err;
    // The node has ended and may not leave anything listening on the peering port.
    EXPECT_FALSE(portOpen("::1", port_));
}

// The port at this distance from the peering port, as it appears in the files.
std::string port(const Settings& s, int offset) { return std::to_string(s.port + offset); }

// The line numbers in the expected texts follow from the two templates: 23 lines for the node and
// 8 for RPC. A text that is still valid TOML must be rejected too, since the node compares it line
// by line.
const std::vector<DriftCase> kDriftCases = {
    {"TrailingLineFeedInNodeConfig", [](ConfigTexts& t, const Settings&) { *t.node += "\n"; },
     "config-node.toml ends with a line feed after line 23"},
    {"TrailingLineFeedInRpcConfig", [](ConfigTexts& t, const Settings&) { *t.rpc += "\n"; },
     "config-rpc.toml ends with a line feed after line 8"},
    {"CrLfLineEnds", [](ConfigTexts& t, const Settings&) { *t.node = replaceAll(*t.node, "\n", "\r\n"); },
     R"(config-node.toml line 1 differs: expected "[node]", found "[node]\r")"},
    {"VotingEnabled",
     [](ConfigTexts& t, const Settings&) {
         replaceOnce(*t.node, "enable_voting = false", "enable_voting = true");
     },
     R"(line 4 differs: expected "enable_voting = false", found "enable_voting = true")"},
    {"SpacingAroundEquals",
     [](ConfigTexts& t, const Settings& s) {
         // Means the same in TOML, so this shows that the text is compared and not just the
         // values.
         replaceOnce(*t.node, "peering_port = " + port(s, 0), "peering_port=" + port(s, 0));
     },
     "config-node.toml line 3 differs"},
    {"RpcPortNotNextToPeering",
     [](ConfigTexts& t, const Settings& s) {
         // With 20000 as peering port this turns 20001 into 20005. The line feed makes sure that
         // the whole number is matched.
         replaceOnce(*t.rpc, "port = " + port(s, 1) + "\n", "port = " + port(s, 5) + "\n");
     },
     "config-rpc.toml port is"},
    {"IpcPortInNodeConfig",
     [](ConfigTexts& t, const Settings& s) {
         // The leading line feed ties the match to a key that is exactly port, not one that merely
         // ends in it.
         replaceOnce(*t.node, "\nport = " + port(s, 2), "\nport = " + port(s, 3));
     },
     "[node.ipc.tcp] port is"},
    {"IpcPortInRpcConfig",
     [](ConfigTexts& t, const Settings& s) {
         // Gives the IPC connection the port that RPC itself uses.
         replaceOnce(*t.rpc, "ipc_port = " + port(s, 2), "ipc_port = " + port(s, 1));
     },
     "[process] ipc_port is"},
    {"PeeringPortOutOfRange",
     [](ConfigTexts& t, const Settings& s) {
         // Renders both files anew, so that they agree with each other and only the range is
         // wrong. From 65534 the third port would be 65536, above the highest possible 65535, so
         // 65533 is the last usable peering port.
         Settings high = s;
         high.port = 65534;
         t = renderTexts(high);
     },
     "peering_port 65534 is outside 1..65533"},
    {"OtherRepresentative",
     [](ConfigTexts& t, const Settings& s) {
         // The replacement is orvek_1 followed by 59 times the digit 3; the expected text holds
         // only its start, up to the fourth 3.
         replaceOnce(*t.node, s.representative, "orvek_1" + std::string(59, '3'));
     },
     "representative \"orvek_13333"},
    {"RpcPathMissing",
     [](ConfigTexts& t, const Settings&) { replaceOnce(*t.node, "/orvek-rpc\"", "/orvek-rpc-gone\""); },
     "orvek-rpc-gone\" does not name an existing executable file"},
    {"RpcPathNotExecutable",
     [](ConfigTexts& t, const Settings& s) {
         // The manifest is a file that surely exists, as the fixture has read it, so only the
         // missing execute permission is left to object to. The search uses the unescaped path, so
         // the build folder's path must not contain a quote or a backslash.
         replaceOnce(*t.node, s.rpcPath, resourcesDir() + "/orvek-alpha.json");
     },
     "orvek-alpha.json\" does not name an existing executable file"},
    {"RpcPathBackslashNotEscaped",
     [](ConfigTexts& t, const Settings&) { replaceOnce(*t.node, "rpc_path = \"", "rpc_path = \"\\opt"); },
     "config-node.toml is not valid TOML at line 23"},
    {"ExtraLineAtTheEnd", [](ConfigTexts& t, const Settings&) { *t.node += "\nlog_to_cerr = true"; },
     "config-node.toml has more than 23 lines: line 24 is \"log_to_cerr = true\""},
    {"LastLineMissing", [](ConfigTexts& t, const Settings&) { t.rpc = t.rpc->substr(0, t.rpc->rfind('\n')); },
     "config-rpc.toml ends after line 7; expected line 8: \"num_ipc_connections = 2\""},
    {"NotToml", [](ConfigTexts& t, const Settings&) { *t.rpc = "[process\n"; },
     "config-rpc.toml is not valid TOML at line 1"},
    {"RpcConfigMissing", [](ConfigTexts& t, const Settings&) { t.rpc.reset(); }, "config-rpc.toml is missing"},
};

std::string driftCaseName(const ::testing::TestParamInfo<DriftCase>& param) { return param.param.name; }

// Gives each case a name of its own, for example
// DevNode/ConfigDrift.IsRejectedWithALineNamingTheDifference/NotToml, by which it can be run
// alone.
INSTANTIATE_TEST_SUITE_P(DevNode, ConfigDrift, ::testing::ValuesIn(kDriftCases), driftCaseName);

TEST_F(DevNode, RejectsAnyOtherArguments)
{
    write(render());
    const auto dataArg = "--data_path=" + data_.path();
    // No arguments, no data folder, the right ones in another order, another network, one too
    // many, a relative path and a folder that does not exist. The configuration is valid, so only
    // the arguments can be the reason for the exit.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"--daemon", "--network=test"},
        {"--network=test", "--daemon", dataArg},
        {"--daemon", "--network=live", dataArg},
        {"--daemon", "--network=test", dataArg, "--verbose"},
        {"--daemon", "--network=test", "--data_path=relative/folder"},
        {"--daemon", "--network=test", dataArg + "/no-such-folder"},
    };
    for (const auto& args : cases) {
        const auto result = run(nodePath(), args, {}, kRunTimeout);
        // Only for the message when a check fails.
        std::string joined;
        for (const auto& a : args) {
            joined += a + " ";
        }
        EXPECT_EQ(result.exitCode, 2) << joined;
        // rfind with position 0 looks at the very start only, so the message must begin with the
        // program's name.
        EXPECT_EQ(result.err.rfind("orvek-node: ", 0), 0U) << joined << ": " << result.err;
    }
}

TEST_F(DevNode, FailsToStartWhenAPortIsBusy)
{
    const std::vector<std::pair<std::string, int>> busy = {{"::", 0}, {"::1", 1}, {"::1", 2}};
    for (const auto& [address, offset] : busy) {
        // The ports were free when picked; a test running beside this one can take another of the
        // three before the node binds it, which then names that port. New ports, and again.
        RunResult result;
        int port = 0;
        for (int attempt = 0; attempt < 5; ++attempt) {
            if (attempt > 0) pickOtherPorts();
            write(render());
            port = port_ + offset;
            const PortBlocker blocker(address, port);
            result = runNode();
            const bool anotherTaken = result.err.find(std::to_string(port)) == std::string::npos &&
                                      result.err.find("Address already in use") != std::string::npos;
            if (!anotherTaken) break;
        }
        EXPECT_EQ(result.exitCode, 3) << address << " port " << port << ": " << result.err;
        EXPECT_NE(result.err.find(std::to_string(port)), std::string::npos) << result.err;
    }
}

TEST_F(DevNode, SecondNodeOnTheSamePortsFailsToStart)
{
    write(render());
    auto first = start();
    ASSERT_TRUE(waitForRpc(first)) << first.errSoFar();

    // Provides a data folder of its own for the second node. Its ports are not used: the settings
    // below are copied from the first.
    Harness other;
    Settings same = settings_;
    same.host = "/elsewhere";
    other.write(render(same));
    // Folder and host differ from the first node's, so the shared ports are the only thing the two
    // can collide on.
    const auto second = run(nodePath(), other.args(), {}, kRunTimeout);
    EXPECT_EQ(second.exitCode, 3) << second.err;
    EXPECT_TRUE(rpcReady()) << "the first node must keep serving";
}

// --- fault switches, each seen as a user of the node would see it --------------------------------

TEST_F(DevNode, ReadyDelayKeepsRpcClosedAtFirst)
{
    write(render());
    // Taken before the start, so the time measured is at least as long as the delay inside the
    // node.
    const auto started = std::chrono::steady_clock::now();
    // Long enough that the peering port is surely open well before, even on a loaded machine.
    auto node = start({{"ORVEK_DEVNODE_READY_DELAY_MS", "1500"}});
    ASSERT_TRUE(waitUntil([&] { return portOpen("127.0.0.1", port_); }, kReadyTimeout))
        << node.errSoFar();
    // Checked as soon as the peering port answers, while most of the 1500 ms should still lie
    // ahead.
    EXPECT_FALSE(portOpen("::1", port_ + 1));
    ASSERT_TRUE(waitForRpc(node)) << node.errSoFar();
    EXPECT_GE(std::chrono::steady_clock::now() - started, 1500ms);
    stopWithSigint(node);
}

TEST_F(DevNode, GenesisSourceSwitchServesAnotherGenesis)
{
    write(render());
    // 64 characters, the same length as the hash asked for in the first test.
    const std::string other(64, 'F');
    auto node = start({{"ORVEK_DEVNODE_GENESIS_SOURCE", other}});
    ASSERT_TRUE(waitForRpc(node)) << node.errSoFar();
    const auto genesis =
        rpc({{"action", "block_info"}, {"hash", manifest_.genesisHash}, {"json_block", true}});
    ASSERT_TRUE(genesis);
    // The block is still found under the hash from the manifest; only its source differs. That is
    // the mismatch a client would have to notice.
    EXPECT_EQ(genesis->at("contents").value("source", ""), other);
}

TEST_F(DevNode, RpcFaultSwitchBreaksEveryAnswer)
{
    write(render());
    struct Case {
        const char* value;
        int status;
        // Looks at the body only; status is compared separately for each request.
        std::function<void(const std::string& body)> check;
    };
    const std::vector<Case> cases = {
        {"500", 500, [](const std::string& body) { EXPECT_TRUE(json::parse(body, nullptr, false).is_object()) << body; }},
        {"malformed", 200, [](const std::string& body) { EXPECT_TRUE(json::parse(body, nullptr, false).is_discarded()) << body; }},
        {"array", 200, [](const std::string& body) { EXPECT_EQ(body, "[]"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        auto node = start({{"ORVEK_DEVNODE_RPC_FAULT", c.value}});
        // Waits for the port and not for waitForRpc, which needs a proper count and so would never
        // succeed with these answers.
        ASSERT_TRUE(waitUntil([&] { return portOpen("::1", port_ + 1); }, kReadyTimeout)) << node.errSoFar();
        for (const char* action : {"block_count", "peers"}) {
            int status = 0;
            const auto body = httpPostJson("::1", port_ + 1, json{{"action", action}}.dump(), &status);
            ASSERT_TRUE(body);
            EXPECT_EQ(status, c.status);
            c.check(*body);
        }
        // Frees the ports for the next round, which starts another node on the same ones.
        stopWithSigint(node);
    }
}

TEST_F(DevNode, CrashSwitchEndsTheNodeAsAsked)
{
    write(render());
    struct Case {
        Environment env;
        int exitCode;
        int signal;
    };
    // Without a status or signal the node exits with 1. A death by signal has exitCode -1, because
    // the two fields of RunResult exclude each other.
    const std::vector<Case> cases = {
        {{{"ORVEK_DEVNODE_CRASH_AFTER_MS", "0"}}, 1, 0},
        {{{"ORVEK_DEVNODE_CRASH_AFTER_MS", "0"}, {"ORVEK_DEVNODE_CRASH_STATUS", "7"}}, 7, 0},
        {{{"ORVEK_DEVNODE_CRASH_AFTER_MS", "0"}, {"ORVEK_DEVNODE_CRASH_SIGNAL", "9"}}, -1, SIGKILL},
        {{{"ORVEK_DEVNODE_CRASH_AFTER_MS", "0"}, {"ORVEK_DEVNODE_CRASH_SIGNAL", "15"}}, -1, SIGTERM},
    };
    for (const auto& c : cases) {
        const auto result = runNode(c.env);
        EXPECT_EQ(result.exitCode, c.exitCode) << result.out << result.err;
        EXPECT_EQ(result.signal, c.signal);
    }

    // Later, the node first works as usual and then goes away on its own.
    auto node = start({{"ORVEK_DEVNODE_CRASH_AFTER_MS", "1000"}, {"ORVEK_DEVNODE_CRASH_STATUS", "5"}});
    // The node must have answered before its 1000 ms are over; if it has already gone, waitForRpc
    // gives false.
    ASSERT_TRUE(waitForRpc(node)) << node.errSoFar();
    const auto result = node.waitFor(kRunTimeout);
    ASSERT_TRUE(result);
    // The status asked for, and not the 0 of a normal stop.
    EXPECT_EQ(result->exitCode, 5);
    EXPECT_FALSE(portOpen("::1", port_ + 1));
}

TEST_F(DevNode, IgnoreSigintSwitchLeavesOnlySigtermToEndIt)
{
    write(render());
    auto node = start({{"ORVEK_DEVNODE_IGNORE_SIGINT", "1"}});
    ASSERT_TRUE(waitForRpc(node)) << node.errSoFar();
    node.signal(SIGINT);
    // Signals arrive some time after they are sent. Waiting for this line proves that SIGINT was
    // handled, so the checks below do not pass merely because it is still on its way.
    ASSERT_TRUE(waitUntil([&] { return node.outSoFar().find("SIGINT ignored") != std::string::npos; },
                          kReadyTimeout))
        << node.outSoFar();
    EXPECT_TRUE(node.running());
    EXPECT_TRUE(rpcReady());
    node.signal(SIGTERM);
    const auto result = node.waitFor(kRunTimeout);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->exitCode, 0);
}

TEST_F(DevNode, RejectsUnknownOrMalformedSwitches)
{
    write(render());
    // A word, a negative number, a fraction, a status above the highest possible 255, and a name
    // that does not exist: each has to be refused instead of being ignored.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"ORVEK_DEVNODE_READY_DELAY_MS", "soon"},
        {"ORVEK_DEVNODE_READY_DELAY_MS", "-5"},
        {"ORVEK_DEVNODE_RPC_FAULT", "404"},
        {"ORVEK_DEVNODE_CRASH_AFTER_MS", "1.5"},
        {"ORVEK_DEVNODE_CRASH_STATUS", "256"},
        {"ORVEK_DEVNODE_CRASH_SIGNAL", "17"},  // SIGCHLD ends nothing
        {"ORVEK_DEVNODE_IGNORE_SIGINT", "yes"},
        {"ORVEK_DEVNODE_READY_DELAY", "100"},  // a misspelt name
    };
    for (const auto& [name, value] : cases) {
        Environment env{{name, value}};
        // These two say how to crash, so the crash itself is requested as well. The tested value
        // is then the only thing wrong.
        if (name == "ORVEK_DEVNODE_CRASH_STATUS" || name == "ORVEK_DEVNODE_CRASH_SIGNAL") {
            env["ORVEK_DEVNODE_CRASH_AFTER_MS"] = "0";
        }
        const auto result = runNode(env);
        // A node that took the value would serve until the timeout or crash; the exit code and the
        // name in the message rule both out.
        EXPECT_EQ(result.exitCode, 2) << name << "=" << value << ": " << result.err;
        EXPECT_NE(result.err.find(name), std::string::npos) << result.err;
    }
}

TEST(OrvekRpc, SaysWhatItIs)
{
    const auto result = run(resourcesDir() + "/orvek-rpc", {}, {}, kRunTimeout);
    EXPECT_EQ(result.exitCode, 0);
    // The whole of stdout, including the line feed at its end, so any additional output fails the
    // test.
    EXPECT_EQ(result.out,
              "orvek-rpc: development stand-in; the development node serves RPC itself\n");
}

}  // namespace
}  // namespace orvek::test
