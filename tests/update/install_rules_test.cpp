/*
 * Checks the rules that place an update beside an installed tree and decide whether that tree may
 * be replaced. One test derives the sibling folders from a resources path, the other runs a table
 * of facts through decideUpdatability. The paths are literals that neither test creates.
 */
#include <gtest/gtest.h>

#include "update/install_rules.h"

namespace orvek::update {
namespace {

TEST(UpdateInstall, TheTreeIsFoundFromItsResourcesAndSwappedBesideItself) {
    auto home = layoutForResources("/home/ann/.local/opt/orvek-menu-node/lib/orvek-menu-node/");
    ASSERT_TRUE(home);
    EXPECT_EQ(home->root, "/home/ann/.local/opt/orvek-menu-node");
    EXPECT_EQ(home->staging, "/home/ann/.local/opt/.orvek-menu-node.update");
    EXPECT_EQ(home->previous, "/home/ann/.local/opt/.orvek-menu-node.previous");
    EXPECT_EQ(home->failed, "/home/ann/.local/opt/.orvek-menu-node.failed");

    auto package = layoutForResources("/usr/lib/orvek-menu-node");
    ASSERT_TRUE(package);
    EXPECT_EQ(package->root, "/usr");
    // The parent of /usr is / itself, and its slash must not be doubled.
    EXPECT_EQ(package->staging, "/.usr.update");

    // Refused in turn: nothing would be left as the root, the path does not end in
    // lib/orvek-menu-node, and the path is not absolute.
    EXPECT_FALSE(layoutForResources("/lib/orvek-menu-node"));
    EXPECT_FALSE(layoutForResources("/opt/orvek/resources"));
    EXPECT_FALSE(layoutForResources("relative/lib/orvek-menu-node"));
}

TEST(UpdateInstall, OnlyAWritableInstalledTreeIsReplaced) {
    struct Case {
        InstallFacts facts;
        Updatability expected;
    };
    // The third flag outranks the first two, whether they are set or clear. The fourth keeps its
    // default except in the last row.
    const Case cases[] = {
        {{true, true, false}, Updatability::updatable},
        {{false, true, false}, Updatability::packageManaged},
        {{true, false, false}, Updatability::packageManaged},  // /usr: the tree may be ours, its folder not
        {{false, false, true}, Updatability::developmentBuild},
        {{true, true, true}, Updatability::developmentBuild},
        // /usr for root: writable, and still the package manager's.
        {{true, true, false, true}, Updatability::packageManaged},
    };
    for (const Case& c : cases) EXPECT_EQ(decideUpdatability(c.facts), c.expected);
    EXPECT_TRUE(isOwnTree("/home/ann/.local/opt/orvek-menu-node"));
    EXPECT_FALSE(isOwnTree("/usr"));
    EXPECT_NE(packageManagedAnswer("/usr").informative.find("/usr"), std::string::npos);
}

}  // namespace
}  // namespace orvek::update
