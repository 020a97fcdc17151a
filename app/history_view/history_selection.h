#pragma once

#include "history_view/history_element.h"

#include <QString>

namespace qel {

class HistorySource;

// A place in the history's text: a row and a position in the row's selectable text.
struct TextPoint {
    int index = -1;
    int pos = 0;
    auto operator<=>(const TextPoint&) const = default;
};

// `index` once rows `first` .. `first + count - 1` came in (`inserted`) or went: moved past them,
// or -1 when it was one of the rows that went (false then). -1 stays -1.
bool shiftRowIndex(int& index, int first, int count, bool inserted);

// The text selected across the rows of a history, from where it began (the anchor) to where it
// reaches now (the focus), in either order. It knows the rows by index and asks the source for
// their text; where the points lie on screen is the view's business.
class HistorySelection {
public:
    bool hasSelection() const { return _anchor.index >= 0 && _focus.index >= 0 && _anchor != _focus; }
    // A press placed the anchor, even where nothing is selected yet.
    bool isAnchored() const { return _anchor.index >= 0; }
    // A press began a selection at `at` (none for a point outside the text).
    void begin(TextPoint at);
    // Where a drag has reached.
    void extendTo(TextPoint focus) { _focus = focus; }
    void clear();

    // The part of row `index` that is selected.
    TextRange rangeFor(int index) const;
    // The selected text, the rows' parts one a line.
    QString text(HistorySource& source) const;

    void selectAll(HistorySource& source);
    // The word at `at`, or with `wholeLine` its line. False where there is no text to select.
    bool selectWordAt(HistorySource& source, TextPoint at, bool wholeLine);

    // Rows `first` .. `first + count - 1` came in front of the others or went. A selection that
    // touched rows that went is dropped: false then.
    bool shift(int first, int count, bool inserted);

private:
    TextPoint _anchor;
    TextPoint _focus;
};

}  // namespace qel
