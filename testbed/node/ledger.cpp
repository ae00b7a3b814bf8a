#include "ledger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace orvek::devnode {
namespace {

std::string ledgerPath(const std::string& dataPath) { return dataPath + "/" + kLedgerFileName; }

// A block identifier in the usual 64 hex digit form, derived from its predecessor so that every
// block differs. FNV-1a is enough: nothing checks these beyond their shape.
std::string deriveHash(const std::string& previous, std::size_t height)
{
    std::string out;
    for (std::uint64_t lane = 0; lane < 4; ++lane) {
        std::uint64_t hash = 0xcbf29ce484222325ULL ^ (lane * 0x9e3779b97f4a7c15ULL);
        const std::string input = previous + ":" + std::to_string(height);
        for (const char c : input) {
            hash ^= static_cast<unsigned char>(c);
            hash *= 0x100000001b3ULL;
        }
        std::array<char, 17> hex{};
        std::snprintf(hex.data(), hex.size(), "%016llX", static_cast<unsigned long long>(hash));
        out += hex.data();
    }
    return out;
}

std::int64_t unixSeconds()
{
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string errnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

bool writeAll(int fd, const std::string& content)
{
    std::size_t written = 0;
    while (written < content.size()) {
        const auto n = ::write(fd, content.data() + written, content.size() - written);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        written += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

Ledger::Ledger(const Manifest& manifest, std::string dataPath)
    : manifest_(manifest), dataPath_(std::move(dataPath))
{
}

std::string Ledger::load()
{
    const std::lock_guard lock(mutex_);
    const auto path = ledgerPath(dataPath_);
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        if (errno != ENOENT) {
            return errnoText("cannot read " + path);
        }
        blocks_ = nlohmann::json::array();
        blocks_.push_back({{"height", 1},
                           {"hash", manifest_.genesisHash},
                           {"reason", "genesis"},
                           {"time", unixSeconds()}});
        count_ = blocks_.size();
        return saveLocked(Folder::synced);
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return "cannot read " + path;
    }
    std::ostringstream content;
    content << in.rdbuf();
    const auto json = nlohmann::json::parse(content.str(), nullptr, false);
    const auto bad = [&](const std::string& why) {
        return path + " is not a ledger this node can continue: " + why +
               " (move it away to start a new one)";
    };
    if (!json.is_object() || !json.contains("blocks") || !json["blocks"].is_array() ||
        json["blocks"].empty()) {
        return bad("no list of blocks");
    }
    if (json.value("network", "") != manifest_.network) {
        return bad("it belongs to network \"" + json.value("network", "") + "\", not \"" +
                   manifest_.network + "\"");
    }
    const auto& blocks = json["blocks"];
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        if (!blocks[i].is_object() || !blocks[i].contains("height") ||
            !blocks[i]["height"].is_number_unsigned() ||
            blocks[i]["height"].get<std::size_t>() != i + 1 || !blocks[i].contains("hash") ||
            !blocks[i]["hash"].is_string()) {
            return bad("block " + std::to_string(i + 1) + " is damaged");
        }
    }
    if (blocks[0]["hash"] != manifest_.genesisHash) {
        return bad("its first block is not the genesis block " + manifest_.genesisHash);
    }
    blocks_ = blocks;
    count_ = blocks_.size();
    return {};
}

std::string Ledger::append(const std::string& reason)
{
    const std::lock_guard lock(mutex_);
    const auto height = blocks_.size() + 1;
    blocks_.push_back({{"height", height},
                       {"hash", deriveHash(blocks_.back()["hash"].get<std::string>(), height)},
                       {"reason", reason},
                       {"time", unixSeconds()}});
    count_ = blocks_.size();
    // The folder is not synced for a block: that would be a second journal commit, and a wake-up,
    // every minute of the node's life. The new file's content is on disk before the rename, so a
    // system crash leaves the old ledger or the new one, whole; at worst the newest block is lost.
    return saveLocked(Folder::leftToTheSystem);
}

std::string Ledger::save()
{
    const std::lock_guard lock(mutex_);
    return saveLocked(Folder::synced);
}

std::size_t Ledger::blockCount() const { return count_; }

// Temporary file, fsync, rename: a crash or SIGKILL at any moment leaves either the old ledger or
// the new one, never a torn file. Syncing the folder makes the rename itself last.
std::string Ledger::saveLocked(Folder folder)
{
    const nlohmann::json document = {
        {"network", manifest_.network}, {"genesisHash", manifest_.genesisHash}, {"blocks", blocks_}};
    const std::string content = document.dump(1) + "\n";
    const auto path = ledgerPath(dataPath_);
    const auto temporary = path + ".tmp";

    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        return errnoText("cannot write " + temporary);
    }
    // The file may be left over from an earlier run with other permissions.
    const bool ok = ::fchmod(fd, 0600) == 0 && writeAll(fd, content) && ::fsync(fd) == 0;
    const int savedErrno = errno;
    ::close(fd);
    if (!ok) {
        errno = savedErrno;
        ::unlink(temporary.c_str());
        return errnoText("cannot write " + temporary);
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        const auto message = errnoText("cannot replace " + path);
        ::unlink(temporary.c_str());
        return message;
    }
    if (folder == Folder::leftToTheSystem) {
        return {};
    }
    const int dir = ::open(dataPath_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return {};
}

}  // namespace orvek::devnode
