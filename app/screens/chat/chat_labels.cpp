/*
 * Builds a parentless QLabel that shows its text literally, markup included, in the given font and
 * translucent-capable colour.
 */
#include "screens/chat/chat_labels.h"

#include <QLabel>

namespace qel {

QLabel* plainLabel(const QString& text, const QFont& font, const QColor& colour)
{
    auto* l = new QLabel(text);
    l->setTextFormat(Qt::PlainText);
    l->setFont(font);
    l->setStyleSheet(QStringLiteral("color:%1;background:transparent").arg(colour.name(QColor::HexArgb)));
    return l;
}

}  // namespace qel
