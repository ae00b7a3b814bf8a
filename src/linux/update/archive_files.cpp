/*
 * Checks a downloaded archive against the release data and turns it into a folder tree on disk.
 * Verification takes the signature first, then size and SHA-256; unpackArchive does none of this
 * itself, so a caller has to verify before unpacking. Unpacking picks a plain or a zstd TarStream
 * by the first four bytes, and unpackInto pulls blocks from it, parses each header and creates the
 * entry relative to an open folder. The byte limit sits in the shared base class. unpackArchive
 * removes the staging folder after a failure, so unpackInto cleans up nothing itself.
 */
#include "linux/update/archive_files.h"

#include <fcntl.h>
#include <ftw.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

#include "platform/files.h"
#include "update/tar_rules.h"

namespace orvek::updater {

// The update rules this side carries out on disk and on the network.
using namespace update;

namespace {

// Reads errno when called, so it has to follow the failed system call with nothing in between that
// could change it.
std::string systemError(const std::string& what) { return describeErrno(what, errno); }

// Rounds down: 8388608 gives "8 MiB", and anything below 1048576 gives "0 MiB".
std::string mebibytes(std::uint64_t bytes) { return std::to_string(bytes / (1024 * 1024)) + " MiB"; }

// The archive's tar stream, read in whole pieces and counted against the limit.
class TarStream {
public:
    explicit TarStream(std::uint64_t limit) : limit_(limit) {}
    // Virtual because unpackArchive destroys the stream through a pointer to this base.
    virtual ~TarStream() = default;
    TarStream(const TarStream&) = delete;
    TarStream& operator=(const TarStream&) = delete;

    // Fills `out` whole; fewer bytes only where the stream ends.
    Result<std::size_t> read(std::span<unsigned char> out) {
        Result<std::size_t> got = produce(out);
        if (!got) return got;
        total_ += *got;
        // Checked after the piece is produced, so memory can hold up to one buffer beyond the
        // limit, but that piece is refused before the caller writes any of it. A stream of exactly
        // limit_ bytes passes.
        if (total_ > limit_)
            return Error{"it unpacks to more than " + mebibytes(limit_) + ", more than a release may hold"};
        return got;
    }

protected:
    // An override has to fill `out` unless the stream ends, because readBlock and readToTheEnd
    // take a short count as the end.
    virtual Result<std::size_t> produce(std::span<unsigned char> out) = 0;

private:
    std::uint64_t limit_;
    // Counts headers and padding as well as file content, after decompression.
    std::uint64_t total_ = 0;
};

class PlainStream final : public TarStream {
public:
    PlainStream(int fd, std::uint64_t limit) : TarStream(limit), fd_(fd) {}

private:
    Result<std::size_t> produce(std::span<unsigned char> out) override {
        return readFull(fd_, out, "the download cannot be read");
    }
    // Borrowed: the descriptor opened in unpackArchive has to stay open as long as the stream is
    // read.
    int fd_;
};

// Streaming, so that memory stays at the decoder's window and two buffers whatever the archive's size.
class ZstdStream final : public TarStream {
public:
    ZstdStream(int fd, std::uint64_t limit, int maxWindowLog)
        : TarStream(limit), fd_(fd), decoder_(ZSTD_createDCtx()), buffer_(ZSTD_DStreamInSize()),
          maxWindowLog_(maxWindowLog) {}

    // Has to succeed before the first read: the constructor cannot report a decoder that was not
    // created, and the window limit is set only here.
    Status start() {
        if (!decoder_) return Error{"there is not enough memory to unpack it"};
        // The decoder would otherwise accept any window up to 128 MiB, whatever the frame asks for.
        if (ZSTD_isError(ZSTD_DCtx_setParameter(decoder_.get(), ZSTD_d_windowLogMax, maxWindowLog_)))
            return Error{"the decompressor cannot be limited to a " + mebibytes(std::uint64_t{1} << maxWindowLog_) +
                         " window"};
        return {};
    }

private:
    struct FreeDecoder {
        void operator()(ZSTD_DCtx* decoder) const { ZSTD_freeDCtx(decoder); }
    };

    // Loops until `out` is full or the file ends after a whole frame. Frames that follow one
    // another come out as one continuous stream, so the tar may be split over several.
    Result<std::size_t> produce(std::span<unsigned char> out) override {
        ZSTD_outBuffer output{out.data(), out.size(), 0};
        while (output.pos < output.size) {
            // Refills only when the decoder has taken everything, since a refill overwrites
            // buffer_. At the file's end the decoder is still called with empty input, because it
            // may hold output that did not fit before.
            if (input_.pos == input_.size && !fileEnded_) {
                Result<std::size_t> read = readFull(fd_, buffer_, "the download cannot be read");
                if (!read) return read.error();
                input_ = {buffer_.data(), *read, 0};
                // A short read marks the end. If the file's length is an exact multiple of the
                // buffer, the next refill gets 0 bytes and sets this then.
                fileEnded_ = *read < buffer_.size();
            }
            const std::size_t outBefore = output.pos;
            const std::size_t inBefore = input_.pos;
            // Noted before the call, which can change both values. describe needs it to tell stray
            // data after a complete frame from a file that was damaged at its start.
            const bool betweenFrames = !inFrame_ && framesDone_ > 0;
            const std::size_t hint = ZSTD_decompressStream(decoder_.get(), &output, &input_);
            if (ZSTD_isError(hint)) return Error{describe(hint, betweenFrames)};
            // A call that moves nothing says what the next frame would need, not where this one is.
            if (output.pos > outBefore || input_.pos > inBefore) {
                // Tells stray bytes from a cut frame. If the decoder takes 2 bytes after a whole
                // frame and waits for more, inFrame_ is true and this is 2; at the file's end 2 <
                // 4 reports data after the end, where 4 or more reports an archive that ends in
                // the middle.
                sinceFrameEnd_ += input_.pos - inBefore;
                inFrame_ = hint != 0;  // 0: a frame is complete and all its content is out
                if (!inFrame_) {
                    ++framesDone_;
                    sinceFrameEnd_ = 0;
                }
                continue;
            }
            // There was both input and room for output, yet nothing moved, so another call would
            // loop for good.
            if (input_.pos < input_.size) return Error{"the compressed archive is damaged"};
            // The input is used up but the file is not: the next round refills it.
            if (!fileEnded_) continue;
            // Fewer bytes than a frame's magic number after a whole frame are no start of another one.
            if (inFrame_ && framesDone_ > 0 && sinceFrameEnd_ < 4)
                return Error{"the compressed archive has data after its end"};
            if (inFrame_) return Error{"the compressed archive ends in the middle"};
            break;  // the file ends after a whole frame
        }
        // Less than out.size() only after the break above, which is how the reader learns that the
        // stream is over.
        return output.pos;
    }

    // Keeps a refused window and a lack of memory apart from damage, since the archive may be
    // intact in both cases.
    std::string describe(std::size_t error, bool betweenFrames) const {
        switch (ZSTD_getErrorCode(error)) {
            case ZSTD_error_frameParameter_windowTooLarge:
                return "it would need more than " + mebibytes(std::uint64_t{1} << maxWindowLog_) +
                       " of memory to decompress, more than a release may ask for";
            case ZSTD_error_memory_allocation: return "there is not enough memory to unpack it";
            case ZSTD_error_prefix_unknown:
                if (betweenFrames) return "the compressed archive has data after its end";
                [[fallthrough]];
            default: return std::string("the compressed archive is damaged (") + ZSTD_getErrorName(error) + ")";
        }
    }

    int fd_;
    std::unique_ptr<ZSTD_DCtx, FreeDecoder> decoder_;
    std::vector<unsigned char> buffer_;
    ZSTD_inBuffer input_{nullptr, 0, 0};
    int maxWindowLog_;
    bool fileEnded_ = false;
    bool inFrame_ = true;  // nothing decoded yet is no complete archive either
    unsigned long framesDone_ = 0;
    std::uint64_t sinceFrameEnd_ = 0;  // compressed bytes taken since the last whole frame
};

// True once the whole block is read; false at the stream's end before that.
Result<bool> readBlock(TarStream& stream, std::span<unsigned char> block) {
    // An empty read and a partial block both give false. unpackInto reports either as a cut
    // archive, because a proper tar ends with its marker before the blocks run out.
    const Result<std::size_t> read = stream.read(block);
    if (!read) return read.error();
    return *read == block.size();
}

// After the tar's end marker a writer pads with zeros; anything else there is no part of a release.
Status readToTheEnd(TarStream& stream, std::span<unsigned char> buffer) {
    for (;;) {
        // Reading on also takes a compressed stream through its last frame, so a cut or damaged
        // tail is noticed even though every entry is already written. These bytes count against
        // the limit too.
        const Result<std::size_t> read = stream.read(buffer);
        if (!read) return read.error();
        if (std::any_of(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*read),
                        [](unsigned char byte) { return byte != 0; }))
            return Error{"the archive has data after its end"};
        if (*read < buffer.size()) return {};
    }
}

// Entries are made in archive order below `top`, which stays the caller's. The end marker is the
// only successful way out; on an error, whatever was made so far is left for the caller to remove.
Status unpackInto(TarStream& archive, int top) {
    std::array<unsigned char, tarBlock> block{};
    // File content goes through in larger pieces, a whole number of blocks.
    std::vector<unsigned char> content(128 * tarBlock);
    while (true) {
        const Result<bool> whole = readBlock(archive, block);
        if (!whole) return whole.error();
        if (!*whole) return Error{"the archive ends in the middle"};
        // Three outcomes: an error for a bad header, an empty value for the end marker, or an
        // entry.
        auto header = parseTarHeader(block);
        if (!header) return Error{"the archive is damaged: " + header.error().description};
        if (!*header) return readToTheEnd(archive, content);
        const TarEntry& entry = **header;
        auto clean = checkEntry(entry);
        if (!clean) return Error{"it holds an entry that may not be installed: " + clean.error().description};
        if (clean->empty()) continue;  // the top itself, which is the staging folder

        // From here on the checked path is used for everything on disk, not the one in the header.
        // It is not empty, so `parts` has a last name.
        const std::vector<std::string> parts = splitPath(*clean);
        auto parent = openParent(top, parts);
        if (!parent) return parent.error();
        // Points into `parts`, which has to stay unchanged while `name` is in use.
        const char* name = parts.back().c_str();
        const unsigned mode = safeMode(entry);

        switch (entry.kind) {
            case TarEntry::Kind::directory:
                // The folder may be there already, because openParent made it for an entry listed
                // earlier. That is accepted only if the name is a real folder; a link to one is
                // refused.
                if (::mkdirat(parent->fd(), name, mode) != 0) {
                    struct stat st {};
                    if (errno != EEXIST || ::fstatat(parent->fd(), name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
                        !S_ISDIR(st.st_mode))
                        return Error{systemError("cannot make the folder " + *clean)};
                    // A folder listed again keeps the mode it is listed with last, as a new one would.
                    if (::fchmodat(parent->fd(), name, mode, 0) != 0)
                        return Error{systemError("cannot set the permissions of the folder " + *clean)};
                }
                break;
            case TarEntry::Kind::symlink:
                // symlinkat fails when the name exists, so a link never replaces an earlier entry.
                if (::symlinkat(entry.linkTarget.c_str(), parent->fd(), name) != 0)
                    return Error{systemError("cannot make the link " + *clean)};
                break;
            case TarEntry::Kind::file: {
                // O_EXCL: an entry listed twice, or a name taken by a link, is never written through.
                FileHandle out(::openat(parent->fd(), name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
                if (!out.isOpen()) return Error{systemError("cannot write " + *clean)};
                // An empty file skips the loop, as no content blocks follow its header.
                std::uint64_t left = entry.size;
                while (left > 0) {
                    const std::size_t useful = static_cast<std::size_t>(std::min<std::uint64_t>(left, content.size()));
                    // Rounds up to whole blocks, since the tar pads the last one. With 512-byte
                    // blocks and 700 bytes left, (700 + 511) / 512 * 512 = 1024 bytes are read and
                    // 700 written; leaving the padding unread would make the next header start in
                    // the wrong place. The buffer is a whole number of blocks, so the result
                    // always fits.
                    const std::size_t blocks = (useful + tarBlock - 1) / tarBlock * tarBlock;
                    const Result<bool> read = readBlock(archive, std::span(content.data(), blocks));
                    if (!read) return read.error();
                    if (!*read) return Error{"the archive ends in the middle"};
                    if (Status written = writeAll(out.fd(), std::span(content.data(), useful), "cannot write " + *clean);
                        !written)
                        return written;
                    left -= useful;
                }
                // Set after the content is complete, and by fchmod because the umask does not
                // apply to it.
                if (::fchmod(out.fd(), mode) != 0) return Error{systemError("cannot set the permissions of " + *clean)};
                break;
            }
            default: return Error{"it holds an entry that may not be installed"};
        }
    }
}

// Called by nftw for each item. FTW_DP is a folder whose content has been visited, so rmdir finds
// it empty. Something already gone counts as removed; -1 stops the walk.
int removeOne(const char* path, const struct stat*, int type, struct FTW*) {
    return (type == FTW_DP ? ::rmdir(path) : ::unlink(path)) == 0 || errno == ENOENT ? 0 : -1;
}

}  // namespace

// A trailing slash adds no part, but a leading or doubled one gives an empty part: "a/b/" is {"a",
// "b"} and "a//b" is {"a", "", "b"}. An empty path gives no parts.
std::vector<std::string> splitPath(const std::string& path) {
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
    // A duplicate, so the result can be closed without closing the caller's `top`, even when
    // `parts` has one name and the loop does not run.
    FileHandle current(::fcntl(top, F_DUPFD_CLOEXEC, 0));
    // Leaves out the last name: for {"lib", "sub", "x"} it opens "lib", then "sub". Written as i +
    // 1 so that an empty list does not wrap around.
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        if (::mkdirat(current.fd(), parts[i].c_str(), 0755) != 0 && errno != EEXIST)
            return Error{systemError("cannot make the folder " + parts[i])};
        // mkdirat's EEXIST does not say what holds the name. O_DIRECTORY and O_NOFOLLOW refuse a
        // file or a link here.
        FileHandle next(::openat(current.fd(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next.isOpen()) return Error{systemError("cannot open the folder " + parts[i])};
        current = std::move(next);
    }
    return current;
}

std::optional<PublicKey> parsePublicKey(const std::string& hex) {
    PublicKey key{};
    std::size_t length = 0;
    // 64 digits make 32 bytes. With no characters to ignore and no end pointer, sodium_hex2bin
    // fails on anything that is not a hexadecimal digit.
    if (hex.size() != 64 ||
        sodium_hex2bin(key.data(), key.size(), hex.data(), hex.size(), nullptr, &length, nullptr) != 0 ||
        length != key.size())
        return std::nullopt;
    return key;
}

// The statement is rebuilt from the release's fields, so the signature holds only if the rebuilt
// text equals the signed text byte for byte.
Status verifyStatement(const Release& release, const PublicKey& key) {
    return verifySignature(releaseStatement(release), release.signature, key);
}

// Starts at the descriptor's current offset and leaves it at the end, so a second call on the same
// descriptor would hash nothing. An empty file gives the digest of empty input.
Result<Digest> sha256Of(int fd, const std::string& what) {
    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    std::vector<unsigned char> buffer(1 << 16);
    for (;;) {
        const Result<std::size_t> read = readFull(fd, buffer, what);
        if (!read) return read.error();
        crypto_hash_sha256_update(&state, buffer.data(), *read);
        if (*read < buffer.size()) break;
    }
    Digest digest{};
    crypto_hash_sha256_final(&state, digest.data());
    return digest;
}

Status verifyDownload(const std::string& path, std::uint64_t size, const Digest& sha256) {
    FileHandle fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    // Size and digest are both taken from this one descriptor, so they describe the same file even
    // if the path is replaced meanwhile.
    if (!fd.isOpen() || ::fstat(fd.fd(), &st) != 0) return Error{systemError("the download cannot be read")};
    if (static_cast<std::uint64_t>(st.st_size) != size)
        return Error{"the download has " + std::to_string(st.st_size) + " bytes where the update service promised " +
                     std::to_string(size)};

    const Result<Digest> digest = sha256Of(fd.fd(), "the download cannot be read");
    if (!digest) return digest.error();
    if (sodium_memcmp(digest->data(), sha256.data(), digest->size()) != 0)
        return Error{"the download does not match the SHA-256 the update service gave for it"};
    return {};
}

Status verifyArchive(const std::string& path, const Release& release, const PublicKey& key) {
    // Has to come first: the size and digest used below come from the release, which counts for
    // nothing until its signature holds.
    if (Status signedByUs = verifyStatement(release, key); !signedByUs) return signedByUs;
    return verifyDownload(path, release.size, release.sha256);
}

Status verifySignature(const std::string& statement, const std::array<unsigned char, 64>& signature,
                       const PublicKey& key) {
    // Returns 1 when the library is already initialised, so only a negative value is a failure and
    // repeated calls are fine.
    if (sodium_init() < 0) return Error{"the cryptography library could not start"};
    if (crypto_sign_verify_detached(signature.data(), reinterpret_cast<const unsigned char*>(statement.data()),
                                    statement.size(), key.data()) != 0)
        return Error{"the update is not signed by the Orvek release key"};
    return {};
}

Status unpackArchive(const std::string& archivePath, const std::string& staging, const UnpackLimits& limits) {
    FileHandle archive(::open(archivePath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!archive.isOpen()) return Error{systemError("the download cannot be read")};
    std::array<unsigned char, 4> magic{};
    // pread leaves the file offset at 0, so the stream chosen below still reads these four bytes.
    const ssize_t peeked = ::pread(archive.fd(), magic.data(), magic.size(), 0);
    if (peeked < 0) return Error{systemError("the download cannot be read")};
    // The number is stored low byte first: 28 B5 2F FD gives 0xFD2FB528. The cast keeps the top
    // byte from overflowing a signed int. A file of fewer than four bytes counts as plain and then
    // fails as cut.
    const bool compressed = peeked == static_cast<ssize_t>(magic.size()) &&
                            (magic[0] | magic[1] << 8 | magic[2] << 16 | static_cast<unsigned>(magic[3]) << 24) ==
                                ZSTD_MAGICNUMBER;
    std::unique_ptr<TarStream> stream;
    if (compressed) {
        auto zstd = std::make_unique<ZstdStream>(archive.fd(), limits.maxTarBytes, limits.maxWindowLog);
        // Done before the staging folder is made, so a failure here leaves nothing to remove.
        if (Status started = zstd->start(); !started) return started;
        stream = std::move(zstd);
    } else {
        stream = std::make_unique<PlainStream>(archive.fd(), limits.maxTarBytes);
    }

    // Fails if the folder exists, so the removal below can never delete a tree that was there
    // before this call.
    if (::mkdir(staging.c_str(), 0700) != 0) return Error{systemError("cannot make the folder " + staging)};
    const FileHandle top(::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    Status unpacked = !top.isOpen() ? Error{systemError("cannot open the folder " + staging)} : unpackInto(*stream, top.fd());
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
    // A missing path is success, so callers may remove without looking first.
    if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? Status{} : Error{systemError("cannot remove " + path)};
    // FTW_DEPTH visits a folder's content before the folder, which rmdir needs; FTW_PHYS removes
    // links themselves and does not walk into their targets.
    if (::nftw(path.c_str(), removeOne, 16, FTW_DEPTH | FTW_PHYS) != 0) return Error{systemError("cannot remove " + path)};
    return {};
}

}  // namespace orvek::updater
