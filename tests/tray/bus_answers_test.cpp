// Without a desktop, what a command shows answers the bus call that asked for it: each call hears its
// own command's text, an update check that goes on in the background answers every call waiting for
// it when it ends, and what nobody asked for is left to the shell (standard error).
#include <gtest/gtest.h>

#include <QString>

#include <map>
#include <string>
#include <vector>

#include "linux/bus/bus_answers.h"

namespace orvek::bus {
namespace {

struct Calls {
    std::map<std::string, std::vector<QString>> replies;  // by caller

    BusAnswers::Reply from(const std::string& caller) {
        return [this, caller](const QString& text) { replies[caller].push_back(text); };
    }
};

TEST(BusAnswersTest, EachCallHearsWhatItsOwnCommandShowedAndNothingElse) {
    BusAnswers answers;
    Calls calls;
    answers.wait(MenuCommand::aboutCounts, calls.from("first"));
    answers.wait(MenuCommand::openLog, calls.from("log"));
    answers.wait(MenuCommand::aboutCounts, calls.from("second"));

    // Commands without a caller (Stop Node) show nothing to anybody: the shell writes it down.
    answers.perform(MenuCommand::stopNode, [&] { EXPECT_FALSE(answers.show(QStringLiteral("unasked"))); });
    answers.perform(MenuCommand::aboutCounts, [&] {
        EXPECT_TRUE(answers.show(QStringLiteral("About your Orvek node\n\ncounts, once")));
    });
    EXPECT_EQ(calls.replies, (std::map<std::string, std::vector<QString>>{
                                 {"first", {QStringLiteral("About your Orvek node\n\ncounts, once")}}}));

    // One that showed nothing still answers, with no text; two texts of one command come together.
    answers.perform(MenuCommand::openLog, [] {});
    answers.perform(MenuCommand::aboutCounts, [&] {
        answers.show(QStringLiteral("one"));
        answers.show(QStringLiteral("two"));
    });
    EXPECT_EQ(calls.replies["log"], std::vector<QString>{QString()});
    EXPECT_EQ(calls.replies["second"], std::vector<QString>{QStringLiteral("one\n\ntwo")});
    EXPECT_FALSE(answers.show(QStringLiteral("after everybody was answered")));
}

TEST(BusAnswersTest, AnUpdateCheckInTheBackgroundAnswersEveryCallThatWaitsForIt) {
    BusAnswers answers;
    Calls calls;
    answers.wait(MenuCommand::checkForUpdates, calls.from("first"));
    answers.wait(MenuCommand::aboutNetwork, calls.from("about"));
    answers.wait(MenuCommand::checkForUpdates, calls.from("second"));
    // The feed is being read: neither check has its answer when its command returns.
    answers.perform(MenuCommand::checkForUpdates, [] {});
    answers.perform(MenuCommand::checkForUpdates, [] {});
    EXPECT_TRUE(calls.replies.empty());

    EXPECT_TRUE(answers.show(QStringLiteral("You're up to date")));
    EXPECT_EQ(calls.replies, (std::map<std::string, std::vector<QString>>{
                                 {"first", {QStringLiteral("You're up to date")}},
                                 {"second", {QStringLiteral("You're up to date")}}}));
    EXPECT_FALSE(answers.show(QStringLiteral("a later answer nobody waits for")));

    // An answer known at once (a build folder is never updated) goes to the check that asked.
    answers.wait(MenuCommand::checkForUpdates, calls.from("third"));
    answers.perform(MenuCommand::checkForUpdates, [&] { answers.show(QStringLiteral("Updates are off")); });
    EXPECT_EQ(calls.replies["third"], std::vector<QString>{QStringLiteral("Updates are off")});
    EXPECT_TRUE(calls.replies["about"].empty());
}

}  // namespace
}  // namespace orvek::bus
