#include "widgets/qel_composer_field.h"

#include "theme/app_theme.h"

#include <QKeyEvent>
#include <QPainter>
#include <QTextBlock>

#include <algorithm>
#include <cmath>

namespace qel {

using namespace palette;

ComposerField::ComposerField(QColor fill, int fontPixels, QWidget* parent) : QPlainTextEdit(parent)
{
    setTabChangesFocus(true);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setFrameShape(QFrame::NoFrame);
    // Dropped files belong to the screen, which sends them; the field would type their paths.
    setAcceptDrops(false);
    viewport()->setAcceptDrops(false);
    document()->setDocumentMargin(9);
    // The application's sheet pads text fields and sets their type size over any font: this field
    // keeps its room in the document margin, and its size is said here.
    // The focused field wears the theme's ring colour on its own border.
    setStyleSheet(QStringLiteral("QPlainTextEdit{background:%1;color:%2;border:1px solid %3;border-radius:14px;"
                                 "padding:0;font-size:%4px}QPlainTextEdit:focus{border:1px solid %5}")
                      .arg(fill.name(QColor::HexArgb), color(textPrimary).name(), color(hairline).name(QColor::HexArgb))
                      .arg(fontPixels)
                      .arg(color(focusRing::colour).name()));
    setFont(themeFont(FontFamily::dmSans, fontPixels));
    connect(document(), &QTextDocument::contentsChanged, this, &ComposerField::fitHeight);
    fitHeight();
}

void ComposerField::setHint(const QString& hint)
{
    _hint = hint;
    viewport()->update();
}

QString ComposerField::shownHint() const
{
    const qreal margin = document()->documentMargin();
    return QFontMetricsF(font()).elidedText(_hint, Qt::ElideRight, qMax<qreal>(0, viewport()->width() - 2 * margin));
}

void ComposerField::paintEvent(QPaintEvent* event)
{
    QPlainTextEdit::paintEvent(event);
    if (_hint.isEmpty() || !document()->isEmpty())
        return;
    QPainter p(viewport());
    const qreal margin = document()->documentMargin();
    const QPointF offset = contentOffset();
    p.setFont(font());
    p.setPen(palette().placeholderText().color());
    const QRectF line(offset.x() + margin, offset.y() + margin, viewport()->width() - 2 * margin,
                      QFontMetricsF(font()).height());
    p.drawText(line, Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, shownHint());
}

QSize ComposerField::sizeHint() const
{
    return QSize(200, height());
}

QSize ComposerField::minimumSizeHint() const
{
    return QSize(80, height());
}

// The height at which the field lays its lines out without scrolling: each line a whole number
// of pixels, the document margin above and below, one pixel the text view keeps free, the frame.
void ComposerField::fitHeight()
{
    const int lineHeight = int(std::ceil(QFontMetricsF(font()).height()));
    int lines = 0;
    for (QTextBlock b = document()->begin(); b.isValid() && lines < kMaxLines; b = b.next())
        lines += std::max(1, b.layout() ? b.layout()->lineCount() : 1);
    lines = std::clamp(lines, 1, kMaxLines);
    const int margin = int(std::ceil(document()->documentMargin()));
    const int h = lines * lineHeight + 2 * margin + 1 + 2 * frameWidth();
    if (h != height()) {
        setFixedHeight(h);
        updateGeometry();
    }
}

void ComposerField::keyPressEvent(QKeyEvent* event)
{
    const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    if (enter && !(event->modifiers() & Qt::ShiftModifier)) {
        if (!event->isAutoRepeat())
            Q_EMIT submitted();
        event->accept();
        return;
    }
    QPlainTextEdit::keyPressEvent(event);
}

// A new width wraps the text anew; a style sheet applied late brings its frame and type size.
void ComposerField::resizeEvent(QResizeEvent* event)
{
    QPlainTextEdit::resizeEvent(event);
    fitHeight();
}

void ComposerField::changeEvent(QEvent* event)
{
    QPlainTextEdit::changeEvent(event);
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange)
        fitHeight();
}

}  // namespace qel
