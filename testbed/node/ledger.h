#pragma once

#include "manifest.h"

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
    std::string saveLocked();

    Manifest manifest_;
    std::string dataPath_;
    mutable std::mutex mutex_;
    nlohmann::json blocks_ = nlohmann::json::array();
};

}  // namespace orvek::devnode
