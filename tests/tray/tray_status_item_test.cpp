// The status item's menu: entries replaced whole, left alone when unchanged, never emptied while Qt
// draws it, commands called back from the loop, and a tray that comes late gets the latest state.
#include "linux/desktop/tray_status_item.h"

#include <QAction>
#include <QCoreApplication>
#include <QEvent>
#include <QMenu>
#include <QPixmap>
#include <QPointer>
#include <QSystemTrayIcon>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ui/menu_model.h"

namespace orvek::desktop {
namespace {

// Plays the desktop's side of the tray: protocol is empty until a tray exists, and appear() brings
// one up later by calling whoever waited. It holds one callback; a second whenAvailable() replaces
// the first.
class FakeHost final : public TrayHost {
public:
    std::optional<TrayProtocol> current() const override { return protocol; }
    void whenAvailable(std::function<void()> callback) override { waiting = std::move(callback); }

    void appear(TrayProtocol kind) {
        protocol = kind;
        // The callback is moved out and the slot cleared before the call, so it may call
        // whenAvailable() again without overwriting the function that is running.
        auto callback = std::move(waiting);
        waiting = nullptr;
        ASSERT_TRUE(callback) << "nobody waited for a tray";
        callback();
    }

    std::optional<TrayProtocol> protocol;
    std::function<void()> waiting;
};

// What a menu line comes down to for comparison. rowsOf and expectedRows both give separators an
// empty text and a false enabled flag, so Qt's own values for a separator never cause a mismatch.
struct Row {
    bool separator;
    QString text;
    bool enabled;
    friend bool operator==(const Row&, const Row&) = default;
};

// GoogleTest uses this to print readable rows when a comparison fails.
std::ostream& operator<<(std::ostream& out, const Row& row) {
    return out << (row.separator ? "----" : row.text.toStdString()) << (row.enabled ? " [on]" : " [off]");
}

std::vector<Row> rowsOf(const QMenu* menu) {
    std::vector<Row> rows;
    for (const QAction* action : menu->actions())
        rows.push_back({action->isSeparator(), action->isSeparator() ? QString() : action->text(),
                        !action->isSeparator() && action->isEnabled()});
    return rows;
}

// Builds the expected rows from the model instead of the menu. Only a command can be enabled here,
// so an information line is expected to be disabled whatever its own flag says.
std::vector<Row> expectedRows(const std::vector<MenuEntry>& entries, LabelSyntax syntax) {
    std::vector<Row> rows;
    for (const MenuEntry& entry : entries) {
        const bool separator = entry.kind == MenuEntry::Kind::separator;
        rows.push_back({separator, separator ? QString() : menuLabel(entry.title, syntax),
                        entry.kind == MenuEntry::Kind::command && entry.enabled});
    }
    return rows;
}

// The counters, announcement and version are fixed, so two lists differ only through the arguments
// given here.
std::vector<MenuEntry> entriesFor(std::string_view status, bool nodePresent, bool stopping,
                                  std::string_view networkStatus = "Automatic connectivity starting…") {
    return menuEntries(MenuState{status, "3", "120", "7", "Announced · 12:00", networkStatus, "0.1.0", nodePresent,
                                 stopping});
}

// Outside a running event loop, the plain call does not carry out deleteLater requests, so they
// need a pass of their own. It comes second because queued calls handled by the first pass may
// request deletions.
void runPostedWork() {
    QCoreApplication::sendPostedEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

QAction* actionTitled(QMenu* menu, const QString& text) {
    for (QAction* action : menu->actions())
        if (action->text() == text) return action;
    return nullptr;
}

class TrayStatusItemTest : public ::testing::Test {
protected:
    // The protocol is set before the item is constructed, because what the item does at
    // construction depends on whether a tray is already there.
    void make(std::optional<TrayProtocol> protocol) {
        host.protocol = protocol;
        QPixmap pixmap(22, 22);
        pixmap.fill(Qt::white);
        item = std::make_unique<TrayStatusItem>(host, QIcon(pixmap), [this](MenuCommand command) {
            // The command is recorded before onPick runs, so picked is complete even while a
            // test's reaction rebuilds the menu.
            picked.push_back(command);
            if (onPick) onPick(command);
        });
    }
    // The item is destroyed here, while everything its callback touches still exists: picked and
    // onPick are declared after item and would otherwise be destroyed before it. Posted work then
    // runs so that deferred deletions do not reach into the next test.
    void TearDown() override {
        item.reset();
        runPostedWork();
    }

    FakeHost host;
    std::unique_ptr<TrayStatusItem> item;
    std::vector<MenuCommand> picked;
    std::function<void(MenuCommand)> onPick;
};

TEST_F(TrayStatusItemTest, EveryEntryShowsInOrderWithInformationDisabledAndCommandsAsGiven) {
    struct Case {
        TrayProtocol protocol;
        LabelSyntax syntax;
    };
    for (Case c : {Case{TrayProtocol::xembed, LabelSyntax::qtWidgets},
                   Case{TrayProtocol::statusNotifier, LabelSyntax::qtDbusmenu}}) {
        make(c.protocol);
        // One item goes through all three lists, so refilling is covered as well as filling. The
        // relay error holds both '&' and '_', the characters that matter to the two label
        // syntaxes.
        for (const auto& entries : {entriesFor("Stopped", false, false), entriesFor("Running", true, false),
                                    entriesFor("Stopping…", true, true, "Relay error: R&D_relay unreachable")}) {
            item->setMenu(entries);
            ASSERT_NE(item->menu(), nullptr);
            EXPECT_EQ(item->trayIcon()->contextMenu(), item->menu());
            EXPECT_EQ(rowsOf(item->menu()), expectedRows(entries, c.syntax));
        }
        // Resetting before the next make() keeps two items from existing at once; assigning the
        // new one directly would construct it before the old one was destroyed.
        item.reset();
        runPostedWork();
    }
}

TEST_F(TrayStatusItemTest, AnUnchangedListLeavesTheMenuAloneAndAChangeReplacesEveryEntry) {
    make(TrayProtocol::statusNotifier);
    item->setMenu(entriesFor("Running", true, false));
    QMenu* menu = item->menu();
    // A QPointer turns null when its object is destroyed. Comparing raw addresses could be fooled
    // by a new action that reuses the old one's memory.
    QPointer<QAction> first = menu->actions().front();

    item->setMenu(entriesFor("Running", true, false));
    EXPECT_FALSE(first.isNull()) << "an unchanged list must not touch the menu";

    item->setMenu(entriesFor("Stopping…", true, true));
    // No posted work has run since setMenu, so for a closed menu the old entries must be gone by
    // the time it returns.
    EXPECT_TRUE(first.isNull()) << "every entry is replaced, not edited";
    EXPECT_EQ(item->menu(), menu) << "the tray keeps one menu object";
    EXPECT_EQ(item->trayIcon()->contextMenu(), menu);
    EXPECT_EQ(rowsOf(menu), expectedRows(entriesFor("Stopping…", true, true), LabelSyntax::qtDbusmenu));
}

TEST_F(TrayStatusItemTest, AMenuQtIsDrawingIsRefilledOnlyOnceItHasClosed) {
    make(TrayProtocol::xembed);
    const auto running = entriesFor("Running", true, false);
    const auto stopping = entriesFor("Stopping…", true, true);
    const auto stopped = entriesFor("Stopped", false, false);
    item->setMenu(running);
    QMenu* menu = item->menu();
    QPointer<QAction> first = menu->actions().front();
    // popup() returns at once, unlike exec(), so the test can go on while the menu stays open.
    menu->popup(QPoint(10, 10));
    ASSERT_TRUE(menu->isVisible());

    item->setMenu(stopping);
    // Two changes arrive while the menu is open. Neither may show yet, and after closing only the
    // second may appear.
    item->setMenu(stopped);
    runPostedWork();
    EXPECT_TRUE(menu->isVisible());
    EXPECT_FALSE(first.isNull());
    EXPECT_EQ(rowsOf(menu), expectedRows(running, LabelSyntax::qtWidgets));

    menu->hide();
    // The refill is checked after posted work has run, so it may happen either inside the hide or
    // later from the loop.
    runPostedWork();
    EXPECT_TRUE(first.isNull());
    EXPECT_EQ(rowsOf(menu), expectedRows(stopped, LabelSyntax::qtWidgets)) << "the latest entries, once";
}

TEST_F(TrayStatusItemTest, PickingAnEntryCallsBackFromTheLoopWhereTheMenuMayBeRebuilt) {
    make(TrayProtocol::xembed);
    item->setMenu(entriesFor("Running", true, false));
    // The controller's answer to Stop: new entries, while the picked one's signal would still be running.
    onPick = [this](MenuCommand) { item->setMenu(entriesFor("Stopping…", true, true)); };

    QPointer<QAction> stop = actionTitled(item->menu(), QStringLiteral("Stop Node"));
    ASSERT_FALSE(stop.isNull());
    // trigger() emits the signal before it returns, so an empty picked on the next line proves
    // that the callback was deferred. The action must survive as well, since its own signal is
    // still being delivered.
    stop->trigger();
    EXPECT_TRUE(picked.empty()) << "not from inside the entry's signal";
    EXPECT_FALSE(stop.isNull());

    runPostedWork();
    EXPECT_EQ(picked, std::vector<MenuCommand>{MenuCommand::stopNode});
    // Here the rebuild from onPick has replaced the picked entry, which is harmless because its
    // signal returned long before.
    EXPECT_TRUE(stop.isNull());
    EXPECT_EQ(rowsOf(item->menu()), expectedRows(entriesFor("Stopping…", true, true), LabelSyntax::qtWidgets));

    // Information lines and disabled commands do nothing.
    for (QAction* action : item->menu()->actions()) {
        // Qt emits nothing when a disabled action is triggered, so picked must still hold just the
        // one Stop from before.
        if (!action->isEnabled()) action->trigger();
    }
    runPostedWork();
    EXPECT_EQ(picked.size(), 1u);
}

TEST_F(TrayStatusItemTest, WithoutATrayItSaysSoOnceAndATrayThatAppearsGetsTheLatestState) {
    ::testing::internal::CaptureStderr();
    // Capturing starts before make() because the message is expected during construction.
    make(std::nullopt);
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(said,
              "orvek-menu-node: no system tray is available, so the Orvek Node icon cannot be shown yet; the node "
              "keeps running and the icon appears as soon as a tray starts (on GNOME, install and enable the "
              "\"AppIndicator and KStatusNotifierItem Support\" extension)\n");
    EXPECT_EQ(item->trayIcon(), nullptr);

    // State set without a tray has to be kept. Two rounds are sent so that an item remembering the
    // first instead of the last would fail below.
    item->setMenu(entriesFor("Starting…", true, false));
    item->setToolTip("Orvek Node: Starting…");
    item->setMenu(entriesFor("Running", true, false));
    item->setToolTip("Orvek Node: Running");
    EXPECT_EQ(item->trayIcon(), nullptr);

    ::testing::internal::CaptureStderr();
    // appear() also checks that the item registered through whenAvailable(); without that there
    // would be no callback to run.
    host.appear(TrayProtocol::statusNotifier);
    // Only this phrase is looked for, so unrelated output on stderr does not fail the test.
    EXPECT_EQ(::testing::internal::GetCapturedStderr().find("no system tray"), std::string::npos) << "said once";
    ASSERT_NE(item->trayIcon(), nullptr);
    EXPECT_EQ(item->trayIcon()->toolTip(), QStringLiteral("Orvek Node: Running"));
    EXPECT_EQ(rowsOf(item->menu()), expectedRows(entriesFor("Running", true, false), LabelSyntax::qtDbusmenu));
    EXPECT_FALSE(item->trayIcon()->icon().isNull());
}

}  // namespace
}  // namespace orvek::desktop
