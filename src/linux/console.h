/*
 * Writes each line to standard output and flushes it at once.
 */
#pragma once
#include <string_view>

#include "platform/shell.h"

namespace orvek::linux_shell {

class ConsoleStdout final : public platform::Console {
public:
    void printLine(std::string_view line) override;
};

}  // namespace orvek::linux_shell
