#pragma once

#include "models/iso_time.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QString>

#include <optional>

namespace qel {

// One entry of the call history. Stored as a JSON object with camel-case keys in a fixed order
// (other clients of the same profile read the same value).
struct CallRecord {
    QString id;
    QString peerId;
    QString name;
    std::optional<QString> username;
    QString time = QStringLiteral("Только что");
    bool isIncoming = false;
    bool isMissed = false;
    // "mm:ss" of a connected call, else the outcome word ("Отменён", "Пропущен", ...).
    QString duration;
    IsoTime timestamp;  // local time

    // Missing keys take their defaults; a value of the wrong type throws FormatError.
    static CallRecord fromJson(const QJsonObject& json);
    QByteArray toJson() const;

    bool operator==(const CallRecord&) const = default;
};

// The stored history: a JSON array of records, newest first. Reading stops quietly at the first
// entry that cannot be read and keeps those before it; `complete` says whether it got to the end.
struct CallHistoryText {
    QList<CallRecord> records;
    bool complete = true;
};
CallHistoryText parseCallHistory(const QString& text);
QString writeCallHistory(const QList<CallRecord>& records);

// Whole seconds as "mm:ss"; minutes go past 59 (3725 s: "62:05").
QString formatCallDuration(qint64 seconds);

}  // namespace qel
