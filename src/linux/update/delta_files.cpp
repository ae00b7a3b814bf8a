/*
 * Builds a new release tree in a staging folder from the installed tree and a delta file, and
 * lists and hashes trees to prove the result. build matches the delta's header against the Delta
 * it was given, then has a Build add the manifest's entries in turn: files are copied from the old
 * tree, unpacked whole, or patched against the old file. applyDelta hashes the finished tree from
 * disk and compares it with delta.contents. It does not check the signature, so
 * verifyDeltaStatement has to come before it. A failure while building or comparing removes the
 * staging folder.
 */
#include "linux/update/delta_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "platform/files.h"

namespace orvek::updater {

// The update rules this side carries out on disk and on the network.
using namespace update;

namespace {

// Reads errno as it stands, so it has to follow the failed call directly. posix_fallocate returns
// its error instead, which is why decompress calls describeErrno itself.
std::string systemError(const std::string& what) { return describeErrno(what, errno); }

// A read-only or shared view of a whole file; empty for an empty file.
class Mapping {
public:
    Mapping() = default;
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;
    ~Mapping() {
        // data_ is set only after mmap succeeds, so a failed or empty mapping unmaps nothing.
        if (data_) ::munmap(data_, size_);
    }

    // Call it once per object, as it does not release an earlier view. The descriptor may be
    // closed afterwards; the view stays. A file that is to be written must already have `size`
    // bytes, because touching pages past its end is a fault.
    Status map(int fd, std::size_t size, bool writable, const std::string& what) {
        // mmap refuses a length of 0, so an empty file keeps a null data() and a size() of 0.
        if (size == 0) return {};
        // MAP_SHARED is what carries writes through to the file; a private view would keep them in
        // memory.
        void* at = ::mmap(nullptr, size, writable ? PROT_READ | PROT_WRITE : PROT_READ,
                          writable ? MAP_SHARED : MAP_PRIVATE, fd, 0);
        if (at == MAP_FAILED) return Error{systemError(what)};
        data_ = static_cast<unsigned char*>(at);
        size_ = size;
        return {};
    }
    unsigned char* data() const { return data_; }
    std::size_t size() const { return size_; }

private:
    unsigned char* data_ = nullptr;
    std::size_t size_ = 0;
};

// Goes depth first and appends in the order readdir gives, which is arbitrary; listTree sorts
// afterwards. After an error `out` holds a partial list.
Status listInto(int folder, const std::string& prefix, std::vector<TreeEntry>& out) {
    // closedir also closes the descriptor it was given, so the stream gets a duplicate. `folder`
    // belongs to the caller and is still needed for the calls relative to it below.
    const int copy = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return Error{systemError("cannot read the folder " + prefix)};
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(copy), ::closedir);
    // fdopendir takes the descriptor over only when it succeeds, so after a failure the duplicate
    // has to be closed by hand.
    if (!dir) {
        ::close(copy);
        return Error{systemError("cannot read the folder " + prefix)};
    }
    for (;;) {
        // readdir returns null both at the end and on an error, and only errno tells them apart.
        // It is cleared each round because the calls in between may have set it.
        errno = 0;
        const dirent* item = ::readdir(dir.get());
        if (!item) {
            if (errno != 0) return Error{systemError("cannot read the folder " + prefix)};
            return {};
        }
        const std::string name = item->d_name;
        if (name == "." || name == "..") continue;
        TreeEntry entry;
        // Paths are relative to the root and have no leading slash: "x" at the top, "lib/x" below
        // "lib".
        entry.path = prefix.empty() ? name : prefix + "/" + name;
        if (!isListableName(name)) return Error{"\"" + entry.path + "\" has a name no release holds"};
        struct stat st {};
        // Looks at the item itself, so a link is listed as a link and never as what it points to.
        if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return Error{systemError("cannot read " + entry.path)};
        if (S_ISDIR(st.st_mode)) {
            entry.kind = TreeEntry::Kind::directory;
            FileHandle below(::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!below.isOpen()) return Error{systemError("cannot read the folder " + entry.path)};
            // Copied, not moved as in the other branches, because entry.path is still needed as
            // the prefix for the folder's content.
            out.push_back(entry);
            if (Status listed = listInto(below.fd(), entry.path, out); !listed) return listed;
        } else if (S_ISLNK(st.st_mode)) {
            entry.kind = TreeEntry::Kind::symlink;
            std::string target(4096, '\0');
            const ssize_t length = ::readlinkat(folder, name.c_str(), target.data(), target.size());
            // readlinkat cuts a long target without an error, so a result that fills the buffer
            // may be incomplete and is refused. The longest target accepted is 4095 bytes.
            if (length < 0 || static_cast<std::size_t>(length) >= target.size())
                return Error{systemError("cannot read the link " + entry.path)};
            target.resize(static_cast<std::size_t>(length));
            if (!isListableName(target)) return Error{"\"" + entry.path + "\" is a link no release holds"};
            entry.target = std::move(target);
            out.push_back(std::move(entry));
        } else if (S_ISREG(st.st_mode)) {
            entry.kind = TreeEntry::Kind::file;
            // Only the owner's bit counts: 0755 and 0700 both list as executable, 0644 does not.
            // Other permission bits do not show in the entry.
            entry.executable = (st.st_mode & S_IXUSR) != 0;
            FileHandle file(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
            if (!file.isOpen()) return Error{systemError("cannot read " + entry.path)};
            auto digest = sha256Of(file.fd(), "cannot read " + entry.path);
            if (!digest) return digest.error();
            entry.sha256 = *digest;
            // The size as read, so that a file growing meanwhile cannot list as what it was.
            struct stat after {};
            if (::fstat(file.fd(), &after) != 0) return Error{systemError("cannot read " + entry.path)};
            entry.size = static_cast<std::uint64_t>(after.st_size);
            out.push_back(std::move(entry));
        } else {
            // Sockets, pipes and devices make the whole listing fail; they are not skipped.
            return Error{"\"" + entry.path + "\" is of a kind no release holds"};
        }
    }
}

// The old tree's regular file at `path`, opened without following a link on the way.
Result<FileHandle> openOld(int oldTop, const std::string& path) {
    std::vector<std::string> parts = splitPath(path);
    FileHandle current(::fcntl(oldTop, F_DUPFD_CLOEXEC, 0));
    for (std::size_t i = 0; i < parts.size(); ++i) {
        // For "lib/x", "lib" has to open as a folder, while "x" is opened as whatever it is and
        // checked after the loop.
        const int flags = i + 1 < parts.size() ? O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC
                                               : O_RDONLY | O_NOFOLLOW | O_CLOEXEC;
        FileHandle next(::openat(current.fd(), parts[i].c_str(), flags));
        if (!next.isOpen()) return Error{systemError("the installed " + path + " cannot be read")};
        current = std::move(next);
    }
    struct stat st {};
    // A read-only open also succeeds on a folder, so the kind is checked here. This refuses an
    // empty path too, which would leave `current` at the old tree's top.
    if (::fstat(current.fd(), &st) != 0 || !S_ISREG(st.st_mode))
        return Error{"the installed " + path + " is not a file"};
    return current;
}

Status copyWhole(int from, int to, const std::string& path) {
    // In the kernel where it can (a reflink on filesystems that share blocks), through a buffer elsewhere.
    for (;;) {
        // The null offsets make the call use and advance both descriptors' own positions. If it
        // stops being possible partway, the buffered loop below therefore carries on where the
        // kernel stopped. Each call moves at most 1 GiB.
        const ssize_t copied = ::copy_file_range(from, nullptr, to, nullptr, 1 << 30, 0);
        if (copied > 0) continue;
        if (copied == 0) return {};
        if (errno == EINTR) continue;
        // These errors mean that the kernel or the filesystems cannot copy this way, which the
        // buffer can get round. Any other, such as a full disk, ends the copy.
        if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP && errno != EPERM)
            return Error{systemError("cannot write " + path)};
        break;
    }
    std::vector<unsigned char> buffer(1 << 16);
    for (;;) {
        const Result<std::size_t> read = readFull(from, buffer, "the installed " + path + " cannot be read");
        if (!read) return read.error();
        if (Status written = writeAll(to, std::span(buffer.data(), *read), "cannot write " + path); !written)
            return written;
        if (*read < buffer.size()) return {};
    }
}

// State shared by all entries of one delta. It owns only the decoder: both descriptors, the
// payload's memory and the limits belong to build and its caller and have to outlive it.
struct Build {
    int top;
    int oldTop;
    std::span<const unsigned char> payload;
    const DeltaLimits& limits;
    // Sum of the listed sizes of all files so far, copied ones included.
    std::uint64_t written = 0;
    // One decoder serves all files. It may be null, which matters only when a frame has content to
    // unpack, so the check is in decompress.
    std::unique_ptr<ZSTD_DCtx, std::size_t (*)(ZSTD_DCtx*)> decoder{ZSTD_createDCtx(), ZSTD_freeDCtx};

    // One frame of the payload, decompressed straight into the new file's mapping, with the old file
    // as its reference for a patch.
    Status decompress(const DeltaPart& part, int out) {
        const TreeEntry& entry = part.entry;
        // subspan checks no bounds: the part has to lie inside the payload before this is called.
        const auto frame = payload.subspan(part.offset, part.length);
        // A cut frame gives an error code, a very large number that does not match; a second frame
        // or stray bytes make the part longer than its first frame.
        if (ZSTD_findFrameCompressedSize(frame.data(), frame.size()) != frame.size())
            return Error{"its payload for " + entry.path + " is not one whole compressed frame"};
        // A frame that does not record its content size gives ZSTD_CONTENTSIZE_UNKNOWN, which is
        // 2^64 - 1, so it is refused as well.
        if (ZSTD_getFrameContentSize(frame.data(), frame.size()) != entry.size)
            return Error{"its payload for " + entry.path + " does not make a file of the listed size"};
        // add has already created the empty file, and neither posix_fallocate nor mmap accepts a
        // length of 0.
        if (entry.size == 0) return {};
        // Blocks taken now: a full disk is an error here, never a fault when the mapping is written.
        if (const int error = ::posix_fallocate(out, 0, static_cast<off_t>(entry.size)); error != 0)
            return Error{describeErrno("cannot write " + entry.path, error)};
        Mapping target;
        if (Status mapped = target.map(out, entry.size, true, "cannot write " + entry.path); !mapped) return mapped;
        FileHandle old;
        // Declared out here so that it stays mapped until decompression is over:
        // ZSTD_DCtx_refPrefix keeps the pointer and copies nothing. It stays empty for a part that
        // is not a patch.
        Mapping reference;
        if (part.source == DeltaPart::Source::patch) {
            auto opened = openOld(oldTop, entry.path);
            if (!opened) return opened.error();
            old = std::move(*opened);
            struct stat st {};
            if (::fstat(old.fd(), &st) != 0) return Error{systemError("the installed " + entry.path + " cannot be read")};
            if (Status mapped = reference.map(old.fd(), static_cast<std::size_t>(st.st_size), false,
                                              "the installed " + entry.path + " cannot be read");
                !mapped)
                return mapped;
        }
        if (!decoder) return Error{"there is not enough memory to apply it"};
        // Drops the prefix and settings the previous file left, so one file's reference never
        // reaches the next.
        ZSTD_DCtx_reset(decoder.get(), ZSTD_reset_session_and_parameters);
        if (reference.size() > 0 &&
            ZSTD_isError(ZSTD_DCtx_refPrefix(decoder.get(), reference.data(), reference.size())))
            return Error{"there is not enough memory to apply it"};
        // One call is enough, as the whole frame and the whole target are mapped. The target's
        // size is the capacity, so the decoder cannot write past the end of the file.
        const std::size_t made =
            ZSTD_decompressDCtx(decoder.get(), target.data(), target.size(), frame.data(), frame.size());
        if (ZSTD_isError(made))
            return Error{"its payload for " + entry.path + " is damaged (" + ZSTD_getErrorName(made) + ")"};
        if (made != entry.size) return Error{"its payload for " + entry.path + " does not make a file of the listed size"};
        return {};
    }

    // Makes one entry below `top`. Nothing may exist under its name yet, so an entry listed twice
    // is an error.
    Status add(const DeltaPart& part) {
        const TreeEntry& entry = part.entry;
        const std::vector<std::string> parts = splitPath(entry.path);
        auto parent = openParent(top, parts);
        if (!parent) return parent.error();
        const char* name = parts.back().c_str();
        switch (entry.kind) {
            case TreeEntry::Kind::directory:
                // Unlike unpackInto this does not accept an existing folder. A folder therefore
                // has to be listed before its content: if "lib/x" came first, openParent would
                // make "lib" and this call would then fail.
                if (::mkdirat(parent->fd(), name, 0755) != 0) return Error{systemError("cannot make the folder " + entry.path)};
                return {};
            case TreeEntry::Kind::symlink:
                if (::symlinkat(entry.target.c_str(), parent->fd(), name) != 0)
                    return Error{systemError("cannot make the link " + entry.path)};
                return {};
            case TreeEntry::Kind::file: break;
        }
        // Counted before the file is created, so an entry that would pass the limit writes
        // nothing.
        written += entry.size;
        if (written > limits.maxTreeBytes)
            return Error{"it makes more than " + std::to_string(limits.maxTreeBytes >> 20) + " MiB, more than a release may hold"};
        // Opened for reading as well, because a shared writable mapping needs both.
        FileHandle out(::openat(parent->fd(), name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!out.isOpen()) return Error{systemError("cannot write " + entry.path)};
        // The old file is not compared with the listed size or digest here. If it was changed, the
        // tree digest in applyDelta comes out different and the result is refused.
        if (part.source == DeltaPart::Source::same) {
            auto old = openOld(oldTop, entry.path);
            if (!old) return old.error();
            if (Status copied = copyWhole(old->fd(), out.fd(), entry.path); !copied) return copied;
        } else if (Status made = decompress(part, out.fd()); !made) {
            return made;
        }
        // Two modes are enough, since the listing records only whether a file is executable.
        if (::fchmod(out.fd(), entry.executable ? 0755 : 0644) != 0)
            return Error{systemError("cannot set the permissions of " + entry.path)};
        return {};
    }
};

Status build(const std::string& deltaPath, const Delta& delta, int oldTop, int top, const DeltaLimits& limits) {
    FileHandle file(::open(deltaPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!file.isOpen() || ::fstat(file.fd(), &st) != 0) return Error{systemError("the download cannot be read")};
    // Settled before any of the content is parsed.
    if (static_cast<std::uint64_t>(st.st_size) != delta.size) return Error{"the download is not the size it was signed for"};
    Mapping whole;
    if (Status mapped = whole.map(file.fd(), static_cast<std::size_t>(st.st_size), false, "the download cannot be read");
        !mapped)
        return mapped;
    // A view into the mapping: `whole` has to outlive it, and the builder's payload as well.
    const std::string_view text(reinterpret_cast<const char*>(whole.data()), whole.size());
    // Limits how far the header is looked for; substr shortens the range by itself when the file
    // is smaller.
    auto header = parseDeltaHeader(text.substr(0, maxDeltaHeaderBytes));
    if (!header) return header.error();
    const auto& [head, manifestAt] = *header;
    if (head.from != delta.from || head.fromContents != delta.fromContents || head.contents != delta.contents)
        return Error{"it is not the delta its signed statement describes"};
    // Subtracts instead of adding, so a huge manifestBytes cannot overflow. With 1000 bytes,
    // manifestAt 100 and a manifest of 300, 300 <= 900 holds, the payload starts at 400 and has
    // 600 bytes.
    if (head.manifestBytes > text.size() - manifestAt) return Error{"it ends in the middle of its manifest"};
    const std::size_t payloadAt = manifestAt + static_cast<std::size_t>(head.manifestBytes);
    auto parts = parseManifest(text.substr(manifestAt, static_cast<std::size_t>(head.manifestBytes)),
                               text.size() - payloadAt);
    if (!parts) return parts.error();
    Build builder{top, oldTop, std::span(whole.data() + payloadAt, whole.size() - payloadAt), limits};
    // Entries are made in manifest order, and the first failure stops the build.
    for (const DeltaPart& part : *parts)
        if (Status added = builder.add(part); !added) return added;
    return {};
}

}  // namespace

Result<std::vector<TreeEntry>> listTree(const std::string& root) {
    FileHandle top(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!top.isOpen()) return Error{systemError("cannot read the folder " + root)};
    std::vector<TreeEntry> entries;
    if (Status listed = listInto(top.fd(), "", entries); !listed) return listed.error();
    // Makes the list independent of the order on disk. Paths compare byte by byte, so "lib-x"
    // comes before "lib/a" because '-' is below '/', and a folder's content need not follow it
    // directly.
    std::sort(entries.begin(), entries.end(), [](const TreeEntry& a, const TreeEntry& b) { return a.path < b.path; });
    return entries;
}

// Hashes the lines in the order given, so two lists of the same tree agree only if both are sorted
// as listTree sorts them. An empty list gives the digest of empty input.
Digest listingDigest(const std::vector<TreeEntry>& entries) {
    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    for (const TreeEntry& entry : entries) {
        const std::string line = listingLine(entry);
        crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(line.data()), line.size());
    }
    Digest digest{};
    crypto_hash_sha256_final(&state, digest.data());
    return digest;
}

Result<Digest> treeDigest(const std::string& root) {
    auto entries = listTree(root);
    if (!entries) return entries.error();
    return listingDigest(*entries);
}

// The statement is built from the release and the delta together, so a signature made for one
// pairing does not fit a different statement.
Status verifyDeltaStatement(const Release& release, const Delta& delta, const PublicKey& key) {
    return verifySignature(deltaStatement(release, delta), delta.signature, key);
}

Status applyDelta(const std::string& deltaPath, const Delta& delta, const std::string& oldRoot,
                  const std::string& staging, const DeltaLimits& limits) {
    // Opened before the staging folder is made, so a missing old tree leaves nothing behind.
    FileHandle oldTop(::open(oldRoot.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!oldTop.isOpen()) return Error{systemError("cannot read the folder " + oldRoot)};
    // Fails when the folder exists, so the removal after a failure only ever deletes what this
    // call made.
    if (::mkdir(staging.c_str(), 0700) != 0) return Error{systemError("cannot make the folder " + staging)};
    FileHandle top(::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    Status built = !top.isOpen() ? Error{systemError("cannot open the folder " + staging)}
                                 : build(deltaPath, delta, oldTop.fd(), top.fd(), limits);
    if (built) {
        // The whole tree as built, read back from the disk: what goes in place is what was signed.
        auto digest = treeDigest(staging);
        if (!digest) built = digest.error();
        else if (*digest != delta.contents) built = Error{"the tree it makes is not the release it was signed for"};
    }
    // Build errors and a wrong digest both end here, so neither leaves a tree that could be taken
    // for a finished one.
    if (!built) {
        (void)removeTree(staging);
        return built;
    }
    ::fchmod(top.fd(), 0755);
    return {};
}

}  // namespace orvek::updater
