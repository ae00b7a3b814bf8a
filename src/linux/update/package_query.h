#pragma once
// apt's own view of the installed package, asked of `apt-cache policy` in a child process: the
// repository is apt's to download, on apt's schedule and with apt's keys, never ours.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/processes.h"
#include "update/package_rules.h"

namespace orvek::updater {

// The update rules this side carries out on disk and on the network.
using namespace update;

using PolicyAnswer = std::function<void(std::optional<PackagePolicy>)>;

// Runs `aptCache policy orvek-menu-node`; `done` runs once on the main loop with what it said, or
// with nothing when it failed or does not know the package as installed. A program that cannot be
// started is an error here, and `done` never runs.
Result<std::shared_ptr<platform::ChildProcess>> queryPackagePolicy(platform::ProcessLauncher& processes,
                                                                   const std::string& aptCache, PolicyAnswer done);

}  // namespace orvek::updater
