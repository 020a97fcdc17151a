/*
 * Keeps a text selection as two points, each a row index and a position in that row's text, and
 * turns them into per-row ranges for painting or into joined text for copying. The points may
 * stand in either order and are sorted on reading, so a backward drag needs no special case. Row
 * changes must be reported through shift, or the indices point at other rows.
 */
#include "history_view/history_selection.h"

#include "history_view/history_source.h"

#include <QStringList>
#include <QTextBoundaryFinder>

#include <algorithm>
#include <limits>

namespace qel {

void HistorySelection::begin(TextPoint at)
{
    _anchor = _focus = at;
}

void HistorySelection::clear()
{
    _anchor = _focus = TextPoint();
}

TextRange HistorySelection::rangeFor(int index) const
{
    if (!hasSelection())
        return {};
    const TextPoint start = std::min(_anchor, _focus);
    const TextPoint end = std::max(_anchor, _focus);
    if (index < start.index || index > end.index)
        return {};
    // The largest int stands for the end of the row, so no text has to be fetched. From (2, 5) to
    // (4, 3), row 2 gives 5 to the end, row 3 everything and row 4 gives 0 to 3.
    return TextRange{index == start.index ? start.pos : 0, index == end.index ? end.pos : std::numeric_limits<int>::max()};
}

QString HistorySelection::text(HistorySource& source) const
{
    if (!hasSelection())
        return {};
    const TextPoint start = std::min(_anchor, _focus);
    const TextPoint end = std::max(_anchor, _focus);
    QStringList parts;
    for (int i = start.index; i <= end.index && i < source.count(); ++i) {
        HistoryElement* e = source.elementAt(i);
        if (!e)
            continue;
        const QString text = e->selectableText();
        const int from = i == start.index ? qBound(0, start.pos, int(text.size())) : 0;
        const int to = i == end.index ? qBound(0, end.pos, int(text.size())) : int(text.size());
        // Rows that contribute nothing are left out, so they add no blank line to the copied text.
        if (to > from)
            parts.append(text.mid(from, to - from));
    }
    return parts.join(u'\n');
}

void HistorySelection::selectAll(HistorySource& source)
{
    if (source.count() == 0)
        return;
    const int last = source.count() - 1;
    HistoryElement* e = source.elementAt(last);
    _anchor = TextPoint{0, 0};
    _focus = TextPoint{last, e ? int(e->selectableText().size()) : 0};
}

bool HistorySelection::selectWordAt(HistorySource& source, TextPoint at, bool wholeLine)
{
    if (at.index < 0)
        return false;
    HistoryElement* e = source.elementAt(at.index);
    const QString text = e ? e->selectableText() : QString();
    if (text.isEmpty())
        return false;
    const int pos = qBound(0, at.pos, int(text.size()));
    int from = pos;
    int to = pos;
    if (wholeLine) {
        from = int(text.lastIndexOf(u'\n', qMax(0, pos - 1))) + 1;
        // At position 0 the search above would find a line break standing at 0 and start the line
        // after it, past the click.
        if (pos == 0)
            from = 0;
        to = int(text.indexOf(u'\n', pos));
        if (to < 0)
            to = int(text.size());
    } else {
        QTextBoundaryFinder finder(QTextBoundaryFinder::Word, text);
        finder.setPosition(pos);
        if (!(finder.boundaryReasons() & QTextBoundaryFinder::StartOfItem))
            from = int(finder.toPreviousBoundary());
        finder.setPosition(pos);
        // At the end of a word the word before it is taken: in "hi you", position 2 gives 0 to 2,
        // while position 3 gives 3 to 6.
        if (!(finder.boundaryReasons() & QTextBoundaryFinder::EndOfItem) || from == pos)
            to = int(finder.toNextBoundary());
        if (from < 0)
            from = 0;
        if (to < 0)
            to = int(text.size());
    }
    _anchor = TextPoint{at.index, from};
    _focus = TextPoint{at.index, to};
    return true;
}

// With rows 3 to 5 removed, 7 becomes 4, 4 becomes -1 and 2 stays. With two rows inserted at 3, 3
// becomes 5.
bool shiftRowIndex(int& index, int first, int count, bool inserted)
{
    if (index < 0)
        return true;
    if (inserted) {
        if (index >= first)
            index += count;
        return true;
    }
    if (index >= first + count) {
        index -= count;
        return true;
    }
    if (index >= first) {
        index = -1;
        return false;
    }
    return true;
}

bool HistorySelection::shift(int first, int count, bool inserted)
{
    // The anchor may already have moved when the focus turns out to be lost, so both are cleared
    // together.
    if (shiftRowIndex(_anchor.index, first, count, inserted) && shiftRowIndex(_focus.index, first, count, inserted))
        return true;
    clear();
    return false;
}

}  // namespace qel
