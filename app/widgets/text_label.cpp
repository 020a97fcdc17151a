/*
 * Builds labels for text and icons; the themed and icon forms resolve font and colour, then share
 * the first makeText.
 */
#include "widgets/text_label.h"

#include <QLabel>

namespace qel {

QLabel* makeText(const QString& text, const QFont& font, const QColor& colour, bool wrap)
{
    // Without a parent, the label is the caller's to delete until a parent widget takes it.
    auto* label = new QLabel;
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    label->setFont(font);
    label->setWordWrap(wrap);
    // HexArgb keeps the alpha, which the default name() drops: white at alpha 128 gives #80ffffff.
    label->setStyleSheet(QStringLiteral("QLabel { color: %1; background: transparent; }").arg(colour.name(QColor::HexArgb)));
    return label;
}

QLabel* makeText(const QString& text, qreal size, int weight, QRgb colour, FontFamily family, bool wrap)
{
    return makeText(text, themeFont(family, size, weight), color(colour), wrap);
}

QLabel* makeIconLabel(const QString& name, qreal size, QRgb colour, IconStyle style)
{
    QLabel* label = makeText(iconText(name), iconFont(style, size), color(colour));
    label->setAlignment(Qt::AlignCenter);
    return label;
}

}  // namespace qel
