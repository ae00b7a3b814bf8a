#pragma once
// Runs random schedules of outside events against one controller and checks the system's promises
// after every step. A schedule is a pure function of its seed, so a failing seed replays exactly.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace orvek::sim {

struct ScheduleOutcome {
    std::uint64_t seed = 0;
    std::optional<std::string> violation;  // absent when every check held
    std::vector<std::string> log;          // the events, one line each, with their virtual time
    int steps = 0;
    std::map<std::string, long> requests;  // requests sent, by kind: how deep the schedule went
};

// `base`: a folder for the temporary files of the schedule; `steps`: events before the final quit.
ScheduleOutcome runSchedule(std::uint64_t seed, const std::string& base, int steps);

}  // namespace orvek::sim
