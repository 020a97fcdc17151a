/*
 * Shows a long message list in a scroll area, placing it by an anchor (a row index and an offset
 * into it) instead of by the scroll bar's value. Source notices, user scrolling, resizes and
 * animation steps change the anchor or the row heights and then call relayout(). That measures the
 * rows near the view, writes the scroll bar and works out the visible range, which painting then
 * reads. While _stickToBottom is set, the end of the content takes the anchor's place. Listeners
 * hear of the range and the edges later, from the event loop.
 */
#include "history_view/history_view.h"

#include "history_view/history_source.h"
#include "history_view/history_style.h"
#include "history_view/message_row.h"
#include "widgets/paint_helpers.h"

#include <QLocale>
#include <QPaintEvent>
#include <QPainter>
#include <QTimer>
#include <QScrollBar>

#include <algorithm>
#include <limits>

namespace qel {

namespace {

// Height assumed for a row until some row has been measured; after that estimate() gives the
// average.
constexpr int defaultEstimate = 64;
constexpr int keptRows = 30;  // rows on either side of the viewport that keep their geometry
constexpr int preparedRows = 3;  // rows on either side made ready between frames

}  // namespace

// The order of the tests matters: on 1 January the day before is still "yesterday", although its
// year differs. Only older or later days reach the year test, which decides whether the year is
// written.
QString daySeparatorText(const QDate& day, const QDate& today)
{
    if (day == today)
        return history_text::today;
    if (day == today.addDays(-1))
        return history_text::yesterday;
    static const QLocale russian(QLocale::Russian, QLocale::Russia);
    return russian.toString(day, day.year() == today.year() ? QStringLiteral("d MMMM") : QStringLiteral("d MMMM yyyy"));
}

HistoryView::HistoryView(QWidget* parent) : QAbstractScrollArea(parent), _background(color(palette::midnight))
{
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Always there, so the width (and with it every layout) does not change when it appears.
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // applyScroll() disables the bar when everything fits, and this hides the handle that would
    // otherwise stay on the permanent bar.
    verticalScrollBar()->setStyleSheet(QStringLiteral("QScrollBar::handle:vertical:disabled { background: transparent; }"));
    verticalScrollBar()->setSingleStep(48);
    // A click focuses it for selecting and copying; Tab reaches it too, for the keys that scroll.
    setFocusPolicy(Qt::StrongFocus);
    viewport()->setMouseTracking(true);
    viewport()->setAutoFillBackground(false);
    // With this attribute Qt clears nothing before a paint, so paintEvent() must cover the whole
    // dirty area; setBackground() drops it for a colour that is not fully opaque.
    viewport()->setAttribute(Qt::WA_OpaquePaintEvent, true);
    connect(verticalScrollBar(), &QScrollBar::valueChanged, this, &HistoryView::onUserScroll);

    _scrollAnim.setDuration(250);
    _scrollAnim.setEasingCurve(QEasingCurve::OutCubic);
    // The animation runs over progress from 0 to 1, not over pixels, because the target's position
    // can change while it runs.
    _scrollAnim.setStartValue(0.0);
    _scrollAnim.setEndValue(1.0);
    connect(&_scrollAnim, &QVariantAnimation::valueChanged, this,
            [this](const QVariant& v) { scrollAnimationStep(v.toReal()); });

    _flash.setDuration(1600);
    _flash.setStartValue(1.0);
    // Full strength until 45% of 1600 ms, that is 720 ms, then a fade over the remaining 880 ms.
    _flash.setKeyValueAt(0.45, 1.0);
    _flash.setEndValue(0.0);
    connect(&_flash, &QVariantAnimation::valueChanged, this, [this] {
        if (_flashIndex >= 0)
            viewport()->update(elementRect(_flashIndex).adjusted(0, -24, 0, 24));
    });
    connect(&_flash, &QVariantAnimation::finished, this, [this] { _flashIndex = -1; });
    _clock.start();
}

HistoryView::~HistoryView() = default;

void HistoryView::setSource(HistorySource* source)
{
    // Setting the same source again keeps the scroll position and selection; going on would reset
    // both.
    if (_source == source)
        return;
    if (_source)
        disconnect(_source, nullptr, this, nullptr);
    _source = source;
    if (_source) {
        connect(_source, &HistorySource::inserted, this, &HistoryView::onInserted);
        connect(_source, &HistorySource::removed, this, &HistoryView::onRemoved);
        connect(_source, &HistorySource::changed, this, &HistoryView::onChanged);
        connect(_source, &HistorySource::reset, this, &HistoryView::onReset);
        connect(_source, &HistorySource::edgesChanged, this, &HistoryView::onEdgesChanged);
        // Rows are read from the source at every layout and paint, so the row list must be emptied
        // as soon as the source is gone.
        connect(_source, &QObject::destroyed, this, [this] {
            _source = nullptr;
            onReset();
        });
    }
    onReset();
}

void HistoryView::setBubbleFraction(qreal fraction)
{
    if (qFuzzyCompare(fraction, _ctx.bubbleFraction))
        return;
    _ctx.bubbleFraction = fraction;
    // The fraction changes how text wraps, so each measured height is out of date, just as after a
    // change of width.
    _rows.invalidateAll();
    relayout();
    viewport()->update();
}

void HistoryView::setBackground(const QColor& colour)
{
    _background = colour;
    viewport()->setAttribute(Qt::WA_OpaquePaintEvent, colour.alpha() == 255);
    viewport()->update();
}

// --- rows ---

int HistoryView::estimate() const
{
    // Average of all measurements made so far, in whole pixels: 300 px over 4 rows gives 75. A row
    // measured again counts again.
    return _measuredRows > 0 ? int(_measuredSum / _measuredRows) : defaultEstimate;
}

void HistoryView::rebuildRows()
{
    const int n = _source ? _source->count() : 0;
    _rows.reset(n, estimate());
}

// Content coordinates: 0 is the top of the padding above the first row, so row 0 starts at 10.
qint64 HistoryView::rowTop(int index) const
{
    return kTopPadding + _rows.top(index);
}

qint64 HistoryView::contentHeight() const
{
    return kTopPadding + _rows.total() + kBottomPadding;
}

// Pushes a short history down to the viewport's lower edge: 300 px of content in a 500 px viewport
// leaves a gap of 200. It is 0 once the content fills the viewport.
int HistoryView::bottomGap() const
{
    return int(qMax<qint64>(0, viewport()->height() - contentHeight()));
}

// Exact inverse of contentY(); both must use the same scroll value and gap. With the bar at 1000
// and no gap, content y 1200 lies at viewport y 200.
int HistoryView::viewportY(qint64 y) const
{
    return int(y - verticalScrollBar()->value() + bottomGap());
}

qint64 HistoryView::contentY(int y) const
{
    return qint64(y) + verticalScrollBar()->value() - bottomGap();
}

int HistoryView::measuredCount() const
{
    return _rows.measuredCount();
}

// Must run before a row is measured, or the height would belong to the old width. A change of
// viewport height alone keeps all measurements.
void HistoryView::updateContext()
{
    const int width = viewport()->width();
    if (width == _ctx.width)
        return;
    // The old heights stay as estimates; the rows near the anchor are measured again.
    _ctx.width = width;
    _rows.invalidateAll();
}

// Days 1, 1 and 2 March give separators on rows 0 and 2. An element without a day gets none, and
// one that follows a missing or dateless element gets its own. As the answer depends on the row
// before, inserting or removing rows must invalidate the row after the gap.
bool HistoryView::needsSeparator(int index)
{
    HistoryElement* e = _source->elementAt(index);
    const std::optional<QDate> day = e ? e->day() : std::nullopt;
    if (!day)
        return false;
    if (index == 0)
        return true;
    HistoryElement* previous = _source->elementAt(index - 1);
    return !previous || previous->day() != day;
}

// Replaces a row's estimate with its real height, separator included. Measured rows return at
// once, so callers may ask freely. A row whose element is missing keeps its estimate and stays
// unmeasured.
void HistoryView::measure(int index)
{
    if (_rows.isMeasured(index))
        return;
    HistoryElement* e = _source->elementAt(index);
    if (!e)
        return;
    const int separator = needsSeparator(index) ? int(history_metrics::separatorHeight) : 0;
    const int height = e->height(_ctx) + separator;
    // A separator that comes or goes above the anchor's bubble must not move the bubble.
    if (index == _anchorIndex)
        _anchorOffset += separator - _rows.separator(index);
    // Stored only after the anchor has been adjusted, since that needs the old separator. If it
    // grows from 0 to 38, an offset of 10 becomes 48 and the bubble still starts 10 px above the
    // viewport's top.
    _rows.setMeasured(index, height, separator);
    _measuredSum += height;
    ++_measuredRows;
}

// Measures from the anchor down past the viewport's end, then up past its top, with a quarter of a
// viewport to spare: for 800 px, 1000 below the top and 200 above it. Needs at least one row, as
// the index is clamped to n - 1.
void HistoryView::measureAroundAnchor(int viewportHeight)
{
    const int n = _rows.count();
    _anchorIndex = qBound(0, _anchorIndex, n - 1);
    // Worked out afresh at each test, because measuring a row above the anchor moves the anchor's
    // top and measuring the anchor itself can change the offset.
    const auto top = [this] { return rowTop(_anchorIndex) + _anchorOffset; };
    const int margin = viewportHeight / 4;
    for (int i = _anchorIndex; i < n && rowTop(i) < top() + viewportHeight + margin; ++i)
        measure(i);
    // rowTop(i + 1) is the lower edge of row i, so the walk stops at the first row that ends above
    // the margin.
    for (int i = _anchorIndex - 1; i >= 0 && rowTop(i + 1) > top() - margin; --i)
        measure(i);
}

// Turns a scroll value into a row and the distance into it: if row 5 starts at 400, a value of 430
// becomes row 5 with offset 30. Later height corrections above that row then move the bar, not the
// picture.
void HistoryView::setAnchorFromValue(int value)
{
    if (_rows.count() == 0) {
        _anchorIndex = 0;
        _anchorOffset = 0;
        return;
    }
    _anchorIndex = _rows.indexAt(qint64(value) - kTopPadding);
    _anchorOffset = int(value - rowTop(_anchorIndex));
}

// Measuring changes the content height, which can put the wanted position out of range, so
// measuring and correcting alternate for up to three passes. Only then are the bar and the visible
// range set, far rows released, and the edges and animations checked. Without rows it still clears
// the bar and the range.
void HistoryView::relayout()
{
    const int n = _rows.count();
    if (!_source || n == 0) {
        applyScroll();
        updateVisibleRange();
        checkReachedTop();
        return;
    }
    updateContext();
    const int height = viewport()->height();
    for (int pass = 0; pass < 3; ++pass) {
        // At the bottom the rows are measured from the last one upwards until they cover one and a
        // quarter viewports; the anchor plays no part.
        if (_stickToBottom) {
            qint64 covered = 0;
            for (int i = n - 1; i >= 0 && covered < height + height / 4; --i) {
                measure(i);
                covered += _rows.height(i);
            }
            break;
        }
        measureAroundAnchor(height);
        const qint64 desired = rowTop(_anchorIndex) + _anchorOffset;
        const qint64 maximum = qMax<qint64>(0, contentHeight() - height);
        if (desired >= 0 && desired <= maximum)
            break;
        if (desired > maximum && moreAfter()) {
            setAnchorFromValue(int(maximum));  // at the end of what the source holds, not stuck there
            break;
        }
        if (desired > maximum) {
            _stickToBottom = true;  // the rows below came out shorter than estimated
            continue;
        }
        // The wanted top lies above the content, as when an early row is to be centred: row 0 at
        // 10 with an offset of -342 asks for -332. The view settles at value 0 and the next pass
        // measures there.
        setAnchorFromValue(0);
    }
    applyScroll();
    updateVisibleRange();
    // Rows that came into view at the last correction are measured too, so that a paint finds
    // every row it shows measured.
    for (int round = 0; round < 4 && measureVisible(); ++round) {
        applyScroll();
        updateVisibleRange();
    }
    // Must follow the last range update, or rows that have just come into view could be released.
    releaseFarRows();
    checkReachedTop();
    updateAnimationTimer();
}

// Returns true when it met an unmeasured row, even if measure() found no element and left it so.
// The caller's limit of four rounds ends the loop in that case.
bool HistoryView::measureVisible()
{
    bool measured = false;
    for (int i = _firstVisible; i >= 0 && i <= _lastVisible; ++i) {
        if (!_rows.isMeasured(i)) {
            measure(i);
            measured = true;
        }
    }
    return measured;
}

// Many requests before the event loop runs become one relayout. The flag is cleared first, so a
// request made during that relayout is queued again.
void HistoryView::scheduleRelayout()
{
    if (_relayoutPending)
        return;
    _relayoutPending = true;
    QTimer::singleShot(0, this, [this] {
        _relayoutPending = false;
        relayout();
        viewport()->update();
    });
}

void HistoryView::applyScroll()
{
    // Content shorter than the viewport gives a negative difference, which becomes 0. The upper
    // limit is there because the scroll bar works in int while content heights are 64-bit.
    const qint64 maximum = qBound<qint64>(0, contentHeight() - viewport()->height(), qint64(std::numeric_limits<int>::max()));
    qint64 value = _stickToBottom ? maximum : rowTop(_anchorIndex) + _anchorOffset;
    if (_rows.count() == 0)
        value = 0;
    value = qBound<qint64>(0, value, maximum);
    QScrollBar* bar = verticalScrollBar();
    // Changing the range or the value can emit valueChanged, which onUserScroll() would take for
    // the user's hand: it would stop a running animation and enter relayout() again.
    _settingScroll = true;
    // The range goes first, because the bar clamps a new value to the range it has.
    bar->setRange(0, int(maximum));
    bar->setPageStep(viewport()->height());
    bar->setValue(int(value));
    bar->setEnabled(maximum > 0);
    _settingScroll = false;
    // Keeps the anchor up to date while stuck, so that the view holds its place when
    // _stickToBottom is later turned off.
    if (_stickToBottom && _rows.count() > 0)
        setAnchorFromValue(int(value));
}

// Runs for changes of the bar that applyScroll() did not make. The user takes over from a running
// animation, and reaching the end makes the view stick only if the source has nothing after it.
void HistoryView::onUserScroll(int value)
{
    if (_settingScroll)
        return;
    _scrollAnim.stop();
    setAnchorFromValue(value);
    _stickToBottom = value >= verticalScrollBar()->maximum() && !moreAfter();
    relayout();
    viewport()->update();
}

void HistoryView::scrollContentsBy(int, int)
{
    // Every scroll repaints from the rows; nothing is blitted.
}

// Releases laid-out elements that have left the kept range. With rows 100 to 110 visible the range
// is 70 to 140; if it was 50 to 120 before, rows 50 to 69 are let go. Only the previous range is
// searched, so its bounds must follow insertions and removals, which shiftIndices() sees to.
void HistoryView::releaseFarRows()
{
    const int n = _rows.count();
    if (n == 0 || _firstVisible < 0) {
        _keptFirst = _keptLast = -1;
        return;
    }
    const int first = qMax(0, _firstVisible - keptRows);
    const int last = qMin(n - 1, _lastVisible + keptRows);
    if (_keptFirst >= 0) {
        for (int i = qMax(0, _keptFirst); i <= qMin(_keptLast, n - 1); ++i) {
            if ((i >= first && i <= last) || !_rows.isLaidOut(i))
                continue;
            _source->release(i);
            _rows.setLaidOut(i, false);
        }
    }
    _keptFirst = first;
    _keptLast = last;
}

// Walks from the row at the viewport's top to the first one that starts below it. A row ending
// exactly at the top edge does not count as visible. Notices are queued only if the range differs
// from the one last announced.
void HistoryView::updateVisibleRange()
{
    const int n = _rows.count();
    int first = -1;
    int last = -1;
    if (n > 0 && viewport()->height() > 0) {
        const qint64 top = contentY(0);
        const qint64 bottom = contentY(viewport()->height());
        int i = _rows.indexAt(qMax<qint64>(0, top - kTopPadding));
        for (; i < n && rowTop(i) < bottom; ++i) {
            if (rowTop(i) + _rows.height(i) <= top)
                continue;
            if (first < 0)
                first = i;
            last = i;
        }
    }
    _firstVisible = first;
    _lastVisible = last;
    if (first != _notifiedFirst || last != _notifiedLast)
        scheduleNotices();
}

// Two thresholds keep small movements from repeating a notice. In an 800 px viewport the top fires
// below 800 and is armed again only above 1600. The bottom works the same with the distance left
// below, but keeps its arming while the source has nothing more to give.
void HistoryView::checkReachedTop()
{
    const int value = verticalScrollBar()->value();
    const int height = viewport()->height();
    if (value > 2 * height)
        _topArmed = true;
    if (_topArmed && _source && value < height) {
        _topArmed = false;
        _topDue = true;
        scheduleNotices();
    }
    const int below = verticalScrollBar()->maximum() - value;
    if (below > 2 * height)
        _bottomArmed = true;
    if (_bottomArmed && moreAfter() && below < height) {
        _bottomArmed = false;
        _bottomDue = true;
        scheduleNotices();
    }
}

void HistoryView::onEdgesChanged()
{
    // The end of the source is the list's end now: the view stays there when it is there.
    if (!moreAfter() && _rows.count() > 0 && verticalScrollBar()->value() >= verticalScrollBar()->maximum())
        _stickToBottom = true;
    // Both edges are armed again, so a view already resting near one asks at once instead of
    // waiting for the user to scroll away and back.
    _topArmed = _bottomArmed = true;
    checkReachedTop();
}

// Notices go out from the event loop, never from inside a layout or a paint, so a listener may
// change the source at once.
void HistoryView::scheduleNotices()
{
    if (_noticesPending)
        return;
    _noticesPending = true;
    QMetaObject::invokeMethod(this, &HistoryView::emitNotices, Qt::QueuedConnection);
}

// Each flag is cleared and each range stored before its signal goes out, so whatever a listener
// causes is queued as a new notice. A range that has meanwhile returned to the announced one sends
// nothing.
void HistoryView::emitNotices()
{
    _noticesPending = false;
    if (_firstVisible != _notifiedFirst || _lastVisible != _notifiedLast) {
        _notifiedFirst = _firstVisible;
        _notifiedLast = _lastVisible;
        Q_EMIT visibleRangeChanged(_firstVisible, _lastVisible);
    }
    if (_topDue) {
        _topDue = false;
        Q_EMIT reachedTop();
        // The source is looked up after the signal, since a listener may have replaced or cleared
        // it.
        if (_source && _source->hasMoreBefore())
            _source->nearStart();
    }
    if (_bottomDue) {
        _bottomDue = false;
        Q_EMIT reachedBottom();
        if (_source && _source->hasMoreAfter())
            _source->nearEnd();
    }
}

// --- source notices ---

void HistoryView::onReset()
{
    _scrollAnim.stop();
    rebuildRows();
    // Stuck for the first layout even when more lies after, so that the rows at the end are
    // measured and applyScroll() leaves an anchor there.
    _stickToBottom = true;
    _anchorIndex = 0;
    _anchorOffset = 0;
    _keptFirst = _keptLast = -1;
    _flashIndex = -1;
    _current = -1;
    _selection.clear();
    _selecting = false;
    _press = Press();
    _topArmed = _bottomArmed = true;
    relayout();
    // At the end of what the source holds, not stuck there when more lies after it.
    if (moreAfter())
        _stickToBottom = false;
    viewport()->update();
}

// Moves the stored row numbers after _rows has changed, and drops the press, selection drag or
// animation whose row is gone. The anchor is left to the callers, and the visible range is found
// anew by relayout().
void HistoryView::shiftIndices(int first, int count, bool inserted)
{
    const auto shift = [&](int& i) { return shiftRowIndex(i, first, count, inserted); };
    if (!_selection.shift(first, count, inserted))
        _selecting = false;
    shift(_flashIndex);
    shift(_current);
    if (!shift(_press.index))
        _press = Press();
    if (!shift(_animTarget))
        _scrollAnim.stop();
    if (_keptFirst >= 0) {
        // Rows inserted inside the kept range widen it: 5 rows put in at 30 turn 20 to 50 into 20
        // to 55.
        if (inserted) {
            if (_keptFirst >= first)
                _keptFirst += count;
            if (_keptLast >= first)
                _keptLast += count;
        } else {
            // Removing 5 rows from 10 turns a kept range of 12 to 40 into 10 to 35, and 5 to 12
            // into 5 to 9. One that lay wholly inside, such as 11 to 13, comes out as 10 to 9 and
            // is cleared below.
            const auto bound = [&](int i, bool low) {
                if (i >= first + count)
                    return i - count;
                if (i >= first)
                    return low ? first : first - 1;
                return i;
            };
            _keptFirst = bound(_keptFirst, true);
            _keptLast = bound(_keptLast, false);
            if (_keptLast < _keptFirst)
                _keptFirst = _keptLast = -1;
        }
    }
}

void HistoryView::onInserted(int first, int count)
{
    if (!_source || count <= 0)
        return;
    // A notice that does not fit what the view holds is taken as a reset, never as an index.
    if (first < 0 || first > _rows.count() || _rows.count() + count != _source->count()) {
        onReset();
        return;
    }
    const bool wasEmpty = _rows.count() == 0;
    _rows.insert(first, count, estimate());
    if (first + count < _rows.count())
        _rows.invalidate(first + count);  // its separator depends on the row before it
    // Rows put in at or before the anchor push its index on, so the same message stays under the
    // viewport's top: 20 older rows turn anchor 3 into 23. A stuck view needs no shift.
    if (wasEmpty)
        _stickToBottom = true;
    else if (!_stickToBottom && first <= _anchorIndex)
        _anchorIndex += count;
    shiftIndices(first, count, true);
    if (first == 0)
        _topArmed = true;
    if (first + count == _rows.count())
        _bottomArmed = true;
    relayout();
    viewport()->update();
}

void HistoryView::onRemoved(int first, int count)
{
    if (!_source || count <= 0)
        return;
    if (first < 0 || first + count > _rows.count() || _rows.count() - count != _source->count()) {
        onReset();
        return;
    }
    _rows.remove(first, count);
    const int n = _rows.count();
    if (first < n)
        _rows.invalidate(first);
    // An anchor among the removed rows goes to the row that closed the gap, or to the last row if
    // the end was cut: with rows 8 and 9 of 10 removed, anchor 9 becomes 7. With no rows left it
    // is 0.
    if (!_stickToBottom) {
        if (_anchorIndex >= first + count) {
            _anchorIndex -= count;
        } else if (_anchorIndex >= first) {
            _anchorIndex = qMax(0, qMin(first, n - 1));
            _anchorOffset = 0;
        }
    }
    shiftIndices(first, count, false);
    relayout();
    viewport()->update();
}

// Remeasures one element and repaints only its area if neither its height nor the scroll value
// changed; otherwise other rows may have moved and the whole viewport is repainted. The old height
// must be read before the relayout. Ids the source does not know are ignored.
void HistoryView::onChanged(const QString& id)
{
    if (!_source)
        return;
    const int index = _source->indexOfId(id);
    if (index < 0 || index >= _rows.count())
        return;
    const int before = _rows.height(index);
    const int value = verticalScrollBar()->value();
    _rows.invalidate(index);
    relayout();
    if (_rows.isMeasured(index) && _rows.height(index) == before && verticalScrollBar()->value() == value)
        viewport()->update(elementRect(index).adjusted(0, -int(history_metrics::separatorHeight), 0, 0));
    else
        viewport()->update();
}

// --- scrolling ---

void HistoryView::scrollToBottom(bool animated)
{
    _scrollAnim.stop();
    const int last = _rows.count() - 1;
    // At the end already, or not on screen: there is no way to watch.
    if (!animated || _stickToBottom || !isVisible() || last < 0) {
        // Sticking makes relayout() measure from the last row upwards, so the end is exact even if
        // it was only estimated before.
        _stickToBottom = true;
        relayout();
        // The end of what the source holds; more after it comes as the view nears it.
        _stickToBottom = !moreAfter();
        viewport()->update();
        return;
    }
    updateContext();
    measure(last);
    _animToBottom = true;
    _animTarget = last;
    // Puts the last row's lower edge on the viewport's: a 60 px row in 800 px gives -740. The
    // bottom padding is added when the final step makes the view stick.
    _animTargetOffset = _rows.height(last) - viewport()->height();
    _animStart = verticalScrollBar()->value();
    _scrollAnim.setDuration(200);
    _scrollAnim.start();
}

void HistoryView::scrollToElement(int index, bool animated)
{
    if (!_source || index < 0 || index >= _rows.count())
        return;
    updateContext();
    measure(index);
    const int height = viewport()->height();
    const int separator = _rows.separator(index);
    const int bubble = _rows.height(index) - separator;
    // A 100 px bubble under a 38 px separator in an 800 px viewport gives 38 + 50 - 400 = -312, so
    // its middle, 88 px into the row, lands at 400. A bubble at least as tall as the viewport
    // starts at its top, with the separator just out of view.
    const int offset = bubble >= height ? separator : separator + bubble / 2 - height / 2;
    // Left on, it would make applyScroll() ignore the anchor and return to the end.
    _stickToBottom = false;
    _scrollAnim.stop();
    if (animated && isVisible()) {
        _animToBottom = false;
        _scrollAnim.setDuration(250);
        _animTarget = index;
        _animTargetOffset = offset;
        _animStart = verticalScrollBar()->value();
        _scrollAnim.start();
    } else {
        _anchorIndex = index;
        _anchorOffset = offset;
        relayout();
        viewport()->update();
    }
    flashElement(index);
}

void HistoryView::scrollAnimationStep(qreal t)
{
    if (_animTarget < 0 || _animTarget >= _rows.count())
        return;
    if (t >= 1.0 && _animToBottom) {
        // Arrived: the view stays at the end as rows come.
        _animToBottom = false;
        _stickToBottom = !moreAfter();
    } else if (t >= 1.0) {
        _anchorIndex = _animTarget;
        _anchorOffset = _animTargetOffset;
        _stickToBottom = false;
    } else {
        // The target is asked again on every step: rows measured on the way move it.
        const qint64 target = rowTop(_animTarget) + _animTargetOffset;
        // Halfway in progress from 1000 to a target of 3000 gives 2000. The result becomes the
        // anchor, and relayout() measures the rows around it before they are painted.
        const qint64 value = _animStart + qint64(qreal(target - _animStart) * t);
        setAnchorFromValue(int(qMax<qint64>(0, value)));
        _stickToBottom = false;
    }
    relayout();
    viewport()->update();
}

void HistoryView::flashElement(int index)
{
    if (index < 0 || index >= _rows.count())
        return;
    _flashIndex = index;
    // Stopping midway does not emit finished, so the index set above survives the restart.
    _flash.stop();
    _flash.start();
}

// --- geometry queries ---

int HistoryView::indexAt(const QPoint& pos) const
{
    // The paddings and the gap above a short history belong to no row and give -1; a separator
    // counts as part of the row below it.
    const qint64 y = contentY(pos.y());
    if (_rows.count() == 0 || y < kTopPadding || y >= kTopPadding + _rows.total())
        return -1;
    return _rows.indexAt(y - kTopPadding);
}

// Covers the row without its separator, in viewport coordinates, so its top can be negative. An
// index out of range gives an empty rectangle.
QRect HistoryView::elementRect(int index) const
{
    if (index < 0 || index >= _rows.count())
        return {};
    const int separator = _rows.separator(index);
    return QRect(0, viewportY(rowTop(index)) + separator, viewport()->width(), _rows.height(index) - separator);
}

// Elements work from their own top-left corner: with the element at 300, a click at 320 is tested
// at 20, and the returned rectangle is moved back by 300. Only y needs shifting, as rows start at
// x 0.
HitResult HistoryView::hitAt(const QPoint& pos)
{
    const int index = indexAt(pos);
    if (index < 0)
        return {};
    const QRect rect = elementRect(index);
    if (pos.y() < rect.top())
        return HitResult::of(HitPart::row);  // the date separator
    HistoryElement* e = _source->elementAt(index);
    if (!e)
        return {};
    HitResult hit = e->hitTest(QPointF(pos.x(), pos.y() - rect.top()), _ctx);
    hit.rect.translate(0, rect.top());
    return hit;
}

// --- painting ---

void HistoryView::paintSeparator(QPainter& p, int index, int height) const
{
    HistoryElement* e = _source->elementAt(index);
    const std::optional<QDate> day = e ? e->day() : std::nullopt;
    if (!day)
        return;
    const HistoryStyle& s = HistoryStyle::get();
    const QString label = daySeparatorText(*day, QDate::currentDate());
    const qreal w = s.separator.metrics.horizontalAdvance(label) + 24;
    // In a 38 px separator the 22 px pill runs from 10 to 32, 2 px below the middle. Its width is
    // the text plus 12 px on either side.
    const QRectF pill((viewport()->width() - w) / 2, (height - 22) / 2.0 + 2, w, 22);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(color(palette::hairline), 1));
    p.setBrush(withAlpha(palette::raisedSurface, 220));
    p.drawRoundedRect(pill, 11, 11);
    p.setFont(s.separator.font);
    p.setPen(color(palette::textMuted));
    p.drawText(pill, Qt::AlignCenter, label);
}

// Paints the visible rows that touch the dirty area, from the geometry relayout() left. It
// measures nothing itself: an unmeasured row is drawn at its held height and a relayout is queued.
void HistoryView::paintEvent(QPaintEvent* event)
{
    QPainter p(viewport());
    if (_background.alpha() > 0)
        p.fillRect(event->rect(), _background);
    if (!_source || _rows.count() == 0 || _firstVisible < 0)
        return;
    for (int i = _firstVisible; i <= _lastVisible; ++i) {
        if (!_rows.isMeasured(i)) {
            scheduleRelayout();  // a change arrived without its own layout pass
            break;
        }
    }
    // Read once, so that all rows of a frame animate from the same moment.
    const qint64 clock = _clock.elapsed();
    const QRect dirty = event->rect();
    for (int i = _firstVisible; i >= 0 && i <= _lastVisible && i < _rows.count(); ++i) {
        const int top = viewportY(rowTop(i));
        const int height = _rows.height(i);
        // QRect::bottom() is the last row of pixels inside, hence the + 1.
        if (top >= dirty.bottom() + 1 || top + height <= dirty.top())
            continue;
        HistoryElement* e = _source->elementAt(i);
        if (!e)
            continue;
        p.save();
        p.translate(0, top);
        const int separator = _rows.separator(i);
        if (separator > 0) {
            paintSeparator(p, i, separator);
            p.translate(0, separator);
        }
        PaintContext ctx;
        ctx.layout = _ctx;
        ctx.selection = _selection.rangeFor(i);
        ctx.flash = i == _flashIndex ? _flash.currentValue().toReal() : 0;
        ctx.clockMs = clock;
        ctx.current = i == _current && hasFocus();
        e->paint(p, ctx);
        // Marks the row for releaseFarRows(), which skips rows without this flag.
        _rows.setLaidOut(i, true);
        p.restore();
    }
    Q_EMIT rowsPainted();
    if (!_preparePending) {
        _preparePending = true;
        QTimer::singleShot(0, this, &HistoryView::prepareNear);
    }
}

// Between frames: the rows just outside the viewport get ready, so a scroll that brings them in
// only copies their pictures.
void HistoryView::prepareNear()
{
    _preparePending = false;
    if (!_source || _firstVisible < 0)
        return;
    const qreal dpr = viewport()->devicePixelRatioF();
    const int n = _rows.count();
    for (int d = 1; d <= preparedRows; ++d) {
        // Goes outwards, nearest first: with rows 20 to 30 visible it takes 31, 19, 32, 18, 33,
        // 17. Unmeasured rows are passed over, as their height is still a guess.
        for (const int i : {_lastVisible + d, _firstVisible - d}) {
            if (i < 0 || i >= n || !_rows.isMeasured(i))
                continue;
            HistoryElement* e = _source->elementAt(i);
            if (!e)
                continue;
            PaintContext ctx;
            ctx.layout = _ctx;
            ctx.selection = _selection.rangeFor(i);
            e->prepare(ctx, dpr);
            _rows.setLaidOut(i, true);  // released with the others when it is far again
        }
    }
}

void HistoryView::resizeEvent(QResizeEvent* event)
{
    QAbstractScrollArea::resizeEvent(event);
    relayout();
}

// Ticks about 30 times a second while a visible element animates and stops when none does. A
// running timer is left alone, because starting it again would put off its next tick at every
// relayout.
void HistoryView::updateAnimationTimer()
{
    bool animating = false;
    for (int i = _firstVisible; i >= 0 && i <= _lastVisible && !animating; ++i) {
        if (HistoryElement* e = _source->elementAt(i))
            animating = e->isAnimating();
    }
    if (animating && !_tick.isActive())
        _tick.start(33, this);
    else if (!animating)
        _tick.stop();
}

}  // namespace qel
