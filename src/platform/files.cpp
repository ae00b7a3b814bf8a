/*
 * Wraps POSIX file calls so that failures come back as an Error naming the path, and descriptors
 * are closed on every return through FileHandle. The opens for regular files inspect the
 * descriptor they hold rather than the path, so what was checked is what gets used. Whole-file
 * writes go to a temporary that is renamed into place; its name starts with temporaryPrefix, by
 * which removeLeftoverTemporaries later finds what an interrupted write left. FileManager keeps no
 * state, so its calls depend on each other only through the file system.
 */
#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

namespace orvek {

// Closes the descriptor held so far before taking over the other's. Without the self-check,
// assigning a handle to itself would close the descriptor it should keep.
FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = other.release();
    }
    return *this;
}

// Hands ownership to the caller, who must now close the descriptor; the -1 left behind makes this
// handle's destructor do nothing.
int FileHandle::release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
}

// Resetting to -1 makes a second call harmless. Otherwise the destructor could close a number that
// the system has since given to another file.
void FileHandle::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

std::string describeErrno(const std::string& what, int err) {
    return what + ": " + std::strerror(err);
}

// Adds a slash only where one is missing: "/a" and "/a/" with "b" both give "/a/b". An empty
// folder gives "/b", a path in the root.
std::string joinPath(const std::string& folder, std::string_view name) {
    std::string out = folder;
    if (out.empty() || out.back() != '/') out += '/';
    out += name;
    return out;
}

Status FileManager::createDirectories(const std::string& path, mode_t mode) const {
    if (path.empty()) return Error{"The data folder path is empty"};
    std::string prefix;
    std::size_t pos = 0;
    while (pos != std::string::npos) {
        // Searching from pos + 1 skips a leading slash. For "/a/b" the prefixes are "/a", then,
        // once find returns npos, the whole path, which also ends the loop.
        pos = path.find('/', pos + 1);
        prefix = path.substr(0, pos);
        if (prefix.empty() || prefix == "/") continue;
        if (::mkdir(prefix.c_str(), mode) == 0) {
            // mkdir obeys the umask; the folder must end up with exactly `mode`.
            if (::chmod(prefix.c_str(), mode) != 0) return Error{describeErrno(prefix, errno)};
            continue;
        }
        int err = errno;
        struct stat st {};
        // stat follows links, so a link to a folder is accepted as a folder.
        if (err == EEXIST && ::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        // Something other than a folder holds the name; "File exists" would hide the real
        // obstacle.
        if (err == EEXIST) err = ENOTDIR;
        return Error{describeErrno(prefix, err)};
    }
    return {};
}

bool FileManager::exists(const std::string& path) const {
    struct stat st {};
    // lstat looks at the entry itself, so a link whose target is gone still counts as existing.
    return ::lstat(path.c_str(), &st) == 0;
}

Status FileManager::createFile(const std::string& path, mode_t mode) const {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) return Error{describeErrno(path, errno)};
    FileHandle handle(fd);
    if (::fchmod(fd, mode) != 0) return Error{describeErrno(path, errno)};
    return {};
}

Result<std::string> FileManager::readFile(const std::string& path) const {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Error{describeErrno(path, errno)};
    FileHandle handle(fd);
    std::string out;
    char buf[16384];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error{describeErrno(path, errno)};
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

static Status writeAll(int fd, std::string_view bytes, const std::string& path) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error{describeErrno(path, errno)};
        }
        // write may take fewer bytes than offered; the loop goes on with the rest.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

Status FileManager::writeFileAtomically(const std::string& path, std::string_view bytes, mode_t mode) const {
    std::size_t slash = path.rfind('/');
    // The temporary must be in the target's own folder, since rename cannot cross file systems.
    // "/a/b" gives "/a", "/b" gives "/" and "b" gives ".".
    std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);

    std::random_device random;
    std::string temp;
    int fd = -1;
    // Only a name collision is retried, with a new random suffix; O_EXCL guarantees that the file
    // opened is a new one.
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        temp = joinPath(folder, temporaryPrefix(name) + std::to_string(random()));
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
        if (fd < 0 && errno != EEXIST) return Error{describeErrno(path, errno)};
    }
    if (fd < 0) return Error{describeErrno(path, EEXIST)};
    FileHandle handle(fd);

    // Takes the error as an argument because close and unlink may overwrite errno before the
    // message is made.
    auto fail = [&](int err) -> Status {
        handle.close();
        ::unlink(temp.c_str());
        return Error{describeErrno(path, err)};
    };
    if (::fchmod(fd, mode) != 0) return fail(errno);
    if (Status s = writeAll(fd, bytes, path); !s) {
        handle.close();
        ::unlink(temp.c_str());
        return s;
    }
    // The bytes must be on disk before the rename, or a power cut could leave the final name
    // pointing at an incomplete file.
    if (::fsync(fd) != 0) return fail(errno);
    handle.close();
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(temp.c_str());
        return Error{describeErrno(path, err)};
    }
    // The new file is already in place here, so a folder that cannot be opened or flushed does not
    // turn the write into a failure.
    int dirfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirfd >= 0) {
        ::fsync(dirfd);
        ::close(dirfd);
    }
    return {};
}

Status FileManager::setPermissions(const std::string& path, mode_t mode) const {
    if (::fchmodat(AT_FDCWD, path.c_str(), mode, AT_SYMLINK_NOFOLLOW) != 0) {
        const int err = errno;
        // What the C library answers for a link, whose own mode means nothing.
        if (err == EOPNOTSUPP || err == ELOOP) return Error{path + ": a link; links are not followed here"};
        return Error{describeErrno(path, err)};
    }
    return {};
}

Result<FileHandle> FileManager::openRegularFile(const std::string& path, int flags, mode_t mode) const {
    // O_NOFOLLOW covers only the last part of the path; links among its folders are still
    // followed. O_NOCTTY keeps a terminal at this name from becoming our controlling terminal.
    const int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode);
    if (fd < 0) {
        const int err = errno;
        if (err == ELOOP) return Error{path + ": a link; links are not followed here"};
        // What a FIFO without a reader, or a device without its hardware, answers a non-blocking open.
        if (err == ENXIO) return Error{path + ": not a regular file"};
        return Error{describeErrno(path, err)};
    }
    FileHandle handle(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return Error{describeErrno(path, errno)};
    if (!S_ISREG(st.st_mode)) return Error{path + ": not a regular file"};
    // Non-blocking was for the open alone; a log handed to a child must behave as an ordinary file.
    const int status = ::fcntl(fd, F_GETFL);
    if (status < 0 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) return Error{describeErrno(path, errno)};
    // The umask may have narrowed a new file, and a person or program may have opened up an old one.
    if (st.st_uid == ::geteuid() && (st.st_mode & 07777) != mode && ::fchmod(fd, mode) != 0)
        return Error{describeErrno(path, errno)};
    return handle;
}

// A file of exactly `limit` bytes is accepted. With a limit of 16384, a full first read passes,
// and one more byte in the next read fails with EFBIG.
Result<std::string> FileManager::readRegularFile(const std::string& path, std::size_t limit) const {
    // Opened for reading, a FIFO succeeds at once even without a writer, and is then turned away
    // by the S_ISREG check.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        if (err == ELOOP) return Error{path + ": a link; links are not followed here"};
        return Error{describeErrno(path, err)};
    }
    FileHandle handle(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return Error{describeErrno(path, errno)};
    if (!S_ISREG(st.st_mode)) return Error{path + ": not a regular file"};
    std::string out;
    char buf[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Error{describeErrno(path, errno)};
        if (n == 0) return out;
        // The size is checked as the bytes come, not from fstat: the file may still be growing.
        if (out.size() + static_cast<std::size_t>(n) > limit) return Error{describeErrno(path, EFBIG)};
        out.append(buf, static_cast<std::size_t>(n));
    }
}

Status FileManager::makeFolderPrivate(const std::string& path, mode_t mode) const {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Error{describeErrno(path, errno)};
    FileHandle handle(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return Error{describeErrno(path, errno)};
    // Whoever else may change the folder can put links and FIFOs at the names we open, or read
    // what we write there before we could narrow its mode.
    if (st.st_uid != ::geteuid()) return Error{"The data folder " + path + " belongs to another user."};
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return Error{"The data folder " + path + " can be changed by other users. Make it private (chmod 700) first."};
    // Reached only for a folder of ours without group or other write permission. With `mode` 0700,
    // a folder at 0755 is narrowed here, while one at 0775 was refused above.
    if ((st.st_mode & 07777) != mode && ::fchmod(fd, mode) != 0) return Error{describeErrno(path, errno)};
    return {};
}

// Without O_CREAT a missing file is an error. O_APPEND moves to the end before each write, even if
// another process has lengthened the file meanwhile.
Result<FileHandle> FileManager::openForWriting(const std::string& path) const {
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) return Error{describeErrno(path, errno)};
    return FileHandle(fd);
}

Status FileManager::seekToEnd(const FileHandle& handle, const std::string& path) const {
    if (::lseek(handle.fd(), 0, SEEK_END) < 0) return Error{describeErrno(path, errno)};
    return {};
}

// A clean-up that reports nothing: a folder that cannot be opened is skipped, and so is an entry
// that cannot be removed.
void FileManager::removeLeftoverTemporaries(const std::string& folder,
                                            std::initializer_list<std::string_view> names) const {
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return;
    // This descriptor belongs to `dir` and is closed by closedir; closing it separately would
    // break the listing.
    const int dirfd = ::dirfd(dir);
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view found = entry->d_name;
        for (std::string_view name : names) {
            const std::string prefix = temporaryPrefix(name);
            struct stat st {};
            // The name must be longer than the prefix: for "a", ".a.tmp-7" matches but ".a.tmp-"
            // alone does not.
            if (found.size() > prefix.size() && found.substr(0, prefix.size()) == prefix &&
                ::fstatat(dirfd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
                ::unlinkat(dirfd, entry->d_name, 0);
        }
    }
    ::closedir(dir);
}

}  // namespace orvek
