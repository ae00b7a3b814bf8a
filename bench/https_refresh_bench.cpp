// One https request for the directory's node list, through the application's HTTP client on its own
// loop, against a server on the loopback with a certificate from a throwaway authority. The client
// trusts the system's authorities and that one, through one bundle file, as a machine whose
// administrator added an authority does. The CPU column is the loop's thread alone (the server runs on
// threads of its own), so it is what a refresh costs the application:
//   - KeptConnection: the server keeps the connection, as between refreshes that come quickly;
//   - NewConnection: the server closes each one, as a server's idle time-out does between refreshes
//     15 s apart, so each request connects again and resumes the last TLS session;
//   - NewClient: nothing kept at all, a whole handshake and the bundle read and parsed each time:
//     what each request cost before sessions and the parsed bundle were kept.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QEventLoop>

#include <httplib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "linux/http_client.h"
#include "test_certificates.h"

namespace {

using orvek::Result;
using orvek::linux_shell::CurlHttpClient;
using orvek::platform::HttpRequest;
using orvek::platform::HttpResponse;

const char* const nodeList =
    R"({"nodes":[{"nodeId":"orvek_1ja3zeusr3gywx58gnmk4hbcjhz1kgagifwwpgaf7oy3q6jqj5kgyyjckf6f","lastSeen":1}]})";

struct Directory {
    explicit Directory(bool keepConnections) {
        itest::TestAuthority authority("Orvek bench authority");
        itest::Issued issued = authority.issue("localhost", {"DNS:localhost", "IP:::1"});
        server = std::make_unique<httplib::SSLServer>(issued.certificate.get(), issued.key.get());
        if (!keepConnections) server->set_keep_alive_max_count(1);
        server->Get("/api/nodes", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(nodeList, "application/json");
        });
        port = server->bind_to_any_port("::1");
        if (port <= 0) throw std::runtime_error("cannot listen on [::1]");
        thread = std::thread([this] { server->listen_after_bind(); });
        while (!server->is_running()) std::this_thread::yield();

        bundle = (std::filesystem::temp_directory_path() / ("orvek-bench-bundle-" + std::to_string(port) + ".pem")).string();
        std::ifstream system("/etc/ssl/certs/ca-certificates.crt", std::ios::binary);
        std::ostringstream text;
        text << system.rdbuf() << "\n" << authority.pem() << "\n";
        std::ofstream(bundle, std::ios::binary | std::ios::trunc) << text.str();
        ::setenv("SSL_CERT_FILE", bundle.c_str(), 1);
        ::unsetenv("SSL_CERT_DIR");
    }
    ~Directory() {
        server->stop();
        thread.join();
        std::filesystem::remove(bundle);
        ::unsetenv("SSL_CERT_FILE");
    }
    std::string url() const { return "https://[::1]:" + std::to_string(port) + "/api/nodes"; }

    std::unique_ptr<httplib::SSLServer> server;
    int port = 0;
    std::thread thread;
    std::string bundle;
};

void fetch(CurlHttpClient& client, const std::string& url, benchmark::State& state) {
    HttpRequest request;
    request.url = url;
    request.timeout = std::chrono::seconds(10);
    std::optional<Result<HttpResponse>> result;
    auto pending = client.send(std::move(request), [&](Result<HttpResponse> r) { result.emplace(std::move(r)); });
    while (!result) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    if (!result->ok() || (*result)->status != 200) state.SkipWithError("the request failed");
}

void KeptConnection(benchmark::State& state) {
    Directory directory(true);
    CurlHttpClient client;
    fetch(client, directory.url(), state);  // the first handshake is not what is measured
    for (auto _ : state) fetch(client, directory.url(), state);
}
BENCHMARK(KeptConnection)->Unit(benchmark::kMillisecond);

void NewConnection(benchmark::State& state) {
    Directory directory(false);
    CurlHttpClient client;
    fetch(client, directory.url(), state);
    for (auto _ : state) fetch(client, directory.url(), state);
}
BENCHMARK(NewConnection)->Unit(benchmark::kMillisecond);

void NewClient(benchmark::State& state) {
    Directory directory(false);
    for (auto _ : state) {
        CurlHttpClient client;
        fetch(client, directory.url(), state);
    }
}
BENCHMARK(NewClient)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
