#include "api/history_marks.h"

#include "api/list_answer.h"
#include "api/list_spool.h"
#include "crypto/primitives.h"
#include "models/errors.h"
#include "models/json_read.h"

#include <simdjson.h>

#include <cstring>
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

// A text field as the record readers take it, where it lies (valid until the parser reads its
// next entry): a string of at most `maxChars` UTF-16 units (UTF-8 never has fewer bytes than
// that, so short ones need no count).
bool readText(value v, qsizetype maxChars, std::string_view* out)
{
    std::string_view s;
    if (v.get_string().get(s) != simdjson::SUCCESS)
        return false;
    if (qsizetype(s.size()) > maxChars && utf16(s).size() > maxChars)
        return false;
    *out = s;
    return true;
}

// The same as a string.
bool readText(value v, qsizetype maxChars, QString* out)
{
    std::string_view s;
    if (!readText(v, maxChars, &s))
        return false;
    *out = utf16(s);
    return true;
}

// A message's fields where the parser unescaped them, for the spool's form of it.
struct MessageViews {
    std::string_view id;
    std::string_view senderId;
    std::string_view receiverId;
    std::string_view content;
    IsoTime createdAt;
    std::optional<IsoTime> readAt;
    std::optional<IsoTime> deletedAt;
    std::optional<IsoTime> editedAt;
};

// The content is checked, not read: its escaped text is never shorter than what it holds.
bool isContent(value v)
{
    simdjson::ondemand::json_type type;
    if (v.type().get(type) != simdjson::SUCCESS || type != simdjson::ondemand::json_type::string)
        return false;
    const std::string_view raw = v.raw_json_token();
    std::string_view unescaped;
    return qsizetype(raw.size()) - 2 <= json::kMaxContentChars || readText(v, json::kMaxContentChars, &unescaped);
}

// A text field that reads as a time, read where it lies.
bool readTime(value v, std::optional<IsoTime>* out)
{
    std::string_view s;
    if (!readText(v, json::kMaxTextChars, &s))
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

// A mark, or with a ChatMessage (or its views) the whole record.
template<typename Record>
bool readMark(simdjson::ondemand::object object, Record* mark)
{
    constexpr bool whole = !std::is_same_v<Record, MessageMark>;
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

namespace {

// The spool's forms of an entry: the message's fields (kCompact), or the entry as it came (kAsCame).
constexpr char kCompact = 'M';
constexpr char kAsCame = 'J';

constexpr qsizetype kTimeBytes = 1 + sizeof(qint64);

char* putNumber(char* out, qint64 v)
{
    std::memcpy(out, &v, sizeof v);
    return out + sizeof v;
}

char* putTime(char* out, const std::optional<IsoTime>& t)
{
    *out = t ? (t->isUtc() ? '\2' : '\1') : '\0';
    return putNumber(out + 1, t ? t->microsSinceEpoch() : 0);
}

// Reads the compact form back; a form that does not hold together throws (the spool is sealed, so
// only a fault of this code makes one).
class CompactReader {
public:
    explicit CompactReader(std::string_view bytes) : _at(bytes.data()), _end(bytes.data() + bytes.size()) {}

    qint64 number()
    {
        qint64 v = 0;
        std::memcpy(&v, take(sizeof v), sizeof v);
        return v;
    }
    std::optional<IsoTime> time()
    {
        const char kind = *take(1);
        const qint64 micros = number();
        if (kind == '\0')
            return std::nullopt;
        return IsoTime(micros, kind == '\2');
    }
    QString text()
    {
        const qint64 size = number();
        if (size < 0 || size > _end - _at)
            damaged();
        return QString::fromUtf8(take(size), qsizetype(size));
    }
    bool atEnd() const { return _at == _end; }

private:
    [[noreturn]] static void damaged() { throw FormatError(QStringLiteral("A spooled history entry is damaged")); }
    const char* take(qint64 size)
    {
        if (size > _end - _at)
            damaged();
        const char* at = _at;
        _at += size;
        return at;
    }

    const char* _at;
    const char* _end;
};

}  // namespace

struct HistoryIntake::Parser {
    simdjson::ondemand::parser parser;
};

HistoryIntake::HistoryIntake(HistoryMarks::Take take) : _parser(std::make_unique<Parser>()), _take(std::move(take)) {}

HistoryIntake::~HistoryIntake()
{
    secureWipe(_entry);
}

void HistoryIntake::read(const char* text, qsizetype size, ListSpool& spool)
{
    const qsizetype index = _entries++;
    const char* end = text + size + ListSplitter::kRoom;
    MessageViews m;
    bool quick = false;
    try {
        quick = readEntry(_parser->parser, text, size, end, &m);
    } catch (const FormatError&) {
        quick = false;  // not JSON: judged below, as the marks and the record reader judge it
    }
    if (quick) {
        const std::string_view fields[] = {m.id, m.senderId, m.receiverId, m.content};
        qsizetype bytes = 1 + 4 * kTimeBytes;
        for (const std::string_view field : fields)
            bytes += qsizetype(sizeof(qint64) + field.size());
        _entry.resize(bytes);  // its room is kept from entry to entry
        char* out = _entry.data();
        *out++ = kCompact;
        for (const std::string_view field : fields) {
            out = putNumber(out, qint64(field.size()));
            std::memcpy(out, field.data(), field.size());
            out += field.size();
        }
        out = putTime(out, m.createdAt);
        out = putTime(out, m.readAt);
        out = putTime(out, m.deletedAt);
        putTime(out, m.editedAt);
        spool.add(_entry.constData(), _entry.size());
        if (_take)
            _take(index, MessageMark{utf16(m.id), utf16(m.senderId), utf16(m.receiverId), m.createdAt, m.readAt, m.deletedAt});
        return;
    }
    _entry.resize(1 + size);
    _entry[0] = kAsCame;
    std::memcpy(_entry.data() + 1, text, size_t(size));
    spool.add(_entry.constData(), _entry.size());
    if (!_take)
        return;
    MessageMark mark;
    if (readEntry(_parser->parser, text, size, end, &mark))
        _take(index, mark);
    else
        ++_skipped;
}

std::optional<ChatMessage> spooledHistoryMessage(std::string_view entry, std::string_view* json)
{
    *json = std::string_view();
    if (entry.empty())
        return std::nullopt;
    if (entry.front() == kAsCame) {
        *json = entry.substr(1);
        return std::nullopt;
    }
    if (entry.front() != kCompact)
        throw FormatError(QStringLiteral("A spooled history entry is damaged"));
    CompactReader read(entry.substr(1));
    ChatMessage m;
    m.id = read.text();
    m.senderId = read.text();
    m.receiverId = read.text();
    m.content = read.text();
    const std::optional<IsoTime> created = read.time();
    m.createdAt = created.value_or(IsoTime());
    m.readAt = read.time();
    m.deletedAt = read.time();
    m.editedAt = read.time();
    if (!created || !read.atEnd())
        throw FormatError(QStringLiteral("A spooled history entry is damaged"));
    return m;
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
