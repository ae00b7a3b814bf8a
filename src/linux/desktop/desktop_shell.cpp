#include "linux/desktop/desktop_shell.h"

#include <QApplication>
#include <QDesktopServices>
#include <QImage>
#include <QLabel>
#include <QStyle>
#include <QUrl>

#include <cstdio>

#include "linux/desktop/tray_image.h"
#include "linux/desktop/tray_status_item.h"

namespace orvek::desktop {

namespace {

QString fromUtf8(const std::string& text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

}  // namespace

std::unique_ptr<QMessageBox> makeAlert(const std::string& message, const std::string& informative) {
    // A title and a text, and no icon: an information icon beside every answer says nothing.
    auto box = std::make_unique<QMessageBox>();
    box->setIcon(QMessageBox::NoIcon);
    // Plain text for both: a description from outside (a path, an error) is shown as it is written.
    box->setTextFormat(Qt::PlainText);
    box->setText(fromUtf8(message));
    const QString details = fromUtf8(informative);
    box->setInformativeText(details);
    // QMessageBox reads the informative text as rich text when it looks like markup, whatever the
    // text format says, and offers no setting for it.
    for (QLabel* label : box->findChildren<QLabel*>()) {
        if (label->text() == details) label->setTextFormat(Qt::PlainText);
    }
    box->setStandardButtons(QMessageBox::Ok);
    return box;
}

void QtDialogs::alert(const std::string& message, const std::string& informative) {
    if (!iconFile_.empty()) {
        const QIcon icon = iconFromFile(fromUtf8(iconFile_));
        iconFile_.clear();
        if (!icon.isNull()) QApplication::setWindowIcon(icon);
    }
    std::unique_ptr<QMessageBox> box = makeAlert(message, informative);
    box->exec();
}

QtDesktop::QtDesktop(QtDialogs& dialogs, UpdaterFactory makeUpdater)
    : dialogs_(dialogs), makeUpdater_(std::move(makeUpdater)) {}

QtDesktop::~QtDesktop() = default;

std::unique_ptr<platform::StatusItem> QtDesktop::createStatusItem(const std::string& logoPath,
                                                                  std::function<void(MenuCommand)> onCommand) {
    // The logo stays what the tray is drawn from: its mark is the glyph in the panel. A logo that
    // cannot be read means a broken installation, and the symbolic icon would not be there either.
    QIcon icon;
    if (!readLogo(fromUtf8(logoPath)).isNull()) icon = statusIcon(symbolicIconForPanel());
    if (icon.isNull()) {
        // The menu is the whole application; a plain icon that opens it beats no icon at all.
        std::fprintf(stderr, "orvek-menu-node: cannot read the logo %s; the tray shows a generic icon\n",
                     logoPath.c_str());
        icon = QApplication::style()->standardIcon(QStyle::SP_ComputerIcon);
    }
    auto item = std::make_unique<TrayStatusItem>(trayHost_, std::move(icon), std::move(onCommand));
    item->whenShownChanges(trayShown_);
    return item;
}

void QtDesktop::setApplicationIcon(const std::string& path) { dialogs_.setWindowIconFile(path); }

void QtDesktop::openUrl(const std::string& url) { QDesktopServices::openUrl(QUrl(fromUtf8(url), QUrl::StrictMode)); }

void QtDesktop::openFile(const std::string& path) { QDesktopServices::openUrl(QUrl::fromLocalFile(fromUtf8(path))); }

std::unique_ptr<platform::Updater> QtDesktop::createUpdater(platform::InstallOnQuitNotice notice) {
    return makeUpdater_ ? makeUpdater_(std::move(notice)) : nullptr;
}

}  // namespace orvek::desktop
