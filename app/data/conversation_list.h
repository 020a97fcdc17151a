#pragma once

#include "models/app_user.h"
#include "models/records.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QString>

#include <QCoro/QCoroTask>

#include <exception>

namespace qel {

class Channels;
class Friends;
class WsClient;

// What the chats list shows: the notes-to-self row, the channels and groups, the friends (each a
// direct chat), and how many messages came from each friend since their chat was last open.
// The stored lists show until the server answers; a load that fails keeps them and says so
// (`staleError`), and only a load that fails with nothing to show is an error of the list.
class ConversationList : public QObject {
    Q_OBJECT
public:
    ConversationList(QString selfId, Friends& friends, Channels& channels, WsClient& ws);

    const QString& selfId() const { return _selfId; }
    const QList<AppUser>& friends() const;
    const QList<ChannelInfo>& channels() const;
    Friends& friendsData() const { return _friends; }
    Channels& channelsData() const { return _channels; }

    // True from the start until the first load ends or stored rows showed, and again while a load
    // runs that started with nothing to show.
    bool isLoading() const { return _loading; }
    // The failure of the last load while nothing could be shown.
    std::exception_ptr loadError() const { return _loadError; }
    // Rows are shown, but the last load of the friends or of the channels failed.
    std::exception_ptr staleError() const { return _staleError; }

    // What a list does when it appears: the stored lists and the server's at the same time; the
    // stored ones never replace an answer of the server.
    QCoro::Task<> open();
    // Friends and channels from the server, both requests at once.
    QCoro::Task<> reload();

    int unreadCount(const QString& peerId) const { return _unread.value(peerId); }
    // The chat shown now (none: empty): its messages do not count, and its count is cleared.
    void setOpenPeer(const QString& peerId);

Q_SIGNALS:
    void listsChanged();
    void stateChanged();
    void unreadChanged(const QString& peerId);

private:
    bool isEmpty() const;
    QCoro::Task<> loadCachedFirst();

    QString _selfId;
    Friends& _friends;
    Channels& _channels;
    bool _loading = true;
    std::exception_ptr _loadError;
    std::exception_ptr _staleError;
    QString _openPeer;
    QHash<QString, int> _unread;
};

}  // namespace qel
