#include "models/ordered_json.h"

#include <QLocale>

#include <cmath>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace qel {

QByteArray jsonValueText(const QJsonValue& value)
{
    if (value.isObject())
        return QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact);
    if (value.isArray())
        return QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact);
    // Scalars: write them as the only element of an array and strip the brackets.
    QByteArray text = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    return text.mid(1, text.size() - 2);
}

JsonWriter& JsonWriter::put(const QString& key, const QJsonValue& value)
{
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
        if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 9.007199254740992e15)
            return QString::number(qint64(d));
        return QString::number(d, 'g', QLocale::FloatingPointShortest);
    }
    case QJsonValue::Array:
    case QJsonValue::Object: return QString::fromUtf8(jsonValueText(value));
    case QJsonValue::Undefined: break;
    }
    return QString();
}

}  // namespace qel
