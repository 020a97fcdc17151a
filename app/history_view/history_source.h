#pragma once

#include "history_view/history_element.h"

#include <QHash>
#include <QObject>

#include <memory>
#include <vector>

namespace qel {

// What the history view shows: a list of elements, oldest first, that the chat screen puts over
// its data-layer history (or over a window of it). The view copies nothing and keeps no element
// pointer past one call, so a source may create elements on demand and may hand out a new object
// for an index after it reported that index's change.
class HistorySource : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    virtual int count() const = 0;
    virtual HistoryElement* elementAt(int index) = 0;
    virtual int indexOfId(const QString& id) const = 0;
    // The view no longer needs the element at `index` laid out. A source that makes its elements
    // on demand may let the element go whole.
    virtual void release(int index)
    {
        if (HistoryElement* e = elementAt(index))
            e->releaseGeometry();
    }
    // A source may hold a window of a longer list: whether more lies before / after its elements.
    // While more lies after them, the end of the view is no place to stay at as rows come.
    virtual bool hasMoreBefore() const { return false; }
    virtual bool hasMoreAfter() const { return false; }
    // The view nears the first / last element of the source (within a viewport's height) while
    // more lies there: a windowed source reads more, and may let go of the far end.
    virtual void nearStart() {}
    virtual void nearEnd() {}

Q_SIGNALS:
    // Sent after the change has been made.
    void inserted(int first, int count);
    void removed(int first, int count);
    // The element's content changed; it invalidated its own layout if its size may have changed.
    void changed(const QString& id);
    void reset();
    // hasMoreBefore() or hasMoreAfter() changed.
    void edgesChanged();
};

// A source that owns its elements: for tests, benchmarks and short lists.
class ListHistorySource : public HistorySource {
    Q_OBJECT
public:
    using HistorySource::HistorySource;

    int count() const override { return int(_elements.size()); }
    HistoryElement* elementAt(int index) override;
    int indexOfId(const QString& id) const override;

    void append(std::unique_ptr<HistoryElement> element);
    void insert(int index, std::vector<std::unique_ptr<HistoryElement>> elements);
    void remove(int first, int count);
    void replace(int index, std::unique_ptr<HistoryElement> element);
    void resetWith(std::vector<std::unique_ptr<HistoryElement>> elements);
    void notifyChanged(const QString& id) { Q_EMIT changed(id); }

private:
    std::vector<std::unique_ptr<HistoryElement>> _elements;
    mutable QHash<QString, int> _index;
    mutable bool _indexValid = false;
};

}  // namespace qel
