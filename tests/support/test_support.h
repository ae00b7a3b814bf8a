// Helpers for tests against real parts: child processes, loopback sockets, files. Every wait is
// bounded by a timeout given by the caller.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace orvek::test {

using Environment = std::map<std::string, std::optional<std::string>>;

// A fresh folder (mkdtemp under $TMPDIR or /tmp), removed with everything in it on destruction.
struct TempDir {
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    TempDir(TempDir&& other) noexcept;
    TempDir& operator=(TempDir&& other) noexcept;
    const std::string& path() const;

private:
    std::string path_;
};

struct RunResult {
    int exitCode = -1;  // -1 when the child died by a signal or timed out
    int signal = 0;     // the signal that ended the child, 0 if it exited
    std::string out;
    std::string err;
    bool timedOut = false;
};

// Runs program with args (no shell) and the environment of this process changed by env (a value of
// std::nullopt removes a variable). Captures stdout and stderr separately. After timeout, kills the
// child's whole process group and everything descended from it with SIGKILL and sets timedOut.
// A program that cannot be executed gives exitCode 127 and the reason in err.
RunResult run(const std::string& program, const std::vector<std::string>& args, const Environment& env,
              std::chrono::milliseconds timeout);

// A started child whose stdout and stderr go to files, for tests that act while it runs. The child
// leads its own process group. start() throws std::runtime_error if the program cannot be executed.
class Child {
public:
    static Child start(const std::string& program, const std::vector<std::string>& args,
                       const Environment& env);
    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();  // SIGKILLs the child and its descendants and reaps it if still running

    pid_t pid() const;
    void signal(int sig);  // to the child only, not its group
    // The result once the child has ended (nullopt if it still runs after timeout). Once it has
    // returned a result, later calls return the same result.
    std::optional<RunResult> waitFor(std::chrono::milliseconds timeout);
    bool running();
    std::string outSoFar() const;
    std::string errSoFar() const;

private:
    Child() = default;
    void kill();

    pid_t pid_ = -1;
    std::optional<RunResult> result_;
    std::optional<TempDir> outputDir_;
};

// Polls condition every step until it is true (returns true) or timeout passes (returns false).
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout,
               std::chrono::milliseconds step = std::chrono::milliseconds(20));

// A base port P in 20000..39997 such that P, P+1 and P+2 are free on [::] (IPv4 too) right now.
// Chosen at random so that tests running in parallel rarely collide. Throws if none is found.
int freePortTrio();
// Whether a TCP connection to host:port (a numeric address such as "127.0.0.1" or "::1")
// succeeds within a second.
bool portOpen(const std::string& host, int port);
// POSTs body (Content-Type application/json) to http://host:port/. Returns the response body
// (setting *status), or nullopt if no HTTP response came within a few seconds.
std::optional<std::string> httpPostJson(const std::string& host, int port, const std::string& body,
                                        int* status = nullptr);

// Throw std::runtime_error on failure.
std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& content, mode_t mode = 0600);
mode_t fileMode(const std::string& path);  // st_mode & 07777

// Direct children of pid, from /proc/*/stat.
std::vector<pid_t> childrenOf(pid_t pid);
// Children, grandchildren and so on.
std::vector<pid_t> descendantsOf(pid_t pid);

std::string buildDir();      // the top of the CMake build tree
std::string resourcesDir();  // the build tree's resources folder (orvek-node, orvek-rpc, manifest)

}  // namespace orvek::test
