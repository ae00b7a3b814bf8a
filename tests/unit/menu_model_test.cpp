/*
 * Checks the menu and the dialog texts as plain values, with no window and no running node.
 * menuEntries turns a MenuState into an ordered list: its texts become titles, and its two flags
 * decide whether starting and stopping are offered. The first test fixes the whole list, and the
 * later ones pick entries by position, so adding or moving an entry means changing their indices
 * too. The dialog tests look for passages instead of comparing whole texts.
 */
#include <gtest/gtest.h>

#include "ui/dialog_texts.h"
#include "ui/menu_model.h"

namespace orvek {
namespace {

using Kind = MenuEntry::Kind;

// The values follow the order of the struct's members. The first seven are all texts, so swapping
// two of them would still compile and only show up in the wrong entry. The two flags say that no
// node is present and that none is stopping.
MenuState initialState() {
    return MenuState{"Stopped", "—", "—", "—", "Not announced", "Automatic connectivity starting…", "0.1.0", false, false};
}

TEST(MenuModel, InitialStateShowsEveryEntryInOrder) {
    // Empty braces give a default MenuEntry, which divides the groups at positions 5, 9, 14 and
    // 18. Counting starts at 0, so Start Node is entry 6, Stop Node is 7 and Quit is 19.
    const std::vector<MenuEntry> expected = {
        {Kind::information, "Orvek Node · Stopped", MenuCommand::none, false},
        {Kind::information, "Connected peers: —", MenuCommand::none, false},
        {Kind::information, "Local blocks: —", MenuCommand::none, false},
        {Kind::information, "Recent network announcements: —", MenuCommand::none, false},
        {Kind::information, "Not announced", MenuCommand::none, false},
        {},
        {Kind::command, "Start Node", MenuCommand::startNode, true},
        {Kind::command, "Stop Node", MenuCommand::stopNode, false},
        {Kind::command, "Refresh Status", MenuCommand::refreshStatus, true},
        {},
        {Kind::information, "Automatic connectivity starting…", MenuCommand::none, false},
        {Kind::command, "About Automatic Connections", MenuCommand::aboutNetwork, true},
        {Kind::command, "Check for Updates…", MenuCommand::checkForUpdates, true},
        {Kind::information, "Automatic updates enabled · v0.1.0", MenuCommand::none, false},
        {},
        {Kind::command, "Log in to Web Wallet ↗", MenuCommand::openWallet, true},
        {Kind::command, "Open Node Log", MenuCommand::openLog, true},
        {Kind::command, "About Node Counts", MenuCommand::aboutCounts, true},
        {},
        {Kind::command, "Quit Orvek Node", MenuCommand::quit, true},
    };
    EXPECT_EQ(menuEntries(initialState()), expected);
    EXPECT_EQ(toolTipText("Stopped"), "Orvek Node: Stopped");
}

TEST(MenuModel, StartAndStopFollowTheNodesLife) {
    struct Case {
        const char* state;
        bool present;
        bool stopping;
        bool start;
        bool stop;
    };
    // Starting needs the absence of a node; stopping needs a node that is not already stopping.
    // While a node is on its way out, both are therefore disabled.
    const Case cases[] = {
        {"stopped", false, false, true, false},
        {"starting or running", true, false, false, true},
        {"stopping", true, true, false, false},
    };
    for (const Case& c : cases) {
        MenuState s = initialState();
        s.nodePresent = c.present;
        s.stopping = c.stopping;
        const auto entries = menuEntries(s);
        EXPECT_EQ(entries[6].enabled, c.start) << c.state;
        EXPECT_EQ(entries[7].enabled, c.stop) << c.state;
        // These are the positions of the remaining commands, which stay available whatever the
        // node is doing.
        for (std::size_t i : {8u, 11u, 12u, 15u, 16u, 17u, 19u}) EXPECT_TRUE(entries[i].enabled) << c.state << i;
    }
}

TEST(MenuModel, EmptyTextsKeepTheirPlace) {
    MenuState s = initialState();
    s.announcement = "";
    s.networkStatus = "";
    s.version = "";
    const auto entries = menuEntries(s);
    // An empty text leaves an entry with an empty title instead of dropping it, so the entries
    // after it keep their positions.
    ASSERT_EQ(entries.size(), 20u);
    EXPECT_EQ(entries[4], (MenuEntry{Kind::information, "", MenuCommand::none, false}));
    EXPECT_EQ(entries[10], (MenuEntry{Kind::information, "", MenuCommand::none, false}));
    // Only the number disappears: the fixed wording and its "v" remain.
    EXPECT_EQ(entries[13].title, "Automatic updates enabled · v");
}

TEST(DialogTexts, CountsDialogNamesTheHostTwiceAndTheMachine) {
    const std::string text = countsDialogText("dir.example.org", "x86-64");
    // rfind with position 0 can match only at the very start, so this tests how the text begins.
    EXPECT_EQ(text.rfind("Connected peers are direct connections to this node. Recent announcements are nodes "
                         "reporting to dir.example.org in the last 15 minutes",
                         0),
              0u);
    // The second place where the host is named; checking only the opening would not notice a fixed
    // name here.
    EXPECT_NE(text.find("Your node automatically connects to dir.example.org and synchronises the Orvek ledger."),
              std::string::npos);
    EXPECT_NE(text.find("Your computer must be awake and online.\n\n"), std::string::npos);
    // The machine given to the call appears here after "Linux", in a paragraph of its own.
    EXPECT_NE(text.find("\n\nOrvek · Linux x86-64 · Not from your distribution. Automatic signed updates are checked "
                        "hourly while the app is open. Install the app in your home folder so updates can replace it."),
              std::string::npos);
    EXPECT_EQ(text.back(), '.');
    EXPECT_EQ(text.find("Mac"), std::string::npos);
}

TEST(DialogTexts, ConnectionsDialogHasThreeParagraphsAndNoHost) {
    const std::string text = networkDialogText();
    std::size_t breaks = 0;
    // The search resumes two characters after each match, so no newline is counted twice. Two
    // breaks separate three paragraphs.
    for (std::size_t at = text.find("\n\n"); at != std::string::npos; at = text.find("\n\n", at + 2)) ++breaks;
    EXPECT_EQ(breaks, 2u);
    EXPECT_EQ(text.rfind("Your computer connects out automatically.", 0), 0u);
    EXPECT_NE(text.find("\n\nYour computer automatically offers up to 8 relay reservations"), std::string::npos);
    EXPECT_NE(text.find("\n\nYour computer must stay awake and online."), std::string::npos);
    EXPECT_EQ(text.find("Mac"), std::string::npos);
    EXPECT_EQ(text.back(), '.');
}

}  // namespace
}  // namespace orvek
