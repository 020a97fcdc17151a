/*
 * Replaces the system's window frame with a painted bar that can move, maximise, minimise and
 * close its window. Minimising and closing are only signalled to the owner, while maximising is
 * done on the window here. The bar watches its top-level window for state changes, and the
 * maximise button follows what the window reports, not what was clicked. Dragging is handed over
 * to the system once the pointer has moved far enough.
 */
#include "widgets/qel_title_bar.h"

#include "widgets/system_move_resize.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QMouseEvent>

namespace qel {

// ---------------------------------------------------------------- WindowActionButton

WindowActionButton::WindowActionButton(QString icon, qreal iconSize, QString label, std::function<void()> onTap,
                                       bool isDanger, QWidget* parent)
    : QWidget(parent), _icon(std::move(icon)), _iconSize(iconSize), _onTap(std::move(onTap)), _isDanger(isDanger),
      _hover(this, 110)
{
    setFixedSize(44, 38);
    // The button shows only an icon, so the label is what a screen reader has to go by; setIcon()
    // changes both together.
    setAccessibleName(label);
    setAccessibleDescription(QStringLiteral("button"));
}

void WindowActionButton::setIcon(const QString& icon, qreal iconSize, const QString& label)
{
    _icon = icon;
    _iconSize = iconSize;
    setAccessibleName(label);
    update();
}

QColor WindowActionButton::backgroundColor() const
{
    const QColor hot = _isDanger ? color(0xFFE81123) : withAlpha(palette::violet, 28);
    // The resting colour is the hover colour at zero alpha, so the two ends of the fade differ
    // only in opacity and no other tint shows on the way.
    QColor cold = hot;
    cold.setAlpha(0);
    return mix(cold, hot, _hover.value());
}

QColor WindowActionButton::iconColor() const
{
    return mix(color(palette::textDim), _isDanger ? QColor(Qt::white) : color(palette::textPrimary), _hover.value());
}

void WindowActionButton::enterEvent(QEnterEvent*) { _hover.setTarget(true); }
void WindowActionButton::leaveEvent(QEvent*) { _hover.setTarget(false); }

void WindowActionButton::mouseReleaseEvent(QMouseEvent* e)
{
    // The release must fall inside the button: pressing and then sliding off calls the tap off.
    if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint()) && _onTap)
        _onTap();
}

void WindowActionButton::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.fillRect(rect(), backgroundColor());
    paintIcon(p, rect(), _icon, IconStyle::rounded, _iconSize, iconColor());
}

// ---------------------------------------------------------------- TitleDragArea

void TitleDragArea::mousePressEvent(QMouseEvent* e)
{
    _pressed = e->button() == Qt::LeftButton;
    _pressAt = e->globalPosition();
}

void TitleDragArea::mouseMoveEvent(QMouseEvent* e)
{
    if (!_pressed || !(e->buttons() & Qt::LeftButton))
        return;
    // Below the system's drag distance the movement counts as part of a click, so an unsteady
    // double click doesn't move the window.
    if ((e->globalPosition() - _pressAt).manhattanLength() < QApplication::startDragDistance())
        return;
    // Cleared before the hand-over: the system may take the pointer and keep the release from this
    // widget, and one press must start no more than one move.
    _pressed = false;
    QWidget* top = window();
    if (top->isFullScreen())
        return;
    // The press position is passed, not the current one, because the window's travel is measured
    // from where the button went down.
    startSystemMoveResize(top, _pressAt.toPoint());
}

void TitleDragArea::mouseReleaseEvent(QMouseEvent*)
{
    _pressed = false;
}

void TitleDragArea::mouseDoubleClickEvent(QMouseEvent* e)
{
    if (e->button() != Qt::LeftButton)
        return;
    // Qt sends the second press as a double click instead of a press, so it must not leave a drag
    // armed while the window changes its size.
    _pressed = false;
    ++_toggles;
    // Works only while the area is a direct child of the bar; under another parent the double
    // click is counted and nothing else happens.
    if (auto* bar = qobject_cast<QelTitleBar*>(parentWidget()))
        bar->toggleMaximized();
}

// ---------------------------------------------------------------- QelTitleBar

QelTitleBar::QelTitleBar(QString title, QWidget* parent) : QWidget(parent), _title(std::move(title))
{
    setFixedHeight(kHeight);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    _logo.load(QStringLiteral(":/assets/qel_logo.png"));

    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    // Logo (12 + 22) and title are painted; the spacer keeps them out of the drag area.
    const QFontMetricsF fm(themeFont(FontFamily::manrope, 12, 800, 2.2));
    // Measured in the same font and capitals that paintEvent() uses; a change to one needs the
    // other, or the title and the drag area overlap or drift apart.
    const int titleWidth = qCeil(fm.horizontalAdvance(_title.toUpper()));
    row->addSpacing(12 + 22 + 9 + titleWidth + 8);
    _drag = new TitleDragArea(this);
    _drag->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    row->addWidget(_drag, 1);
    _min = new WindowActionButton(QStringLiteral("remove"), 14.5, QStringLiteral("Свернуть"),
                                  [this] { Q_EMIT minimizeRequested(); }, false, this);
    _max = new WindowActionButton(QStringLiteral("crop_square"), 13.5, QStringLiteral("Развернуть"),
                                  [this] { toggleMaximized(); }, false, this);
    _close = new WindowActionButton(QStringLiteral("close"), 14.5, QStringLiteral("Закрыть"),
                                    [this] { Q_EMIT closeRequested(); }, true, this);
    row->addWidget(_min);
    row->addWidget(_max);
    row->addWidget(_close);
}

void QelTitleBar::showEvent(QShowEvent*)
{
    // The top-level window is looked up at each show, as the bar may have been built before it was
    // put into its window or moved to another since. The filter goes along, leaving the former
    // window.
    QWidget* top = window();
    if (top != _watched) {
        if (_watched)
            _watched->removeEventFilter(this);
        _watched = top;
        top->installEventFilter(this);
    }
    // A change made before the filter was in place sent no event here, so the state is read once
    // directly.
    setMaximizedShown(top->isMaximized());
}

bool QelTitleBar::eventFilter(QObject* watched, QEvent* event)
{
    // Also catches changes that didn't start at this bar, such as those made by the window manager
    // or a shortcut.
    if (watched == _watched && event->type() == QEvent::WindowStateChange)
        setMaximizedShown(_watched->isMaximized());
    return QWidget::eventFilter(watched, event);
}

void QelTitleBar::setMaximizedShown(bool maximized)
{
    _isMaximized = maximized;
    if (maximized)
        _max->setIcon(QStringLiteral("filter_none"), 11.5, QStringLiteral("Восстановить"));
    else
        _max->setIcon(QStringLiteral("crop_square"), 13.5, QStringLiteral("Развернуть"));
}

void QelTitleBar::toggleMaximized()
{
    QWidget* top = window();
    // The flag itself changes only when the window reports the change.
    if (_isMaximized)
        top->showNormal();
    else
        top->showMaximized();
}

void QelTitleBar::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient g(0, 0, 0, height());
    g.setColorAt(0, color(0xFF0A0B12));
    g.setColorAt(1, color(palette::midnight));
    p.fillRect(rect(), g);
    p.fillRect(QRectF(0, height() - 1, width(), 1), color(palette::hairline));

    // Centred in height: at 38 the logo starts at y 8. It ends at x 34, so the title starts at 43,
    // the same 12 + 22 + 9 as in the layout's spacer.
    const QRectF logo(12, (height() - 22) / 2.0, 22, 22);
    p.setPen(QPen(color(palette::hairline), 1));
    p.setBrush(Qt::black);
    p.drawRoundedRect(logo.adjusted(0.5, 0.5, -0.5, -0.5), 6, 6);
    const QRectF inner = logo.adjusted(3, 3, -3, -3);
    // When the image didn't load, an icon takes its place in the same frame.
    if (!_logo.isNull())
        p.drawPixmap(inner, _logo, QRectF(_logo.rect()));
    else
        paintIcon(p, inner, QStringLiteral("shield"), IconStyle::outlined, 14, color(palette::violet));

    p.setFont(themeFont(FontFamily::manrope, 12, 800, 2.2));
    p.setPen(color(palette::textPrimary));
    p.drawText(QRectF(logo.right() + 9, 0, width(), height()), Qt::AlignLeft | Qt::AlignVCenter, _title.toUpper());
}

}  // namespace qel
