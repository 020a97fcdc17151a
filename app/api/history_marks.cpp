#include "api/history_marks.h"

#include "api/list_answer.h"
#include "models/errors.h"
#include "models/json_read.h"

#include <simdjson.h>

#include <string_view>
#include <type_traits>
#include <utility>

namespace qel::api {

namespace {

using simdjson::ondemand::value;

QString utf16(std::string_view s)
{
    return QString::fromUtf8(s.data(), qsizetype(s.size()));
}

// A text field as the record readers take it: a string of at most `maxChars` UTF-16 units
// (UTF-8 never has fewer bytes than that, so short ones need no count).
bool readText(value v, qsizetype maxChars, QString* out)
{
    std::string_view s;
    if (v.get_string().get(s) != simdjson::SUCCESS)
        return false;
    if (qsizetype(s.size()) > maxChars && utf16(s).size() > maxChars)
        return false;
    if (out)
        *out = utf16(s);
    return true;
}

// The content is checked, not read: its escaped text is never shorter than what it holds.
bool isContent(value v)
{
    simdjson::ondemand::json_type type;
    if (v.type().get(type) != simdjson::SUCCESS || type != simdjson::ondemand::json_type::string)
        return false;
    const std::string_view raw = v.raw_json_token();
    return qsizetype(raw.size()) - 2 <= json::kMaxContentChars || readText(v, json::kMaxContentChars, nullptr);
}

// A text field that reads as a time, read where it lies.
bool readTime(value v, std::optional<IsoTime>* out)
{
    std::string_view s;
    if (v.get_string().get(s) != simdjson::SUCCESS)
        return false;
    if (qsizetype(s.size()) > json::kMaxTextChars && utf16(s).size() > json::kMaxTextChars)
        return false;
    *out = IsoTime::tryParse(QUtf8StringView(s.data(), qsizetype(s.size())));
    return out->has_value();
}

// Absent or null gives none; a time that does not read fails the entry.
bool readOptionalTime(value v, std::optional<IsoTime>* out)
{
    bool null = false;
    if (v.is_null().get(null) == simdjson::SUCCESS && null) {
        out->reset();
        return true;
    }
    return readTime(v, out);
}

// A mark, or with a ChatMessage the whole record.
template<typename Record>
bool readMark(simdjson::ondemand::object object, Record* mark)
{
    constexpr bool whole = std::is_same_v<Record, ChatMessage>;
    bool id = false, sender = false, receiver = false, content = false, created = false;
    std::optional<IsoTime> edited;
    for (auto field : object) {
        std::string_view key;
        value v;
        if (field.unescaped_key().get(key) != simdjson::SUCCESS || field.value().get(v) != simdjson::SUCCESS)
            return false;
        bool ok = true;
        if (key == "id") {
            ok = id = readText(v, json::kMaxTextChars, &mark->id);
        } else if (key == "sender_id") {
            ok = sender = readText(v, json::kMaxTextChars, &mark->senderId);
        } else if (key == "receiver_id") {
            ok = receiver = readText(v, json::kMaxTextChars, &mark->receiverId);
        } else if (key == "content") {
            if constexpr (whole)
                ok = content = readText(v, json::kMaxContentChars, &mark->content);
            else
                ok = content = isContent(v);
        } else if (key == "created_at") {
            std::optional<IsoTime> at;
            ok = created = readTime(v, &at);
            if (at)
                mark->createdAt = *at;
        } else if (key == "read_at") {
            ok = readOptionalTime(v, &mark->readAt);
        } else if (key == "deleted_at") {
            ok = readOptionalTime(v, &mark->deletedAt);
        } else if (key == "edited_at") {
            if constexpr (whole)
                ok = readOptionalTime(v, &mark->editedAt);
            else
                ok = readOptionalTime(v, &edited);
        }
        if (!ok)
            return false;
    }
    return id && sender && receiver && content && created;
}

// One entry as the history reads it: its mark, or false for an entry the history would skip. The
// text has room after it up to `end`. Bytes that are no JSON text at all (not UTF-8, a control
// character in a string) fail the whole answer, as the list reader's first pass over it does.
template<typename Record>
bool readEntry(simdjson::ondemand::parser& parser, const char* text, qsizetype size, const char* end, Record* mark)
{
    simdjson::ondemand::document doc;
    simdjson::ondemand::object object;
    const simdjson::error_code read = parser.iterate(simdjson::padded_string_view(text, size_t(size), size_t(end - text))).get(doc);
    if (read == simdjson::UTF8_ERROR || read == simdjson::UNESCAPED_CHARS)
        throw FormatError(QStringLiteral("The server's answer is not valid JSON"));
    return read == simdjson::SUCCESS && doc.get_object().get(object) == simdjson::SUCCESS && readMark(object, mark);
}

}  // namespace

std::optional<ChatMessage> readHistoryMessage(const char* text, qsizetype size, const char* end)
{
    thread_local simdjson::ondemand::parser parser;
    ChatMessage m;
    try {
        if (readEntry(parser, text, size, end, &m))
            return m;
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

MarksRead visitHistoryMarks(QByteArray& body, qsizetype newest, const std::function<void(const MessageMark&)>& take)
{
    MarksRead read;
    qsizetype looked = 0;
    // Each entry is read on its own, as the history reads it: one that is not valid JSON costs
    // that entry only. The text lies in the body, whose room after its end the list reader made.
    simdjson::ondemand::parser parser;
    read.total = visitListEntries(body, true, [&](const char* text, qsizetype size) {
        ++looked;
        MessageMark mark;
        if (text && readEntry(parser, text, size, body.constData() + body.capacity(), &mark))
            take(mark);
        else
            ++read.skipped;
        return looked < newest;
    });
    return read;
}

struct HistoryMarks::Parser {
    simdjson::ondemand::parser parser;
};

HistoryMarks::HistoryMarks(Take take) : _parser(std::make_unique<Parser>()), _take(std::move(take)) {}

HistoryMarks::~HistoryMarks() = default;

void HistoryMarks::read(const char* text, qsizetype size)
{
    const qsizetype index = _entries++;
    MessageMark mark;
    if (readEntry(_parser->parser, text, size, text + size + ListSplitter::kRoom, &mark))
        _take(index, mark);
    else
        ++_skipped;
}

HistoryMarksReader::HistoryMarksReader(Take take) : _marks(std::move(take)) {}

void HistoryMarksReader::feed(QByteArrayView piece)
{
    _splitter.feed(piece, [this](const char* text, qsizetype size) { _marks.read(text, size); });
}

MarksRead HistoryMarksReader::finish() const
{
    _splitter.finish();
    return _marks.marks();
}

}  // namespace qel::api
