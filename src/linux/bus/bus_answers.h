#pragma once
// A copy without a desktop has no window for what a command shows (the About… texts, an update
// check's answer) and no program to open the log or the wallet with. The call on the session bus that
// asked for it gets it as its answer instead; what nobody asked for is for the shell to write down.
#include <QString>

#include <functional>
#include <optional>
#include <vector>

#include "platform/menu.h"

namespace orvek::bus {

class BusAnswers {
public:
    using Reply = std::function<void(const QString& text)>;

    // A call whose reply waits for what its command shows; the command itself comes through perform.
    void wait(MenuCommand command, Reply reply);

    // Every command, as it runs. What it shows meanwhile answers the first call waiting for it; one
    // that showed nothing answers with no text, except an update check that goes on in the background,
    // whose callers hear its answer when it comes.
    void perform(MenuCommand command, const std::function<void()>& run);

    // What the application would show. False when no call waits for it.
    bool show(const QString& text);

private:
    struct Waiting {
        MenuCommand command;
        Reply reply;
    };

    std::vector<Waiting> waiting_;
    std::optional<MenuCommand> running_;
    std::optional<QString> shown_;  // by the command that runs, for its caller
};

}  // namespace orvek::bus
