// The pure paths that run at every refresh or launch: what one of each costs.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <string>

#include "connectivity/network_rules.h"
#include "monitor/refresh_rules.h"
#include "node/node_config.h"
#include "ui/menu_model.h"

namespace orvek {
namespace {

using nlohmann::json;

const json manifest = {
    {"network", "orvek-alpha"},
    {"genesisHash", "ECB35920D999442D3704A55C686D5F7FC54223CCD2792EE73FFFE48FED75EC59"},
    {"genesisPublicKey", "14DA5CDEC4C1B53DFCBC75DEE90C8803F215F68927C57255BDAB1F58CCA1FD14"},
    {"representative", "orvek_1ja3zeusr3gywx58gnmk4hbcjhz1kgagifwwpgaf7oy3q6jqj5kgyyjckf6f"},
};

// A running node with every line filled in, as the menu shows it most of the day.
void MenuEntriesFromState(benchmark::State& state) {
    const MenuState menu{"Running",
                         "8",
                         "123456",
                         "100+",
                         "Announced 09:15 · listed",
                         "Automatic: 3 direct · 1 relayed · 42 known nodes · 2 relay slots",
                         "0.1.0",
                         true,
                         false};
    for (auto _ : state) benchmark::DoNotOptimize(menuEntries(menu));
}
BENCHMARK(MenuEntriesFromState);

// The runtime's file as it writes it, read while fresh, which is the longest way through the rule.
void StatusFileLine(benchmark::State& state) {
    const std::string file =
        R"({"connected":4,"direct":3,"relayed":1,"knownNodes":42,"relayReservations":2,"error":"","updated":1772442000000})";
    const double now = 1772442000000.0 + 15000.0;
    for (auto _ : state) benchmark::DoNotOptimize(networkStatusLine(file, now));
}
BENCHMARK(StatusFileLine);

// The data folder's default name has spaces; a home folder with a quote makes the escaping work.
void NodeConfigurationText(benchmark::State& state) {
    const std::string rpcPath = "/home/o\"brien/.local/lib/orvek-menu-node/orvek-rpc";
    for (auto _ : state) {
        std::string escaped = escapeTomlBasicString(rpcPath);
        benchmark::DoNotOptimize(
            nodeConfigText(17675, "directory.orvek.network", manifest["representative"].get<std::string>(), escaped));
    }
}
BENCHMARK(NodeConfigurationText);

void RpcConfigurationText(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(rpcConfigText(17675));
}
BENCHMARK(RpcConfigurationText);

// The body the development node sends for the genesis block, parsed and checked as a refresh does.
void GenesisCheckOnRealReply(benchmark::State& state) {
    const std::string body =
        R"({"block_account":"orvek_1ja3zeusr3gywx58gnmk4hbcjhz1kgagifwwpgaf7oy3q6jqj5kgyyjckf6f",)"
        R"("amount":"340282366920938463463374607431768211455","balance":"340282366920938463463374607431768211455",)"
        R"("height":"1","local_timestamp":"0","successor":"0000000000000000000000000000000000000000000000000000000000000000",)"
        R"("confirmed":"true","contents":{"type":"open","source":"14DA5CDEC4C1B53DFCBC75DEE90C8803F215F68927C57255BDAB1F58CCA1FD14",)"
        R"("representative":"orvek_1ja3zeusr3gywx58gnmk4hbcjhz1kgagifwwpgaf7oy3q6jqj5kgyyjckf6f",)"
        R"("account":"orvek_1ja3zeusr3gywx58gnmk4hbcjhz1kgagifwwpgaf7oy3q6jqj5kgyyjckf6f","work":"0000000000000000",)"
        R"("signature":")" + std::string(128, '0') + R"("}})";
    for (auto _ : state) {
        const json reply = json::parse(body);
        bool matches = genesisMatches(reply, manifest);
        if (!matches) state.SkipWithError("the development node's genesis did not match");
        benchmark::DoNotOptimize(matches);
    }
}
BENCHMARK(GenesisCheckOnRealReply);

}  // namespace
}  // namespace orvek
