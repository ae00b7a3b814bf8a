#pragma once
// File operations on POSIX calls, written once for every writer and reader of the application.
// Every descriptor is opened close-on-exec, so a child inherits only the output handle it is given
// explicitly.
#include <sys/types.h>

#include <cstddef>
#include <initializer_list>
#include <limits>
#include <span>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace orvek {

// The one owner of a descriptor.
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

// "what: reason" for an errno value.
std::string describeErrno(const std::string& what, int err);

std::string joinPath(const std::string& folder, std::string_view name);

// The folder part of a path: "." for a bare name, "/" for a name in the root.
std::string folderOf(const std::string& path);

// What a temporary of the file `name` is called, up to its random suffix: the writers make them so
// and the launch's clean-up recognises them so.
inline std::string temporaryPrefix(std::string_view name) { return "." + std::string(name) + ".tmp-"; }

// Every byte, through interrupted and partial writes; a failure is described as `what`.
Status writeAll(int fd, std::string_view bytes, const std::string& what);
inline Status writeAll(int fd, std::span<const unsigned char> bytes, const std::string& what) {
    return writeAll(fd, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), what);
}

// Fills `buffer` unless the end of the file comes first; how many bytes it holds then.
Result<std::size_t> readFull(int fd, std::span<unsigned char> buffer, const std::string& what);

// Everything up to the end of the file. More than `limit` bytes is a failure (EFBIG), seen as the
// bytes come rather than from the size, since the file may still be growing.
Result<std::string> readAll(int fd, const std::string& what,
                            std::size_t limit = std::numeric_limits<std::size_t>::max());

enum class Links { refuse, follow };

// Opens a file that must be a regular one, where another program may have put anything at its
// name: a link is refused (unless followed on purpose), a FIFO or device is refused without
// blocking. `flags` are the access flags, with O_CREAT to create the file with `mode` when missing.
// The descriptor blocks as an ordinary file's does.
Result<FileHandle> openRegularFile(const std::string& path, int flags, mode_t mode = 0600,
                                   Links links = Links::refuse);

// Sets a file of ours back to `mode` when the umask narrowed it or somebody opened it up; a file of
// another user is left alone.
Status restoreMode(const FileHandle& file, const std::string& path, mode_t mode);

// mkdir -p: missing folders get exactly `mode` whatever the umask; existing ones are accepted as
// they are, and anything else in the way is a failure naming it.
Status makeDirectories(const std::string& path, mode_t mode);

enum class Replace { existing, never };
// Flush::no skips both flushes, for a file that is written again before anything reads it after a
// restart: what a power cut could leave of it is never read, and a flush on a busy disk can take
// hundreds of milliseconds.
enum class Flush { toDisk, no };

// Writes the file as a whole: a temporary beside it, with `mode` from its creation, written,
// flushed to disk and closed, then given the name, and the folder flushed so that the name survives
// a power cut too. A crash or a full disk leaves the old file or the new one, never half of one.
// With Replace::never an entry that appeared at the name meanwhile is kept and the write fails.
Status writeFileAtomically(const std::string& path, std::string_view bytes, mode_t mode,
                           Replace replace = Replace::existing, Flush flush = Flush::toDisk);
inline Status writeFileAtomically(const std::string& path, std::span<const unsigned char> bytes, mode_t mode,
                                  Replace replace = Replace::existing) {
    return writeFileAtomically(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                               mode, replace);
}

// The controller's file operations (its `fm`), on the helpers above.
class FileManager {
public:
    // Creates the folder and its missing parents; new folders get `mode`, existing ones are accepted.
    Status createDirectories(const std::string& path, mode_t mode) const;
    // True for any entry at the path, whatever its kind.
    bool exists(const std::string& path) const;
    // Creates an empty file with exactly `mode` (the umask does not narrow it). Fails if anything exists.
    Status createFile(const std::string& path, mode_t mode) const;
    Result<std::string> readFile(const std::string& path) const;
    Status writeFileAtomically(const std::string& path, std::string_view bytes, mode_t mode,
                               Flush flush = Flush::toDisk) const;
    // Never through a link: a link at the path fails instead of changing what it points to.
    Status setPermissions(const std::string& path, mode_t mode) const;
    // Opens an existing file for writing without truncating it; writes go to its end.
    Result<FileHandle> openForWriting(const std::string& path) const;
    Status seekToEnd(const FileHandle& handle, const std::string& path) const;

    // The opens of files in the data folder (see openRegularFile), where a file of ours that has
    // been opened up is also set back to `mode`.
    Result<FileHandle> openRegularFile(const std::string& path, int flags, mode_t mode) const;
    // A log of a child in the data folder, opened for appending as openRegularFile opens it (mode
    // 0600). One that has grown past `limit` bytes is first moved to its name + ".1", replacing the
    // one moved there before, and a new one is begun; where it cannot be moved, it grows on.
    Result<FileHandle> openLog(const std::string& path, off_t limit) const;
    // The whole of a regular file of at most `limit` bytes, never through a link.
    Result<std::string> readRegularFile(const std::string& path, std::size_t limit) const;
    // A folder that only we may change: one that belongs to another user, or that others may write
    // to, is refused; one of ours that others may read is set back to `mode`.
    Status makeFolderPrivate(const std::string& path, mode_t mode) const;
    // Removes the temporaries that a writer killed halfway left beside `names` in `folder`
    // (".<name>.tmp-…", plain files only); only for the folder's sole writer.
    void removeLeftoverTemporaries(const std::string& folder, std::initializer_list<std::string_view> names) const;
};

}  // namespace orvek
