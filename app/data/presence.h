#pragma once

#include <QObject>
#include <QSet>
#include <QString>

namespace qel {

class WsClient;

// Who of the user's friends is online, as the real-time channel reports it: the greeting's list,
// then one user at a time. Empty while the channel is down. `changed` fires on every report, also
// when the set stays the same.
class Presence : public QObject {
    Q_OBJECT
public:
    explicit Presence(WsClient& ws);

    const QSet<QString>& onlineUserIds() const { return _online; }
    bool isOnline(const QString& userId) const { return _online.contains(userId); }

Q_SIGNALS:
    void changed(const QSet<QString>& online);

private:
    void set(QSet<QString> online);

    QSet<QString> _online;
};

}  // namespace qel
