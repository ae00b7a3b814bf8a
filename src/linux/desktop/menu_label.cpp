#include "linux/desktop/menu_label.h"

#include <QTextDocument>

namespace orvek::desktop {

QString menuLabel(std::string_view text, LabelSyntax syntax) {
    QString label = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
    switch (syntax) {
        case LabelSyntax::qtWidgets: label.replace(u'&', QStringLiteral("&&")); break;
        case LabelSyntax::qtDbusmenu: {
            label.replace(u'_', QStringLiteral("__"));
            // Qt will turn this first '&' into '_', which then marks the second one as the mnemonic
            // and shows it; every later '&' reaches the panel untouched and shows as it is.
            const qsizetype first = label.indexOf(u'&');
            if (first >= 0) label.insert(first, u'&');
            break;
        }
    }
    return label;
}

QString toolTipText(std::string_view text, bool drawnByQt) {
    QString plain = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
    if (!drawnByQt || !Qt::mightBeRichText(plain)) return plain;
    return Qt::convertFromPlainText(plain, Qt::WhiteSpaceNormal);
}

}  // namespace orvek::desktop
