#pragma once
// What every archive harness checks: an accepted entry and an unpacked tree stay inside the tree, and
// a refused archive leaves nothing behind. Each harness unpacks into its own private folder.
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "check.h"
#include "linux/update/archive_files.h"
#include "update/tar_rules.h"

namespace orvek::fuzz::archive {

namespace update = orvek::update;
namespace updater = orvek::updater;


inline std::vector<std::string> components(const std::string& path) {
    std::vector<std::string> parts;
    std::size_t pos = 0;
    while (pos <= path.size()) {
        const std::size_t slash = path.find('/', pos);
        std::string part = path.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
        if (!part.empty() && part != ".") parts.push_back(std::move(part));
        if (slash == std::string::npos) break;
        pos = slash + 1;
    }
    return parts;
}

// Whether `target`, read from the folder `folder` (components below the top), stays at or below the
// top when taken literally.
inline bool staysInside(std::vector<std::string> folder, const std::string& target) {
    if (target.empty() || target.front() == '/') return false;
    for (const std::string& part : components(target)) {
        if (part != "..") {
            folder.push_back(part);
        } else if (folder.empty()) {
            return false;
        } else {
            folder.pop_back();
        }
    }
    return true;
}

inline void checkAcceptedEntry(const update::TarEntry& entry, const std::string& clean) {
    using Kind = update::TarEntry::Kind;
    require(entry.kind == Kind::file || entry.kind == Kind::directory || entry.kind == Kind::symlink,
            "only files, folders and symbolic links are accepted");
    require(!entry.path.empty() && entry.path.front() != '/', "an accepted path is never absolute");
    const std::vector<std::string> parts = components(entry.path);
    std::string joined;
    for (const std::string& part : parts) {
        require(part != "..", "an accepted path never holds \"..\"");
        joined += (joined.empty() ? "" : "/") + part;
    }
    require(clean == joined, "the cleaned path is the archive's path without \".\" and empty parts");
    require(!(clean.empty() && entry.kind != Kind::directory), "only a folder may stand for the top");
    if (entry.kind == Kind::symlink) {
        std::vector<std::string> folder = parts;
        folder.pop_back();
        require(staysInside(folder, entry.linkTarget), "an accepted link leads to a place inside the tree");
    }
    const unsigned mode = update::safeMode(entry);
    require((mode & 07002) == 0 && (mode & 0600) == 0600, "an unpacked entry is never set-id, sticky or writable by others");
    if (entry.kind != Kind::file) require(entry.size == 0, "only a file carries content");
}

inline std::string root;  // private to this process: the archive and the staging folder
inline std::string staging;
inline std::string realStaging;

inline std::set<std::string> listing(const std::string& folder) {
    std::set<std::string> names;
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (dirent* e = ::readdir(dir))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.insert(e->d_name);
        ::closedir(dir);
    }
    return names;
}

inline int checkUnpacked(const char* path, const struct stat* st, int type, struct FTW*) {
    const std::string below = std::string(path).substr(staging.size());
    if (below.empty()) return 0;  // the staging folder itself
    require(type == FTW_F || type == FTW_D || type == FTW_DP || type == FTW_SL || type == FTW_SLN,
            "every unpacked entry can be read");
    require(S_ISREG(st->st_mode) || S_ISDIR(st->st_mode) || S_ISLNK(st->st_mode),
            "nothing but files, folders and links is unpacked");
    if (S_ISREG(st->st_mode)) require(st->st_nlink == 1, "no unpacked file is linked from elsewhere");
    if (!S_ISLNK(st->st_mode)) require((st->st_mode & 07002) == 0, "no unpacked entry is set-id, sticky or world-writable");
    if (S_ISLNK(st->st_mode)) {
        char resolved[PATH_MAX];
        if (::realpath(path, resolved)) {
            const std::string where = resolved;
            require(where == realStaging || where.rfind(realStaging + "/", 0) == 0,
                    "an unpacked link resolves inside the tree");
        } else {
            char target[PATH_MAX];
            const ssize_t n = ::readlink(path, target, sizeof target - 1);
            require(n > 0, "an unpacked link has a target");
            std::vector<std::string> folder = components(below);
            folder.pop_back();
            require(staysInside(folder, std::string(target, static_cast<std::size_t>(n))),
                    "a dangling unpacked link still points inside the tree");
        }
    }
    return 0;
}

// A mutated header almost never keeps a right checksum, and would stop at the first check; the
// unpacking gets a copy whose headers are summed again, so that mutations reach the rules behind it.
inline std::vector<unsigned char> withChecksums(const std::uint8_t* data, std::size_t size) {
    std::vector<unsigned char> bytes(data, data + size);
    for (std::size_t offset = 0; offset + update::tarBlock <= size;) {
        unsigned char* block = bytes.data() + offset;
        offset += update::tarBlock;
        if (std::memcmp(block + 257, "ustar", 5) != 0) continue;
        std::memset(block + 148, ' ', 8);
        unsigned long sum = 0;
        for (std::size_t i = 0; i < update::tarBlock; ++i) sum += block[i];
        std::snprintf(reinterpret_cast<char*>(block) + 148, 8, "%06lo", sum);
        auto header = update::parseTarHeader(std::span<const unsigned char, update::tarBlock>(block, update::tarBlock));
        if (header && *header) offset += ((**header).size + update::tarBlock - 1) / update::tarBlock * update::tarBlock;
    }
    return bytes;
}


// Makes the private folder, removed when the harness ends normally.
inline void makeRoot(const char* name) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + name + "-XXXXXX";
    if (!::mkdtemp(pattern.data())) std::abort();
    root = pattern;
    staging = root + "/staging";
    char resolved[PATH_MAX];
    if (!::realpath(root.c_str(), resolved)) std::abort();
    realStaging = std::string(resolved) + "/staging";
    // The folder stays if the harness stops on a finding, so that the tree can be looked at.
    std::atexit([] {
        (void)updater::removeTree(staging);
        ::unlink((root + "/archive").c_str());
        ::rmdir(root.c_str());
    });
}

inline void writeArchive(std::span<const unsigned char> bytes) {
    const std::string archive = root + "/archive";
    const int fd = ::open(archive.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) || ::close(fd) != 0)
        std::abort();
}

// Unpacks the archive written last as the updater does, and checks what it made or that it made
// nothing; the tree is removed again. Whether it was accepted.
inline bool unpackAndCheck() {
    const orvek::Status unpacked = updater::unpackArchive(root + "/archive", staging);
    if (!unpacked) {
        require(listing(root) == std::set<std::string>{"archive"}, "a refused archive leaves nothing behind");
        return false;
    }
    require(listing(root) == std::set<std::string>{"archive", "staging"}, "nothing is written beside the tree");
    ::nftw(staging.c_str(), checkUnpacked, 16, FTW_PHYS);
    require(updater::removeTree(staging).ok() && listing(root) == std::set<std::string>{"archive"},
            "an unpacked tree can be removed whole");
    return true;
}

}  // namespace orvek::fuzz::archive
