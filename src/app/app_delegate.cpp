/*
 * Builds the controller from what the process entry found at start, with the smoke-test argument
 * deciding both the port and the mode. Its helpers hand coroutines to the task scope and form
 * paths in the data folder.
 */
#include "app/app_delegate.h"

#include <algorithm>

namespace orvek {

namespace {

bool holdsSmokeTest(const std::vector<std::string>& arguments) {
    return std::find(arguments.begin(), arguments.end(), smokeTestArgument) != arguments.end();
}

}  // namespace

AppDelegate::AppDelegate(Platform platform, Startup startup)
    : fm(),
      resources(std::move(startup.resources)),
      data(std::move(startup.dataFolder)),
      port(holdsSmokeTest(startup.arguments) ? smokeTestPort : normalPort),
      smoke(holdsSmokeTest(startup.arguments)),
      platform_(platform),
      directorySetting_(std::move(startup.directory)),
      architecture_(std::move(startup.architecture)),
      tasks_(platform.loop) {
    // On failure directory_ keeps its default value, and the error stays in directorySetting_.
    if (directorySetting_) directory_ = directorySetting_.value();
}

AppDelegate::~AppDelegate() = default;

void AppDelegate::spawn(Task<void> task) { tasks_.spawn(std::move(task)); }

std::string AppDelegate::dataFile(const char* name) const { return joinPath(data, name); }

}  // namespace orvek
