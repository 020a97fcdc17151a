// The history's input: text selection with the pointer, presses and long presses on the
// elements, the context menu, the keys, the hover cursor and tooltips, and the focus ring.

#include "history_view/history_view.h"

#include "history_view/history_source.h"
#include "widgets/paint_helpers.h"
#include "widgets/plain_tooltip.h"

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QDesktopServices>
#include <QPainter>
#include <QScrollBar>
#include <QToolTip>
#include <QtMath>

namespace qel {

namespace {

constexpr int longPressMs = 500;

}  // namespace

// --- selection ---

TextPoint HistoryView::textPointAt(const QPoint& pos)
{
    // Maps a viewport position to a row and a text position. A point above the rows gives the
    // start of the first visible row, one below them the end of the last row. Without rows, or
    // without an element there, the index is -1.
    const int n = _rows.count();
    if (n == 0)
        return {};
    // Within the viewport, where the rows are measured.
    const int y = qBound(0, pos.y(), qMax(0, viewport()->height() - 1));
    const qint64 cy = contentY(y);
    if (cy < kTopPadding)
        return TextPoint{_firstVisible >= 0 ? _firstVisible : 0, 0};
    if (cy >= kTopPadding + _rows.total()) {
        HistoryElement* last = _source->elementAt(n - 1);
        return TextPoint{n - 1, last ? int(last->selectableText().size()) : 0};
    }
    const int index = _rows.indexAt(cy - kTopPadding);
    HistoryElement* e = _source->elementAt(index);
    if (!e)
        return {};
    const QRect rect = elementRect(index);
    return TextPoint{index, e->textPositionAt(QPointF(pos.x(), y - rect.top()), _ctx)};
}

bool HistoryView::hasSelection() const
{
    return _selection.hasSelection();
}

QString HistoryView::selectedText() const
{
    return _source ? _selection.text(*_source) : QString();
}

void HistoryView::copySelection() const
{
    if (hasSelection())
        QGuiApplication::clipboard()->setText(selectedText());
}

void HistoryView::updateSelectionClipboard() const
{
    // Only some platforms, X11 among them, have this second clipboard that a middle click pastes;
    // elsewhere nothing is written.
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (hasSelection() && clipboard->supportsSelection())
        clipboard->setText(selectedText(), QClipboard::Selection);
}

void HistoryView::clearSelection()
{
    if (!_selection.isAnchored())
        return;
    _selection.clear();
    _selecting = false;
    viewport()->update();
}

void HistoryView::selectAll()
{
    if (!_source || _source->count() == 0)
        return;
    _selection.selectAll(*_source);
    viewport()->update();
}

void HistoryView::selectWordAt(const QPoint& pos, bool wholeLine)
{
    if (!_source || !_selection.selectWordAt(*_source, textPointAt(pos), wholeLine))
        return;
    updateSelectionClipboard();
    viewport()->update();
}

// --- pointer and keys ---

void HistoryView::startLongPress()
{
    _longPress.start(longPressMs, this);
}

void HistoryView::mousePressEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton) {
        QAbstractScrollArea::mousePressEvent(event);
        return;
    }
    _scrollAnim.stop();
    setCurrent(-1);  // the pointer takes over from the keyboard
    const QPoint pos = event->position().toPoint();
    // A triple click arrives as a plain press soon after a double click, so time and distance
    // together tell it from an unrelated press. It selects the line and leaves no active press, so
    // its release does nothing. Invalidating the timer makes a fourth press start over.
    if (_sinceDoubleClick.isValid() && _sinceDoubleClick.elapsed() < QApplication::doubleClickInterval() &&
        (pos - _doubleClickPos).manhattanLength() < QApplication::startDragDistance()) {
        _sinceDoubleClick.invalidate();
        _press = Press();
        selectWordAt(pos, true);
        return;
    }
    const int index = indexAt(pos);
    const HitResult hit = hitAt(pos);
    _press = Press{true, index, hit, pos, event->globalPosition().toPoint(), false, false};
    // A press on a control leaves the existing selection alone. Elsewhere it anchors a new, still
    // empty selection in place of the old one, which needs a repaint only if something was
    // selected.
    if (!hit.isControl()) {
        const bool had = hasSelection();
        const TextPoint point = textPointAt(pos);
        _selection.begin(point);
        _selecting = point.index >= 0;
        if (had)
            viewport()->update();
    }
    if (index >= 0)
        startLongPress();
}

void HistoryView::mouseMoveEvent(QMouseEvent* event)
{
    const QPoint pos = event->position().toPoint();
    _lastMousePos = pos;
    if (!(event->buttons() & Qt::LeftButton) || !_press.active) {
        updateHoverCursor(pos);
        return;
    }
    // Below the platform's drag distance a shaky press still counts as a click and its long-press
    // timer keeps running. Once crossed, the press stays a drag even if the pointer comes back.
    if (!_press.dragged && (pos - _press.pos).manhattanLength() >= QApplication::startDragDistance()) {
        _press.dragged = true;
        _longPress.stop();
    }
    if (!_press.dragged || !_selecting)
        return;
    _selection.extendTo(textPointAt(pos));
    // A pointer resting outside the viewport sends no more moves, so a timer keeps scrolling,
    // about 60 steps a second, until the pointer returns or the button is released.
    if (pos.y() < 0 || pos.y() >= viewport()->height()) {
        if (!_autoScroll.isActive())
            _autoScroll.start(16, this);
    } else {
        _autoScroll.stop();
    }
    viewport()->update();
}

void HistoryView::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton) {
        QAbstractScrollArea::mouseReleaseEvent(event);
        return;
    }
    _longPress.stop();
    _autoScroll.stop();
    // The press is copied and cleared before any signal goes out, so a slot that re-enters the
    // view finds no press in progress.
    const Press press = _press;
    _press = Press();
    const bool selecting = _selecting;
    _selecting = false;
    if (!press.active || press.longPressed)
        return;
    if (press.dragged) {
        if (selecting)
            updateSelectionClipboard();
        return;
    }
    const QPoint pos = event->position().toPoint();
    const int index = indexAt(pos);
    const HitResult hit = hitAt(pos);
    // A click counts only when press and release meet the same row and the same kind of part.
    // Pills and media controls are compared further below, since one row can hold several:
    // pressing one reaction and releasing on another does nothing.
    if (index < 0 || index != press.index || hit.part != press.hit.part)
        return;
    switch (hit.part) {
    case HitPart::link:
        Q_EMIT linkActivated(hit.link);
        if (_opensLinks)
            QDesktopServices::openUrl(hit.link);
        break;
    case HitPart::reactionPill:
        if (hit.emoji == press.hit.emoji)
            Q_EMIT reactionPillClicked(index, hit.emoji);
        break;
    case HitPart::reactionButton:
        Q_EMIT reactionButtonClicked(index);
        break;
    case HitPart::replyPreview:
        Q_EMIT replyPreviewClicked(index, hit.replyToId);
        break;
    case HitPart::mediaControl:
        if (hit.control == press.hit.control)
            Q_EMIT mediaControlClicked(index, hit.control);
        break;
    case HitPart::bubble:
    case HitPart::text:
        Q_EMIT elementActivated(index);
        break;
    case HitPart::none:
    case HitPart::row:
        break;
    }
}

void HistoryView::mouseDoubleClickEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton)
        return;
    // Qt sends this event in place of the second press, so the first click has already gone
    // through. Clearing the press makes the release that follows do nothing.
    _longPress.stop();
    _press = Press();
    _selecting = false;
    const QPoint pos = event->position().toPoint();
    if (hitAt(pos).isControl())
        return;
    selectWordAt(pos, false);
    _sinceDoubleClick.start();
    _doubleClickPos = pos;
}

void HistoryView::contextMenuEvent(QContextMenuEvent* event)
{
    // From the keyboard the menu is the selected message's, wherever the pointer is.
    if (event->reason() == QContextMenuEvent::Keyboard) {
        openCurrent();
        return;
    }
    const int index = indexAt(event->pos());
    if (index < 0)
        return;
    _longPress.stop();
    Q_EMIT contextMenuRequested(index, hitAt(event->pos()), event->globalPos());
}

void HistoryView::keyPressEvent(QKeyEvent* event)
{
    if (event->matches(QKeySequence::Copy)) {
        copySelection();
        return;
    }
    if (event->matches(QKeySequence::SelectAll)) {
        selectAll();
        return;
    }
    const bool menuKey = event->key() == Qt::Key_Menu
                         || (event->key() == Qt::Key_F10 && event->modifiers() == Qt::ShiftModifier);
    if (menuKey) {
        openCurrent();
        return;
    }
    switch (event->key()) {
    case Qt::Key_Up:
    case Qt::Key_Down:
        moveCurrent(event->key() == Qt::Key_Up ? -1 : 1);
        return;
    case Qt::Key_Return:
    case Qt::Key_Enter:
        if (!openCurrent())
            event->ignore();
        return;
    case Qt::Key_Escape:
        if (!hasSelection() && _current < 0) {
            event->ignore();  // nothing to drop here: the screen around steps back
            return;
        }
        clearSelection();
        setCurrent(-1);
        return;
    case Qt::Key_Home:
        // Row 0 starts kTopPadding below the top of the content, so an offset of minus that
        // padding brings the very top into view. Sticking to the bottom is given up because the
        // anchor now sets the position.
        _stickToBottom = false;
        _anchorIndex = 0;
        _anchorOffset = -kTopPadding;
        relayout();
        viewport()->update();
        return;
    case Qt::Key_End:
        scrollToBottom();
        return;
    default:
        QAbstractScrollArea::keyPressEvent(event);
    }
}

void HistoryView::setCurrent(int index)
{
    if (index == _current)
        return;
    // The ring can reach outside the element's rect, so both the row it leaves and the row it
    // enters are repainted with that reach added above and below, rounded up to whole pixels.
    const QMarginsF reach = focusRingReach();
    const QMargins margins(0, qCeil(reach.top()), 0, qCeil(reach.bottom()));
    if (_current >= 0)
        viewport()->update(elementRect(_current).marginsAdded(margins));
    _current = index;
    if (_current >= 0)
        viewport()->update(elementRect(_current).marginsAdded(margins));
}

void HistoryView::moveCurrent(int step)
{
    if (!_source || _rows.count() == 0)
        return;
    const int n = _rows.count();
    int index = _current;
    // Starts one step outside the visible range because the loop steps before it looks: with rows
    // 5 to 9 visible, up starts at 10 and lands on 9, down starts at 4 and lands on 5.
    if (index < 0 || index >= n) {
        // The first step lands on the last visible message going up, on the first going down.
        index = step < 0 ? _lastVisible + 1 : _firstVisible - 1;
        if (_firstVisible < 0)
            index = step < 0 ? n : -1;
    }
    for (index += step; index >= 0 && index < n; index += step) {
        if (_source->elementAt(index)) {
            setCurrent(index);
            break;
        }
    }
    showCurrent();
}

// The smallest scroll that shows the whole element (its top when it is taller than the view).
void HistoryView::showCurrent()
{
    if (_current < 0)
        return;
    constexpr int margin = 8;
    const int height = viewport()->height();
    const QRect rect = elementRect(_current);
    // The last row of the whole history scrolls to the bottom instead of to an anchor. While more
    // lies after it, it is treated like any other row, since the end of the source is then no
    // place to stay.
    if (_current == _rows.count() - 1 && !moreAfter()) {
        if (rect.bottom() >= height - margin)
            scrollToBottom();
        return;
    }
    const bool above = rect.top() < margin || rect.height() > height - 2 * margin;
    if (!above && rect.bottom() < height - margin)
        return;
    _scrollAnim.stop();
    _stickToBottom = false;
    // In a view 600 high, a row 100 high that lies too low gives 100 - 600 + 8 = -492: the view
    // starts 492 above the row, and the row ends 8 short of the bottom. Aligned to the top with a
    // separator of 30, the offset is 22, which leaves 8 above the element.
    _anchorIndex = _current;
    // The anchor's offset counts from the row's top, above its date separator.
    _anchorOffset = above ? _rows.separator(_current) - margin : _rows.height(_current) - height + margin;
    relayout();
    viewport()->update();
}

bool HistoryView::openCurrent()
{
    if (_current < 0 || _current >= _rows.count())
        return false;
    // A pending long press would ask for a second menu. The rect is read after showCurrent,
    // because scrolling moves it and the menu is placed at its centre.
    _longPress.stop();
    showCurrent();
    const QRect rect = elementRect(_current);
    Q_EMIT contextMenuRequested(_current, HitResult::of(HitPart::bubble, rect), viewport()->mapToGlobal(rect.center()));
    return true;
}

void HistoryView::updateHoverCursor(const QPoint& pos)
{
    const HitResult hit = hitAt(pos);
    Qt::CursorShape shape = Qt::ArrowCursor;
    if (hit.part == HitPart::link || hit.isControl())
        shape = Qt::PointingHandCursor;
    else if (hit.part == HitPart::text)
        shape = Qt::IBeamCursor;
    if (viewport()->cursor().shape() != shape)
        viewport()->setCursor(shape);
}

void HistoryView::focusInEvent(QFocusEvent* event)
{
    QAbstractScrollArea::focusInEvent(event);
    // The ring shows for a focus the keyboard brought; a click to select text needs none.
    _keyboardFocus = event->reason() == Qt::TabFocusReason || event->reason() == Qt::BacktabFocusReason;
    viewport()->update();
}

void HistoryView::focusOutEvent(QFocusEvent* event)
{
    QAbstractScrollArea::focusOutEvent(event);
    _keyboardFocus = false;
    viewport()->update();
}

bool HistoryView::viewportEvent(QEvent* event)
{
    // The ring is painted once the base class has delivered the paint event, which puts it on top
    // of the rows. A painter on the viewport may be opened only while a paint event is being
    // handled.
    if (event->type() == QEvent::Paint) {
        const bool done = QAbstractScrollArea::viewportEvent(event);
        if (_keyboardFocus && hasFocus()) {
            QPainter p(viewport());
            paintInnerFocusRing(p, QRectF(viewport()->rect()).adjusted(4, 2, -4, -2), 14);
        }
        return done;
    }
    if (event->type() == QEvent::ToolTip) {
        auto* help = static_cast<QHelpEvent*>(event);
        const HitResult hit = hitAt(help->pos());
        if (hit.tooltip.isEmpty())
            QToolTip::hideText();
        else
            QToolTip::showText(help->globalPos(), plainToolTip(hit.tooltip), viewport(), hit.rect.toAlignedRect());
        return true;
    }
    return QAbstractScrollArea::viewportEvent(event);
}

void HistoryView::timerEvent(QTimerEvent* event)
{
    if (event->timerId() == _autoScroll.timerId()) {
        const int height = viewport()->height();
        // Distance past the edge: with a height of 400, y = 400 gives 1 and y = -1 gives -1. The
        // step is half of it plus one, so 40 beyond scrolls by 21, and the step is capped at 80.
        const int beyond = _lastMousePos.y() < 0 ? _lastMousePos.y() : _lastMousePos.y() - height + 1;
        if (beyond == 0) {
            _autoScroll.stop();
            return;
        }
        QScrollBar* bar = verticalScrollBar();
        bar->setValue(bar->value() + qBound(-80, beyond / 2 + (beyond > 0 ? 1 : -1), 80));
        // The rows have moved under a resting pointer, so the end of the selection is looked up
        // again for the same position.
        _selection.extendTo(textPointAt(_lastMousePos));
        viewport()->update();
    } else if (event->timerId() == _longPress.timerId()) {
        // The timer would repeat, so it is stopped to fire once per press. Marking the press
        // before the signal goes out keeps its release from clicking, and the selection the press
        // began is dropped.
        _longPress.stop();
        if (_press.active && !_press.dragged && _press.index >= 0) {
            _press.longPressed = true;
            _selecting = false;
            _selection.clear();
            Q_EMIT contextMenuRequested(_press.index, _press.hit, _press.globalPos);
        }
    } else if (event->timerId() == _tick.timerId()) {
        for (int i = _firstVisible; i >= 0 && i <= _lastVisible; ++i) {
            HistoryElement* e = _source ? _source->elementAt(i) : nullptr;
            if (e && e->isAnimating())
                viewport()->update(elementRect(i));
        }
        updateAnimationTimer();
    } else {
        QAbstractScrollArea::timerEvent(event);
    }
}

}  // namespace qel
