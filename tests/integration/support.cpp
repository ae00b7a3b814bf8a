/*
 * Gives the integration tests bounded waits, temporary folders, file reads and writes, and a pipe.
 * Where setting one of these up fails, std::runtime_error is thrown, whereas running out of time
 * shows only in the returned value. spinUntil keeps the Qt loop running while it waits; readUntil
 * blocks its thread in poll, so Qt events on that thread wait meanwhile.
 */
#include "support.h"

#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QTimer>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <vector>

namespace itest {

bool spinUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    QDeadlineTimer deadline(limit);
    // Wakes the blocking wait below when nothing else happens before the limit; precise, since a
    // coarse timer may fire a little before the deadline and leave the wait with nothing to end it.
    QTimer wake;
    wake.setSingleShot(true);
    wake.setTimerType(Qt::PreciseTimer);
    wake.start(limit);
    // The condition is tested before the deadline, so one that already holds succeeds even with a
    // limit of zero.
    while (!done()) {
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
    return true;
}

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && base[0] == '/' ? base : "/tmp") + "/orvek-test-XXXXXX";
    // mkdtemp writes the chosen name over the X's, so it needs a writable, null-terminated copy.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (::mkdtemp(buffer.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = buffer.data();
}

// FTW_DEPTH visits a folder's contents before the folder, which remove needs empty; FTW_PHYS does
// not follow symbolic links out of the tree.
TempDir::~TempDir() {
    ::nftw(
        path_.c_str(),
        [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); },
        16, FTW_DEPTH | FTW_PHYS);
}

std::string readFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open " + path);
    std::string out;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    return out;
}

void writeFile(const std::string& path, const std::string& bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("cannot create " + path);
    bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    ::close(fd);
    if (!ok) throw std::runtime_error("cannot write " + path);
}

Pipe::Pipe() {
    if (::pipe2(fds_, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
}

Pipe::~Pipe() {
    for (int fd : fds_) {
        if (fd >= 0) ::close(fd);
    }
}

void Pipe::closeWriteEnd() {
    if (fds_[1] >= 0) ::close(fds_[1]);
    // Marks the end as closed, or the destructor would close a number that may by then belong to
    // another file.
    fds_[1] = -1;
}

std::string Pipe::readUntil(const std::string& needle, std::chrono::milliseconds limit) {
    QDeadlineTimer deadline(limit);
    while (buffered_.find(needle) == std::string::npos) {
        pollfd p{fds_[0], POLLIN, 0};
        // The time left is worked out anew each round, so the limit covers the whole call and not
        // each wait.
        int r = ::poll(&p, 1, static_cast<int>(deadline.remainingTime()));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        char buffer[4096];
        ssize_t n = ::read(fds_[0], buffer, sizeof buffer);
        if (n <= 0) break;
        buffered_.append(buffer, static_cast<std::size_t>(n));
    }
    return buffered_;
}

}  // namespace itest
