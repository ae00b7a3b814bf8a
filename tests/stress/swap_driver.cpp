// The updater's last steps on a tree of its own, over and over, for tests/stress/stress.py to kill at
// random moments: a release archive written, unpacked beside the tree, swapped in, and the previous
// tree removed as the next version's launch does once it has confirmed. Every file of generation N
// holds "generation N" lines, so that a tree can be told whole or mixed.
//
//   orvek_swap_driver FOLDER    (FOLDER/orvek-menu-node is the installation)
#include <cstdio>
#include <string>

#include "linux/update/archive_files.h"
#include "linux/update/installer.h"
#include "platform/files.h"
#include "tar_writer.h"
#include "update/install_rules.h"

namespace {

const char* const files[] = {"bin/orvek-menu-node", "lib/orvek-menu-node/orvek-alpha.json",
                             "lib/orvek-menu-node/connectivity/p2p/mac-main.mjs", "share/applications/orvek.desktop"};

std::string contentOf(unsigned long generation) {
    std::string line = "generation " + std::to_string(generation) + "\n", out;
    while (out.size() < 64 * 1024) out += line;
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const std::string folder = argv[1];
    orvek::FileManager fm;
    const auto layout = orvek::update::layoutForResources(folder + "/orvek-menu-node/lib/orvek-menu-node");
    if (!layout) return 2;
    // Numbered on from the tree in place, so that the harness sees the generations only go up.
    unsigned long first = 1;
    if (auto text = fm.readFile(layout->root + "/" + files[0]); text && text->rfind("generation ", 0) == 0)
        first = std::stoul(text->substr(11)) + 1;
    for (unsigned long generation = first;; ++generation) {
        std::vector<updatetest::TarItem> items;
        for (const char* file : files) items.push_back({file, '0', contentOf(generation), "", 0755});
        const std::string archive = folder + "/release.tar";
        if (!fm.writeFileAtomically(archive, updatetest::tarArchive(items), 0600)) return 1;
        // As the updater does: a staging folder left by an earlier attempt is never trusted.
        if (!orvek::updater::removeTree(layout->staging)) return 1;
        if (auto unpacked = orvek::updater::unpackArchive(archive, layout->staging); !unpacked) {
            std::fprintf(stderr, "unpack: %s\n", unpacked.error().description.c_str());
            return 1;
        }
        // The first tree of all is put in place as an installation would; the harness waits for it.
        if (!fm.exists(layout->root)) {
            if (std::rename(layout->staging.c_str(), layout->root.c_str()) != 0) return 1;
            continue;
        }
        if (auto swapped = orvek::updater::swapIn(*layout); !swapped) {
            std::fprintf(stderr, "swap: %s\n", swapped.error().description.c_str());
            return 1;
        }
        orvek::updater::confirmLaunch(&*layout, folder);
    }
}
