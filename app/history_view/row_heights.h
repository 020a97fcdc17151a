#pragma once

#include <QtGlobal>

#include <vector>

namespace qel {

// Heights of the view's rows with their running sums, so that a row's top and the row at an
// offset are found in logarithmic time among 100,000 rows, and correcting one height costs the
// same. Inserting or removing rebuilds the sums in one linear pass.
class RowHeights {
public:
    void reset(int count, int height);
    void insert(int index, int count, int height);
    void remove(int index, int count);
    void set(int index, int height);

    int count() const { return int(_h.size()); }
    int height(int index) const { return _h[size_t(index)]; }
    qint64 top(int index) const;  // sum of the heights before `index`
    qint64 total() const { return top(count()); }
    // The row that covers offset `y`, clamped to the first and last row; -1 when empty.
    int indexAt(qint64 y) const;

private:
    void rebuild();

    std::vector<int> _h;
    std::vector<qint64> _tree;  // Fenwick tree, 1-based
    int _topBit = 0;
};

}  // namespace qel
