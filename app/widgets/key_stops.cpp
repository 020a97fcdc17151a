/*
 * Gives controls and lists a keyboard path through event filters instead of subclasses. A filter
 * is a child of the widget it watches, so it goes away with that widget and callers keep no
 * handle. For a control it turns a key press into a callback; for a list it moves the view's
 * current index among accepted rows and opens that row on Enter. Rows draw their own ring through
 * paintRowFocus, which depends on the viewport repaints that the list's filter requests.
 */
#include "widgets/key_stops.h"

#include "widgets/paint_helpers.h"

#include <QAbstractItemView>
#include <QKeyEvent>
#include <QListView>
#include <QPainter>
#include <QPushButton>
#include <QStyleOptionViewItem>

namespace qel {

namespace {

bool isActivationKey(int key)
{
    return key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Space;
}

class KeyActivation : public QObject {
public:
    KeyActivation(QWidget* w, std::function<void()> activate) : QObject(w), _activate(std::move(activate))
    {
        w->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::KeyPress) {
            auto* key = static_cast<QKeyEvent*>(event);
            // A held key repeats its press, so repeats are left out: one press runs the callback
            // once.
            if (isActivationKey(key->key()) && !key->isAutoRepeat() && key->modifiers() == Qt::NoModifier) {
                if (_activate)
                    _activate();
                // Consumed even without a callback. A push button thus never goes down on Space,
                // and its release does not click a second time.
                return true;
            }
        }
        return QObject::eventFilter(watched, event);
    }

private:
    std::function<void()> _activate;
};

class ListKeys : public QObject {
public:
    ListKeys(QAbstractItemView* view, std::function<bool(const QModelIndex&)> canOpen,
             std::function<void(const QModelIndex&)> open)
        : QObject(view), _view(view), _canOpen(std::move(canOpen)), _open(std::move(open))
    {
        view->setFocusPolicy(Qt::TabFocus);
        view->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched != _view)
            return QObject::eventFilter(watched, event);
        if (event->type() == QEvent::FocusIn) {
            // This runs before the view's own focus handling, so a missing, hidden or refused
            // current row is replaced before the view picks one itself.
            if (!accepted(_view->currentIndex()))
                moveTo(step(-1, +1));
            _view->viewport()->update();
        } else if (event->type() == QEvent::FocusOut) {
            _view->viewport()->update();
        } else if (event->type() == QEvent::KeyPress) {
            auto* key = static_cast<QKeyEvent*>(event);
            switch (key->key()) {
            // Without a current row, row() is -1: Down then starts at row 0, while Up finds
            // nothing and changes nothing.
            case Qt::Key_Down: moveTo(step(_view->currentIndex().row(), +1)); return true;
            case Qt::Key_Up: moveTo(step(_view->currentIndex().row(), -1)); return true;
            case Qt::Key_Home: moveTo(step(-1, +1)); return true;
            case Qt::Key_End: moveTo(step(rows(), -1)); return true;
            case Qt::Key_Return:
            case Qt::Key_Enter:
                if (accepted(_view->currentIndex()) && _open)
                    _open(_view->currentIndex());
                return true;
            default: break;
            }
        }
        return QObject::eventFilter(watched, event);
    }

private:
    int rows() const { return _view->model() ? _view->model()->rowCount(_view->rootIndex()) : 0; }
    // Without `_canOpen`, any valid index passes unless a QListView hides its row.
    bool accepted(const QModelIndex& index) const
    {
        const auto* list = qobject_cast<const QListView*>(_view);
        return index.isValid() && !(list && list->isRowHidden(index.row())) && (!_canOpen || _canOpen(index));
    }
    // The first accepted row after `from` in direction `dir`; an invalid index when there is none.
    QModelIndex step(int from, int dir) const
    {
        if (!_view->model())
            return {};
        // `from` itself is not tested, so -1 and rows() work as starts just outside the list. With
        // 5 rows of which 1 and 3 are accepted, Down from 1 skips 2 and gives 3; Down from 3 runs
        // out, and the current row stays.
        for (int r = from + dir; r >= 0 && r < rows(); r += dir) {
            const QModelIndex index = _view->model()->index(r, 0, _view->rootIndex());
            if (accepted(index))
                return index;
        }
        return {};
    }
    void moveTo(const QModelIndex& index)
    {
        if (!index.isValid())
            return;
        // NoUpdate moves only the keyboard cursor and leaves the selection as it was.
        _view->selectionModel()->setCurrentIndex(index, QItemSelectionModel::NoUpdate);
        _view->scrollTo(index);
        _view->viewport()->update();
    }

    QAbstractItemView* _view;
    std::function<bool(const QModelIndex&)> _canOpen;
    std::function<void(const QModelIndex&)> _open;
};

}  // namespace

void makeKeyStop(QWidget* w, qreal ringRadius, std::function<void()> activate)
{
    w->setFocusPolicy(Qt::TabFocus);
    addFocusRing(w, ringRadius);
    addKeyActivation(w, std::move(activate));
}

void addKeyActivation(QWidget* w, std::function<void()> activate)
{
    new KeyActivation(w, std::move(activate));
}

void makeButtonStop(QPushButton* b, qreal ringRadius)
{
    makeKeyStop(b, ringRadius, [b] { b->click(); });
}

void addListKeys(QAbstractItemView* view, std::function<bool(const QModelIndex&)> canOpen,
                 std::function<void(const QModelIndex&)> open)
{
    new ListKeys(view, std::move(canOpen), std::move(open));
}

void paintRowFocus(QPainter& p, const QStyleOptionViewItem& option, const QRectF& rowRect, qreal radius)
{
    if (!(option.state & QStyle::State_HasFocus))
        return;
    paintInnerFocusRing(p, rowRect, radius);
}

}  // namespace qel
