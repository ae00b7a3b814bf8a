/*
 * Starts and supervises child processes for tests, and finds free ports, probes sockets and reads
 * files and /proc around them. run and Child::start share spawn, which turns a failed exec into an
 * error text in the parent. From there run collects output through pipes until the child ends,
 * while Child lets it write to files in its own TempDir, which can be read at any moment. Both
 * reap the child with waitpid and send no signal afterwards, since the kernel may give a reaped
 * pid to another process. A forced end goes through killTree, which walks /proc before it signals.
 */
#include "test_support.h"

#include <httplib.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

// Declared at global scope because it names the C library's variable; inside orvek::test the name
// would mean another one.
extern char** environ;

namespace orvek::test {
namespace {

using Clock = std::chrono::steady_clock;

// Reads errno, so it has to be called right after the failed call, before anything else can
// overwrite the reason.
[[noreturn]] void fail(const std::string& what)
{
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

// Owns a descriptor for the span of a function, so that early returns and throws close it.
class Fd {
public:
    // Takes ownership; a negative number means that nothing is owned, so the result of a failed
    // open or socket can be passed in directly and tested with get().
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    // Closes the owned descriptor before it takes the new one. Without an argument it leaves -1,
    // which run uses as its mark for a stream that has ended.
    void reset(int fd = -1)
    {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = fd;
    }

private:
    int fd_;
};

// Returns this process's environment with the changes applied, as NAME=value texts sorted by name.
// With A=1 and B=2 in the environment, the changes A=nullopt and C=3 give B=2 and C=3.
std::vector<std::string> environmentWith(const Environment& changes)
{
    std::map<std::string, std::string> merged;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string text(*entry);
        // The first equals sign ends the name, so a value may contain more of them: X=a=b becomes
        // X with the value a=b.
        const auto equals = text.find('=');
        if (equals != std::string::npos) {
            merged[text.substr(0, equals)] = text.substr(equals + 1);
        }
    }
    for (const auto& [name, value] : changes) {
        if (value) {
            merged[name] = *value;
        } else {
            // Removing a name that is not set has no effect.
            merged.erase(name);
        }
    }
    std::vector<std::string> out;
    for (const auto& [name, value] : merged) {
        out.push_back(name + "=" + value);
    }
    return out;
}

// Forks and execs program with stdout and stderr on the given descriptors and stdin on /dev/null.
// The child leads a new process group, so that it and whatever it starts can be killed together.
// Returns the pid, or -1 with the reason in error.
pid_t spawn(const std::string& program, const std::vector<std::string>& args,
            const Environment& env, int outFd, int errFd, std::string& error)
{
    // Everything the child needs is built before fork: after it, only async-signal-safe calls.
    std::vector<std::string> argStrings{program};
    // By convention the program is its own first argument, so args holds only what follows it.
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    const auto envStrings = environmentWith(env);
    std::vector<char*> argv;
    for (auto& s : argStrings) {
        argv.push_back(const_cast<char*>(s.c_str()));
    }
    // exec finds the end of both arrays by their null pointer. The pointers lead into argStrings
    // and envStrings, which must not change from here on.
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& s : envStrings) {
        envp.push_back(const_cast<char*>(s.c_str()));
    }
    envp.push_back(nullptr);

    // Tells a failed exec from a started program. Both ends are close-on-exec, so a successful
    // exec closes the child's write end and the parent reads end of file; a failed one sends errno
    // through it.
    std::array<int, 2> execStatus{};
    if (::pipe2(execStatus.data(), O_CLOEXEC) != 0) {
        error = std::string("pipe: ") + std::strerror(errno);
        return -1;
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
        error = std::string("fork: ") + std::strerror(errno);
        ::close(execStatus[0]);
        ::close(execStatus[1]);
        return -1;
    }
    if (pid == 0) {
        ::setpgid(0, 0);
        // An input that is at its end at once keeps a child that reads stdin from waiting for the
        // terminal of the test run.
        const int devNull = ::open("/dev/null", O_RDONLY);
        ::dup2(devNull, STDIN_FILENO);
        ::dup2(outFd, STDOUT_FILENO);
        ::dup2(errFd, STDERR_FILENO);
        // Descriptors the test process left inheritable (a listening socket, say) must not live
        // on in the child and keep ports or files busy after the test closed them.
        ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
        // Ignored signals stay ignored across exec, and so does the signal mask. Both are reset so
        // that the child reacts to signals the same way whatever the test process has set up.
        for (const int sig : {SIGINT, SIGTERM, SIGPIPE, SIGCHLD, SIGHUP, SIGQUIT}) {
            ::signal(sig, SIG_DFL);
        }
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execvpe(argv[0], argv.data(), envp.data());
        // Saved first, because the write below may change errno. _exit then leaves without running
        // the exit handlers or flushing the stdio buffers copied from the parent.
        const int code = errno;
        [[maybe_unused]] const auto ignored = ::write(execStatus[1], &code, sizeof code);
        ::_exit(127);
    }
    // Also set here: the parent may want to kill the group before the child got to run at all.
    ::setpgid(pid, pid);
    ::close(execStatus[1]);
    int code = 0;
    ssize_t n = 0;
    // Blocks until the child has either executed the program or failed to, so a pid returned from
    // here belongs to a program that was really started.
    do {
        n = ::read(execStatus[0], &code, sizeof code);
    } while (n < 0 && errno == EINTR);
    ::close(execStatus[0]);
    // A full int arrived, so exec failed. The child is on its way to _exit and is reaped here,
    // which leaves the caller no process to clean up.
    if (n == sizeof code) {
        error = "cannot run " + program + ": " + std::strerror(code);
        int status = 0;
        ::waitpid(pid, &status, 0);
        return -1;
    }
    return pid;
}

// Kills the group pid leads and everything below pid. Descendants are collected first: once a
// parent dies its children are re-parented and can no longer be found from it.
void killTree(pid_t pid)
{
    // Catches descendants that moved to a process group of their own, which the signal to the
    // group does not reach.
    const auto below = descendantsOf(pid);
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    for (const pid_t p : below) {
        ::kill(p, SIGKILL);
    }
}

// Sets only the field that applies and leaves the other at its default: exit with 7 gives exitCode
// 7 and signal 0, death by SIGKILL gives exitCode -1 and signal 9.
void fillStatus(RunResult& result, int status)
{
    if (WIFEXITED(status)) {
        result.exitCode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
}

// Unlike readFile, takes a missing file as empty, so that asking for a child's output does not
// throw.
std::string readFileOrEmpty(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

// Tests a port by binding it and letting go at once. The port is not reserved: another process may
// take it before the caller does.
bool tryBind(int port)
{
    const Fd fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) {
        return false;
    }
    // With IPV6_V6ONLY off, the bind to [::] covers IPv4 as well and fails if either family is in
    // use.
    const int no = 0;
    ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_any;
    address.sin6_port = htons(static_cast<std::uint16_t>(port));
    return ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

}  // namespace

// --- TempDir ---------------------------------------------------------------------------------

TempDir::TempDir()
{
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
                          "/orvek-test-XXXXXX";
    // mkdtemp replaces the six X in place, so pattern holds the real path afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) {
        fail("mkdtemp " + pattern);
    }
    path_ = pattern;
}

TempDir::~TempDir()
{
    // Empty after a move: the folder then belongs to another object.
    if (path_.empty()) {
        return;
    }
    namespace fs = std::filesystem;
    std::error_code ignored;
    // With an error_code, remove_all reports failure as the largest uintmax_t value instead of
    // throwing.
    if (fs::remove_all(path_, ignored) != static_cast<std::uintmax_t>(-1) && !fs::exists(path_)) {
        return;
    }
    // A test may have taken permissions away from something inside; give them back and retry.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
    for (auto it = fs::recursive_directory_iterator(path_, ignored);
         it != fs::recursive_directory_iterator(); it.increment(ignored)) {
        // is_directory follows links, so links are excluded to keep permissions outside the folder
        // unchanged. A folder gets its permissions back before the iterator steps into it.
        if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
        }
    }
    fs::remove_all(path_, ignored);
}

TempDir::TempDir(TempDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}

TempDir& TempDir::operator=(TempDir&& other) noexcept
{
    if (this != &other) {
        // Takes over the current folder and removes it at the end of this block, after which path_
        // is free for the other one.
        TempDir old(std::move(*this));
        path_ = std::exchange(other.path_, {});
    }
    return *this;
}

const std::string& TempDir::path() const { return path_; }

// --- run ---------------------------------------------------------------------------------------

RunResult run(const std::string& program, const std::vector<std::string>& args, const Environment& env,
              std::chrono::milliseconds timeout)
{
    RunResult result;
    std::array<int, 2> outPipe{};
    std::array<int, 2> errPipe{};
    if (::pipe2(outPipe.data(), O_CLOEXEC) != 0) {
        fail("pipe");
    }
    Fd outRead(outPipe[0]);
    Fd outWrite(outPipe[1]);
    if (::pipe2(errPipe.data(), O_CLOEXEC) != 0) {
        fail("pipe");
    }
    Fd errRead(errPipe[0]);
    Fd errWrite(errPipe[1]);

    std::string error;
    const pid_t pid = spawn(program, args, env, outWrite.get(), errWrite.get(), error);
    if (pid < 0) {
        result.exitCode = 127;
        result.err = error;
        return result;
    }
    // The parent's write ends must be closed, or the pipes would never report end of file after
    // the child has ended.
    outWrite.reset();
    errWrite.reset();

    const auto deadline = Clock::now() + timeout;
    // Set once the child is reaped. It starts the 500 ms in which remaining output is still
    // collected, and it stops any further waitpid or kill on the pid.
    std::optional<Clock::time_point> exitedAt;
    int status = 0;
    std::array<char, 4096> buffer{};
    // Reads one chunk. End of file or a real error closes the descriptor, which takes the stream
    // out of the next poll; an interrupted read leaves it for another try.
    const auto drain = [&](Fd& fd, std::string& into) {
        const auto n = ::read(fd.get(), buffer.data(), buffer.size());
        if (n > 0) {
            into.append(buffer.data(), static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            fd.reset();
        }
    };
    while (true) {
        if (!exitedAt && ::waitpid(pid, &status, WNOHANG) == pid) {
            exitedAt = Clock::now();
        }
        const bool outputClosed = outRead.get() < 0 && errRead.get() < 0;
        // Something the child started may hold the pipes open after it ended; do not wait for it.
        if (exitedAt && (outputClosed || Clock::now() - *exitedAt > std::chrono::milliseconds(500))) {
            break;
        }
        // Checked after waitpid, so a child that has just ended counts as ended and not as timed
        // out.
        if (!exitedAt && Clock::now() >= deadline) {
            killTree(pid);
            ::waitpid(pid, &status, 0);
            result.timedOut = true;
            break;
        }
        // Rebuilt in each round from the streams still open. When both are closed the list is
        // empty and poll is just a sleep of 10 ms.
        std::vector<pollfd> fds;
        for (const Fd* fd : {&outRead, &errRead}) {
            if (fd->get() >= 0) {
                fds.push_back({fd->get(), POLLIN, 0});
            }
        }
        // Short slices: the child's exit is noticed by waitpid, not by poll.
        ::poll(fds.data(), fds.size(), 10);
        for (const auto& p : fds) {
            if (p.revents != 0) {
                drain(p.fd == outRead.get() ? outRead : errRead,
                      p.fd == outRead.get() ? result.out : result.err);
            }
        }
    }
    if (result.timedOut) {
        // Keep what the child wrote before it was killed.
        for (auto [fd, into] : {std::pair{&outRead, &result.out}, std::pair{&errRead, &result.err}}) {
            while (fd->get() >= 0) {
                pollfd p{fd->get(), POLLIN, 0};
                // Takes only what is already in the pipe. A zero timeout keeps a surviving holder
                // of the write end from blocking this loop.
                if (::poll(&p, 1, 0) <= 0) {
                    break;
                }
                drain(*fd, *into);
            }
        }
        // Skips fillStatus, so exitCode stays -1 and signal 0: the SIGKILL sent here is not
        // reported as the child's own end.
        return result;
    }
    fillStatus(result, status);
    return result;
}

// --- Child -------------------------------------------------------------------------------------

Child Child::start(const std::string& program, const std::vector<std::string>& args,
                   const Environment& env)
{
    Child child;
    // The folder comes first because the output files lie in it. If anything below throws, child's
    // destructor finds no pid to kill and just removes the folder.
    child.outputDir_.emplace();
    const auto& dir = child.outputDir_->path();
    const Fd out(::open((dir + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    const Fd err(::open((dir + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (out.get() < 0 || err.get() < 0) {
        fail("cannot create output files in " + dir);
    }
    std::string error;
    child.pid_ = spawn(program, args, env, out.get(), err.get(), error);
    if (child.pid_ < 0) {
        throw std::runtime_error(error);
    }
    return child;
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      result_(std::move(other.result_)),
      outputDir_(std::move(other.outputDir_))
{
    // A moved-from optional still holds a value, here a TempDir without a path. Resetting it makes
    // outSoFar and errSoFar return nothing instead of reading from the root folder.
    other.outputDir_.reset();
}

Child& Child::operator=(Child&& other) noexcept
{
    if (this != &other) {
        // The old child goes first: it may still be writing into the folder that the assignment of
        // outputDir_ below removes.
        kill();
        pid_ = std::exchange(other.pid_, -1);
        result_ = std::move(other.result_);
        outputDir_ = std::move(other.outputDir_);
        other.outputDir_.reset();
    }
    return *this;
}

Child::~Child() { kill(); }

void Child::kill()
{
    // A stored result means waitFor has already reaped the child. Its pid may belong to another
    // process by now and must not be signalled.
    if (pid_ > 0 && !result_) {
        killTree(pid_);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
}

pid_t Child::pid() const { return pid_; }

void Child::signal(int sig)
{
    if (pid_ > 0 && !result_) {
        ::kill(pid_, sig);
    }
}

std::optional<RunResult> Child::waitFor(std::chrono::milliseconds timeout)
{
    // Once there is a result, waitpid must not be asked again: the child is reaped and its status
    // is gone from the kernel.
    if (result_ || pid_ <= 0) {
        return result_;
    }
    const auto deadline = Clock::now() + timeout;
    // Looks at the child before the clock, so a timeout of zero still makes one check.
    while (true) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            RunResult result;
            fillStatus(result, status);
            // Read after the child was reaped, so everything it wrote itself is included. Later
            // output of its descendants is not.
            result.out = outSoFar();
            result.err = errSoFar();
            result_ = result;
            return result_;
        }
        if (Clock::now() >= deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// Also reaps a child that has ended and stores its result, which a later waitFor then returns.
bool Child::running() { return !waitFor(std::chrono::milliseconds(0)); }

std::string Child::outSoFar() const
{
    return outputDir_ ? readFileOrEmpty(outputDir_->path() + "/out") : std::string();
}

std::string Child::errSoFar() const
{
    return outputDir_ ? readFileOrEmpty(outputDir_->path() + "/err") : std::string();
}

// --- waiting, ports, HTTP ----------------------------------------------------------------------

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout,
               std::chrono::milliseconds step)
{
    const auto deadline = Clock::now() + timeout;
    while (true) {
        if (condition()) {
            return true;
        }
        const auto now = Clock::now();
        if (now >= deadline) {
            return false;
        }
        // The last sleep is cut to the time left, so condition is tried once more at the deadline:
        // with a step of 20 ms and 5 ms left it sleeps 5 ms. The time condition itself takes is
        // not limited.
        std::this_thread::sleep_for(std::min<Clock::duration>(step, deadline - now));
    }
}

int freePortTrio()
{
    std::mt19937 random(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
    // Stops at 39997 so that base + 2 is at most 39999.
    std::uniform_int_distribution<int> pick(20000, 39997);
    for (int attempt = 0; attempt < 500; ++attempt) {
        const int base = pick(random);
        if (tryBind(base) && tryBind(base + 1) && tryBind(base + 2)) {
            return base;
        }
    }
    throw std::runtime_error("no three consecutive free ports found in 20000..39999");
}

bool portOpen(const std::string& host, int port)
{
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    // Numeric host and port only, so no name lookup can slow the check down.
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) {
        return false;
    }
    const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(found, &::freeaddrinfo);
    // Non-blocking, so that the limit of one second comes from poll below and not from the
    // system's much longer connect timeout.
    const Fd fd(::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd.get() < 0) {
        return false;
    }
    if (::connect(fd.get(), found->ai_addr, found->ai_addrlen) == 0) {
        return true;
    }
    if (errno != EINPROGRESS) {
        return false;
    }
    pollfd p{fd.get(), POLLOUT, 0};
    if (::poll(&p, 1, 1000) != 1) {
        return false;
    }
    // poll also reports a refused connection as ready. Only SO_ERROR tells whether the connect
    // succeeded.
    int error = 0;
    socklen_t length = sizeof error;
    return ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
}

std::optional<std::string> httpPostJson(const std::string& host, int port, const std::string& body,
                                        int* status)
{
    httplib::Client client(host, port);
    client.set_connection_timeout(2, 0);
    client.set_read_timeout(5, 0);
    client.set_write_timeout(5, 0);
    const auto response = client.Post("/", body, "application/json");
    // Covers failures of the connection. An HTTP error status such as 500 is still a response, and
    // its body is returned.
    if (!response) {
        return std::nullopt;
    }
    if (status != nullptr) {
        *status = response->status;
    }
    return response->body;
}

// --- files and processes -----------------------------------------------------------------------

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        fail("cannot read " + path);
    }
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

void writeFile(const std::string& path, const std::string& content, mode_t mode)
{
    // The mode given to open counts only for a new file and is reduced by the umask, so an
    // existing file would keep its old mode.
    const Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    if (fd.get() < 0) {
        fail("cannot write " + path);
    }
    // The umask would otherwise decide the mode, and tests often check it.
    if (::fchmod(fd.get(), mode) != 0) {
        fail("cannot set the mode of " + path);
    }
    // write may take fewer bytes than asked, so the loop goes on from where it stopped. Empty
    // content skips the loop and leaves an empty file.
    std::size_t written = 0;
    while (written < content.size()) {
        const auto n = ::write(fd.get(), content.data() + written, content.size() - written);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            fail("cannot write " + path);
        }
        written += static_cast<std::size_t>(n);
    }
}

mode_t fileMode(const std::string& path)
{
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        fail("cannot stat " + path);
    }
    // Drops the file type and keeps the permission, setuid, setgid and sticky bits: 0100600
    // becomes 0600.
    return info.st_mode & 07777;
}

std::vector<pid_t> childrenOf(pid_t pid)
{
    std::vector<pid_t> children;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) {
        return children;
    }
    while (const dirent* entry = ::readdir(proc)) {
        const std::string name(entry->d_name);
        // Only folders named by a number are processes.
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::ifstream statFile("/proc/" + name + "/stat");
        std::string line;
        if (!std::getline(statFile, line)) {
            continue;  // the process ended meanwhile
        }
        // The command name in parentheses may itself contain spaces and parentheses.
        const auto close = line.rfind(')');
        if (close == std::string::npos) {
            continue;
        }
        // After the last parenthesis come the state and the parent's pid: from "42 (a) b) S 7 ..."
        // this reads S and 7.
        std::istringstream rest(line.substr(close + 1));
        std::string state;
        pid_t parent = 0;
        if (rest >> state >> parent && parent == pid) {
            children.push_back(static_cast<pid_t>(std::stol(name)));
        }
    }
    ::closedir(proc);
    return children;
}

std::vector<pid_t> descendantsOf(pid_t pid)
{
    std::vector<pid_t> all;
    // Keeps a pid from being visited twice. The process table changes between the scans, so a
    // reused pid could otherwise turn up again and keep the walk going.
    std::set<pid_t> seen{pid};
    std::vector<pid_t> pending{pid};
    while (!pending.empty()) {
        const pid_t next = pending.back();
        pending.pop_back();
        for (const pid_t child : childrenOf(next)) {
            if (seen.insert(child).second) {
                all.push_back(child);
                pending.push_back(child);
            }
        }
    }
    return all;
}

std::string buildDir() { return ORVEK_BUILD_DIR; }
std::string resourcesDir() { return ORVEK_RESOURCES_BUILD_DIR; }

}  // namespace orvek::test
