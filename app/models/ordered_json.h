#pragma once

#include <QByteArray>
#include <QJsonValue>
#include <QList>
#include <QString>

namespace qel {

// Writes a JSON object with its keys in insertion order. QJsonObject sorts its keys, which
// breaks formats whose key order is fixed by peers or by stored data.
class JsonWriter {
public:
    JsonWriter& put(const QString& key, const QJsonValue& value);
    // `json` must already be valid compact JSON (an object or array written by another writer).
    JsonWriter& putRaw(const QString& key, const QByteArray& json);
    JsonWriter& putNull(const QString& key) { return put(key, QJsonValue::Null); }

    QByteArray toJson() const;
    QString toString() const { return QString::fromUtf8(toJson()); }

private:
    QList<QPair<QString, QByteArray>> _members;
};

// An array whose elements are already-written JSON texts, in order.
QByteArray jsonArrayOfRaw(const QList<QByteArray>& elements);

// Compact JSON text of a single value.
QByteArray jsonValueText(const QJsonValue& value);

// The text form of any JSON value, as ids and names are read from wherever a peer may have put a
// number: strings as they are, integers without a fraction, other numbers in their shortest form,
// "true"/"false"/"null", arrays and objects as compact JSON.
QString jsonTextForm(const QJsonValue& value);

}  // namespace qel
