#include "api/list_answer.h"

#include "api/api_reading.h"
#include "models/errors.h"

#include <simdjson.h>

#include <cstring>
#include <string_view>
#include <vector>

namespace qel::api {

qsizetype visitListEntries(QByteArray& body, bool fromEnd, const std::function<bool(const char* text, qsizetype size)>& take)
{
    // The reader looks a few bytes past the end; room there spares a copy of the whole body.
    if (body.capacity() < body.size() + qsizetype(simdjson::SIMDJSON_PADDING))
        body.reserve(body.size() + qsizetype(simdjson::SIMDJSON_PADDING));
    const simdjson::padded_string_view padded(body.constData(), size_t(body.size()), size_t(body.capacity()));
    simdjson::ondemand::parser parser;
    simdjson::ondemand::document doc;
    simdjson::ondemand::array array;
    if (parser.iterate(padded).get(doc) != simdjson::SUCCESS)
        throw FormatError(QStringLiteral("The server's answer is not valid JSON"));
    if (doc.get_array().get(array) != simdjson::SUCCESS)
        throw FormatError(QStringLiteral("Expected a JSON list"));

    qsizetype total = 0;
    bool taking = true;
    std::vector<std::string_view> entries;  // with `fromEnd`: every entry's text, visited afterwards
    for (auto element : array) {
        simdjson::ondemand::value value;
        if (element.get(value) != simdjson::SUCCESS)
            throw FormatError(QStringLiteral("The server's answer is not valid JSON"));
        ++total;
        if (!taking)
            continue;  // only counted: the entry is skipped without being read
        std::string_view text;
        simdjson::ondemand::object object;
        if (value.get_object().get(object) != simdjson::SUCCESS || object.raw_json().get(text) != simdjson::SUCCESS)
            text = std::string_view();
        if (fromEnd)
            entries.push_back(text);
        else
            taking = take(text.data(), qsizetype(text.size()));
    }
    for (auto it = entries.crbegin(); it != entries.crend(); ++it)
        if (!take(it->data(), qsizetype(it->size())))
            break;
    return total;
}

namespace {

bool isSpace(char c)
{
    return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}

[[noreturn]] void notValid()
{
    throw FormatError(QStringLiteral("The server's answer is not valid JSON"));
}

}  // namespace

void ListSplitter::feed(QByteArrayView piece, const Take& take)
{
    if (_at == At::end) {
        // Nothing is kept any more: only spaces may follow.
        for (const char c : piece)
            if (!isSpace(c))
                notValid();
        return;
    }
    if (piece.isEmpty())
        return;
    _buffer.resize(size_t(_used + piece.size() + kRoom));
    std::memcpy(_buffer.data() + _used, piece.data(), size_t(piece.size()));
    _used += piece.size();
    scan(take);
    // What was handed on goes; the entry not yet whole moves to the front.
    const qsizetype done = _at == At::entry ? _start : _used;
    if (done > 0) {
        std::memmove(_buffer.data(), _buffer.data() + done, size_t(_used - done));
        _used -= done;
        _scanned -= done;
        _start -= done;
    }
}

void ListSplitter::scan(const Take& take)
{
    const char* data = _buffer.data();
    qsizetype i = _scanned;
    for (; i < _used; ++i) {
        const char c = data[i];
        switch (_at) {
        case At::start:
            if (c == '[')
                _at = At::gap;
            else if (!isSpace(c))
                throw FormatError(QStringLiteral("Expected a JSON list"));
            continue;
        case At::gap:
            if (isSpace(c))
                continue;
            if (c == ']' && !_afterComma) {
                _at = At::end;
                continue;
            }
            if (c == ',' || c == ']')
                notValid();  // an empty entry
            _at = At::entry;
            _start = i;
            _depth = 0;
            _whole = false;
            break;
        case At::end:
            if (!isSpace(c))
                notValid();
            continue;
        case At::entry:
            break;
        }
        if (_inString) {
            // The bulk of a history is text: straight to the next quote, which ends the string
            // unless an odd run of backslashes stands before it. The run lies in the entry, kept
            // from its start, even when it came with the piece before.
            const void* quote = std::memchr(data + i, '"', size_t(_used - i));
            if (!quote)
                break;
            i = static_cast<const char*>(quote) - data;
            qsizetype backslashes = 0;
            while (data[i - 1 - backslashes] == '\\')
                ++backslashes;
            if (backslashes % 2 == 0) {
                _inString = false;
                _whole = _depth == 0;
            }
            continue;
        }
        if (_depth == 0 && (c == ',' || c == ']')) {
            qsizetype end = i;
            while (isSpace(data[end - 1]))
                --end;
            ++_entries;
            take(data + _start, end - _start);
            _at = c == ',' ? At::gap : At::end;
            _afterComma = c == ',';
            continue;
        }
        if (isSpace(c)) {
            _whole = _whole || _depth == 0;
            continue;
        }
        // A second value in one entry, or a string or a nesting after the start of a scalar.
        if (_whole || (_depth == 0 && i != _start && (c == '"' || c == '{' || c == '[')))
            notValid();
        if (c == '"') {
            _inString = true;
        } else if (c == '{' || c == '[') {
            ++_depth;
        } else if (c == '}' || c == ']') {
            if (_depth == 0)
                notValid();
            --_depth;
            _whole = _depth == 0;
        }
    }
    _scanned = _used;
}

void ListSplitter::finish() const
{
    if (_at == At::start)
        throw FormatError(QStringLiteral("Expected a JSON list"));
    if (_at != At::end)
        notValid();  // cut short
}

SerialExecutor& detail::listReader()
{
    static SerialExecutor reader("list answers");
    return reader;
}

}  // namespace qel::api
