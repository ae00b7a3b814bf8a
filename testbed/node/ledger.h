#pragma once

#include "manifest.h"

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

namespace orvek::devnode {

inline constexpr const char* kLedgerFileName = "devnode-ledger.json";

// A ledger small enough to be rewritten whole: the genesis block plus one block for every start
// of the node (and every minute it runs), so that the block count a client sees survives restarts
// and grows. The blocks carry no real hashes or signatures; there is no cryptography here.
class Ledger {
public:
    Ledger(const Manifest& manifest, std::string dataPath);

    // Reads the ledger file, or starts a new one holding only the genesis block. Returns an empty
    // text on success, otherwise a line saying what is wrong with the file.
    std::string load();
    // Appends a block and writes the file. Returns an empty text on success.
    std::string append(const std::string& reason);
    // Writes the file again (atomically). Returns an empty text on success.
    std::string save();

    std::size_t blockCount() const;

private:
    enum class Folder { synced, leftToTheSystem };
    std::string saveLocked(Folder folder);

    Manifest manifest_;
    std::string dataPath_;
    std::mutex mutex_;
    nlohmann::json blocks_ = nlohmann::json::array();
    // Read by the RPC thread without the lock, so that a reply never waits for a write to reach the disk.
    std::atomic<std::size_t> count_{0};
};

}  // namespace orvek::devnode
