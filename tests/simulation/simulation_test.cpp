// Thousands of random schedules of everything that can happen to the controller between two waits,
// each checked after every step. ORVEK_SIM_SEED and ORVEK_SIM_SCHEDULES choose the seeds, so that a
// failing seed printed here replays alone and exactly.
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "explorer.h"

namespace orvek::sim {
namespace {

std::uint64_t fromEnvironment(const char* name, std::uint64_t fallback) {
    const char* text = std::getenv(name);
    return text && *text ? std::strtoull(text, nullptr, 10) : fallback;
}

// Folders on tmpfs when there is one: a schedule writes the node's configuration at every start.
std::string scratchFolder() {
    if (::access("/dev/shm", W_OK) == 0) return "/dev/shm";
    return std::filesystem::temp_directory_path().string();
}

constexpr int stepsPerSchedule = 150;

TEST(Simulation, RandomSchedulesKeepEveryPromise) {
    const std::uint64_t first = fromEnvironment("ORVEK_SIM_SEED", 1);
    const std::uint64_t count = fromEnvironment("ORVEK_SIM_SCHEDULES", 10000);
    const std::string base = scratchFolder();
    const auto began = std::chrono::steady_clock::now();
    long steps = 0;
    std::map<std::string, long> requests;
    for (std::uint64_t seed = first; seed < first + count; ++seed) {
        const ScheduleOutcome outcome = runSchedule(seed, base, stepsPerSchedule);
        steps += outcome.steps;
        for (const auto& [label, n] : outcome.requests) requests[label] += n;
        if (outcome.violation || ::testing::Test::HasFailure()) {
            std::string log;
            for (const std::string& line : outcome.log) log += "  " + line + "\n";
            FAIL() << "seed " << seed << ": " << outcome.violation.value_or("a fake reported a misuse") << "\n"
                   << "events:\n"
                   << log << "replay: ORVEK_SIM_SEED=" << seed << " ORVEK_SIM_SCHEDULES=1 "
                   << "tests/simulation/simulation_test --gtest_filter=Simulation.* (in the build folder)";
        }
    }
    const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    std::cout << count << " schedules from seed " << first << ", " << steps << " steps, in " << took << " s; requests:";
    for (const auto& [label, n] : requests) std::cout << " " << label << " " << n;
    std::cout << "\n";
}

}  // namespace
}  // namespace orvek::sim
