/*
 * Paints and runs a push button whose glow, focus ring and body all take their rectangle from
 * pill(), so they move as one. The hover progress drives the lift, the colours and the glow, while
 * the busy state turns the lift and glow off and puts a spinner in place of the content. Mouse and
 * keyboard both end in press(), which holds the busy check. Setters that change the width of the
 * content also call updateGeometry, so that layouts ask for the size again.
 */
#include "widgets/qel_button.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainterPath>

namespace qel {

QelButton::QelButton(QString label, std::function<void()> onPressed, QWidget* parent)
    : QWidget(parent), _label(std::move(label)), _onPressed(std::move(onPressed)),
      _hover(this, 160, QEasingCurve::OutCubic)
{
    setAttribute(Qt::WA_Hover);
    // Reached by Tab; a click leaves the focus where it was (in the field being filled in).
    setFocusPolicy(Qt::TabFocus);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // The pill's height plus the room above and below: 52 + 2 × 4 = 60 by default.
    setMinimumHeight(qCeil(_height) + 2 * kRoom);
    setAccessibleName(_label);
    updateCursor();
    // The glow and the focus ring reach past the widget: they are painted beneath it.
    const QMarginsF reach = widest(shadowReach(22, 5) + QMarginsF(0, 1.5, 0, 0), focusRingReach());
    // The reach is taken at full hover, where paintGlow ends at a blur of 14 + 8 = 22 with a drop
    // of 5 and the pill has risen by 1.5. Larger values there need a larger reach here.
    new OutsidePainter(this, reach, [this](QPainter& p) {
        paintGlow(p);
        if (hasFocus()) {
            const QRectF box = pill();
            paintFocusRing(p, box, box.height() / 2);
        }
    });
}

void QelButton::setLabel(const QString& label)
{
    _label = label;
    setAccessibleName(label);
    updateGeometry();
    update();
}

void QelButton::setLoading(bool loading)
{
    // A repeated value returns early, so a running spinner is not started again.
    if (loading == _isLoading)
        return;
    _isLoading = loading;
    loading ? _spin.start() : _spin.stop();
    updateCursor();
    update();
}

void QelButton::setShowArrow(bool show) { _showArrow = show; updateGeometry(); update(); }
// Only colours change, so the size hint stays valid and a repaint is enough.
void QelButton::setSecondary(bool secondary) { _secondary = secondary; update(); }
void QelButton::setIcon(const QString& materialName) { _icon = materialName; updateGeometry(); update(); }

void QelButton::setButtonHeight(qreal height)
{
    _height = height;
    setMinimumHeight(qCeil(_height) + 2 * kRoom);
    updateGeometry();
}

void QelButton::setButtonWidth(std::optional<qreal> width)
{
    _width = width;
    // With a width the layout keeps to the size hint; without one the button takes the width on
    // offer.
    setSizePolicy(width ? QSizePolicy::Fixed : QSizePolicy::Expanding, QSizePolicy::Fixed);
    updateGeometry();
}

qreal QelButton::contentWidth() const
{
    const QFontMetricsF fm(themeFont(FontFamily::manrope, 13.5, 700, 0.1), this);
    // Padding, icon with its gap, label, gap with arrow, padding, and one pixel for the half-pixel
    // insets in pill(). A label 60 wide with an arrow needs 18 + 60 + 25 + 18 + 1 = 122; the box
    // is then 121 and paintEvent gets its full padding of 18. The font must match the one used
    // there.
    return 18 + (_icon.isEmpty() ? 0 : 17 + 8) + fm.horizontalAdvance(_label) + (_showArrow ? 8 + 17 : 0) + 18 + 1;
}

QSize QelButton::sizeHint() const
{
    // A button of a given width widens rather than cut its label.
    const int w = _width ? qCeil(qMax(*_width, contentWidth())) : 200;
    return QSize(w, qCeil(_height) + 2 * kRoom);
}

QSize QelButton::minimumSizeHint() const
{
    // A given width is also the minimum, so a layout does not squeeze the content; otherwise the
    // button may shrink until it is as wide as the pill is high.
    return _width ? sizeHint() : QSize(qCeil(_height), qCeil(_height) + 2 * kRoom);
}

void QelButton::updateCursor()
{
    setCursor(_isLoading ? Qt::ArrowCursor : Qt::PointingHandCursor);
}

void QelButton::focusInEvent(QFocusEvent* e)
{
    QWidget::focusInEvent(e);
    update();
}

void QelButton::focusOutEvent(QFocusEvent* e)
{
    QWidget::focusOutEvent(e);
    update();
}

void QelButton::enterEvent(QEnterEvent*) { _hover.setTarget(true); }
void QelButton::leaveEvent(QEvent*) { _hover.setTarget(false); }

void QelButton::mousePressEvent(QMouseEvent* e)
{
    // Pressing another mouse button clears the flag, which cancels a left click under way.
    _pressed = e->button() == Qt::LeftButton;
}

void QelButton::mouseReleaseEvent(QMouseEvent* e)
{
    // A click needs both the press and the release on the button; dragging off before letting go
    // cancels it.
    const bool click = _pressed && e->button() == Qt::LeftButton && rect().contains(e->position().toPoint());
    _pressed = false;
    if (click)
        press();
}

void QelButton::press()
{
    // Calling an empty std::function would throw, so a button without an action does nothing.
    if (!_isLoading && _onPressed)
        _onPressed();
}

void QelButton::keyPressEvent(QKeyEvent* e)
{
    // The key is consumed only when the action will run. Otherwise QWidget ignores the event and
    // it can travel on to the parent.
    if ((e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter || e->key() == Qt::Key_Space) && !_isLoading &&
        _onPressed) {
        press();
        return;
    }
    QWidget::keyPressEvent(e);
}

QRectF QelButton::pill() const
{
    // A given width grows to fit the content but never past the widget. In a widget 300 wide, a
    // width of 160 with content of 122 gives a pill of 160, starting at 70.
    const qreal w = _width ? qMin<qreal>(width(), qMax(*_width, contentWidth())) : width();
    const qreal lift = _isLoading ? 0 : 1.5 * _hover.value();
    // At a height of 60 the 52-high pill starts at 4 and rises to 2.5 on full hover, still inside
    // the widget.
    return QRectF((width() - w) / 2, (height() - _height) / 2 - lift, w, _height).adjusted(0.5, 0.5, -0.5, -0.5);
}

void QelButton::paintGlow(QPainter& p) const
{
    if (_isLoading || _secondary)
        return;
    const QRectF box = pill();
    const qreal h = _hover.value();
    paintSoftShadow(p, box, box.height() / 2, mix(withAlpha(palette::violet, 65), withAlpha(palette::violet, 115), h),
                    14 + 8 * h, 5);
}

void QelButton::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal h = _hover.value();
    const QRectF box = pill();
    const qreal r = qMin<qreal>(999, box.height() / 2);
    const QColor fg = _secondary ? color(palette::textPrimary) : QColor(Qt::white);

    if (_isLoading) {
        p.setPen(QPen(color(palette::hairline), 1));
        p.setBrush(color(0xFF292A2F));
        p.drawRoundedRect(box, r, r);
    } else if (_secondary) {
        p.setPen(QPen(mix(color(palette::violetOutline), withAlpha(palette::violet, 140), h), 1));
        p.setBrush(mix(withAlpha(palette::violet, 14), withAlpha(palette::violet, 32), h));
        p.drawRoundedRect(box, r, r);
    } else {
        QLinearGradient g(box.topLeft(), box.bottomRight());
        // On hover each end of the gradient moves one step brighter, so the slope from light to
        // dark remains.
        g.setColorAt(0, mix(color(palette::violet), color(palette::violetBright), h));
        g.setColorAt(1, mix(color(palette::violetDeep), color(palette::violet), h));
        p.setPen(QPen(QColor(255, 255, 255, int(26 + 22 * h)), 1));
        p.setBrush(g);
        p.drawRoundedRect(box, r, r);
    }

    // The padding gives way (down to 10) before the label does, in a button of a fixed width.
    p.setFont(themeFont(FontFamily::manrope, 13.5, 700, 0.1));
    const qreal needed = (_icon.isEmpty() ? 0 : 17 + 8) + QFontMetricsF(p.fontMetrics()).horizontalAdvance(_label) +
                         (_showArrow ? 8 + 17 : 0);
    // With 85 needed, a box of 119 leaves a padding of 17. A box of 100 would leave 7.5, which is
    // raised to 10, and the label is then cut to what remains.
    const qreal pad = qBound<qreal>(10, (box.width() - needed) / 2, 18);
    const QRectF content = box.adjusted(pad, 0, -pad, 0);
    if (_isLoading) {
        // The spinner takes the place of icon, label and arrow, but contentWidth still counts
        // them, so the button keeps its width while busy. The inset of 1 below holds the 2-wide
        // stroke inside the 18-pixel square.
        const QRectF spinner(content.center().x() - 9, content.center().y() - 9, 18, 18);
        paintSpinnerArc(p, spinner.adjusted(1, 1, -1, -1), _spin.angle(), 2, fg);
        return;
    }
    // Measured as painted here: measured for another resolution, a label that "fits" lost its end.
    p.setFont(themeFont(FontFamily::manrope, 13.5, 700, 0.1));
    const QFontMetricsF fm(p.fontMetrics());
    const qreal iconW = _icon.isEmpty() ? 0 : 17 + 8;
    const qreal arrowW = _showArrow ? 8 + 17 : 0;
    // Held at zero, since in a very narrow button the icon and arrow alone can exceed the content
    // width.
    const qreal maxText = qMax<qreal>(0, content.width() - iconW - arrowW);
    const QString text = fm.elidedText(_label, Qt::ElideRight, maxText);
    const qreal total = iconW + fm.horizontalAdvance(text) + arrowW;
    // Icon, text and arrow are centred as one group, using the width of the text after shortening.
    qreal x = content.center().x() - total / 2;
    if (!_icon.isEmpty()) {
        paintIcon(p, QRectF(x, content.top(), 17, content.height()), _icon, IconStyle::rounded, 17, fg);
        x += iconW;
    }
    p.setPen(fg);
    // The extra pixel and TextDontClip keep rounding of the fractional width from cutting the last
    // glyph.
    p.drawText(QRectF(x, content.top(), fm.horizontalAdvance(text) + 1, content.height()),
               Qt::AlignVCenter | Qt::AlignLeft | Qt::TextDontClip, text);
    x += fm.horizontalAdvance(text);
    if (_showArrow)
        paintIcon(p, QRectF(x + 8, content.top(), 17, content.height()), QStringLiteral("arrow_forward"),
                  IconStyle::rounded, 17, fg);
}

}  // namespace qel
