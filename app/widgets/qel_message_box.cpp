/*
 * Shows one error or notice in a rounded, tinted box that is painted behind the label's own text.
 * The kind is fixed at construction and picks the object name and the colours of text, fill and
 * border; setMessage then supplies the text and shows or hides the box.
 */
#include "widgets/qel_message_box.h"

#include "theme/app_theme.h"

#include <QPainter>

namespace qel {

QelMessageBox::QelMessageBox(Kind kind, Qt::Alignment align, QWidget* parent) : QLabel(parent), _kind(kind)
{
    setObjectName(kind == Kind::error ? QStringLiteral("ErrorBox") : QStringLiteral("InfoBox"));
    setTextFormat(Qt::PlainText);  // server and user text never becomes markup
    setWordWrap(true);
    setAlignment(align);
    setContentsMargins(14, 10, 14, 10);
    setFont(themeFont(FontFamily::dmSans, 13));
    const QColor text = color(kind == Kind::error ? palette::error : palette::online);
    QPalette pal = palette();
    pal.setColor(QPalette::WindowText, text);
    setPalette(pal);
    setStyleSheet(QStringLiteral("QLabel { color: %1; background: transparent; }").arg(text.name()));
    hide();
}

void QelMessageBox::setMessage(const std::optional<QString>& text)
{
    setText(text.value_or(QString()));
    setVisible(text.has_value());
}

void QelMessageBox::paintEvent(QPaintEvent* e)
{
    {
        // The inner block ends this painter before QLabel::paintEvent opens its own on the same
        // widget.
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        if (_kind == Kind::error) {
            // The share becomes an alpha of 0 to 255: a quarter is 63.75, rounded to 64.
            p.setBrush(withAlpha(palette::errorContainer, qRound(255 * 0.25)));
            p.setPen(QPen(withAlpha(palette::error, qRound(255 * 0.5)), 1));
        } else {
            p.setBrush(withAlpha(palette::online, qRound(255 * 0.15)));
            p.setPen(QPen(withAlpha(palette::online, qRound(255 * 0.4)), 1));
        }
        p.drawRoundedRect(r, 12, 12);
    }
    QLabel::paintEvent(e);
}

}  // namespace qel
