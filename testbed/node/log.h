#pragma once

#include <string_view>

namespace orvek::devnode {

// One line per call, flushed at once: the application redirects stdout to a log file and reads it
// while the node runs, and a crash must not lose what came before it.
void logInfo(std::string_view message);
void logError(std::string_view message);

}  // namespace orvek::devnode
