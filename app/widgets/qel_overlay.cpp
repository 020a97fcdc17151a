/*
 * Lays panels and short messages over a window's content as child widgets, not as windows of their
 * own. A host is looked up from the caller's widget first. QelModal covers that host, places one
 * panel in it and keeps the Tab key inside until dismiss closes it and hands the focus back.
 * QelSnackBar shows a passing text near the bottom and finds its neighbours among the host's
 * children to stand above a notice. Both filter the host's events to place themselves again when
 * it is resized.
 */
#include "widgets/qel_overlay.h"

#include "theme/app_theme.h"
#include "widgets/paint_helpers.h"

#include <QApplication>
#include <QCoro/QCoroSignal>
#include <QEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QtMath>
#include <QTextLayout>
#include <QTimer>

namespace qel {

// Climbs from the context itself to the nearest widget with a direct child named OverlayLayer.
// Without one the window is the host, and a null context gives null.
QWidget* overlayHostFor(QWidget* context)
{
    for (QWidget* w = context; w; w = w->parentWidget())
        if (auto* layer = w->findChild<QWidget*>(QStringLiteral("OverlayLayer"), Qt::FindDirectChildrenOnly))
            return layer;
    return context ? context->window() : nullptr;
}

QWidget* floatingHostFor(QWidget* context)
{
    QWidget* host = overlayHostFor(context);
    if (host && host->objectName() == QLatin1String("OverlayLayer") && host->parentWidget())
        return host->parentWidget();
    return host;
}

// ---------------------------------------------------------------- QelModal

QelModal* QelModal::open(QWidget* context, QWidget* panel)
{
    // Without a host the panel stays with the caller. Otherwise the modal becomes its parent and
    // deletes it along with itself on closing.
    QWidget* host = overlayHostFor(context);
    if (!host)
        return nullptr;
    auto* modal = new QelModal(host, panel);
    // Has to be read before the panel takes the focus below; dismiss returns the focus to it.
    modal->_before = QApplication::focusWidget();
    modal->show();
    modal->raise();
    panel->setFocus();
    return modal;
}

QelModal::QelModal(QWidget* host, QWidget* panel) : QWidget(host), _panel(panel)
{
    setObjectName(QStringLiteral("QelModal"));
    setAttribute(Qt::WA_DeleteOnClose);
    setFocusPolicy(Qt::StrongFocus);
    panel->setParent(this);
    host->installEventFilter(this);
    panel->installEventFilter(this);
    place();
}

void QelModal::place()
{
    if (!parentWidget())
        return;
    setGeometry(parentWidget()->rect());
    // Leaves 24 free on each side of a centred panel.
    const QSize avail = size() - QSize(48, 48);
    // A panel may ask for a size of its own ("qelPreferredSize"), else its layout's.
    QSize want = _panel->property("qelPreferredSize").toSize();
    if (!want.isValid())
        want = _panel->sizeHint();
    // The wish is cut to the space, then raised to the panel's minimum, itself cut to the space so
    // that it cannot push the panel out. In a host of 800 by 600 a wish of 900 by 300 becomes 752
    // by 300, given a smaller minimum.
    QSize s = want.boundedTo(avail).expandedTo(_panel->minimumSizeHint().boundedTo(avail));
    // Wrapped content has its height only once the width is settled, so this follows and replaces
    // the wanted height.
    if (_panel->hasHeightForWidth())
        s.setHeight(qMin(avail.height(), _panel->heightForWidth(s.width())));
    // A sheet rises from the bottom edge; other panels stand in the middle.
    const bool sheet = _panel->property("qelBottomSheet").toBool();
    const int y = sheet ? height() - s.height() : (height() - s.height()) / 2;
    _panel->setGeometry(QRect(QPoint((width() - s.width()) / 2, y), s));
}

void QelModal::dismiss()
{
    if (_closed)
        return;
    // Set before the signal, so a slot that calls dismiss again returns at once and closed is
    // emitted once.
    _closed = true;
    Q_EMIT closed();
    // The keyboard goes back to where it was; without that, hiding would hand it to the next
    // stop in the window (the rail, with its ring) or to nothing.
    QWidget* focus = QApplication::focusWidget();
    // Focus that a slot of closed has already moved out of the modal is left alone.
    if (focus && (focus == this || isAncestorOf(focus))) {
        if (_before && _before->isVisible() && _before->isEnabled() && _before->window() == window())
            _before->setFocus(Qt::OtherFocusReason);
        else
            focus->clearFocus();
    }
    close();
}

QCoro::Task<> QelModal::untilClosed(QPointer<QelModal> modal)
{
    // A closed modal has already sent its signal, so waiting for it would not end; the task
    // finishes at once instead.
    if (!modal || modal->isClosed())
        co_return;
    co_await qCoro(modal.data(), &QelModal::closed);
}

void QelModal::paintEvent(QPaintEvent*)
{
    QPainter(this).fillRect(rect(), QColor(0, 0, 0, 138));
}

void QelModal::mousePressEvent(QMouseEvent* e)
{
    // Clicks that the panel's widgets ignore arrive here too, so the position has to be checked.
    if (_dismissible && !_panel->geometry().contains(e->position().toPoint()))
        dismiss();
}

void QelModal::keyPressEvent(QKeyEvent* e)
{
    if (e->key() == Qt::Key_Escape) {
        if (_dismissible)
            dismiss();
        // Escape stops here even if the modal may not be dismissed, and so does not reach the
        // widgets behind it.
        return;
    }
    QWidget::keyPressEvent(e);
}

bool QelModal::event(QEvent* event)
{
    // The panel's size hint changed (it grew or shrank with its content).
    if (event->type() == QEvent::LayoutRequest)
        place();
    return QWidget::event(event);
}

bool QelModal::eventFilter(QObject* watched, QEvent* event)
{
    if ((watched == parentWidget() && event->type() == QEvent::Resize) ||
        (watched == _panel && event->type() == QEvent::LayoutRequest))
        place();
    return QWidget::eventFilter(watched, event);
}

bool QelModal::focusNextPrevChild(bool next)
{
    QList<QWidget*> stops;
    // The focus chain is a ring, so the walk ends on coming back to this widget. A widget with a
    // focus proxy is left out: focusing it would focus the proxy, and the lookup below would not
    // find it.
    for (QWidget* w = nextInFocusChain(); w && w != this; w = w->nextInFocusChain())
        if (_panel->isAncestorOf(w) && (w->focusPolicy() & Qt::TabFocus) == Qt::TabFocus && w->isVisible() && w->isEnabled()
            && !w->focusProxy())
            stops.append(w);
    // Returning true without a stop keeps Tab from moving on to the widgets behind.
    if (stops.isEmpty())
        return true;
    QWidget* focus = QApplication::focusWidget();
    const qsizetype at = stops.indexOf(focus);
    // Adding the count keeps the index from going negative: with 3 stops, back from 0 is (0 - 1 +
    // 3) % 3 = 2. Focus outside the list enters at the first stop, or at the last going backwards.
    const qsizetype to = at < 0 ? (next ? 0 : stops.size() - 1) : (at + (next ? 1 : -1) + stops.size()) % stops.size();
    stops[to]->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
    return true;
}

// ---------------------------------------------------------------- QelSnackBar

QelSnackBar* QelSnackBar::show(QWidget* context, const QString& text, int durationMs, QRgb background)
{
    return showOn(context, text, durationMs, background, false);
}

QelSnackBar* QelSnackBar::showNotice(QWidget* context, const QString& text, int durationMs, QRgb background)
{
    return showOn(context, text, durationMs, background, true);
}

QelSnackBar* QelSnackBar::showOn(QWidget* context, const QString& text, int durationMs, QRgb background, bool notice)
{
    QWidget* host = floatingHostFor(context);
    if (!host)
        return nullptr;
    for (QelSnackBar* older : host->findChildren<QelSnackBar*>(Qt::FindDirectChildrenOnly)) {
        // A new notice clears all older bars; a plain bar clears plain ones and leaves a notice
        // standing.
        if (older->_notice && !notice)
            continue;
        // Deletion waits for the event loop, so the bar is hidden now; place also passes over a
        // hidden notice.
        older->hide();
        older->deleteLater();
    }
    auto* bar = new QelSnackBar(host, text, durationMs, color(background), notice);
    // Qualified because the static show of this class hides the one of QWidget.
    bar->QWidget::show();
    bar->raise();
    return bar;
}

QelSnackBar::QelSnackBar(QWidget* host, QString text, int durationMs, QColor background, bool notice)
    : QWidget(host), _text(std::move(text)), _background(background), _duration(durationMs), _notice(notice)
{
    setObjectName(QStringLiteral("QelSnackBar"));
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFont(themeFont(FontFamily::dmSans, 13, 500));
    host->installEventFilter(this);
    place();
    // With the bar as its context, the timer's call is dropped if the bar is deleted earlier.
    QTimer::singleShot(durationMs, this, &QObject::deleteLater);
}

QelSnackBar::~QelSnackBar()
{
    // The bar shown above the notice comes down to its place.
    if (!_notice || !parentWidget())
        return;
    // Cleared first, so that the others no longer count this bar when they are placed.
    _notice = false;
    for (QelSnackBar* other : parentWidget()->findChildren<QelSnackBar*>(Qt::FindDirectChildrenOnly))
        if (other != this)
            other->place();
}

void QelSnackBar::setIcon(const QString& name, const QColor& colour)
{
    _icon = name;
    _iconColour = colour;
    // The icon narrows the room for the text, which may change the width and the number of lines.
    place();
    update();
}

void QelSnackBar::setRadius(qreal radius)
{
    _radius = radius;
    update();
}

void QelSnackBar::setOnTap(std::function<void()> onTap)
{
    _onTap = std::move(onTap);
    // Without a callback, clicks pass through the bar to what lies beneath.
    setAttribute(Qt::WA_TransparentForMouseEvents, !_onTap);
    setCursor(_onTap ? Qt::PointingHandCursor : Qt::ArrowCursor);
}

void QelSnackBar::mouseReleaseEvent(QMouseEvent* e)
{
    if (_onTap && e->button() == Qt::LeftButton && rect().contains(e->position().toPoint())) {
        // A copy is called, so the function outlives a callback that replaces it or deletes the
        // bar.
        const auto onTap = _onTap;
        hide();
        deleteLater();
        onTap();
    }
}

namespace {

constexpr int kSnackPadding = 16;
constexpr int kSnackLineHeight = 48;  // the height of a one-line bar
constexpr int kSnackMaxWidth = 600;

// The text laid out in lines of `width`, broken between words and inside a word (a path) that is
// wider than the line; the height of the lines.
qreal layOutLines(QTextLayout& layout, qreal width)
{
    QTextOption option(Qt::AlignLeft);
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    qreal y = 0;
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        line.setPosition(QPointF(0, y));
        y += line.height();
    }
    layout.endLayout();
    return y;
}

}  // namespace

int QelSnackBar::textLeft() const
{
    // The text starts at 16, or at 42 after an icon of 18 and its gap of 8.
    return kSnackPadding + (_icon.isEmpty() ? 0 : 18 + 8);
}

void QelSnackBar::place()
{
    const QWidget* host = parentWidget();
    const int lead = textLeft() - kSnackPadding;
    const int widest = qMin(host->width() - 32, kSnackMaxWidth);
    // At least 280 wide, but the upper limit wins: a text of 300 without an icon gives 332, while
    // a host of 290 allows just 258.
    const int w = qMin(widest, qMax(280, fontMetrics().horizontalAdvance(_text) + 2 * kSnackPadding + lead));
    QTextLayout layout(_text, font());
    const int textHeight = qCeil(layOutLines(layout, w - textLeft() - kSnackPadding));
    // One line sits in the middle of the usual height; more lines get 14 above and below.
    const int h = qMax(kSnackLineHeight, textHeight + 28);
    // A plain bar stands 8 above a visible notice. In a host 600 high with a notice of 48, its
    // lower edge is at 576 - 56 = 520.
    int bottom = host->height() - 24;
    if (!_notice) {
        for (const QelSnackBar* other : host->findChildren<QelSnackBar*>(Qt::FindDirectChildrenOnly))
            if (other->_notice && !other->isHidden()) {
                bottom -= other->height() + 8;
                break;
            }
    }
    setGeometry((host->width() - w) / 2, bottom - h, w, h);
}

void QelSnackBar::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(color(palette::hairline), 1));
    p.setBrush(_background);
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), _radius, _radius);
    const int left = textLeft();
    if (!_icon.isEmpty())
        paintIcon(p, QRectF(kSnackPadding, 0, 18, height()), _icon, IconStyle::rounded, 18, _iconColour);
    QTextLayout layout(_text, font());
    // Uses the same line width as place, so the lines break as they were measured.
    const qreal textHeight = layOutLines(layout, width() - left - kSnackPadding);
    p.setPen(color(palette::textPrimary));
    layout.draw(&p, QPointF(left, (height() - textHeight) / 2));
}

bool QelSnackBar::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == parentWidget() && event->type() == QEvent::Resize)
        place();
    return QWidget::eventFilter(watched, event);
}

}  // namespace qel
