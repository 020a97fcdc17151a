#include "history_view/row_heights.h"

namespace qel {

void RowHeights::reset(int count, int height)
{
    _h.assign(size_t(qMax(0, count)), height);
    rebuild();
}

void RowHeights::insert(int index, int count, int height)
{
    if (count <= 0)
        return;
    index = qBound(0, index, this->count());
    _h.insert(_h.begin() + index, size_t(count), height);
    rebuild();
}

void RowHeights::remove(int index, int count)
{
    index = qBound(0, index, this->count());
    count = qBound(0, count, this->count() - index);
    if (count == 0)
        return;
    _h.erase(_h.begin() + index, _h.begin() + index + count);
    rebuild();
}

void RowHeights::set(int index, int height)
{
    const qint64 delta = qint64(height) - _h[size_t(index)];
    if (delta == 0)
        return;
    _h[size_t(index)] = height;
    for (size_t i = size_t(index) + 1; i < _tree.size(); i += i & (~i + 1))
        _tree[i] += delta;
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
    if (_h.empty())
        return -1;
    if (y < 0)
        return 0;
    // Descend the tree: the largest prefix whose sum stays <= y.
    size_t pos = 0;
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
    const size_t n = _h.size();
    _tree.assign(n + 1, 0);
    for (size_t i = 1; i <= n; ++i) {
        _tree[i] += _h[i - 1];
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
