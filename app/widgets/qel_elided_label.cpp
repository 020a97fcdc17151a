/*
 * Keeps a label's full text apart from the cut one on show. Each new text and each resize cuts
 * again from the full string, so a label that widens regains its words.
 */
#include "widgets/qel_elided_label.h"

#include "widgets/plain_tooltip.h"

namespace qel {

ElidedLabel::ElidedLabel(QLabel* styled)
{
    setTextFormat(Qt::PlainText);
    setFont(styled->font());
    setStyleSheet(styled->styleSheet());
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    setFullText(styled->text());
    // The styled label is owned from here on and goes last, after its font, style and text are
    // read.
    delete styled;
}

void ElidedLabel::setFullText(const QString& text)
{
    _full = text;
    elide();
    updateGeometry();
}

QSize ElidedLabel::minimumSizeHint() const
{
    // A zero minimum width lets a layout squeeze the label below its text.
    return QSize(0, QLabel::minimumSizeHint().height());
}

QSize ElidedLabel::sizeHint() const
{
    return QSize(fontMetrics().horizontalAdvance(_full), QLabel::sizeHint().height());
}

void ElidedLabel::resizeEvent(QResizeEvent* e)
{
    QLabel::resizeEvent(e);
    elide();
}

void ElidedLabel::elide()
{
    // The width its own size hint asks for always shows the whole text.
    const QString shown = fontMetrics().horizontalAdvance(_full) <= width()
                              ? _full
                              : fontMetrics().elidedText(_full, Qt::ElideRight, qMax(0, width()));
    setText(shown);
    setToolTip(shown == _full ? QString() : plainToolTip(_full));
}

}  // namespace qel
