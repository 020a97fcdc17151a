/*
 * Paints four small text widgets: an upper-case label, a two-part heading, a tinted pill and a
 * user badge. Their size hints are worked out from the same fonts and spacings that painting uses,
 * so the two have to change together or the text no longer fits. The heading holds its text in one
 * QTextDocument, which measuring and painting both set to the width they need. The badge keeps its
 * measuring and drawing in static functions, so a list can use them without making a widget.
 */
#include "widgets/qel_labels.h"

#include "widgets/paint_helpers.h"

#include <QAbstractTextDocumentLayout>
#include <QPainter>
#include <QTextCursor>
#include <QTextOption>

namespace qel {

// ---------------------------------------------------------------- QelEyebrow

QelEyebrow::QelEyebrow(QString text, QColor colour, qreal fontSize, QWidget* parent)
    : QWidget(parent), _text(std::move(text)), _colour(colour), _fontSize(fontSize)
{
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    // The text is painted by hand, so a screen reader learns it only from this name.
    setAccessibleName(displayedText());
}

QSize QelEyebrow::sizeHint() const
{
    const QFontMetricsF fm(themeFont(FontFamily::manrope, _fontSize, 700, 1.8));
    // Rounded up with 2 to spare: an advance of 80.3 asks for 83, so the last letter is not
    // clipped.
    return QSize(qCeil(fm.horizontalAdvance(displayedText())) + 2, qCeil(fm.height()));
}

void QelEyebrow::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::TextAntialiasing);
    p.setFont(themeFont(FontFamily::manrope, _fontSize, 700, 1.8));
    p.setPen(_colour);
    p.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, displayedText());
}

// ---------------------------------------------------------------- QelEditorialTitle

QelEditorialTitle::QelEditorialTitle(QString leadText, QString accentText, qreal fontSize, Qt::Alignment textAlign,
                                     QWidget* parent)
    : QWidget(parent)
{
    QSizePolicy sp(QSizePolicy::Preferred, QSizePolicy::Preferred);
    // Agrees with hasHeightForWidth: the words wrap, so a narrower title is a taller one.
    sp.setHeightForWidth(true);
    setSizePolicy(sp);
    // Without a margin the document's size is that of the text alone, and the text starts at the
    // widget's edge.
    _doc.setDocumentMargin(0);
    QTextOption option(textAlign);
    option.setWrapMode(QTextOption::WordWrap);
    _doc.setDefaultTextOption(option);
    QTextCursor cursor(&_doc);
    QTextBlockFormat block;
    block.setAlignment(textAlign);
    // The 105 is a percentage: lines stand 1.05 times their natural height apart.
    block.setLineHeight(105, QTextBlockFormat::ProportionalHeight);
    cursor.setBlockFormat(block);
    QTextCharFormat lead;
    lead.setFont(themeFont(FontFamily::cormorant, fontSize, 600, -0.4));
    lead.setForeground(color(palette::textPrimary));
    // Starts as a copy, so whatever else is set on the lead format carries over to the accent.
    QTextCharFormat accent = lead;
    accent.setFont(themeFont(FontFamily::cormorant, fontSize, 600, -0.4, true));
    accent.setForeground(color(palette::lilac));
    // insertText never interprets markup.
    cursor.insertText(leadText, lead);
    // Nothing is put between the two parts; a space has to come with one of the texts.
    cursor.insertText(accentText, accent);
    setAccessibleName(leadText + accentText);
}

int QelEditorialTitle::heightForWidth(int width) const
{
    // Measuring changes the width of the shared document, which is why _doc is mutable.
    _doc.setTextWidth(width);
    return qCeil(_doc.size().height());
}

QSize QelEditorialTitle::sizeHint() const
{
    // A width of -1 lifts the wrapping limit, so the hint is the size of the unwrapped title.
    _doc.setTextWidth(-1);
    const QSizeF ideal = _doc.size();
    return QSize(qCeil(ideal.width()), qCeil(ideal.height()));
}

void QelEditorialTitle::resizeEvent(QResizeEvent*)
{
    _doc.setTextWidth(width());
}

void QelEditorialTitle::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // A layout may have asked for a size hint or another height since the last resize and left
    // that width in the document, so it is set again before drawing.
    _doc.setTextWidth(width());
    _doc.drawContents(&p);
}

// ---------------------------------------------------------------- QelBadgePill

QelBadgePill::QelBadgePill(QString label, QColor colour, QString icon, bool showDot, QWidget* parent)
    : QWidget(parent), _label(std::move(label)), _colour(colour), _icon(std::move(icon)), _showDot(showDot)
{
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void QelBadgePill::setLabel(const QString& label)
{
    _label = label;
    // updateGeometry tells a parent layout about the new hint; adjustSize resizes a pill that
    // stands in no layout.
    updateGeometry();
    adjustSize();
    update();
}

void QelBadgePill::setColour(const QColor& c)
{
    _colour = c;
    update();
}

QSize QelBadgePill::sizeHint() const
{
    const QFontMetricsF fm(themeFont(FontFamily::manrope, 11, 600, 0.2));
    // Padding is 11 on both sides, a dot with its gap adds 13.5 and an icon with its gap 19. A
    // label 40 wide with both needs 22 + 40 + 13.5 + 19 = 94.5, which the return below turns into
    // 96. paintEvent moves by the same steps.
    qreal w = 11 * 2 + fm.horizontalAdvance(_label);
    if (_showDot)
        w += 6.5 + 7;
    if (!_icon.isEmpty())
        w += 13 + 6;
    // The icon's 13 counts even without an icon, so pills with and without one are equally high.
    return QSize(qCeil(w) + 1, qCeil(qMax<qreal>(fm.height(), 13) + 10));
}

void QelBadgePill::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QColor fill = _colour;
    fill.setAlpha(20);
    QColor border = _colour;
    border.setAlpha(75);
    p.setPen(QPen(border, 1));
    p.setBrush(fill);
    // A radius of half the height makes both ends half circles.
    p.drawRoundedRect(box, box.height() / 2, box.height() / 2);
    // The left edge of the next part; it moves on only past a dot or icon that is drawn.
    qreal x = 11;
    const qreal cy = box.center().y();
    if (_showDot) {
        QColor glow = _colour;
        glow.setAlpha(180);
        paintGlowCircle(p, QPointF(x + 3.25, cy), 6.5, glow, 8, 1);
        p.setPen(Qt::NoPen);
        p.setBrush(_colour);
        p.drawEllipse(QPointF(x + 3.25, cy), 3.25, 3.25);
        x += 6.5 + 7;
    }
    if (!_icon.isEmpty()) {
        paintIcon(p, QRectF(x, 0, 13, height()), _icon, IconStyle::rounded, 13, _colour);
        x += 13 + 6;
    }
    p.setFont(themeFont(FontFamily::manrope, 11, 600, 0.2));
    p.setPen(_colour);
    p.drawText(QRectF(x, 0, width() - x, height()), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, _label);
}

// ---------------------------------------------------------------- QelUserBadge

QelUserBadge::QelUserBadge(std::optional<QString> badge, qreal size, QWidget* parent)
    : QWidget(parent), _kind(kindOf(badge)), _size(size)
{
    setToolTip(tooltipFor(_kind));
    // Needs _kind and _size, which the initialiser list has set by now. Kind::none gives a size of
    // 0 by 0.
    setFixedSize(sizeHint());
    // Shown with its parent; shown now, a badge made without one would be a window of its own.
    if (_kind == Kind::none)
        hide();
}

QelUserBadge::Kind QelUserBadge::kindOf(const std::optional<QString>& badge)
{
    if (!badge || badge->isEmpty())
        return Kind::none;
    // Lower-casing makes "DEV" and "Dev" match alike. The whole word has to match: "dev" followed
    // by a space gives none.
    const QString b = badge->toLower();
    if (b == QLatin1String("dev"))
        return Kind::dev;
    if (b == QLatin1String("star"))
        return Kind::star;
    if (b == QLatin1String("verified"))
        return Kind::verified;
    if (b == QLatin1String("admin"))
        return Kind::admin;
    return Kind::none;
}

QString QelUserBadge::tooltipFor(Kind kind)
{
    switch (kind) {
    case Kind::dev:
        return QStringLiteral("QEL Developer");
    case Kind::star:
        return QStringLiteral("Особый статус");
    case Kind::verified:
        return QStringLiteral("Подтверждённый аккаунт");
    case Kind::admin:
        return QStringLiteral("Администратор системы");
    case Kind::none:
        break;
    }
    return {};
}

namespace {
QFont devFont() { return themeFont(FontFamily::dmSans, 9, 800, 0.4); }
QFont adminFont() { return themeFont(FontFamily::dmSans, 8.5, 900, 0.5); }
// Two less than the badge size, held between 10 and 14: a size of 14 gives 12, 8 gives 10 and 20
// gives 14.
qreal devIcon(qreal size) { return qBound(10.0, size - 2, 14.0); }
}  // namespace

QSize QelUserBadge::sizeHint() const
{
    return sizeFor(_kind, _size);
}

QSize QelUserBadge::sizeFor(Kind kind, qreal _size)
{
    const qreal pad = 4;  // a shown badge keeps 4 to its left
    switch (kind) {
    case Kind::dev: {
        const QFontMetricsF fm(devFont());
        // From the left: outer space, padding, icon, gap, text, padding. At size 14 that is 4 + 6
        // + 12 + 3 + 6 = 31 plus the width of the text.
        return QSize(qCeil(pad + 6 + devIcon(_size) + 3 + fm.horizontalAdvance(QStringLiteral("QEL DEVELOPER")) + 6),
                     qCeil(qMax(devIcon(_size), fm.height()) + 4));
    }
    case Kind::star:
        // The circle is 4 larger than the size, so a size of 14 takes 22 by 18 with the space on
        // the left.
        return QSize(qCeil(pad + _size + 4), qCeil(_size + 4));
    case Kind::verified:
        return QSize(qCeil(pad + _size + 2), qCeil(_size + 2));
    case Kind::admin: {
        const QFontMetricsF fm(adminFont());
        return QSize(qCeil(pad + 5 + fm.horizontalAdvance(QStringLiteral("ADMIN")) + 5), qCeil(fm.height() + 3));
    }
    case Kind::none:
        break;
    }
    return QSize(0, 0);
}

void QelUserBadge::paintEvent(QPaintEvent*)
{
    if (_kind == Kind::none)
        return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    paintBadge(p, QRectF(rect()), _kind, _size);
}

void QelUserBadge::paintBadge(QPainter& p, const QRectF& rect, Kind kind, qreal _size)
{
    // Takes off the 4 that sizeFor adds on the left, so callers pass the full rectangle with that
    // space in it.
    const QRectF area = rect.adjusted(4, 0, 0, 0);
    switch (kind) {
    case Kind::dev: {
        const QRectF box = area.adjusted(0.5, 0.5, -0.5, -0.5);
        paintSoftShadow(p, box, 6, withAlpha(0xFFFFB703, 90), 6, 0, 0.5);
        QLinearGradient g(box.topLeft(), box.bottomRight());
        g.setColorAt(0, color(0xFFFFB703));
        g.setColorAt(1, color(0xFFFB8500));
        p.setPen(Qt::NoPen);
        p.setBrush(g);
        p.drawRoundedRect(box, 6, 6);
        const qreal icon = devIcon(_size);
        paintIcon(p, QRectF(box.left() + 6, box.top(), icon, box.height()), QStringLiteral("star"), IconStyle::rounded,
                  icon, Qt::white);
        p.setFont(devFont());
        p.setPen(Qt::white);
        p.drawText(QRectF(box.left() + 6 + icon + 3, box.top(), box.width(), box.height()), Qt::AlignLeft | Qt::AlignVCenter,
                   QStringLiteral("QEL DEVELOPER"));
        break;
    }
    case Kind::star: {
        // Built from the size and set at the top left, so a rectangle larger than sizeFor asks for
        // does not stretch the circle.
        const QRectF circle(area.left(), area.top(), _size + 4, _size + 4);
        paintGlowCircle(p, circle.center(), circle.width(), withAlpha(palette::violet, 120), 6);
        QLinearGradient g(circle.topLeft(), circle.topRight());
        g.setColorAt(0, color(palette::violet));
        g.setColorAt(1, color(palette::violetDeep));
        p.setPen(Qt::NoPen);
        p.setBrush(g);
        p.drawEllipse(circle);
        paintIcon(p, circle, QStringLiteral("auto_awesome"), IconStyle::rounded, _size - 2, Qt::white);
        break;
    }
    case Kind::verified:
        paintIcon(p, area, QStringLiteral("verified"), IconStyle::rounded, _size + 2, color(0xFF00B4D8));
        break;
    case Kind::admin: {
        const QRectF box = area.adjusted(0.5, 0.5, -0.5, -0.5);
        p.setPen(QPen(withAlpha(palette::error, 120), 1));
        p.setBrush(color(palette::errorContainer));
        p.drawRoundedRect(box, 5, 5);
        p.setFont(adminFont());
        p.setPen(color(palette::error));
        // Centring shares out what is left in the box, so the 5 on each side from sizeFor needs no
        // mention here.
        p.drawText(box, Qt::AlignCenter, QStringLiteral("ADMIN"));
        break;
    }
    case Kind::none:
        break;
    }
}

}  // namespace qel
