#include "linux/update/archive_files.h"

#include <fcntl.h>
#include <ftw.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/files.h"
#include "update/tar_rules.h"

namespace orvek::update {

namespace {

std::string systemError(const std::string& what) { return describeErrno(what, errno); }

// True once the whole block is read; false at an end of file or error before that.
bool readBlock(int fd, std::span<unsigned char> block) {
    const Result<std::size_t> read = readFull(fd, block, {});
    return read && *read == block.size();
}

std::vector<std::string> split(const std::string& path) {
    std::vector<std::string> parts;
    std::size_t pos = 0;
    while (pos < path.size()) {
        std::size_t slash = path.find('/', pos);
        if (slash == std::string::npos) slash = path.size();
        parts.push_back(path.substr(pos, slash - pos));
        pos = slash + 1;
    }
    return parts;
}

// The folder that holds `parts`' last name, opened without following a link anywhere on the way;
// folders the archive did not list are made as it goes.
Result<FileHandle> openParent(int top, const std::vector<std::string>& parts) {
    FileHandle current(::fcntl(top, F_DUPFD_CLOEXEC, 0));
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        if (::mkdirat(current.fd(), parts[i].c_str(), 0755) != 0 && errno != EEXIST)
            return Error{systemError("cannot make the folder " + parts[i])};
        FileHandle next(::openat(current.fd(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next.isOpen()) return Error{systemError("cannot open the folder " + parts[i])};
        current = std::move(next);
    }
    return current;
}

Status unpackInto(int archive, int top) {
    std::array<unsigned char, tarBlock> block{};
    while (true) {
        if (!readBlock(archive, block)) return Error{"the archive ends in the middle"};
        auto header = parseTarHeader(block);
        if (!header) return Error{"the archive is damaged: " + header.error().description};
        if (!*header) return {};
        const TarEntry& entry = **header;
        auto clean = checkEntry(entry);
        if (!clean) return Error{"it holds an entry that may not be installed: " + clean.error().description};
        if (clean->empty()) continue;  // the top itself, which is the staging folder

        const std::vector<std::string> parts = split(*clean);
        auto parent = openParent(top, parts);
        if (!parent) return parent.error();
        const char* name = parts.back().c_str();
        const unsigned mode = safeMode(entry);

        switch (entry.kind) {
            case TarEntry::Kind::directory:
                if (::mkdirat(parent->fd(), name, mode) != 0) {
                    struct stat st {};
                    if (errno != EEXIST || ::fstatat(parent->fd(), name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
                        !S_ISDIR(st.st_mode))
                        return Error{systemError("cannot make the folder " + *clean)};
                    ::fchmodat(parent->fd(), name, mode, 0);
                }
                break;
            case TarEntry::Kind::symlink:
                if (::symlinkat(entry.linkTarget.c_str(), parent->fd(), name) != 0)
                    return Error{systemError("cannot make the link " + *clean)};
                break;
            case TarEntry::Kind::file: {
                // O_EXCL: an entry listed twice, or a name taken by a link, is never written through.
                FileHandle out(::openat(parent->fd(), name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
                if (!out.isOpen()) return Error{systemError("cannot write " + *clean)};
                std::uint64_t left = entry.size;
                while (left > 0) {
                    if (!readBlock(archive, block)) return Error{"the archive ends in the middle"};
                    const std::size_t useful = left < tarBlock ? static_cast<std::size_t>(left) : tarBlock;
                    if (Status written = writeAll(out.fd(), std::span(block.data(), useful), "cannot write " + *clean);
                        !written)
                        return written;
                    left -= useful;
                }
                if (::fchmod(out.fd(), mode) != 0) return Error{systemError("cannot set the permissions of " + *clean)};
                break;
            }
            default: return Error{"it holds an entry that may not be installed"};
        }
    }
}

int removeOne(const char* path, const struct stat*, int type, struct FTW*) {
    return (type == FTW_DP ? ::rmdir(path) : ::unlink(path)) == 0 || errno == ENOENT ? 0 : -1;
}

}  // namespace

std::optional<PublicKey> parsePublicKey(const std::string& hex) {
    PublicKey key{};
    std::size_t length = 0;
    if (hex.size() != 64 ||
        sodium_hex2bin(key.data(), key.size(), hex.data(), hex.size(), nullptr, &length, nullptr) != 0 ||
        length != key.size())
        return std::nullopt;
    return key;
}

Status verifyArchive(const std::string& path, const Release& release, const PublicKey& key) {
    if (sodium_init() < 0) return Error{"the cryptography library could not start"};
    FileHandle fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!fd.isOpen() || ::fstat(fd.fd(), &st) != 0) return Error{systemError("the download cannot be read")};
    if (static_cast<std::uint64_t>(st.st_size) != release.size)
        return Error{"the download has " + std::to_string(st.st_size) + " bytes where the update service promised " +
                     std::to_string(release.size)};

    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    std::vector<unsigned char> buffer(1 << 16);
    for (;;) {
        const Result<std::size_t> read = readFull(fd.fd(), buffer, "the download cannot be read");
        if (!read) return read.error();
        crypto_hash_sha256_update(&state, buffer.data(), *read);
        if (*read < buffer.size()) break;
    }
    std::array<unsigned char, 32> digest{};
    crypto_hash_sha256_final(&state, digest.data());
    if (sodium_memcmp(digest.data(), release.sha256.data(), digest.size()) != 0)
        return Error{"the download does not match the SHA-256 the update service gave for it"};

    const std::string statement = releaseStatement(release);
    if (crypto_sign_verify_detached(release.signature.data(), reinterpret_cast<const unsigned char*>(statement.data()),
                                    statement.size(), key.data()) != 0)
        return Error{"the update is not signed by the Orvek release key"};
    return {};
}

Status unpackArchive(const std::string& archivePath, const std::string& staging) {
    FileHandle archive(::open(archivePath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!archive.isOpen()) return Error{systemError("the download cannot be read")};
    if (::mkdir(staging.c_str(), 0700) != 0) return Error{systemError("cannot make the folder " + staging)};
    const FileHandle top(::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    Status unpacked = !top.isOpen() ? Error{systemError("cannot open the folder " + staging)} : unpackInto(archive.fd(), top.fd());
    if (!unpacked) {
        (void)removeTree(staging);
        return unpacked;
    }
    // Readable by everybody, like the tree it replaces; private only while it was being written.
    ::fchmod(top.fd(), 0755);
    return {};
}

Status removeTree(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? Status{} : Error{systemError("cannot remove " + path)};
    if (::nftw(path.c_str(), removeOne, 16, FTW_DEPTH | FTW_PHYS) != 0) return Error{systemError("cannot remove " + path)};
    return {};
}

}  // namespace orvek::update
