#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>

namespace orvek {

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = other.release();
    }
    return *this;
}

int FileHandle::release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
}

void FileHandle::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

std::string describeErrno(const std::string& what, int err) { return what + ": " + std::strerror(err); }

std::string joinPath(const std::string& folder, std::string_view name) {
    std::string out = folder;
    if (out.empty() || out.back() != '/') out += '/';
    out += name;
    return out;
}

std::string folderOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

Status writeAll(int fd, std::string_view bytes, const std::string& what) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Error{describeErrno(what, errno)};
        // Nothing written and no error: asking again would only get the same answer for ever.
        if (n == 0) return Error{describeErrno(what, EIO)};
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

Result<std::size_t> readFull(int fd, std::span<unsigned char> buffer, const std::string& what) {
    std::size_t done = 0;
    while (done < buffer.size()) {
        const ssize_t n = ::read(fd, buffer.data() + done, buffer.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Error{describeErrno(what, errno)};
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

Result<std::string> readAll(int fd, const std::string& what, std::size_t limit) {
    std::string out;
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Error{describeErrno(what, errno)};
        if (n == 0) return out;
        if (static_cast<std::size_t>(n) > limit - out.size()) return Error{describeErrno(what, EFBIG)};
        out.append(buffer, static_cast<std::size_t>(n));
    }
}

Result<FileHandle> openRegularFile(const std::string& path, int flags, mode_t mode, Links links) {
    const int noFollow = links == Links::refuse ? O_NOFOLLOW : 0;
    const int fd = ::open(path.c_str(), flags | noFollow | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode);
    if (fd < 0) {
        const int err = errno;
        if (err == ELOOP && links == Links::refuse) return Error{path + ": a link; links are not followed here"};
        // What a FIFO without a reader, or a device without its hardware, answers a non-blocking open.
        if (err == ENXIO) return Error{path + ": not a regular file"};
        return Error{describeErrno(path, err)};
    }
    FileHandle handle(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return Error{describeErrno(path, errno)};
    if (S_ISDIR(st.st_mode)) return Error{describeErrno(path, EISDIR)};
    if (!S_ISREG(st.st_mode)) return Error{path + ": not a regular file"};
    // Non-blocking was for the open alone; a log handed to a child must behave as an ordinary file.
    const int status = ::fcntl(fd, F_GETFL);
    if (status < 0 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) return Error{describeErrno(path, errno)};
    return handle;
}

Status restoreMode(const FileHandle& file, const std::string& path, mode_t mode) {
    struct stat st {};
    if (::fstat(file.fd(), &st) != 0) return Error{describeErrno(path, errno)};
    if (st.st_uid == ::geteuid() && (st.st_mode & 07777) != mode && ::fchmod(file.fd(), mode) != 0)
        return Error{describeErrno(path, errno)};
    return {};
}

Status makeDirectories(const std::string& path, mode_t mode) {
    std::size_t pos = 0;
    while (pos != std::string::npos) {
        pos = path.find('/', pos + 1);
        const std::string prefix = path.substr(0, pos);
        if (prefix.empty() || prefix == "/") continue;
        if (::mkdir(prefix.c_str(), mode) == 0) {
            // mkdir obeys the umask; the folder must end up with exactly `mode`.
            if (::chmod(prefix.c_str(), mode) != 0) return Error{describeErrno(prefix, errno)};
            continue;
        }
        int err = errno;
        struct stat st {};
        if (err == EEXIST && ::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        if (err == EEXIST) err = ENOTDIR;
        return Error{describeErrno(prefix, err)};
    }
    return {};
}

namespace {

std::string randomSuffix() {
    // Uniqueness is all that is asked of it (O_EXCL does the rest); the count tells the attempts
    // apart should the random source not answer.
    static std::atomic<std::uint64_t> count{0};
    std::uint64_t value = 0;
    if (::getrandom(&value, sizeof value, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof value))
        value = (static_cast<std::uint64_t>(::getpid()) << 32) + ++count;
    char digits[16];
    const char* end = std::to_chars(digits, digits + sizeof digits, value, 16).ptr;
    return std::string(digits, static_cast<std::size_t>(end - digits));
}

// Gives the finished temporary its name; with Replace::never, fails with EEXIST rather than
// replacing anything. 0 or the errno.
int publish(int folder, const std::string& temp, const std::string& name, Replace replace) {
    if (replace == Replace::existing) return ::renameat(folder, temp.c_str(), folder, name.c_str()) == 0 ? 0 : errno;
    if (::renameat2(folder, temp.c_str(), folder, name.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // A file system without the no-replace rename still refuses to link over an existing entry.
    if (::linkat(folder, temp.c_str(), folder, name.c_str(), 0) != 0) return errno;
    ::unlinkat(folder, temp.c_str(), 0);
    return 0;
}

}  // namespace

Status writeFileAtomically(const std::string& path, std::string_view bytes, mode_t mode, Replace replace,
                           Flush flush) {
    const std::string folder = folderOf(path);
    const std::string name = path.substr(path.rfind('/') + 1);
    const int dirfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirfd < 0) return Error{describeErrno(path, errno)};
    const FileHandle directory(dirfd);

    std::string temp;
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        temp = temporaryPrefix(name) + randomSuffix();
        // `mode` from creation: the umask can narrow it, never widen it.
        fd = ::openat(dirfd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
        if (fd < 0 && errno != EEXIST) return Error{describeErrno(path, errno)};
    }
    if (fd < 0) return Error{describeErrno(path, EEXIST)};
    FileHandle file(fd);

    auto discard = [&](int err) -> Status {
        file.close();
        ::unlinkat(dirfd, temp.c_str(), 0);
        return Error{describeErrno(path, err)};
    };
    // A umask that took the owner's read or write bit would leave a file we cannot use again.
    if (::fchmod(fd, mode) != 0) return discard(errno);
    if (Status written = writeAll(fd, bytes, path); !written) {
        file.close();
        ::unlinkat(dirfd, temp.c_str(), 0);
        return written;
    }
    if (flush == Flush::toDisk && ::fsync(fd) != 0) return discard(errno);
    // Some file systems report a failed write only here.
    if (::close(file.release()) != 0) return discard(errno);
    if (const int err = publish(dirfd, temp, name, replace); err != 0) return discard(err);
    // The folder holds a complete file under its name even if it cannot be flushed.
    if (flush == Flush::toDisk) (void)::fsync(dirfd);
    return {};
}

Status FileManager::createDirectories(const std::string& path, mode_t mode) const {
    if (path.empty()) return Error{"The data folder path is empty"};
    return makeDirectories(path, mode);
}

bool FileManager::exists(const std::string& path) const {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

Status FileManager::createFile(const std::string& path, mode_t mode) const {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) return Error{describeErrno(path, errno)};
    const FileHandle handle(fd);
    if (::fchmod(fd, mode) != 0) return Error{describeErrno(path, errno)};
    return {};
}

Result<std::string> FileManager::readFile(const std::string& path) const {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Error{describeErrno(path, errno)};
    const FileHandle handle(fd);
    return readAll(fd, path);
}

Status FileManager::writeFileAtomically(const std::string& path, std::string_view bytes, mode_t mode,
                                        Flush flush) const {
    return orvek::writeFileAtomically(path, bytes, mode, Replace::existing, flush);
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
    Result<FileHandle> opened = orvek::openRegularFile(path, flags, mode);
    if (!opened) return opened;
    // The umask may have narrowed a new file, and a person or program may have opened up an old one.
    if (Status restored = restoreMode(*opened, path, mode); !restored) return restored.error();
    return opened;
}

Result<FileHandle> FileManager::openLog(const std::string& path, off_t limit) const {
    Result<FileHandle> opened = openRegularFile(path, O_WRONLY | O_APPEND | O_CREAT, 0600);
    if (!opened) return opened;
    struct stat st {};
    if (::fstat(opened->fd(), &st) != 0 || st.st_size <= limit) return opened;
    // The name moves, not the bytes: a stopped child that still writes to the old file (a runtime
    // on its way out) goes on writing into the older part, never into the new log. What was
    // opened is the regular file at that name (no link was followed), and rename moves the entry.
    if (::rename(path.c_str(), (path + ".1").c_str()) != 0) return opened;
    return openRegularFile(path, O_WRONLY | O_APPEND | O_CREAT, 0600);
}

Result<std::string> FileManager::readRegularFile(const std::string& path, std::size_t limit) const {
    Result<FileHandle> opened = orvek::openRegularFile(path, O_RDONLY);
    if (!opened) return opened.error();
    return readAll(opened->fd(), path, limit);
}

Status FileManager::makeFolderPrivate(const std::string& path, mode_t mode) const {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Error{describeErrno(path, errno)};
    const FileHandle handle(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return Error{describeErrno(path, errno)};
    // Whoever else may change the folder can put links and FIFOs at the names we open, or read
    // what we write there before we could narrow its mode.
    if (st.st_uid != ::geteuid()) return Error{"The data folder " + path + " belongs to another user."};
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return Error{"The data folder " + path + " can be changed by other users. Make it private (chmod 700) first."};
    if ((st.st_mode & 07777) != mode && ::fchmod(fd, mode) != 0) return Error{describeErrno(path, errno)};
    return {};
}

Result<FileHandle> FileManager::openForWriting(const std::string& path) const {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) return Error{describeErrno(path, errno)};
    return FileHandle(fd);
}

Status FileManager::seekToEnd(const FileHandle& handle, const std::string& path) const {
    if (::lseek(handle.fd(), 0, SEEK_END) < 0) return Error{describeErrno(path, errno)};
    return {};
}

void FileManager::removeLeftoverTemporaries(const std::string& folder,
                                            std::initializer_list<std::string_view> names) const {
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return;
    const int dirfd = ::dirfd(dir);
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view found = entry->d_name;
        for (std::string_view name : names) {
            const std::string prefix = temporaryPrefix(name);
            struct stat st {};
            if (found.size() > prefix.size() && found.substr(0, prefix.size()) == prefix &&
                ::fstatat(dirfd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
                ::unlinkat(dirfd, entry->d_name, 0);
        }
    }
    ::closedir(dir);
}

}  // namespace orvek
