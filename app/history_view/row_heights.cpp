/*
 * Keeps the row heights twice: singly in _rows and as partial sums in _tree. Bulk edits change
 * _rows and then rebuild the whole tree, while set() patches just the nodes that include one row.
 * top() adds up nodes to turn an index into an offset and indexAt() descends the same tree to go
 * back, so both need _tree and _topBit to match _rows.
 */
#include "history_view/row_heights.h"

#include <algorithm>

namespace qel {

void RowHeights::reset(int count, int height)
{
    _rows.assign(size_t(qMax(0, count)), Row{height});
    rebuild();
}

void RowHeights::insert(int index, int count, int height)
{
    if (count <= 0)
        return;
    index = qBound(0, index, this->count());
    _rows.insert(_rows.begin() + index, size_t(count), Row{height});
    rebuild();
}

void RowHeights::remove(int index, int count)
{
    index = qBound(0, index, this->count());
    count = qBound(0, count, this->count() - index);
    if (count == 0)
        return;
    _rows.erase(_rows.begin() + index, _rows.begin() + index + count);
    rebuild();
}

void RowHeights::set(int index, int height)
{
    // `index` must name an existing row; it is not clamped here as in insert() and remove().
    const qint64 delta = qint64(height) - _rows[size_t(index)].height;
    if (delta == 0)
        return;
    _rows[size_t(index)].height = height;
    // Adding the lowest set bit of i leads to the next node that covers the row: among 8 rows,
    // index 2 updates nodes 3, 4 and 8.
    for (size_t i = size_t(index) + 1; i < _tree.size(); i += i & (~i + 1))
        _tree[i] += delta;
}

void RowHeights::setMeasured(int index, int height, int separator)
{
    set(index, height);
    Row& row = _rows[size_t(index)];
    row.separator = quint8(qBound(0, separator, 255));
    row.measured = true;
    row.laidOut = true;
}

int RowHeights::measuredCount() const
{
    return int(std::count_if(_rows.begin(), _rows.end(), [](const Row& r) { return r.measured; }));
}

void RowHeights::invalidateAll()
{
    for (Row& r : _rows)
        r.measured = false;
}

qint64 RowHeights::top(int index) const
{
    qint64 sum = 0;
    for (size_t i = size_t(qBound(0, index, count())); i > 0; i &= i - 1)
        sum += _tree[i];
    return sum;
}

int RowHeights::indexAt(qint64 y) const
{
    if (_rows.empty())
        return -1;
    if (y < 0)
        return 0;
    // Descend the tree: the largest prefix whose sum stays <= y.
    size_t pos = 0;
    // With heights 40, 60, 50 and y = 100, node 2 (sum 100) is taken, leaving 0; node 3 is not, so
    // the answer is row 2.
    for (size_t bit = size_t(_topBit); bit > 0; bit >>= 1) {
        const size_t next = pos + bit;
        if (next < _tree.size() && _tree[next] <= y) {
            pos = next;
            y -= _tree[next];
        }
    }
    return qMin(int(pos), count() - 1);
}

void RowHeights::rebuild()
{
    const size_t n = _rows.size();
    _tree.assign(n + 1, 0);
    for (size_t i = 1; i <= n; ++i) {
        _tree[i] += _rows[i - 1].height;
        const size_t parent = i + (i & (~i + 1));
        if (parent <= n)
            _tree[parent] += _tree[i];
    }
    _topBit = 1;
    while (size_t(_topBit) * 2 <= n)
        _topBit *= 2;
    if (n == 0)
        _topBit = 0;
}

}  // namespace qel
