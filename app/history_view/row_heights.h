#pragma once

#include <QtGlobal>

#include <vector>

namespace qel {

// The view's rows, kept in step in one place: the height of each (an estimate until it is
// measured for the current width), and of a measured row the part of it the date separator above
// takes; and whether the row's element may hold geometry. Running sums find a row's top and the
// row at an offset in logarithmic time among 100,000 rows, and correcting one height costs the
// same. Inserting or removing rebuilds the sums in one linear pass.
class RowHeights {
public:
    // Rows of `height`, none measured, none laid out.
    void reset(int count, int height);
    void insert(int index, int count, int height);
    void remove(int index, int count);
    void set(int index, int height);

    int count() const { return int(_rows.size()); }
    int height(int index) const { return _rows[size_t(index)].height; }
    qint64 top(int index) const;  // sum of the heights before `index`
    qint64 total() const { return top(count()); }
    // The row that covers offset `y`, clamped to the first and last row; -1 when empty.
    int indexAt(qint64 y) const;

    // The row's exact height for the current width, `separator` of it above its bubble; its
    // element now holds geometry.
    void setMeasured(int index, int height, int separator);
    bool isMeasured(int index) const { return _rows[size_t(index)].measured; }
    // What the separator took when the row was last measured (0 before).
    int separator(int index) const { return _rows[size_t(index)].separator; }
    int measuredCount() const;
    // The height stands as an estimate again until the row is measured anew.
    void invalidate(int index) { _rows[size_t(index)].measured = false; }
    void invalidateAll();

    bool isLaidOut(int index) const { return _rows[size_t(index)].laidOut; }
    void setLaidOut(int index, bool laidOut) { _rows[size_t(index)].laidOut = laidOut; }

private:
    struct Row {
        int height = 0;
        quint8 separator = 0;
        bool measured = false;
        bool laidOut = false;
    };
    void rebuild();

    std::vector<Row> _rows;
    std::vector<qint64> _tree;  // Fenwick tree of the heights, 1-based
    int _topBit = 0;
};

}  // namespace qel
