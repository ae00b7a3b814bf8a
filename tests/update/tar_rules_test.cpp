/*
 * Builds single tar headers in memory and checks how they are parsed and which entries may be
 * unpacked. Items go through tarHeader and parse, and entryOf hands the result to safeMode or
 * checkEntry. No archive is written to disk.
 */
#include <gtest/gtest.h>

#include <span>
#include <vector>

#include "tar_writer.h"
#include "update/tar_rules.h"

namespace orvek::update {
namespace {

using updatetest::TarItem;

// The span has a fixed length that nothing compares with the string, so header must hold at least
// tarBlock bytes.
Result<std::optional<TarEntry>> parse(const std::string& header) {
    return parseTarHeader(std::span<const unsigned char, tarBlock>(
        reinterpret_cast<const unsigned char*>(header.data()), tarBlock));
}

// A failed parse is recorded and an empty entry returned, because ASSERT macros cannot be used in
// a function that returns a value.
TarEntry entryOf(const TarItem& item) {
    auto parsed = parse(updatetest::tarHeader(item));
    EXPECT_TRUE(parsed.ok() && *parsed);
    return parsed.ok() && *parsed ? **parsed : TarEntry{};
}

TEST(UpdateArchive, ReadsHeadersAndEndsAtAZeroBlock) {
    TarEntry file = entryOf({"bin/orvek-menu-node", '0', std::string(700, 'x'), "", 04755});
    EXPECT_EQ(file.kind, TarEntry::Kind::file);
    EXPECT_EQ(file.size, 700u);
    EXPECT_EQ(file.mode, 04755u);
    EXPECT_EQ(safeMode(file), 0755u);  // never set-user-id

    // 130 characters do not fit the 100-byte name field: the writer splits at the last slash,
    // putting 121 characters in the prefix and "file.png" in the name.
    const std::string longPath = std::string(60, 'd') + "/" + std::string(60, 'e') + "/file.png";
    EXPECT_EQ(entryOf({longPath}).path, longPath);  // the ustar prefix field
    EXPECT_EQ(entryOf({"share", '5', "", "", 0700}).kind, TarEntry::Kind::directory);

    auto end = parse(std::string(512, '\0'));
    ASSERT_TRUE(end.ok());
    EXPECT_FALSE(end->has_value());

    std::string damaged = updatetest::tarHeader({"bin/x", '0', "abc"});
    // Turning 'b' into 'c' raises the byte sum by one, so the stored checksum no longer matches.
    damaged[0] = 'c';
    EXPECT_FALSE(parse(damaged).ok());
}

TEST(UpdateArchive, UnpacksOnlyEntriesThatStayInsideTheTree) {
    struct Case {
        TarItem item;
        const char* clean;  // nullptr: refused
        const char* why = "";
    };
    // Links are judged by depth: from bin/a/b, "../../.." climbs three levels to the top itself
    // and is accepted, while from bin, "../.." ends one level above it and is refused.
    const Case cases[] = {
        {{"bin/orvek-menu-node"}, "bin/orvek-menu-node"},
        {{"./lib/orvek-menu-node/orvek-alpha.json"}, "lib/orvek-menu-node/orvek-alpha.json"},
        {{"./", '5'}, ""},
        {{"lib//x/./y"}, "lib/x/y"},
        {{"/etc/passwd"}, nullptr, "is an absolute path"},
        {{"../outside"}, nullptr, "\"..\""},
        {{"bin/../../outside"}, nullptr, "\"..\""},
        {{"share/x..y"}, "share/x..y"},
        {{"lib/libfoo.so", '2', "", "libfoo.so.1"}, "lib/libfoo.so"},
        {{"bin/tool", '2', "", "../lib/orvek-menu-node/tool"}, "bin/tool"},
        {{"bin/a/b/up", '2', "", "../../.."}, "bin/a/b/up"},
        {{"bin/out", '2', "", "../.."}, nullptr, "leads out of the tree"},
        {{"top", '2', "", ".."}, nullptr, "leads out of the tree"},
        {{"bin/abs", '2', "", "/usr/bin/env"}, nullptr, "absolute path"},
        // A link's ".." after a name climbs from wherever that name leads, which may be a link itself.
        {{"bin/via", '2', "", "sub/../../.."}, nullptr, "leads out of the tree"},
        {{"bin/tool", '2', "", "sub/../x"}, nullptr, "leads out of the tree"},
        {{".", '2', "", "bin"}, nullptr, "top of the tree"},
        {{"bin/hard", '1', "", "bin/orvek-menu-node"}, nullptr, "hard link"},
        {{"dev/null", '3'}, nullptr, "device file"},
        {{"dev/sda", '4'}, nullptr, "device file"},
        {{"fifo", '6'}, nullptr, "named pipe"},
        {{"././@LongLink", 'L', "x"}, nullptr, "of a kind that is never unpacked"},
        {{"pax", 'x', "path=/etc/passwd\n"}, nullptr, "of a kind that is never unpacked"},
    };
    for (const Case& c : cases) {
        auto checked = checkEntry(entryOf(c.item));
        // Only null means refused: "./" is accepted with an empty clean path.
        if (c.clean) {
            ASSERT_TRUE(checked.ok()) << c.item.path << ": " << checked.error().description;
            EXPECT_EQ(*checked, c.clean);
        } else {
            ASSERT_FALSE(checked.ok()) << c.item.path << " → " << c.item.link;
            EXPECT_NE(checked.error().description.find(c.why), std::string::npos)
                << checked.error().description;
        }
    }
}

}  // namespace
}  // namespace orvek::update
