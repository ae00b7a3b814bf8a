/*
 * Turns each message into one prefixed line and writes it to stdout or stderr under a lock both
 * share.
 */
#include "log.h"

#include <cstdio>
#include <mutex>
#include <string>

namespace orvek::devnode {
namespace {

std::mutex gLogMutex;

void writeLine(std::FILE* stream, std::string_view message)
{
    // Built before the lock is taken, so other threads wait only for the output.
    std::string line = "orvek-node: ";
    line.append(message);
    line.push_back('\n');
    const std::lock_guard lock(gLogMutex);
    std::fwrite(line.data(), 1, line.size(), stream);
    std::fflush(stream);
}

}  // namespace

void logInfo(std::string_view message) { writeLine(stdout, message); }
void logError(std::string_view message) { writeLine(stderr, message); }

}  // namespace orvek::devnode
