/*
 * Strips direction controls, escapes what is left and wraps it in a paragraph that preserves white
 * space.
 */
#include "widgets/plain_tooltip.h"

#include "models/display_text.h"

namespace qel {

QString plainToolTip(const QString& text)
{
    if (text.isEmpty())
        return QString();
    return QStringLiteral("<p style=\"white-space:pre-wrap\">") + withoutDirectionControls(text).toHtmlEscaped()
           + QStringLiteral("</p>");
}

}  // namespace qel
