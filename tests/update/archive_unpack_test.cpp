// Unpacking a downloaded archive, compressed as releases are or plain as older ones were, from real
// files into a real staging folder: what the stream must look like, and what it may cost.
#include <gtest/gtest.h>

#include <filesystem>

#include "linux/update/archive_files.h"
#include "support.h"
#include "tar_writer.h"

namespace {

namespace fs = std::filesystem;
using updatetest::TarItem;
using updatetest::compressed;

std::string releaseTar() {
    return updatetest::tarArchive({{"./", '5', "", "", 0755},
                                   {"bin/orvek-menu-node", '0', "#!/bin/sh\n# 0.2.0\n", "", 0755},
                                   {"lib/orvek-menu-node/orvek-alpha.json", '0', "{}\n"},
                                   {"lib/orvek-menu-node/link", '2', "", "orvek-alpha.json"}});
}

TEST(ArchiveUnpack, CompressedAndPlainArchivesUnpackToTheSameTree) {
    itest::TempDir tmp;
    const std::string tar = releaseTar();
    // The tar's own padding after its end marker, as GNU tar writes it up to a whole record.
    const std::string padded = tar + std::string(10240 - tar.size() % 10240, '\0');
    for (const std::string& archive : {compressed(tar), compressed(padded, 3), tar, compressed(tar, 19, 23),
                                       compressed(tar.substr(0, 1024)) + compressed(tar.substr(1024))}) {
        itest::writeFile(tmp / "download", archive);
        const orvek::Status unpacked = orvek::updater::unpackArchive(tmp / "download", tmp / "staging");
        ASSERT_TRUE(unpacked.ok()) << unpacked.error().description;
        EXPECT_EQ(itest::readFile(tmp / "staging/bin/orvek-menu-node"), "#!/bin/sh\n# 0.2.0\n");
        EXPECT_EQ((fs::status(tmp / "staging/bin/orvek-menu-node").permissions() & fs::perms::owner_exec),
                  fs::perms::owner_exec);
        EXPECT_EQ(fs::read_symlink(tmp / "staging/lib/orvek-menu-node/link"), "orvek-alpha.json");
        ASSERT_TRUE(orvek::updater::removeTree(tmp / "staging").ok());
    }
}

TEST(ArchiveUnpack, AStreamThatIsNotExactlyOneArchiveIsRefusedAndLeavesNothing) {
    const std::string tar = releaseTar();
    const std::string good = compressed(tar);
    std::string flipped = good;
    flipped[good.size() / 2] = static_cast<char>(flipped[good.size() / 2] ^ 0x40);
    std::string wrongChecksum = good;
    wrongChecksum.back() = static_cast<char>(wrongChecksum.back() ^ 1);
    // A file much larger than the limit below, of zeros, so that it compresses to almost nothing.
    const std::string bomb = updatetest::tarArchive({{"bin/orvek-menu-node", '0', std::string(3 << 20, '\0')}});

    struct Case {
        const char* name;
        std::string archive;
        const char* says;
    };
    const Case cases[] = {
        {"truncated at the end", good.substr(0, good.size() - 4), "the compressed archive ends in the middle"},
        {"truncated in a block", good.substr(0, good.size() / 2), "the compressed archive ends in the middle"},
        {"the magic number alone", good.substr(0, 4), "the compressed archive ends in the middle"},
        {"garbage after the frame", good + "x", "the compressed archive has data after its end"},
        {"a tar after the frame", good + tar, "the compressed archive has data after its end"},
        {"data after the tar's end", compressed(tar + "extra"), "the archive has data after its end"},
        {"data after a plain tar's end", tar + "extra", "the archive has data after its end"},
        {"a tar cut short inside the frame", compressed(tar.substr(0, 700)), "the archive ends in the middle"},
        // Caught by the frame's checksum, or before that by the tar header it lands in.
        {"a damaged byte", flipped, "is damaged"},
        {"a wrong checksum", wrongChecksum, "the compressed archive is damaged"},
        {"a window above 8 MiB", compressed(tar, 3, 24), "more than 8 MiB of memory"},
        {"a bomb", compressed(bomb), "it unpacks to more than 2 MiB"},
        {"a plain tar over the limit", bomb, "it unpacks to more than 2 MiB"},
    };
    itest::TempDir tmp;
    orvek::updater::UnpackLimits limits;
    limits.maxTarBytes = 2 << 20;
    for (const Case& c : cases) {
        itest::writeFile(tmp / "download", c.archive);
        const orvek::Status unpacked = orvek::updater::unpackArchive(tmp / "download", tmp / "staging", limits);
        ASSERT_FALSE(unpacked.ok()) << c.name;
        EXPECT_NE(unpacked.error().description.find(c.says), std::string::npos)
            << c.name << ": " << unpacked.error().description;
        EXPECT_FALSE(fs::exists(tmp / "staging")) << c.name;
    }
}

}  // namespace
