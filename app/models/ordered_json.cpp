/*
 * Turns Qt JSON values into compact text and joins such texts by hand, which keeps members in the
 * order they were added. JsonWriter converts a value as soon as it is put and stores only the
 * text, so toJson merely concatenates and can be called repeatedly. The shortcuts in jsonValueText
 * must produce the same bytes as QJsonDocument, since both paths feed the same output.
 */
#include "models/ordered_json.h"

#include <QLocale>

#include <cmath>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace qel {

namespace {

// Text that the general writer would put between quotes unchanged: printable ASCII without
// quote and backslash.
bool isPlainAscii(const QString& text)
{
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (u < 0x20 || u > 0x7e || u == u'"' || u == u'\\')
            return false;
    }
    return true;
}

}  // namespace

QByteArray jsonValueText(const QJsonValue& value)
{
    // The common scalars written directly: one document per value made long lists slow to store.
    switch (value.type()) {
    case QJsonValue::Null:
        return QByteArrayLiteral("null");
    case QJsonValue::Bool:
        return value.toBool() ? QByteArrayLiteral("true") : QByteArrayLiteral("false");
    case QJsonValue::Double: {
        const double d = value.toDouble();
        // Whole numbers print as integers, 5.0 as 5. Fractions, NaN, infinities and negative zero,
        // whose sign the cast would drop, go to the general writer.
        if (std::abs(d) < 1e15 && d == std::trunc(d) && !(d == 0 && std::signbit(d)))
            return QByteArray::number(qint64(d));
        break;
    }
    case QJsonValue::String: {
        const QString text = value.toString();
        if (isPlainAscii(text))
            return '"' + text.toLatin1() + '"';
        break;
    }
    default:
        break;
    }
    if (value.isObject())
        return QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact);
    if (value.isArray())
        return QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact);
    // Scalars: write them as the only element of an array and strip the brackets.
    QByteArray text = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    // For 2.5 the array text is [2.5], five bytes; taking three from index 1 leaves 2.5.
    return text.mid(1, text.size() - 2);
}

JsonWriter& JsonWriter::put(const QString& key, const QJsonValue& value)
{
    // Nothing is looked up or replaced: a key put twice is written twice.
    _members.append({key, jsonValueText(value)});
    return *this;
}

JsonWriter& JsonWriter::putRaw(const QString& key, const QByteArray& json)
{
    _members.append({key, json});
    return *this;
}

QByteArray JsonWriter::toJson() const
{
    QByteArray out = "{";
    bool first = true;
    for (const auto& [key, text] : _members) {
        if (!first)
            out += ',';
        first = false;
        // Keys are escaped like any string value, so a quote inside one cannot end it early.
        out += jsonValueText(QJsonValue(key));
        out += ':';
        out += text;
    }
    out += '}';
    return out;
}

QByteArray jsonArrayOfRaw(const QList<QByteArray>& elements)
{
    QByteArray out = "[";
    for (qsizetype i = 0; i < elements.size(); ++i) {
        if (i)
            out += ',';
        out += elements[i];
    }
    out += ']';
    return out;
}

QString jsonTextForm(const QJsonValue& value)
{
    switch (value.type()) {
    case QJsonValue::String: return value.toString();
    case QJsonValue::Bool: return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    case QJsonValue::Null: return QStringLiteral("null");
    case QJsonValue::Double: {
        const double d = value.toDouble();
        // The bound is 2^53, below which a double holds each integer exactly: 3.0 gives "3", while
        // 1e16 takes the shortest form, "1e+16".
        if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 9.007199254740992e15)
            return QString::number(qint64(d));
        return QString::number(d, 'g', QLocale::FloatingPointShortest);
    }
    case QJsonValue::Array:
    case QJsonValue::Object: return QString::fromUtf8(jsonValueText(value));
    case QJsonValue::Undefined: break;
    }
    // An undefined value, such as a missing key, gives an empty string, unlike JSON null, which
    // gives "null".
    return QString();
}

}  // namespace qel
