#include "directory/announcement_key.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>

#include <cerrno>

#include "common/data_files.h"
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
    // Non-blocking, so that a FIFO at the path fails instead of stalling the main loop; never
    // through a link, which would let whoever placed it choose our key.
    Result<FileHandle> file = openRegularFile(path, O_RDONLY);
    if (!file) return file.error();

    // One byte more than a key, to tell a longer file from a key.
    WipedBuffer<AnnouncementKey::seedSize + 1> buffer;
    const Result<std::size_t> read = readFull(file->fd(), buffer.bytes, path);
    if (!read) return read.error();
    if (*read != AnnouncementKey::seedSize) return Error{path + ": not a key of 32 bytes"};
    // A secret that others were allowed to read is closed again; whatever read it already has it,
    // but nobody reads it from now on.
    if (Status restored = restoreMode(*file, path, 0600); !restored) return restored.error();
    return AnnouncementKey::fromSeed(std::span<const unsigned char, AnnouncementKey::seedSize>(
        buffer.bytes.data(), AnnouncementKey::seedSize));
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

Result<std::unique_ptr<AnnouncementKey>> loadAnnouncementKey(const std::string& dataFolder) {
    const std::string path = joinPath(dataFolder, announcementKeyFile);
    struct stat st {};
    // lstat: a dangling link is an entry too, and is never written through.
    if (::lstat(path.c_str(), &st) == 0) return readKeyFile(path);
    if (errno != ENOENT) return Error{describeErrno(path, errno)};

    Result<std::unique_ptr<AnnouncementKey>> key = AnnouncementKey::generate();
    if (!key) return key;
    // Private from the moment it exists, complete and on disk before it gets its name, and never in
    // place of an entry that appeared meanwhile.
    if (Status created = writeFileAtomically(path, (*key)->seed(), 0600, Replace::never); !created)
        return created.error();
    return key;
}

}  // namespace orvek
