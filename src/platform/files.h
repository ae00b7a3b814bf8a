#pragma once
// File operations of the controller, on POSIX calls. Every descriptor is opened close-on-exec, so a
// child inherits only the output handle it is given explicitly.
#include <sys/types.h>

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace orvek {

class FileHandle {
public:
    FileHandle() = default;
    explicit FileHandle(int fd) : fd_(fd) {}
    FileHandle(FileHandle&& other) noexcept : fd_(other.release()) {}
    FileHandle& operator=(FileHandle&& other) noexcept;
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    ~FileHandle() { close(); }

    int fd() const { return fd_; }
    bool isOpen() const { return fd_ >= 0; }
    int release();
    void close();  // a failure to close is of no use to anybody and is ignored

private:
    int fd_ = -1;
};

class FileManager {
public:
    // Creates the folder and its missing parents; new folders get `mode`, existing ones are accepted.
    Status createDirectories(const std::string& path, mode_t mode) const;
    // True for any entry at the path, whatever its kind.
    bool exists(const std::string& path) const;
    // Creates an empty file with exactly `mode` (the umask does not narrow it). Fails if anything exists.
    Status createFile(const std::string& path, mode_t mode) const;
    Result<std::string> readFile(const std::string& path) const;
    // Replaces the file as a whole: a temporary beside it, created with `mode` from the start,
    // written, flushed to disk, renamed over the target, and the folder flushed.
    Status writeFileAtomically(const std::string& path, std::string_view bytes, mode_t mode) const;
    // Never through a link: a link at the path fails instead of changing what it points to.
    Status setPermissions(const std::string& path, mode_t mode) const;
    // Opens an existing file for writing without truncating it; writes go to its end.
    Result<FileHandle> openForWriting(const std::string& path) const;
    Status seekToEnd(const FileHandle& handle, const std::string& path) const;

    // The opens of files in the data folder, where another program may have put anything at a
    // name: a link is refused rather than followed, a FIFO or device is refused without blocking,
    // and a file of ours that has been opened up is set back to `mode`.
    //
    // `flags` are the access flags (O_RDONLY, O_RDWR, O_WRONLY | O_APPEND, with O_CREAT to create
    // the file with `mode` when missing).
    Result<FileHandle> openRegularFile(const std::string& path, int flags, mode_t mode) const;
    // The whole of a regular file of at most `limit` bytes.
    Result<std::string> readRegularFile(const std::string& path, std::size_t limit) const;
    // A folder that only we may change: one that belongs to another user, or that others may write
    // to, is refused; one of ours that others may read is set back to `mode`.
    Status makeFolderPrivate(const std::string& path, mode_t mode) const;
    // Removes the temporaries that a writer killed halfway left beside `names` in `folder`
    // (".<name>.tmp-…", plain files only); only for the folder's sole writer.
    void removeLeftoverTemporaries(const std::string& folder, std::initializer_list<std::string_view> names) const;
};

// What a temporary of the file `name` is called, up to its random suffix: the writers make them so
// and the launch's clean-up recognises them so.
inline std::string temporaryPrefix(std::string_view name) { return "." + std::string(name) + ".tmp-"; }

// "path: reason" for the current errno.
std::string describeErrno(const std::string& what, int err);

std::string joinPath(const std::string& folder, std::string_view name);

}  // namespace orvek
