/*
 * Turns the command line and the environment into the settings the node runs with, and refuses
 * whatever it does not recognise exactly. The two entry points share no state and report a problem
 * as text, which `run()` logs before it exits with status 2. The environment is read in two
 * passes: the first collects the switches by name, the second parses each value and checks its
 * range. A refusal can leave the output object partly filled, so its contents count only after an
 * empty result.
 */
#include "options.h"

#include <sys/stat.h>

#include <charconv>
#include <csignal>
#include <cstdint>
#include <map>
#include <string_view>

namespace orvek::devnode {
namespace {

constexpr std::string_view kUsage =
    "usage: orvek-node --daemon --network=test --data_path=<absolute folder>";
// The equals sign belongs to the flag, so cutting off its length leaves the bare path:
// `--data_path=/tmp/x` gives `/tmp/x`.
constexpr std::string_view kDataPathFlag = "--data_path=";
constexpr std::string_view kSwitchPrefix = "ORVEK_DEVNODE_";

// A new switch needs its name here and in the list of known names in `readFaults`, which otherwise
// rejects it as unknown.
constexpr std::string_view kReadyDelay = "ORVEK_DEVNODE_READY_DELAY_MS";
constexpr std::string_view kGenesisSource = "ORVEK_DEVNODE_GENESIS_SOURCE";
constexpr std::string_view kRpcFault = "ORVEK_DEVNODE_RPC_FAULT";
constexpr std::string_view kCrashAfter = "ORVEK_DEVNODE_CRASH_AFTER_MS";
constexpr std::string_view kCrashStatus = "ORVEK_DEVNODE_CRASH_STATUS";
constexpr std::string_view kCrashSignal = "ORVEK_DEVNODE_CRASH_SIGNAL";
constexpr std::string_view kIgnoreSigint = "ORVEK_DEVNODE_IGNORE_SIGINT";
constexpr std::string_view kStopDelay = "ORVEK_DEVNODE_STOP_DELAY_MS";

// A day is far beyond any test; a larger value is a typo rather than an intent.
constexpr std::uint64_t kMaxMilliseconds = 24ULL * 60 * 60 * 1000;

// Accepts plain digits up to and including `max`; a sign, a space or a unit gives nullopt. Callers
// pick a `max` that fits the type they cast the result to.
std::optional<std::uint64_t> parseDecimal(std::string_view text, std::uint64_t max)
{
    // The largest 64-bit value has 20 digits. A 20-digit text can still overflow, which
    // `from_chars` reports below.
    if (text.empty() || text.size() > 20) {
        return std::nullopt;
    }
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
    }
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value > max) {
        return std::nullopt;
    }
    return value;
}

// Signals whose default action does not end the process would leave a "crashed" node running.
bool endsProcessByDefault(int sig)
{
    switch (sig) {
    case SIGCHLD:
    case SIGCONT:
    case SIGSTOP:
    case SIGTSTP:
    case SIGTTIN:
    case SIGTTOU:
    case SIGURG:
    case SIGWINCH:
        return false;
    default:
        // Zero is refused because raising signal 0 delivers nothing. `SIGRTMAX` need not be a
        // compile-time constant, so it is compared here rather than used as a case label.
        return sig >= 1 && sig <= SIGRTMAX;
    }
}

std::string malformed(std::string_view name, std::string_view value, std::string_view expected)
{
    return std::string(name) + "=" + std::string(value) + " is not valid: expected " +
           std::string(expected);
}

}  // namespace

// The argument count is tested first, so `argv[1]` to `argv[3]` are read only when they exist.
std::string parseArguments(int argc, const char* const* argv, Options& options)
{
    // The application passes exactly these three, in this order; accepting anything looser would
    // hide a change in how it starts the node.
    if (argc != 4 || std::string_view(argv[1]) != "--daemon" ||
        std::string_view(argv[2]) != "--network=test" ||
        !std::string_view(argv[3]).starts_with(kDataPathFlag)) {
        std::string given;
        for (int i = 1; i < argc; ++i) {
            given += (i > 1 ? " " : "") + std::string(argv[i]);
        }
        return "unexpected arguments \"" + given + "\"; " + std::string(kUsage);
    }
    options.dataPath = std::string(std::string_view(argv[3]).substr(kDataPathFlag.size()));
    if (options.dataPath.empty() || options.dataPath.front() != '/') {
        return "data path \"" + options.dataPath + "\" is not absolute; " + std::string(kUsage);
    }
    // `stat` follows symbolic links, so a link to a folder is accepted.
    struct stat info {};
    if (::stat(options.dataPath.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        return "data path \"" + options.dataPath + "\" is not an existing folder";
    }
    return {};
}

std::string readFaults(const char* const* environment, Faults& faults)
{
    // Only switches that are set and not empty count, so that "NAME= orvek-node ..." turns one off.
    std::map<std::string_view, std::string_view, std::less<>> switches;
    for (const char* const* entry = environment; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        if (!text.starts_with(kSwitchPrefix)) {
            continue;
        }
        // An entry without an equals sign is taken whole as the name, with an empty value.
        const auto equals = text.find('=');
        const std::string_view name = text.substr(0, equals);
        const std::string_view value =
            equals == std::string_view::npos ? std::string_view() : text.substr(equals + 1);
        if (name != kReadyDelay && name != kGenesisSource && name != kRpcFault &&
            name != kCrashAfter && name != kCrashStatus && name != kCrashSignal &&
            name != kIgnoreSigint && name != kStopDelay) {
            // A misspelt switch that silently does nothing makes a test pass for the wrong reason.
            return "unknown switch " + std::string(name) + " in the environment";
        }
        // The name was checked before this, so a misspelt switch is refused even when empty. If a
        // name occurs twice, the last non-empty value wins.
        if (!value.empty()) {
            switches[name] = value;
        }
    }
    const auto find = [&](std::string_view name) -> std::optional<std::string_view> {
        const auto it = switches.find(name);
        return it == switches.end() ? std::nullopt : std::optional(it->second);
    };

    // `run()` counts the delay from its own start and leaves the RPC port unbound until then; 0
    // binds it with the other ports.
    if (const auto value = find(kReadyDelay)) {
        const auto ms = parseDecimal(*value, kMaxMilliseconds);
        if (!ms) {
            return malformed(kReadyDelay, *value, "milliseconds (0..86400000)");
        }
        faults.readyDelay = std::chrono::milliseconds(*ms);
    }
    if (const auto value = find(kGenesisSource)) {
        // Copied into a string because `faults` outlives the views.
        faults.genesisSource = std::string(*value);
    }
    if (const auto value = find(kRpcFault)) {
        if (*value == "500") {
            faults.rpcFault = RpcFault::Http500;
        } else if (*value == "malformed") {
            faults.rpcFault = RpcFault::Malformed;
        } else if (*value == "array") {
            faults.rpcFault = RpcFault::Array;
        } else {
            return malformed(kRpcFault, *value, "500, malformed or array");
        }
    }
    if (const auto value = find(kCrashAfter)) {
        const auto ms = parseDecimal(*value, kMaxMilliseconds);
        if (!ms) {
            return malformed(kCrashAfter, *value, "milliseconds (0..86400000)");
        }
        // Zero still sets the optional, so the node crashes on the first pass of the main loop.
        faults.crashAfter = std::chrono::milliseconds(*ms);
    }
    if (const auto value = find(kCrashStatus)) {
        const auto status = parseDecimal(*value, 255);
        if (!status) {
            return malformed(kCrashStatus, *value, "an exit status (0..255)");
        }
        faults.crashStatus = static_cast<int>(*status);
    }
    if (const auto value = find(kCrashSignal)) {
        // The limit of 1000 only keeps the cast to int in range; the real check is
        // `endsProcessByDefault`.
        const auto sig = parseDecimal(*value, 1000);
        if (!sig || !endsProcessByDefault(static_cast<int>(*sig))) {
            return malformed(kCrashSignal, *value, "the number of a signal that ends a process");
        }
        faults.crashSignal = static_cast<int>(*sig);
    }
    // Asks `find` because `crashStatus` defaults to 1 and cannot show whether it was set. With
    // both switches given, the message names the status; once a crash time is set too, `crash()`
    // uses the signal and ignores the status.
    if ((find(kCrashStatus) || find(kCrashSignal)) && !faults.crashAfter) {
        return std::string(find(kCrashStatus) ? kCrashStatus : kCrashSignal) + " needs " +
               std::string(kCrashAfter) + " to say when";
    }
    if (const auto value = find(kIgnoreSigint)) {
        if (*value != "0" && *value != "1") {
            return malformed(kIgnoreSigint, *value, "1 (or 0)");
        }
        faults.ignoreSigint = *value == "1";
    }
    if (const auto value = find(kStopDelay)) {
        const auto ms = parseDecimal(*value, 60000);
        if (!ms) {
            return malformed(kStopDelay, *value, "milliseconds (0..60000)");
        }
        faults.stopDelay = std::chrono::milliseconds(*ms);
    }
    return {};
}

}  // namespace orvek::devnode
