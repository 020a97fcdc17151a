/*
 * Turns messages, plaintexts, reactions, users and channels into JSON text and back. Chat
 * messages, plaintexts and reactions are written straight into a caller's ByteBuffer through tail
 * and commit, while the other lists join the records' own toJson output. Decoding of chat
 * messages, message times and plaintexts first tries a simdjson pass; a NeedsReference thrown in
 * it drops the partial result, and the whole value is decoded again with QJsonDocument, whose
 * FormatError reaches the caller. Times work alike, with fastUtcTime in front of IsoTime. No state
 * is kept between calls.
 */
#include "storage/local_store_json.h"

#include "crypto/crypto_error.h"
#include "crypto/primitives.h"
#include "models/errors.h"
#include "models/ordered_json.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>

#include <openssl/crypto.h>
#include <simdjson.h>

#include <simdjson.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <optional>

namespace qel::localstore {

// ---------------------------------------------------------------- buffer

void ByteBuffer::append(const char* bytes, qsizetype count)
{
    // `bytes` must not point into this buffer, as tail may move the memory before the copy. A zero
    // or negative count adds nothing.
    if (count <= 0)
        return;
    std::memcpy(tail(count), bytes, size_t(count));
    _size += count;
}

// Moves the content to a larger block, so a pointer got from tail earlier is dead afterwards.
// Doubling keeps the number of copies low while a value is built: a full 4096-byte buffer that
// needs 4097 gets 8192, one that needs 20000 gets exactly 20000. The bytes past _size are
// uninitialized.
void ByteBuffer::grow(qsizetype needed)
{
    const qsizetype capacity = std::max<qsizetype>({needed, _capacity * 2, 4096});
    std::unique_ptr<char[]> bigger(new char[size_t(capacity)]);
    // Before the first growth _data is null, which memcpy must not be given.
    if (_size)
        std::memcpy(bigger.get(), _data.get(), size_t(_size));
    _data = std::move(bigger);
    _capacity = capacity;
}

void ByteBuffer::wipeAndTrim(qsizetype keep)
{
    // OPENSSL_cleanse is not optimized away, as a memset before a free can be. It covers _size
    // bytes, so it has to run before _size is set to 0; after clear() it would find nothing to
    // overwrite.
    if (_size)
        OPENSSL_cleanse(_data.get(), size_t(_size));
    _size = 0;
    // A block of exactly `keep` bytes stays for the next use. _capacity drops to 0 together with
    // the block, so the next append allocates instead of writing through null.
    if (_capacity > keep) {
        _data.reset();
        _capacity = 0;
    }
}

namespace {

// ---------------------------------------------------------------- dates (UTC)

qint64 daysFromCivil(int y, unsigned m, unsigned d)
{
    using namespace std::chrono;
    // Days since 1970-01-01, so 1970-01-02 gives 1. The conversion does not check the date;
    // fastUtcTime calls isValidDate first.
    return sys_days(year_month_day(year(y), month(m), day(d))).time_since_epoch().count();
}

bool isValidDate(int y, unsigned m, unsigned d)
{
    using namespace std::chrono;
    // Refuses month 13 and days a month does not have, leap years considered: 2023-02-29 fails,
    // 2024-02-29 passes.
    return year_month_day(year(y), month(m), day(d)).ok();
}

// Fills `count` digits from the right, so short values get leading zeros: 7 with count 3 gives
// 007. Digits beyond `count` would be lost, so callers keep the value in range. Returns the place
// after the last digit.
char* putDigits(char* w, unsigned value, int count)
{
    for (int i = count - 1; i >= 0; --i) {
        w[i] = char('0' + value % 10);
        value /= 10;
    }
    return w + count;
}

// "yyyy-MM-ddTHH:mm:ss[.f...]Z", as the store writes its times; anything else gives none and the
// strict reader decides. `t` holds UTF-16 code units or bytes.
char16_t unitAt(QStringView t, qsizetype i)
{
    return t[i].unicode();
}

char16_t unitAt(std::string_view t, qsizetype i)
{
    // Through uchar, so that a byte of 0x80 or more is not sign-extended where char is signed.
    return char16_t(uchar(t[size_t(i)]));
}

// For example, 1970-01-02T00:00:01.5Z has 22 characters: one day and one second make 86401
// seconds, the fraction 5 becomes 500000 microseconds, and the result is 86401500000.
template<typename Text>
std::optional<IsoTime> fastUtcTime(const Text& t)
{
    const qsizetype n = qsizetype(t.size());
    // 20 is the length without a fraction. The check also keeps the fixed positions read below
    // inside the text.
    if (n < 20 || unitAt(t, n - 1) != u'Z')
        return std::nullopt;
    const auto digit = [&](qsizetype i) -> int {
        const char16_t c = unitAt(t, i);
        return c >= u'0' && c <= u'9' ? int(c - u'0') : -1;
    };
    // Gives -1 when a character is not a digit, which the range checks below refuse along with
    // other bad values.
    const auto number = [&](qsizetype from, int count) -> int {
        int v = 0;
        for (int i = 0; i < count; ++i) {
            const int dg = digit(from + i);
            if (dg < 0)
                return -1;
            v = v * 10 + dg;
        }
        return v;
    };
    if (unitAt(t, 4) != u'-' || unitAt(t, 7) != u'-' || unitAt(t, 10) != u'T' || unitAt(t, 13) != u':' || unitAt(t, 16) != u':')
        return std::nullopt;
    const int year = number(0, 4), month = number(5, 2), day = number(8, 2);
    const int hour = number(11, 2), minute = number(14, 2), second = number(17, 2);
    // The upper limits of month and day are left to isValidDate. Second 60 and hour 24 give none
    // here, so IsoTime decides about them.
    if (year < 1 || month < 1 || day < 1 || hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59)
        return std::nullopt;
    if (!isValidDate(year, unsigned(month), unsigned(day)))
        return std::nullopt;
    qint64 micros = 0;
    if (n > 20) {
        // Asks for one to nine digits between the point and the Z, which means n from 22 to 30.
        if (unitAt(t, 19) != u'.' || n - 21 < 1 || n - 21 > 9)
            return std::nullopt;
        int digits = 0;
        for (qsizetype i = 20; i < n - 1; ++i) {
            const int dg = digit(i);
            if (dg < 0)
                return std::nullopt;
            // Digits after the sixth are checked but cut off, not rounded: .1234567 gives 123456
            // microseconds.
            if (digits < 6) {
                micros = micros * 10 + dg;
                ++digits;
            }
        }
        // Scales a short fraction up to microseconds: .25 stands at 25 after two digits and ends
        // as 250000.
        while (digits < 6) {
            micros *= 10;
            ++digits;
        }
    }
    const qint64 days = daysFromCivil(year, unsigned(month), unsigned(day));
    const qint64 seconds = days * 86400 + hour * 3600 + minute * 60 + second;
    return IsoTime(seconds * 1000000 + micros, true);
}

// ---------------------------------------------------------------- fast JSON reading

// The fast reader met something it does not handle exactly like QJsonDocument and the record
// readers would: the reference readers decide instead.
struct NeedsReference {};

QString text(std::string_view utf8)
{
    return QString::fromUtf8(utf8.data(), qsizetype(utf8.size()));
}

IsoTime timeOrReference(std::string_view utf8)
{
    if (auto t = fastUtcTime(utf8))
        return *t;
    // A time outside the fast form is first tried with IsoTime alone, so one such value does not
    // send the whole text to the reference readers. Only when this fails too is the fast pass
    // given up.
    auto t = IsoTime::tryParse(text(utf8));
    if (!t)
        throw NeedsReference{};
    return *t;
}

// One parse of a stored value with simdjson's On-Demand reader. Its errors, like the shapes the
// fast paths leave out, go to the reference readers.
template<typename F>
auto readFast(const QByteArray& json, F&& read) -> decltype(read(std::declval<simdjson::ondemand::document&>()))
{
    // The try has to cover `read` as well, since simdjson parses lazily and may meet malformed
    // text only halfway. NeedsReference is no simdjson_error and passes through unchanged. `read`
    // must return copies: the string views it gets point into the parser and the padded text,
    // which both end with this call.
    try {
        // Per call: the parser's buffers would otherwise keep decrypted text between values.
        simdjson::ondemand::parser parser;
        // simdjson may read a little past the end of its input, so it gets a copy with padding
        // behind it.
        const simdjson::padded_string padded(json.constData(), size_t(json.size()));
        simdjson::ondemand::document doc = parser.iterate(padded);
        // The position checked next is at the end only once `read` has consumed the whole value.
        auto out = read(doc);
        // Past the one value there must be nothing: QJsonDocument refuses trailing text.
        if (doc.current_location().error() == simdjson::SUCCESS)
            throw NeedsReference{};
        return out;
    } catch (const simdjson::simdjson_error&) {
        throw NeedsReference{};
    }
}

// Takes the keys in whatever order they come and notes the known ones as bits in `seen`. A
// repeated known key, a value of the wrong type or a missing required one ends the fast pass, so
// the verdict on odd records stays with ChatMessage::fromJson.
ChatMessage readChatMessage(simdjson::ondemand::object object)
{
    enum Field { Id = 1, Sender = 2, Receiver = 4, Content = 8, Created = 16, Edited = 32, Deleted = 64, Read = 128 };
    // The required bits add up to 31. A message without content reaches only 23 of them, so the
    // check after the loop sends it to the reference reader.
    constexpr unsigned kRequired = Id | Sender | Receiver | Content | Created;
    ChatMessage m;
    unsigned seen = 0;
    for (simdjson::ondemand::field field : object) {
        const std::string_view key = field.unescaped_key();
        unsigned which = 0;
        if (key == "id")
            which = Id;
        else if (key == "sender_id")
            which = Sender;
        else if (key == "receiver_id")
            which = Receiver;
        else if (key == "content")
            which = Content;
        else if (key == "created_at")
            which = Created;
        else if (key == "edited_at")
            which = Edited;
        else if (key == "deleted_at")
            which = Deleted;
        else if (key == "read_at")
            which = Read;
        // An unknown key leaves `which` at 0, so it may repeat without ending the pass.
        if (seen & which)
            throw NeedsReference{};  // a repeated key
        seen |= which;
        simdjson::ondemand::value value = field.value();
        const simdjson::ondemand::json_type type = value.type();
        // A null optional time stays unset, as if its key were absent, but its bit is already in
        // `seen`, so a second one still counts as a repeat. Unknown keys with null are passed over
        // too.
        if (type == simdjson::ondemand::json_type::null) {
            if (which & kRequired)
                throw NeedsReference{};
            continue;
        }
        // This holds for unknown keys as well: a number or an object under one ends the fast pass.
        if (type != simdjson::ondemand::json_type::string)
            throw NeedsReference{};
        const std::string_view v = value.get_string();
        switch (which) {
        case Id: m.id = text(v); break;
        case Sender: m.senderId = text(v); break;
        case Receiver: m.receiverId = text(v); break;
        case Content: m.content = text(v); break;
        case Created: m.createdAt = timeOrReference(v); break;
        case Edited: m.editedAt = timeOrReference(v); break;
        case Deleted: m.deletedAt = timeOrReference(v); break;
        case Read: m.readAt = timeOrReference(v); break;
        default: break;  // a key of a newer version, kept out
        }
    }
    if ((seen & kRequired) != kRequired)
        throw NeedsReference{};
    return m;
}

QList<ChatMessage> fastChatMessages(const QByteArray& json)
{
    return readFast(json, [](simdjson::ondemand::document& doc) {
        QList<ChatMessage> out;
        // get_array and get_object fail on a value of another kind, and readFast turns that error
        // into NeedsReference.
        for (auto element : doc.get_array())
            out.append(readChatMessage(element.get_object()));
        return out;
    });
}

// Builds no ChatMessage: ids and creation times are converted, the other keys are looked at only
// for their type. An id that occurs twice in the list keeps the later time, as in the fallback of
// decodeMessageTimes.
QHash<QString, IsoTime> fastMessageTimes(const QByteArray& json)
{
    return readFast(json, [](simdjson::ondemand::document& doc) {
        QHash<QString, IsoTime> out;
        for (auto element : doc.get_array()) {
            // The optional tells a key not met yet from an empty id, which is accepted.
            std::optional<QString> id;
            std::optional<IsoTime> created;
            for (simdjson::ondemand::field field : element.get_object()) {
                const std::string_view key = field.unescaped_key();
                const bool required = key == "id" || key == "created_at" || key == "sender_id" || key == "receiver_id"
                                      || key == "content";
                simdjson::ondemand::value value = field.value();
                const simdjson::ondemand::json_type type = value.type();
                if (type != simdjson::ondemand::json_type::string) {
                    // Only the optional times may be null; anything else is for the reference.
                    if (type != simdjson::ondemand::json_type::null || required)
                        throw NeedsReference{};
                    continue;
                }
                if (key == "id") {
                    if (id)
                        throw NeedsReference{};
                    id = text(value.get_string());
                } else if (key == "created_at") {
                    if (created)
                        throw NeedsReference{};
                    created = timeOrReference(value.get_string());
                }
            }
            if (!id || !created)
                throw NeedsReference{};
            out.insert(*id, *created);
        }
        return out;
    });
}

// A value that is not a string, or a key that comes twice, goes to the reference reader, where
// jsonTextForm and QJsonObject settle what becomes of it.
QHash<QString, QString> fastPlaintexts(const QByteArray& json)
{
    return readFast(json, [](simdjson::ondemand::document& doc) {
        QHash<QString, QString> out;
        for (simdjson::ondemand::field field : doc.get_object()) {
            QString key = text(field.unescaped_key());
            simdjson::ondemand::value value = field.value();
            if (value.type() != simdjson::ondemand::json_type::string)
                throw NeedsReference{};
            if (out.contains(key))
                throw NeedsReference{};
            out.insert(std::move(key), text(value.get_string()));
        }
        return out;
    });
}

}  // namespace

namespace {

// ---------------------------------------------------------------- reference reading

QJsonDocument parseDocument(const QByteArray& json)
{
    // fromJson does not throw; a failure shows only in `error`, so it is checked before the
    // document is used.
    QJsonParseError error{};
    QJsonDocument doc = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError)
        throw FormatError(QStringLiteral("Stored value is not JSON: ") + error.errorString());
    return doc;
}

QJsonArray parseArray(const QByteArray& json)
{
    const QJsonDocument doc = parseDocument(json);
    if (!doc.isArray())
        throw FormatError(QStringLiteral("Stored value is not a JSON array"));
    return doc.array();
}

QJsonObject parseObject(const QByteArray& json)
{
    const QJsonDocument doc = parseDocument(json);
    if (!doc.isObject())
        throw FormatError(QStringLiteral("Stored value is not a JSON object"));
    return doc.object();
}

// The first element that is not an object ends the decoding with an exception, so no partial list
// is returned. What a record must contain is up to T::fromJson.
template<typename T>
QList<T> recordsOf(const QJsonArray& array)
{
    QList<T> out;
    out.reserve(array.size());
    for (const QJsonValue& v : array) {
        if (!v.isObject())
            throw FormatError(QStringLiteral("Stored list holds a value that is not an object"));
        out.append(T::fromJson(v.toObject()));
    }
    return out;
}

template<typename T>
QList<T> decodeRecords(const QByteArray& json)
{
    return recordsOf<T>(parseArray(json));
}

template<typename T>
QByteArray encodeRecords(const QList<T>& records)
{
    QList<QByteArray> parts;
    parts.reserve(records.size());
    for (const T& r : records)
        parts.append(r.toJson());
    return jsonArrayOfRaw(parts);
}

// `key` is written without escaping, so it must hold no quote, backslash or control character; the
// callers pass literals. `comma` is false for the first member of an object.
void appendKey(ByteBuffer& out, const char* key, bool comma)
{
    if (comma)
        out.append(',');
    out.append('"');
    out.append(key, qsizetype(std::strlen(key)));
    out.append("\":", 2);
}

}  // namespace

// ---------------------------------------------------------------- writing

void appendJsonString(ByteBuffer& out, QStringView text)
{
    static const char hex[] = "0123456789abcdef";
    const char16_t* p = text.utf16();
    const qsizetype n = text.size();
    char* w = out.tail(n * 6 + 2);
    char* const start = w;
    *w++ = '"';
    for (qsizetype i = 0; i < n; ++i) {
        const char16_t c = p[i];
        if (c < 0x80) {
            if (c >= 0x20 && c != u'"' && c != u'\\') {
                *w++ = char(c);
                continue;
            }
            *w++ = '\\';
            // `c` is a quote, a backslash or below 0x20 here, so two hex digits after the zeros
            // are enough: 0x1F ends in 1f.
            switch (c) {
            case u'"': *w++ = '"'; break;
            case u'\\': *w++ = '\\'; break;
            case u'\b': *w++ = 'b'; break;
            case u'\f': *w++ = 'f'; break;
            case u'\n': *w++ = 'n'; break;
            case u'\r': *w++ = 'r'; break;
            case u'\t': *w++ = 't'; break;
            default:
                *w++ = 'u';
                *w++ = '0';
                *w++ = '0';
                *w++ = hex[c >> 4];
                *w++ = hex[c & 0xF];
            }
            continue;
        }
        char32_t cp = c;
        // A valid pair is two units but one character: D83D DE00 becomes U+1F600, written as F0 9F
        // 98 80. The extra ++i skips the low half, and i + 1 < n keeps a high half at the end of
        // the text from reading past it.
        if (QChar::isHighSurrogate(c) && i + 1 < n && QChar::isLowSurrogate(p[i + 1])) {
            cp = QChar::surrogateToUcs4(c, p[i + 1]);
            ++i;
        } else if (QChar::isSurrogate(c)) {
            // A lone surrogate has no UTF-8 form; QJsonDocument writes it as an escape.
            *w++ = '\\';
            *w++ = 'u';
            *w++ = hex[c >> 12];
            *w++ = hex[(c >> 8) & 0xF];
            *w++ = hex[(c >> 4) & 0xF];
            *w++ = hex[c & 0xF];
            continue;
        }
        // The code point decides the length: U+00E9 becomes C3 A9, U+20AC becomes E2 82 AC.
        // Surrogates do not get this far, as both cases above deal with them.
        if (cp < 0x800) {
            *w++ = char(0xC0 | (cp >> 6));
            *w++ = char(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            *w++ = char(0xE0 | (cp >> 12));
            *w++ = char(0x80 | ((cp >> 6) & 0x3F));
            *w++ = char(0x80 | (cp & 0x3F));
        } else {
            *w++ = char(0xF0 | (cp >> 18));
            *w++ = char(0x80 | ((cp >> 12) & 0x3F));
            *w++ = char(0x80 | ((cp >> 6) & 0x3F));
            *w++ = char(0x80 | (cp & 0x3F));
        }
    }
    *w++ = '"';
    // Counts only the bytes used; the rest of the reservation stays free for the next append.
    out.commit(w - start);
}

void appendIsoTime(ByteBuffer& out, const IsoTime& time)
{
    // Times before 1970, from the year 10000 on or not in UTC are left to toIsoString. The
    // arithmetic below relies on that: / and % round toward zero, which would give negative parts,
    // and the year has room for four digits.
    const qint64 micros = time.microsSinceEpoch();
    // 253402300800000000: 10000-01-01T00:00:00Z
    if (!time.isUtc() || micros < 0 || micros >= 253402300800000000LL) {
        appendJsonString(out, time.toIsoString());
        return;
    }
    // Three digits of milliseconds are written in each case, the remaining microseconds only when
    // there are some: 1000000 ends in 00:00:01.000Z, 1001500 in 00:00:01.001500Z.
    const qint64 ms = micros / 1000;
    const unsigned microRest = unsigned(micros % 1000);
    const qint64 days = ms / 86400000;
    // Milliseconds within the day, below 86400000 and so within unsigned. Hours, minutes and
    // seconds are taken off in turn until only the milliseconds are left.
    unsigned rest = unsigned(ms % 86400000);
    const std::chrono::year_month_day date{std::chrono::sys_days(std::chrono::days(days))};
    const int y = int(date.year());
    const unsigned m = unsigned(date.month()), d = unsigned(date.day());
    // The longest form, with both quotes and six fraction digits, takes 29 bytes.
    char* w = out.tail(32);
    char* const start = w;
    *w++ = '"';
    w = putDigits(w, unsigned(y), 4);
    *w++ = '-';
    w = putDigits(w, m, 2);
    *w++ = '-';
    w = putDigits(w, d, 2);
    *w++ = 'T';
    w = putDigits(w, rest / 3600000, 2);
    rest %= 3600000;
    *w++ = ':';
    w = putDigits(w, rest / 60000, 2);
    rest %= 60000;
    *w++ = ':';
    w = putDigits(w, rest / 1000, 2);
    *w++ = '.';
    w = putDigits(w, rest % 1000, 3);
    // Padded to three digits, or 5 left-over microseconds would read as 500.
    if (microRest)
        w = putDigits(w, microRest, 3);
    *w++ = 'Z';
    *w++ = '"';
    out.commit(w - start);
}

// Optional times that are not set are left out, not written as null. A field added to ChatMessage
// has to be added here and in readChatMessage too, or the fast paths no longer match toJson and
// fromJson.
void encodeChatMessages(const QList<ChatMessage>& messages, ByteBuffer& out)
{
    out.append('[');
    bool first = true;
    for (const ChatMessage& m : messages) {
        if (!first)
            out.append(',');
        first = false;
        out.append('{');
        appendKey(out, "id", false);
        appendJsonString(out, m.id);
        appendKey(out, "sender_id", true);
        appendJsonString(out, m.senderId);
        appendKey(out, "receiver_id", true);
        appendJsonString(out, m.receiverId);
        appendKey(out, "content", true);
        appendJsonString(out, m.content);
        appendKey(out, "created_at", true);
        appendIsoTime(out, m.createdAt);
        if (m.editedAt) {
            appendKey(out, "edited_at", true);
            appendIsoTime(out, *m.editedAt);
        }
        if (m.deletedAt) {
            appendKey(out, "deleted_at", true);
            appendIsoTime(out, *m.deletedAt);
        }
        if (m.readAt) {
            appendKey(out, "read_at", true);
            appendIsoTime(out, *m.readAt);
        }
        out.append('}');
    }
    out.append(']');
}

void encodePlaintexts(const QHash<QString, QString>& plaintexts, ByteBuffer& out)
{
    // Sorts iterators instead of copies of the entries, so no plaintext is duplicated. They stay
    // valid because the hash is not changed meanwhile.
    QList<QHash<QString, QString>::const_iterator> entries;
    entries.reserve(plaintexts.size());
    for (auto it = plaintexts.cbegin(); it != plaintexts.cend(); ++it)
        entries.append(it);
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.key() < b.key(); });
    out.append('{');
    bool first = true;
    for (const auto& it : std::as_const(entries)) {
        if (!first)
            out.append(',');
        first = false;
        appendJsonString(out, it.key());
        out.append(':');
        appendJsonString(out, it.value());
    }
    out.append('}');
}

// Writes nested objects such as {"m1":{"x":["u1","u2"]}}, with the message ids in the sorted order
// of QMap. A message without emoji still gets an empty object, and an emoji without users an empty
// array.
void encodeReactions(const QMap<QString, QList<std::pair<QString, QStringList>>>& reactions, ByteBuffer& out)
{
    out.append('{');
    bool firstMessage = true;
    for (auto m = reactions.cbegin(); m != reactions.cend(); ++m) {
        if (!firstMessage)
            out.append(',');
        firstMessage = false;
        appendJsonString(out, m.key());
        out.append(":{", 2);
        bool firstEmoji = true;
        for (auto e = m.value().cbegin(); e != m.value().cend(); ++e) {
            if (!firstEmoji)
                out.append(',');
            firstEmoji = false;
            appendJsonString(out, e->first);
            out.append(":[", 2);
            for (qsizetype i = 0; i < e->second.size(); ++i) {
                if (i)
                    out.append(',');
                appendJsonString(out, e->second.at(i));
            }
            out.append(']');
        }
        out.append('}');
    }
    out.append('}');
}

QByteArray encodeChannelMessages(const QList<ChannelMessage>& messages)
{
    return encodeRecords(messages);
}

QByteArray encodeUsers(const QList<AppUser>& users)
{
    return encodeRecords(users);
}

QByteArray encodeChannels(const QList<ChannelInfo>& channels)
{
    return encodeRecords(channels);
}

// ---------------------------------------------------------------- reading

IsoTime parseIsoTime(QStringView time)
{
    if (auto t = fastUtcTime(time))
        return *t;
    // Has the last word on text the fast form does not cover, errors included.
    return IsoTime::parse(time);
}

QList<ChatMessage> decodeChatMessagesReference(const QByteArray& json)
{
    return decodeRecords<ChatMessage>(json);
}

// A value that is not a string is kept as its jsonTextForm instead of being refused. Whole
// plaintext values and chat tails both come through here.
QHash<QString, QString> plaintextsOf(const QJsonObject& object)
{
    QHash<QString, QString> out;
    out.reserve(object.size());
    for (auto it = object.constBegin(); it != object.constEnd(); ++it)
        out.insert(it.key(), jsonTextForm(it.value()));
    return out;
}

QHash<QString, QString> decodePlaintextsReference(const QByteArray& json)
{
    return plaintextsOf(parseObject(json));
}

QList<ChatMessage> decodeChatMessages(const QByteArray& json)
{
    // Malformed text is parsed twice: the fast pass gives up first, then the reference reader
    // throws the FormatError that callers see.
    try {
        return fastChatMessages(json);
    } catch (const NeedsReference&) {
        return decodeChatMessagesReference(json);
    }
}

QHash<QString, IsoTime> decodeMessageTimes(const QByteArray& json)
{
    try {
        return fastMessageTimes(json);
    } catch (const NeedsReference&) {
        // Decodes complete messages, so here a bad field that the result does not even use can
        // still make the call fail.
        QHash<QString, IsoTime> out;
        for (const ChatMessage& m : decodeChatMessagesReference(json))
            out.insert(m.id, m.createdAt);
        return out;
    }
}

QHash<QString, QString> decodePlaintexts(const QByteArray& json)
{
    try {
        return fastPlaintexts(json);
    } catch (const NeedsReference&) {
        return decodePlaintextsReference(json);
    }
}

namespace {

QString utf8(std::string_view text)
{
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

// The text form of one array element, as the records' readers give it.
QString elementText(simdjson::ondemand::value value)
{
    if (value.type().value() == simdjson::ondemand::json_type::string) {
        const std::string_view text = value.get_string();
        return utf8(text);
    }
    // QJsonDocument wants an array or object at the top, so the bare token is wrapped: 5 becomes
    // [5], and its first element is read back.
    const std::string_view raw = value.raw_json_token();
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray("[") + QByteArray(raw.data(), qsizetype(raw.size())) + "]");
    return jsonTextForm(doc.array().at(0));
}

}  // namespace

// Read in document order: the emoji of a message keep the order they were first added in, which
// QJsonObject (sorted keys) would lose.
QMap<QString, QList<std::pair<QString, QStringList>>> decodeReactions(const QByteArray& json)
{
    QMap<QString, QList<std::pair<QString, QStringList>>> out;
    // No reference reader stands behind this one, so a simdjson error becomes a FormatError at
    // once.
    try {
        simdjson::ondemand::parser parser;
        const simdjson::padded_string padded(json.constData(), size_t(json.size()));
        simdjson::ondemand::document doc = parser.iterate(padded);
        for (auto message : doc.get_object()) {
            const std::string_view key = message.unescaped_key();
            const QString messageId = utf8(key);
            simdjson::ondemand::value byEmoji = message.value();
            if (byEmoji.type().value() != simdjson::ondemand::json_type::object)
                continue;
            // Creates the entry before any emoji is read, so a message with an empty object stays
            // in the result with an empty list, while one skipped above gets no entry. A message
            // id that comes twice continues the same list.
            QList<std::pair<QString, QStringList>>& emojis = out[messageId];
            for (auto field : byEmoji.get_object()) {
                const std::string_view name = field.unescaped_key();
                const QString emoji = utf8(name);
                simdjson::ondemand::value users = field.value();
                if (users.type().value() != simdjson::ondemand::json_type::array)
                    continue;
                QStringList ids;
                for (auto user : users.get_array())
                    ids.append(elementText(user.value()));
                // Searches the list itself, since its order has to be kept. A repeated emoji stays
                // at its first place and only its user ids are replaced.
                const auto same = std::find_if(emojis.begin(), emojis.end(), [&](const auto& e) { return e.first == emoji; });
                if (same != emojis.end())
                    same->second = ids;  // a repeated key: the later value, as a JSON reader takes it
                else
                    emojis.append({emoji, ids});
            }
        }
    } catch (const simdjson::simdjson_error&) {
        throw FormatError(QStringLiteral("Malformed reactions"));
    }
    return out;
}

QList<ChannelMessage> decodeChannelMessages(const QByteArray& json)
{
    return decodeRecords<ChannelMessage>(json);
}

QList<AppUser> decodeUsers(const QByteArray& json)
{
    return decodeRecords<AppUser>(json);
}

QList<ChannelInfo> decodeChannels(const QByteArray& json)
{
    return decodeRecords<ChannelInfo>(json);
}

// The counts 6, 12 and 10 are the lengths of the literals and must change with them, and the key
// names must stay those decodeChatTail asks for. The nested encoders append to the same buffer, so
// no part is built separately.
void encodeChatTail(const ChatTailValue& tail, ByteBuffer& out)
{
    out.append("{\"of\":", 6);
    appendJsonString(out, tail.of);
    out.append(",\"messages\":", 12);
    encodeChatMessages(tail.messages, out);
    out.append(",\"plains\":", 10);
    encodePlaintexts(tail.plaintexts, out);
    out.append('}');
}

// A few dozen messages: the reference readers are quick enough.
ChatTailValue decodeChatTail(const QByteArray& json)
{
    const QJsonObject object = parseObject(json);
    const QJsonValue of = object.value(QLatin1String("of"));
    const QJsonValue messages = object.value(QLatin1String("messages"));
    const QJsonValue plains = object.value(QLatin1String("plains"));
    // A missing key gives an undefined value, which fails these type checks too, so absent and
    // mistyped parts end in the same FormatError.
    if (!of.isString() || !messages.isArray() || !plains.isObject())
        throw FormatError(QStringLiteral("Stored chat tail is not the expected object"));
    // recordsOf throws on the first message that is not an object, so one such element refuses the
    // whole tail.
    return {of.toString(), recordsOf<ChatMessage>(messages.toArray()), plaintextsOf(plains.toObject())};
}


}  // namespace qel::localstore
