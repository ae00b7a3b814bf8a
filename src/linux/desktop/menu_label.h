#pragma once
// Menu titles and tool tips come partly from outside (an error text of the connectivity runtime, a
// file path in a failure) and must show exactly as written, whoever draws them.
#include <QString>

#include <string_view>

namespace orvek::desktop {

enum class LabelSyntax {
    // Qt draws the menu itself (XEmbed), or exports it through a dbusmenu layer that understands Qt's
    // syntax fully (KDE's platform theme): "&&" is a literal '&', '_' is literal.
    qtWidgets,
    // Qt's own StatusNotifierItem: it turns only the first '&' into dbusmenu's '_' and passes '_'
    // through, and the panel reads '_' as a mnemonic mark and "__" as a literal underscore.
    qtDbusmenu,
};

QString menuLabel(std::string_view text, LabelSyntax syntax);

// Qt's own tool tips (XEmbed) render anything that looks like markup as rich text; a
// StatusNotifierItem's tool tip title goes to the panel as plain text.
QString toolTipText(std::string_view text, bool drawnByQt);

}  // namespace orvek::desktop
