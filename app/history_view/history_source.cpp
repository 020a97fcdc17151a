/*
 * Owns a list of elements and reports each change by signal once the list already holds it, so a
 * slot can read the new state at once. Lookup by id uses a hash that is rebuilt on the first query
 * after a change that made it stale.
 */
#include "history_view/history_source.h"

namespace qel {

HistoryElement* ListHistorySource::elementAt(int index)
{
    if (index < 0 || index >= count())
        return nullptr;
    return _elements[size_t(index)].get();
}

int ListHistorySource::indexOfId(const QString& id) const
{
    // When two elements share an id, the later one wins, since each insert overwrites the one
    // before.
    if (!_indexValid) {
        _index.clear();
        _index.reserve(count());
        for (int i = 0; i < count(); ++i)
            _index.insert(_elements[size_t(i)]->id(), i);
        _indexValid = true;
    }
    return _index.value(id, -1);
}

void ListHistorySource::append(std::unique_ptr<HistoryElement> element)
{
    // Appending moves no other element, so a valid hash is extended instead of rebuilt; count() is
    // still the new element's index here.
    if (_indexValid)
        _index.insert(element->id(), count());
    _elements.push_back(std::move(element));
    Q_EMIT inserted(count() - 1, 1);
}

void ListHistorySource::insert(int index, std::vector<std::unique_ptr<HistoryElement>> elements)
{
    index = qBound(0, index, count());
    const int n = int(elements.size());
    if (n == 0)
        return;
    _elements.insert(_elements.begin() + index, std::make_move_iterator(elements.begin()),
                     std::make_move_iterator(elements.end()));
    _indexValid = false;
    Q_EMIT inserted(index, n);
}

void ListHistorySource::remove(int first, int n)
{
    // The start is clamped first because the limit for n depends on it: 8 and 5 in a list of 10
    // removes two.
    first = qBound(0, first, count());
    n = qBound(0, n, count() - first);
    if (n == 0)
        return;
    _elements.erase(_elements.begin() + first, _elements.begin() + first + n);
    _indexValid = false;
    Q_EMIT removed(first, n);
}

void ListHistorySource::replace(int index, std::unique_ptr<HistoryElement> element)
{
    if (index < 0 || index >= count())
        return;
    // Read before the move below, which leaves the pointer null.
    const QString id = element->id();
    if (_elements[size_t(index)]->id() != id)
        _indexValid = false;
    _elements[size_t(index)] = std::move(element);
    Q_EMIT changed(id);
}

void ListHistorySource::resetWith(std::vector<std::unique_ptr<HistoryElement>> elements)
{
    _elements = std::move(elements);
    _indexValid = false;
    Q_EMIT reset();
}

}  // namespace qel
