/*
 * Reads ustar headers and decides which archive entries may be unpacked, where, and with which
 * permissions. A 512-byte block goes through parseTarHeader, which checks it and turns it into a
 * TarEntry with the path still as written. checkEntry then judges that entry by its text alone and
 * gives back a cleaned relative path or a refusal, and safeMode narrows its permission bits.
 * Nothing here touches the disk or keeps state between calls, so following the blocks and applying
 * the verdicts is up to the caller.
 */
#include "update/tar_rules.h"

#include <vector>

namespace orvek::update {

namespace {

// A field that fills its whole width has no closing NUL, so the length bounds the text and a NUL
// only shortens it. Offset plus length must stay within the block.
std::string field(std::span<const unsigned char, tarBlock> block, std::size_t offset, std::size_t length) {
    std::string text(reinterpret_cast<const char*>(block.data()) + offset, length);
    if (std::size_t nul = text.find('\0'); nul != std::string::npos) text.resize(nul);
    return text;
}

// Octal, padded with spaces or NULs as tar writers do.
std::optional<std::uint64_t> octal(std::span<const unsigned char, tarBlock> block, std::size_t offset,
                                   std::size_t length) {
    std::uint64_t value = 0;
    bool digits = false;
    for (std::size_t i = offset; i < offset + length; ++i) {
        const unsigned char c = block[i];
        if (c >= '0' && c <= '7') {
            // Below 2^60, value * 8 + 7 stays under 2^63, so the next step cannot wrap. A 12-byte
            // field holds at most 36 bits and never gets here.
            if (value >> 60) return std::nullopt;
            value = value * 8 + (c - '0');
            digits = true;
        } else if (c == ' ' || c == '\0') {
            // Padding before the digits is skipped and padding after them ends the number:
            // "0000644" and a NUL gives 420. Bytes after that are not looked at.
            if (digits) break;
        } else {
            return std::nullopt;
        }
    }
    // A field of nothing but padding is unreadable, not zero.
    if (!digits) return std::nullopt;
    return value;
}

// Drops empty and "." parts, so "./bin//x/" gives "bin" and "x". A ".." is kept, because
// checkEntry has to see it to refuse it.
std::vector<std::string> components(const std::string& path) {
    std::vector<std::string> parts;
    std::size_t pos = 0;
    // After a trailing slash pos equals the size; substr then gives an empty part, which is
    // dropped, and the loop ends.
    while (pos <= path.size()) {
        std::size_t slash = path.find('/', pos);
        std::string part = path.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
        if (!part.empty() && part != ".") parts.push_back(std::move(part));
        if (slash == std::string::npos) break;
        pos = slash + 1;
    }
    return parts;
}

}  // namespace

Result<std::optional<TarEntry>> parseTarHeader(std::span<const unsigned char, tarBlock> block) {
    bool zero = true;
    unsigned long sum = 0;
    for (std::size_t i = 0; i < tarBlock; ++i) {
        if (block[i]) zero = false;
        // The checksum field itself counts as spaces.
        sum += (i >= 148 && i < 156) ? ' ' : block[i];
    }
    // This has to come before the checksum test: a block of zeros sums to 8 * 32 = 256 but has no
    // stored digits, so the end of the archive would be reported as an error.
    if (zero) return std::optional<TarEntry>{};

    auto stored = octal(block, 148, 8);
    if (!stored || *stored != sum) return Error{"a header's checksum is wrong"};
    // Only the five letters are compared; the byte after them and the version field are not.
    if (field(block, 257, 5) != "ustar") return Error{"it is not a ustar archive"};

    TarEntry entry;
    const std::string name = field(block, 0, 100);
    const std::string prefix = field(block, 345, 155);
    entry.path = prefix.empty() ? name : prefix + "/" + name;
    entry.linkTarget = field(block, 157, 100);
    auto mode = octal(block, 100, 8);
    auto size = octal(block, 124, 12);
    if (!mode || !size) return Error{"a header's numbers cannot be read"};
    // Set-id and sticky bits survive here; safeMode is what removes them.
    entry.mode = static_cast<unsigned>(*mode & 07777);
    entry.size = *size;

    switch (block[156]) {
        case '0':
        case '\0': entry.kind = TarEntry::Kind::file; break;
        case '5': entry.kind = TarEntry::Kind::directory; break;
        case '2': entry.kind = TarEntry::Kind::symlink; break;
        case '1': entry.kind = TarEntry::Kind::hardlink; break;
        case '3':
        case '4': entry.kind = TarEntry::Kind::device; break;
        case '6': entry.kind = TarEntry::Kind::fifo; break;
        // An unlisted kind, such as a pax "x" header, may have content after it, so its size is
        // kept below for the caller to step over.
        default: entry.kind = TarEntry::Kind::other; break;
    }
    // Only a file's content follows its header; the rest carry none, whatever the size field says.
    if (entry.kind != TarEntry::Kind::file && entry.kind != TarEntry::Kind::other) entry.size = 0;
    return std::optional<TarEntry>{std::move(entry)};
}

Result<std::string> checkEntry(const TarEntry& entry) {
    const std::string& path = entry.path;
    auto refused = [&path](const std::string& why) { return Error{"\"" + path + "\" " + why}; };

    if (path.empty()) return refused("has no name");
    if (path.front() == '/') return refused("is an absolute path");
    std::vector<std::string> parts = components(path);
    // Any ".." is refused, even in "a/../b", which would end up inside the tree.
    for (const std::string& part : parts)
        if (part == "..") return refused("leads out of the tree through \"..\"");

    std::string clean;
    for (const std::string& part : parts) clean += (clean.empty() ? "" : "/") + part;

    switch (entry.kind) {
        case TarEntry::Kind::file:
        case TarEntry::Kind::directory:
            // "./" cleans to nothing: as a folder it is the top of the tree, as a file it has no
            // name left.
            if (clean.empty() && entry.kind == TarEntry::Kind::file) return refused("has no name");
            return clean;
        case TarEntry::Kind::symlink: {
            if (clean.empty()) return refused("replaces the top of the tree with a link");
            const std::string& target = entry.linkTarget;
            if (target.empty()) return refused("is a link to nothing");
            if (target.front() == '/') return refused("is a link to an absolute path");
            // The target is read from the link's folder, whose parents are real folders (the unpacking
            // never follows a link on the way down). It may climb first, never above the top; a ".."
            // after a name would climb out of wherever that name leads, which may itself be a link.
            long depth = static_cast<long>(parts.size()) - 1;
            bool descended = false;
            std::size_t pos = 0;
            while (pos <= target.size()) {
                std::size_t slash = target.find('/', pos);
                std::string part = target.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
                if (part == "..") {
                    // Once a name has been passed, the first test refuses every "..", whatever the
                    // depth.
                    if (descended || --depth < 0) return refused("is a link that leads out of the tree");
                } else if (!part.empty() && part != ".") {
                    descended = true;
                }
                if (slash == std::string::npos) break;
                pos = slash + 1;
            }
            return clean;
        }
        case TarEntry::Kind::hardlink: return refused("is a hard link");
        case TarEntry::Kind::device: return refused("is a device file");
        case TarEntry::Kind::fifo: return refused("is a named pipe");
        case TarEntry::Kind::other: break;
    }
    return refused("is an entry of a kind that is never unpacked");
}

unsigned safeMode(const TarEntry& entry) {
    const unsigned base = entry.kind == TarEntry::Kind::directory ? 0700u : 0600u;
    // The mask drops set-id, sticky and the write bits of group and others, then base restores the
    // owner's: 04777 becomes 0755, a file's 0444 becomes 0644 and a folder's 0 becomes 0700.
    return (entry.mode & 0755u) | base;
}

}  // namespace orvek::update
