#include "linux/bus/bus_answers.h"

#include <algorithm>
#include <utility>

namespace orvek::bus {

void BusAnswers::wait(MenuCommand command, Reply reply) { waiting_.push_back({command, std::move(reply)}); }

void BusAnswers::perform(MenuCommand command, const std::function<void()>& run) {
    // A command that runs another (none does today) would otherwise lose its caller's text.
    const auto outer = std::exchange(running_, command);
    auto shown = std::exchange(shown_, std::nullopt);
    run();
    const auto caller = std::find_if(waiting_.begin(), waiting_.end(),
                                     [command](const Waiting& w) { return w.command == command; });
    if (caller != waiting_.end() && (shown_ || command != MenuCommand::checkForUpdates)) {
        const Waiting answered = *caller;
        waiting_.erase(caller);
        answered.reply(shown_.value_or(QString()));
    }
    running_ = outer;
    shown_ = std::move(shown);
}

bool BusAnswers::show(const QString& text) {
    if (running_) {
        const bool asked = std::any_of(waiting_.begin(), waiting_.end(),
                                       [this](const Waiting& w) { return w.command == *running_; });
        if (!asked) return false;
        shown_ = shown_ ? *shown_ + QStringLiteral("\n\n") + text : text;
        return true;
    }
    // Outside any command, only an update check's answer comes: every call that waits for one hears
    // it, as the updater runs one check for all who asked during it.
    std::vector<Waiting> checks;
    const auto rest = std::stable_partition(waiting_.begin(), waiting_.end(), [](const Waiting& w) {
        return w.command != MenuCommand::checkForUpdates;
    });
    checks.assign(rest, waiting_.end());
    waiting_.erase(rest, waiting_.end());
    for (const Waiting& w : checks) w.reply(text);
    return !checks.empty();
}

}  // namespace orvek::bus
