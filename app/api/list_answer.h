#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QtGlobal>

#include <functional>
#include <vector>

namespace qel::api {

// The entries of a list answer, read one by one from the body as it came: no document of the
// whole answer is built, so a list of 200,000 entries costs its bytes and no more, and reading
// can stop after the entries that are kept. `take(text, size)` gets the JSON text of each entry
// that is an object (a null `text` for any other entry), from the first one, or with `fromEnd`
// from the last one backwards, until it gives false. Gives the number of entries of the list.
// FormatError when the body is not a JSON list. The body may be reserved a little larger (the
// reader needs some bytes of room after the text).
qsizetype visitListEntries(QByteArray& body, bool fromEnd, const std::function<bool(const char* text, qsizetype size)>& take);

// A list answer that arrives in pieces, cut into its entries as each one is whole: only the
// entry not yet whole is kept, so an answer of any length costs a piece and its longest entry.
// Strings, their escapes and the nesting are followed to find where an entry ends; what an entry
// holds is for its reader to judge, as with visitListEntries. FormatError when the body is not a
// JSON list: anything but '[' first, an empty entry, two values in one, anything after the
// closing ']', or (at finish()) a list that was not closed; the splitter is of no more use then.
class ListSplitter {
public:
    // Gets each entry's text, of any kind, in the list's order. The text lies in the splitter's
    // buffer with kRoom more bytes after it (simdjson reads a little past the end), and is valid
    // during the call only.
    using Take = std::function<void(const char* text, qsizetype size)>;
    static constexpr qsizetype kRoom = 64;

    void feed(QByteArrayView piece, const Take& take);
    // The body ended.
    void finish() const;
    qsizetype entries() const { return _entries; }
    // Bytes kept: the entry not yet whole.
    qsizetype held() const { return _used; }

private:
    enum class At : quint8 { start, gap, entry, end };  // before '[', before an entry, in one, after ']'

    void scan(const Take& take);

    std::vector<char> _buffer;  // the unfinished entry and the piece after it, then kRoom bytes
    qsizetype _used = 0;        // bytes of the body in `_buffer`
    qsizetype _scanned = 0;     // of those, the ones looked at
    At _at = At::start;
    bool _afterComma = false;
    // The entry being read: where it starts, how deep it is, whether it is in a string, and
    // whether a whole value has been read (only spaces may follow then).
    qsizetype _start = 0;
    int _depth = 0;
    bool _inString = false;
    bool _whole = false;
    qsizetype _entries = 0;
};

}  // namespace qel::api
