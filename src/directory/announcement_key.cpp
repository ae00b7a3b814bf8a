#include "directory/announcement_key.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "directory/announcement_rules.h"
#include "platform/files.h"

namespace orvek {

namespace {

bool sodiumReady() {
    static const bool ready = ::sodium_init() >= 0;
    return ready;
}

// Bytes of a secret on their way in or out, wiped however the scope is left.
template <std::size_t N>
struct WipedBuffer {
    std::array<unsigned char, N> bytes{};
    WipedBuffer() = default;
    WipedBuffer(const WipedBuffer&) = delete;
    WipedBuffer& operator=(const WipedBuffer&) = delete;
    ~WipedBuffer() { ::sodium_memzero(bytes.data(), bytes.size()); }
};

Result<std::unique_ptr<AnnouncementKey>> readKeyFile(const std::string& path) {
    // Non-blocking, so that a FIFO at the path fails instead of stalling the main loop.
    // Non-blocking, so that a FIFO at the path fails instead of stalling the main loop; never
    // through a link, which would let whoever placed it choose our key.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0 && errno == ELOOP) return Error{path + ": a link; links are not followed here"};
    if (fd < 0) return Error{describeErrno(path, errno)};
    FileHandle handle(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return Error{describeErrno(path, errno)};
    if (!S_ISREG(st.st_mode)) return Error{path + ": not a regular file"};

    // One byte more than a key, to tell a longer file from a key.
    WipedBuffer<AnnouncementKey::seedSize + 1> buffer;
    std::size_t total = 0;
    while (total < buffer.bytes.size()) {
        const ssize_t n = ::read(fd, buffer.bytes.data() + total, buffer.bytes.size() - total);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Error{describeErrno(path, errno)};
        if (n == 0) break;
        total += static_cast<std::size_t>(n);
    }
    if (total != AnnouncementKey::seedSize) return Error{path + ": not a key of 32 bytes"};
    // A secret that others were allowed to read is closed again; whatever read it already has it,
    // but nobody reads it from now on.
    if (st.st_uid == ::geteuid() && (st.st_mode & 07777) != 0600 && ::fchmod(fd, 0600) != 0)
        return Error{describeErrno(path, errno)};
    return AnnouncementKey::fromSeed(std::span<const unsigned char, AnnouncementKey::seedSize>(
        buffer.bytes.data(), AnnouncementKey::seedSize));
}

// 0 once every byte is written, else the errno.
int writeAll(int fd, std::span<const unsigned char> bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return 0;
}

// Gives the finished temporary file its name, failing with EEXIST rather than replacing anything.
int publishWithoutReplacing(int folder, const std::string& temp, const std::string& name) {
    if (::renameat2(folder, temp.c_str(), folder, name.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // A file system without the no-replace rename still refuses to link over an existing entry.
    if (::linkat(folder, temp.c_str(), folder, name.c_str(), 0) != 0) return errno;
    ::unlinkat(folder, temp.c_str(), 0);
    return 0;
}

}  // namespace

AnnouncementKey::~AnnouncementKey() {
    ::sodium_memzero(secret_.data(), secret_.size());
    ::sodium_memzero(publicKey_.data(), publicKey_.size());
}

std::span<const unsigned char, AnnouncementKey::seedSize> AnnouncementKey::seed() const {
    return std::span<const unsigned char, seedSize>(secret_.data(), seedSize);
}

Result<std::unique_ptr<AnnouncementKey>> AnnouncementKey::fromSeed(std::span<const unsigned char, seedSize> seed) {
    if (!sodiumReady()) return Error{"The signing library could not be initialised"};
    std::unique_ptr<AnnouncementKey> key(new AnnouncementKey);
    if (::crypto_sign_seed_keypair(key->publicKey_.data(), key->secret_.data(), seed.data()) != 0)
        return Error{"The announcement key could not be derived"};
    return key;
}

Result<std::unique_ptr<AnnouncementKey>> AnnouncementKey::generate() {
    if (!sodiumReady()) return Error{"The signing library could not be initialised"};
    std::unique_ptr<AnnouncementKey> key(new AnnouncementKey);
    if (::crypto_sign_keypair(key->publicKey_.data(), key->secret_.data()) != 0)
        return Error{"The announcement key could not be generated"};
    return key;
}

std::optional<AnnouncementKey::Signature> AnnouncementKey::sign(std::string_view message) const {
    Signature signature{};
    const auto* bytes = reinterpret_cast<const unsigned char*>(message.data());
    if (::crypto_sign_detached(signature.data(), nullptr, bytes, message.size(), secret_.data()) != 0)
        return std::nullopt;
    return signature;
}

Status createPrivateFile(const std::string& folder, const std::string& name, std::span<const unsigned char> bytes) {
    const std::string path = joinPath(folder, name);
    if (!sodiumReady()) return Error{"The signing library could not be initialised"};
    const int dirfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirfd < 0) return Error{describeErrno(folder, errno)};
    FileHandle directory(dirfd);

    std::string temp;
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        std::array<unsigned char, 8> suffix{};
        ::randombytes_buf(suffix.data(), suffix.size());
        temp = temporaryPrefix(name) + hex(suffix);
        // 0600 from creation: the umask can narrow it, never widen it.
        fd = ::openat(dirfd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0 && errno != EEXIST) return Error{describeErrno(path, errno)};
    }
    if (fd < 0) return Error{describeErrno(path, EEXIST)};
    FileHandle file(fd);

    auto discard = [&](int err) -> Status {
        file.close();
        ::unlinkat(dirfd, temp.c_str(), 0);
        return Error{describeErrno(path, err)};
    };
    // A umask that took the owner's write or read bit would leave a key we cannot load again.
    if (::fchmod(fd, 0600) != 0) return discard(errno);
    if (const int err = writeAll(fd, bytes); err != 0) return discard(err);
    if (::fsync(fd) != 0) return discard(errno);
    if (::close(file.release()) != 0) return discard(errno);
    if (const int err = publishWithoutReplacing(dirfd, temp, name); err != 0) return discard(err);
    // The name must survive a crash as surely as the bytes; a folder that cannot be flushed still
    // holds a complete key under it.
    (void)::fsync(dirfd);
    return {};
}

Result<std::unique_ptr<AnnouncementKey>> loadAnnouncementKey(const std::string& dataFolder) {
    const std::string path = joinPath(dataFolder, announcementKeyFile);
    struct stat st {};
    // lstat: a dangling link is an entry too, and is never written through.
    if (::lstat(path.c_str(), &st) == 0) return readKeyFile(path);
    if (errno != ENOENT) return Error{describeErrno(path, errno)};

    Result<std::unique_ptr<AnnouncementKey>> key = AnnouncementKey::generate();
    if (!key) return key;
    if (Status created = createPrivateFile(dataFolder, announcementKeyFile, (*key)->seed()); !created)
        return created.error();
    return key;
}

}  // namespace orvek
