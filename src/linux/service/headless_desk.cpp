#include "linux/service/headless_desk.h"

#include <QString>

#include <cstdio>
#include <utility>

#include "linux/bus/bus_answers.h"

namespace orvek::service {

namespace {

QString text(const std::string& value) {
    return QString::fromUtf8(value.data(), static_cast<qsizetype>(value.size()));
}

}  // namespace

HeadlessDesk::HeadlessDesk(bus::BusAnswers& answers, UpdaterFactory makeUpdater)
    : answers_(answers), makeUpdater_(std::move(makeUpdater)) {}

void HeadlessDesk::alert(const std::string& message, const std::string& informative) {
    // Laid out as the window lays it out: the message, then its explanation below.
    if (answers_.show(text(message) + QStringLiteral("\n\n") + text(informative))) return;
    std::fprintf(stderr, "orvek-menu-node: %s: %s\n", message.c_str(), informative.c_str());
    std::fflush(stderr);
}

std::unique_ptr<platform::StatusItem> HeadlessDesk::createStatusItem(const std::string&,
                                                                     std::function<void(MenuCommand)>) {
    return nullptr;
}

void HeadlessDesk::setApplicationIcon(const std::string&) {}

// Nothing here opens an address or a file for anybody; the caller is told where it is, to open it
// on a machine that can.
void HeadlessDesk::openUrl(const std::string& url) { (void)answers_.show(text(url)); }

void HeadlessDesk::openFile(const std::string& path) { (void)answers_.show(text(path)); }

std::unique_ptr<platform::Updater> HeadlessDesk::createUpdater(platform::InstallOnQuitNotice notice) {
    return makeUpdater_ ? makeUpdater_(std::move(notice)) : nullptr;
}

}  // namespace orvek::service
