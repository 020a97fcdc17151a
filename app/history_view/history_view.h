#pragma once

#include "history_view/history_element.h"
#include "history_view/history_selection.h"
#include "history_view/history_source.h"
#include "history_view/row_heights.h"

#include <QAbstractScrollArea>
#include <QBasicTimer>
#include <QElapsedTimer>
#include <QPointer>
#include <QVariantAnimation>

#include <vector>

namespace qel {

// The label of the separator above the first message of `day`: "Сегодня", "Вчера", "1 марта",
// or "1 марта 2024" outside the current year.
QString daySeparatorText(const QDate& day, const QDate& today);

// The message history: one scroll widget over a source's elements. Only the elements near the
// viewport are laid out and painted; the others count with an estimated height until they come
// near, and every correction keeps the element under the viewport's top where it was. While
// the user is at the bottom the view stays there as messages arrive; older messages put in
// front leave the view where it is.
//
// history_view.cpp keeps the rows, the scrolling and the painting; history_input.cpp the
// pointer, the keys and the text selection they make.
class HistoryView : public QAbstractScrollArea {
    Q_OBJECT
public:
    explicit HistoryView(QWidget* parent = nullptr);
    ~HistoryView() override;

    void setSource(HistorySource* source);
    HistorySource* source() const { return _source; }

    // Widest bubble as a share of the view's width: smaller beside the chats list.
    void setBubbleFraction(qreal fraction);
    qreal bubbleFraction() const { return _ctx.bubbleFraction; }
    void setBackground(const QColor& colour);  // transparent: the parent shows through
    // Opens links with QDesktopServices (on by default); `linkActivated` is sent either way.
    void setOpensLinks(bool open) { _opensLinks = open; }

    bool isAtBottom() const { return _stickToBottom; }
    // To the end and staying there; `animated` moves there over 200 ms when the end is out of view.
    void scrollToBottom(bool animated = false);
    // Brings the element into the middle of the viewport (its top when it is taller) and makes
    // it glow for a moment.
    void scrollToElement(int index, bool animated = true);
    void flashElement(int index);

    // The elements at least partly in the viewport; (-1, -1) when none.
    int firstVisible() const { return _firstVisible; }
    int lastVisible() const { return _lastVisible; }
    int indexAt(const QPoint& viewportPos) const;
    // The element's rectangle in viewport coordinates (it need not be visible).
    QRect elementRect(int index) const;
    HitResult hitAt(const QPoint& viewportPos);
    // How many rows have their exact height for the current width.
    int measuredCount() const;

    // The message the keyboard stands on (-1: none). Up and Down move it and bring it into view,
    // Enter, the Menu key and Shift+F10 ask for its menu (contextMenuRequested), Esc drops it.
    // Its ring shows while the view has the focus.
    int currentElement() const { return _current; }

    // Selection across elements.
    bool hasSelection() const;
    QString selectedText() const;
    void copySelection() const;
    void clearSelection();
    void selectAll();

Q_SIGNALS:
    void elementActivated(int index);
    void contextMenuRequested(int index, const qel::HitResult& hit, const QPoint& globalPos);
    void reactionPillClicked(int index, const QString& emoji);
    void reactionButtonClicked(int index);
    void replyPreviewClicked(int index, const QString& replyToId);
    void mediaControlClicked(int index, qel::MediaControl control);
    void linkActivated(const QUrl& url);
    // The top is within a viewport's height: time to load older messages. Sent once per
    // approach; it is armed again when rows are inserted in front or the user scrolls away.
    void reachedTop();
    // The same at the bottom, while the source has more after what it holds.
    void reachedBottom();
    void visibleRangeChanged(int first, int last);
    // A paint showed messages.
    void rowsPainted();

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    bool viewportEvent(QEvent* event) override;
    void timerEvent(QTimerEvent* event) override;

private:
    // Space above the first row and below the last.
    static constexpr int kTopPadding = 10;
    static constexpr int kBottomPadding = 10;

    // Source notices.
    void onInserted(int first, int count);
    void onRemoved(int first, int count);
    void onChanged(const QString& id);
    void onReset();

    void rebuildRows();
    int estimate() const;
    void updateContext();
    // Measures the rows around the anchor, then puts the scroll bar where the anchor says; every
    // row in view is measured when it returns.
    void relayout();
    // A relayout from the event loop, for a paint that met a row it did not expect.
    void scheduleRelayout();
    void measure(int index);
    bool measureVisible();
    void measureAroundAnchor(int viewportHeight);
    void applyScroll();
    void setAnchorFromValue(int value);
    void releaseFarRows();
    void updateVisibleRange();
    void checkReachedTop();
    bool moreAfter() const { return _source && _source->hasMoreAfter(); }
    void onEdgesChanged();
    void onUserScroll(int value);
    void scheduleNotices();
    void emitNotices();
    void prepareNear();
    void scrollAnimationStep(qreal t);
    void paintSeparator(QPainter& p, int index, int height) const;
    bool needsSeparator(int index);

    qint64 rowTop(int index) const;
    qint64 contentHeight() const;
    int bottomGap() const;  // empty space above a history shorter than the viewport
    int viewportY(qint64 contentY) const;
    qint64 contentY(int viewportY) const;

    void shiftIndices(int first, int count, bool inserted);
    void updateAnimationTimer();

    // Input (history_input.cpp).
    TextPoint textPointAt(const QPoint& viewportPos);
    void selectWordAt(const QPoint& viewportPos, bool wholeLine);
    void updateSelectionClipboard() const;
    void updateHoverCursor(const QPoint& pos);
    void startLongPress();
    void setCurrent(int index);
    // The next element from the current one in `step`'s direction (from the visible ones when
    // there is none), brought into view.
    void moveCurrent(int step);
    void showCurrent();
    // Asks for the current element's menu; false when there is none.
    bool openCurrent();

    QPointer<HistorySource> _source;
    RowHeights _rows;
    LayoutContext _ctx;
    qint64 _measuredSum = 0;
    int _measuredRows = 0;

    int _anchorIndex = 0;
    int _anchorOffset = 0;  // viewport top - row top
    bool _stickToBottom = true;
    bool _settingScroll = false;
    int _keptFirst = -1;
    int _keptLast = -1;
    int _firstVisible = -1;
    int _lastVisible = -1;
    bool _topArmed = true;
    bool _topDue = false;
    bool _bottomArmed = true;
    bool _bottomDue = false;
    bool _noticesPending = false;
    bool _preparePending = false;
    bool _relayoutPending = false;
    int _notifiedFirst = -1;
    int _notifiedLast = -1;

    QColor _background;
    bool _opensLinks = true;

    // Pointer state.
    struct Press {
        bool active = false;
        int index = -1;
        HitResult hit;
        QPoint pos;
        QPoint globalPos;
        bool dragged = false;
        bool longPressed = false;
    } _press;
    HistorySelection _selection;
    bool _keyboardFocus = false;  // the focus came by Tab: the ring shows
    bool _selecting = false;      // a drag extends the selection
    int _current = -1;            // the keyboard's selection
    QElapsedTimer _sinceDoubleClick;
    QPoint _doubleClickPos;
    QBasicTimer _autoScroll;
    QPoint _lastMousePos;
    QBasicTimer _longPress;

    // Motion.
    QVariantAnimation _scrollAnim;
    int _animTarget = -1;
    bool _animToBottom = false;  // the running animation ends at the bottom, sticking there
    int _animTargetOffset = 0;
    int _animStart = 0;
    QVariantAnimation _flash;
    int _flashIndex = -1;
    QBasicTimer _tick;
    QElapsedTimer _clock;
};

}  // namespace qel
