#include "api/list_answer.h"

#include "api/api_reading.h"
#include "models/errors.h"

#include <simdjson.h>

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

SerialExecutor& detail::listReader()
{
    static SerialExecutor reader("list answers");
    return reader;
}

}  // namespace qel::api
