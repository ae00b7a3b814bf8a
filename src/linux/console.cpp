#include "linux/console.h"

#include <cstdio>

namespace orvek::linux_shell {

void ConsoleStdout::printLine(std::string_view line) {
    // One locked stdio sequence, so lines from other threads are never interleaved mid-line. A closed
    // or full standard output is not worth failing over.
    std::FILE* out = stdout;
    ::flockfile(out);
    std::fwrite(line.data(), 1, line.size(), out);
    std::fputc('\n', out);
    std::fflush(out);
    ::funlockfile(out);
}

}  // namespace orvek::linux_shell
