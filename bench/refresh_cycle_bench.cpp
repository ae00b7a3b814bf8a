// One whole refresh of a healthy node on the fake platform: the directory count, the node's three
// commands, the connectivity line read from a real status file, and the menu built from the state.
// Every reply is there at once, so what is measured is the application's own work, not waiting.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "app/app_delegate.h"
#include "connectivity/network_rules.h"
#include "controller_fixture.h"  // the Fakes bundle only

namespace orvek::fake {
namespace {

const Json manifest = {
    {"network", "orvek-alpha"},
    {"genesisHash", "ECB35920D999442D3704A55C686D5F7FC54223CCD2792EE73FFFE48FED75EC59"},
    {"genesisPublicKey", "14DA5CDEC4C1B53DFCBC75DEE90C8803F215F68927C57255BDAB1F58CCA1FD14"},
    {"representative", "orvek_1ja3zeusr3gywx58gnmk4hbcjhz1kgagifwwpgaf7oy3q6jqj5kgyyjckf6f"},
};

void writeFile(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A launched controller with its node running and a fresh connectivity status file.
struct RunningApplication {
    RunningApplication() {
        std::string pattern = (std::filesystem::temp_directory_path() / "orvek-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        root = pattern;
        const std::filesystem::path resources = root / "lib/orvek-menu-node";
        std::filesystem::create_directories(resources);
        writeFile(resources / "orvek-alpha.json", manifest.dump(2));
        data = root / "data folder";

        fakes.http.setResponder(firstOf({directoryListing(120), directoryAnnouncements(manifest),
                                         healthyNode(manifest["genesisPublicKey"].get<std::string>(), 8)}));
        Startup startup;
        startup.dataFolder = data.string();
        startup.resources = resources.string();
        startup.directory = directorySettings(std::nullopt);
        startup.architecture = "x86-64";
        app = std::make_unique<AppDelegate>(fakes.platform(), std::move(startup));
        fakes.application.shouldTerminate = [c = app.get()] { return c->applicationShouldTerminate(); };
        app->applicationDidFinishLaunching();
        fakes.loop.runUntilIdle();  // the start's own refresh, and the first announcement with it

        const auto updated = static_cast<long long>(millisecondsSinceEpoch(fakes.loop.now()));
        writeFile(data / "p2p-status.json",
                  R"({"connected":4,"direct":3,"relayed":1,"knownNodes":42,"relayReservations":2,"error":"","updated":)" +
                      std::to_string(updated) + "}");
    }

    ~RunningApplication() {
        if (app && app->lockFD >= 0) ::close(app->lockFD);
        app.reset();
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }

    Fakes fakes;
    std::filesystem::path root;
    std::filesystem::path data;
    std::unique_ptr<AppDelegate> app;
};

void RefreshCycleAllRepliesAtOnce(benchmark::State& state) {
    RunningApplication running;
    AppDelegate& app = *running.app;
    for (auto _ : state) {
        app.refreshClicked();
        running.fakes.loop.runUntilIdle();
        // The fake item keeps every menu it was given; only the one on show would stay in the shell.
        running.fakes.desktop.statusItem->menus.clear();
    }
    if (app.status != "Running" || app.networkStatus.rfind("Automatic: ", 0) != 0)
        state.SkipWithError(("the refresh did not end healthy: " + app.status + " / " + app.networkStatus).c_str());
    state.counters["requests"] =
        benchmark::Counter(static_cast<double>(running.fakes.http.count()), benchmark::Counter::kAvgIterations);
}
// The fake HTTP client keeps every request it saw; a fixed count keeps its record small.
BENCHMARK(RefreshCycleAllRepliesAtOnce)->Iterations(3000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace orvek::fake
