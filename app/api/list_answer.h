#pragma once

#include <QByteArray>
#include <QtGlobal>

#include <functional>

namespace qel::api {

// The entries of a list answer, read one by one from the body as it came: no document of the
// whole answer is built, so a list of 200,000 entries costs its bytes and no more, and reading
// can stop after the entries that are kept. `take(text, size)` gets the JSON text of each entry
// that is an object (a null `text` for any other entry), from the first one, or with `fromEnd`
// from the last one backwards, until it gives false. Gives the number of entries of the list.
// FormatError when the body is not a JSON list. The body may be reserved a little larger (the
// reader needs some bytes of room after the text).
qsizetype visitListEntries(QByteArray& body, bool fromEnd, const std::function<bool(const char* text, qsizetype size)>& take);

}  // namespace qel::api
