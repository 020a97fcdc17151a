#pragma once

// Readers of the REST answers shared by the server areas.

#include "models/errors.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>

namespace qel::api {

template<typename T>
QList<T> readList(const QJsonValue& body, T (*reader)(const QJsonObject&))
{
    if (!body.isArray())
        throw FormatError(QStringLiteral("Expected a JSON list"));
    QList<T> out;
    for (const QJsonValue& v : body.toArray()) {
        if (!v.isObject())
            throw FormatError(QStringLiteral("Expected a list of JSON objects"));
        out.append(reader(v.toObject()));
    }
    return out;
}

inline QJsonObject asObject(const QJsonObject& o)
{
    return o;
}

inline QJsonObject requireObjectBody(const QJsonValue& body)
{
    if (!body.isObject())
        throw FormatError(QStringLiteral("Expected a JSON object"));
    return body.toObject();
}

inline QString requireTextField(const QJsonObject& o, const QString& key)
{
    const QJsonValue v = o.value(key);
    if (!v.isString())
        throw FormatError(QStringLiteral("JSON key \"%1\": expected text").arg(key));
    return v.toString();
}

}  // namespace qel::api
