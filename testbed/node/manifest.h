#pragma once

#include <string>

namespace orvek::devnode {

// The network the application ships with; compiled in from the same file that is installed.
struct Manifest {
    std::string network;
    std::string genesisHash;
    std::string genesisPublicKey;
    std::string representative;
};

// Throws std::runtime_error if the compiled-in manifest lacks a value (CMake checks it first).
Manifest loadManifest();

}  // namespace orvek::devnode
