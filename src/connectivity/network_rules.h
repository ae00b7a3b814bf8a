#pragma once
// The rules of the connectivity runtime's supervision and of its status line.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/processes.h"
#include "platform/time.h"

namespace orvek {

// Start attempts are at least this far apart, so a runtime that dies at once is not respawned on
// every refresh.
inline constexpr Duration networkStartSpacing = std::chrono::seconds(10);
// A status file older than this describes a runtime that has stopped writing it.
inline constexpr double networkStatusLifetimeMs = 60000.0;

// The line while a runtime that ended on its own waits for the next start, and the one while a
// runtime just started has not said more.
inline constexpr const char* networkReconnecting = "Connectivity reconnecting…";
inline constexpr const char* networkConnecting = "Connecting automatically…";

// A runtime that ends this soon after its start ended because it could not run (no Node.js, a broken
// script), and its log's last line says why.
inline constexpr Duration networkEarlyEnd = std::chrono::seconds(10);
// How much of the end of the log is read for that line.
inline constexpr std::size_t networkLogTail = 4096;

// Whether a runtime started at `started` and seen ended at `now` ended right after its start. A clock
// set back in between counts as right after.
bool endedAtItsStart(TimePoint started, TimePoint now);

// The last line of text in the end of a log, as one line to show: trimmed, other control characters
// as spaces, cut to the menu's line length at a character's boundary. Empty when there is none.
std::string lastLogLine(std::string_view logTail);

// True when more than the spacing has passed since the last start attempt, or when the clock has
// been set back behind it: a wall clock moved back must not hold the runtime off until it catches up.
bool networkStartDue(TimePoint lastStart, TimePoint now);

// Variables that speak to this application alone (an update's relaunch hands them to the new
// version); a child must never see them, or take them for its own.
inline constexpr const char* applicationOnlyVariables[] = {"ORVEK_UPDATE_CONFIRM_FD", "ORVEK_UPDATE_ROLLED_BACK"};

// The application's environment as `environ` holds it, without the application's own variables.
// Entries without a name are dropped; of two entries with one name the first wins, as getenv sees it.
platform::Environment childEnvironment(const char* const* inherited);

// The child environment with the runtime's two variables added or replaced.
platform::Environment runtimeEnvironment(const char* const* inherited, const std::string& dataFolder,
                                         std::int64_t port);

// The longest connectivity line, in characters, that a status file's error can make.
inline constexpr std::size_t menuLineLength = 120;

// The connectivity line for the status file's bytes read at `nowMs` (milliseconds since 1970), or
// nothing when the file is not usable or not fresh, so that the line keeps its last text.
std::optional<std::string> networkStatusLine(std::string_view fileBytes, double nowMs);

double millisecondsSinceEpoch(TimePoint time);

}  // namespace orvek
