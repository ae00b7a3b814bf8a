#include "linux/console.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "support.h"

namespace {

TEST(ConsoleStdoutTest, EachLineReachesStandardOutputBeforePrintLineReturns) {
    // Standard output goes to a pipe for the test; reading it while the process still runs shows that
    // nothing waits in a buffer.
    std::fflush(stdout);
    itest::Pipe pipe;
    int saved = ::dup(STDOUT_FILENO);
    ASSERT_GE(saved, 0);
    ASSERT_EQ(::dup2(pipe.writeEnd(), STDOUT_FILENO), STDOUT_FILENO);

    orvek::linux_shell::ConsoleStdout console;
    console.printLine("http://127.0.0.1:7001");
    console.printLine("");
    console.printLine("last");
    std::string seen = pipe.readUntil("last\n");

    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    EXPECT_EQ(seen, "http://127.0.0.1:7001\n\nlast\n");
}

}  // namespace
