// OpenSSL is loaded by the first https request and not before; where it cannot be, https requests
// fail with the reason while plain http goes on. This program links no OpenSSL of its own, as the
// application does not, and its server is OpenSSL's command-line tool in a child process.
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hostile_server.h"
#include "linux/http_client.h"
#include "linux/process_launcher.h"
#include "support.h"

namespace {

using namespace std::chrono_literals;
using orvek::Result;
using orvek::linux_shell::CurlHttpClient;
using orvek::platform::HttpRequest;
using orvek::platform::HttpResponse;
using orvek::platform::PendingRequest;

bool openSslIsMapped() {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        if (line.find("/libssl.so") != std::string::npos || line.find("/libcrypto.so") != std::string::npos)
            return true;
    }
    return false;
}

Result<HttpResponse> fetch(CurlHttpClient& client, const std::string& url) {
    std::optional<Result<HttpResponse>> result;
    HttpRequest request;
    request.url = url;
    request.timeout = 10s;
    std::unique_ptr<PendingRequest> pending =
        client.send(std::move(request), [&](Result<HttpResponse> r) { result.emplace(std::move(r)); });
    if (!itest::spinUntil([&] { return result.has_value(); }, 20s)) return orvek::Error{"no completion"};
    return std::move(*result);
}

// Runs a command to its end, with these variables set in its environment; its exit status.
// Everything the child needs is laid out before fork, so that it only calls exec.
int run(std::vector<std::string> command, std::vector<std::string> variables = {}) {
    std::vector<char*> argv;
    for (std::string& argument : command) argv.push_back(argument.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& variable : variables) envp.push_back(variable.data());
    for (char** variable = environ; *variable; ++variable) {
        const std::string_view assignment(*variable);
        const std::string_view name = assignment.substr(0, assignment.find('=') + 1);
        bool replaced = false;
        for (const std::string& mine : variables) replaced |= std::string_view(mine).substr(0, name.size()) == name;
        if (!replaced) envp.push_back(*variable);
    }
    envp.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execvpe(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

const itest::HostileServer::Script plainReply{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", "", 1s};
const char* const wrongOpenSslRun = "--https-with-a-wrong-openssl";

// The other side of the last test, as the whole of a process. Exits 0 when everything is as it
// should be.
int httpsWithAWrongOpenSsl() {
    itest::HostileServer plain(plainReply);
    CurlHttpClient client;
    const std::string secureUrl = "https://[::1]:" + std::to_string(plain.port) + "/";
    Result<HttpResponse> secure = fetch(client, secureUrl);
    const std::string said = secure.ok() ? "HTTP " + std::to_string(secure->status) : secure.error().description;
    if (said.rfind("HTTPS needs OpenSSL 3, and the libssl.so.3 found has no ", 0) != 0 || plain.requests != 0) {
        std::fprintf(stderr, "the https request said: %s\n", said.c_str());
        return 1;
    }
    // Plain http is not affected, and a second https request says the same.
    Result<HttpResponse> reply = fetch(client, plain.url("/status"));
    if (!reply.ok() || reply->body != "ok") {
        const std::string why = reply.ok() ? "the body " + reply->body : reply.error().description;
        std::fprintf(stderr, "plain http failed: %s\n", why.c_str());
        return 1;
    }
    Result<HttpResponse> again = fetch(client, secureUrl);
    if (again.ok() || again.error().description != said) {
        std::fprintf(stderr, "the second https request said otherwise\n");
        return 1;
    }
    return 0;
}

TEST(TlsOnDemand, OpenSslIsLoadedByTheFirstHttpsRequestAndNotBefore) {
    ASSERT_FALSE(openSslIsMapped()) << "this test program must not link OpenSSL itself";

    itest::TempDir dir;
    ASSERT_EQ(run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                   "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:::1", "-days", "2",
                   "-keyout", dir / "key.pem", "-out", dir / "certificate.pem"}),
              0);

    CurlHttpClient client({itest::readFile(dir / "certificate.pem")});
    itest::HostileServer plain(plainReply);
    Result<HttpResponse> answer = fetch(client, plain.url("/status"));
    ASSERT_TRUE(answer.ok()) << answer.error().description;
    EXPECT_EQ(answer->body, "ok");
    EXPECT_FALSE(openSslIsMapped()) << "plain http loaded OpenSSL";

    orvek::linux_shell::PosixProcessLauncher launcher;
    itest::Pipe output;
    orvek::platform::LaunchSpec server;
    server.program = "/usr/bin/openssl";
    server.arguments = {"s_server", "-accept", "[::1]:0", "-cert", dir / "certificate.pem", "-key", dir / "key.pem",
                        "-www"};
    server.outputFd = output.writeEnd();
    auto child = launcher.launch(server, [](orvek::platform::ExitStatus) {});
    ASSERT_TRUE(child.ok()) << child.error().description;
    // The line comes in one write, flushed as soon as the server listens.
    const std::string listening = "ACCEPT [::1]:";
    const std::string said = output.readUntil(listening);
    ASSERT_NE(said.find(listening), std::string::npos) << said;
    const std::size_t from = said.find(listening) + listening.size();
    const std::string port = said.substr(from, said.find_first_not_of("0123456789", from) - from);
    ASSERT_FALSE(port.empty()) << said;

    Result<HttpResponse> reply = fetch(client, "https://[::1]:" + port + "/");
    (*child)->kill();
    ASSERT_TRUE(reply.ok()) << reply.error().description;
    EXPECT_EQ(reply->status, 200);
    EXPECT_TRUE(openSslIsMapped());
}

// In a process of its own, whose library path leads to a "libssl.so.3" that is not OpenSSL's.
TEST(TlsOnDemand, WithAWrongOpenSslHttpsFailsWithTheReasonAndPlainHttpGoesOn) {
    EXPECT_EQ(run({"/proc/self/exe", wrongOpenSslRun}, {"LD_LIBRARY_PATH=" ORVEK_WRONG_OPENSSL_DIR}), 0);
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    QCoreApplication app(argc, argv);
    if (argc == 2 && std::string(argv[1]) == wrongOpenSslRun) return httpsWithAWrongOpenSsl();
    return RUN_ALL_TESTS();
}
