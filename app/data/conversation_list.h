#pragma once

#include "models/app_user.h"
#include "models/records.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include <QCoro/QCoroTask>

#include <exception>
#include <functional>
#include <optional>

namespace qel {

class Channels;
class ChatHistory;
class Friends;
class MessagesApi;
class OpenChat;
class PreferencesStore;
class TaskGroup;
class WsClient;

// What the chats list shows: the notes-to-self row, the channels and groups, the friends (each a
// direct chat), and the messages of each friend that the user has not read yet.
// The stored lists show until the server answers; a load that fails keeps them and says so
// (`staleError`), and only a load that fails with nothing to show is an error of the list.
//
// Unread messages are those that came while their chat was not on screen, kept on this device
// across restarts. Once per session the server's history of each friend adds those that came
// while the program was closed (and drops those read elsewhere); those newer than anything this
// device had seen of that friend are announced (`arrivedWhileAway`).
class ConversationList : public QObject {
    Q_OBJECT
public:
    // At most this many unread messages are remembered per friend (the newest).
    static constexpr int kMaxUnreadPerPeer = 1000;
    static inline const QString kUnreadKeyPrefix = QStringLiteral("qel_unread_");

    // The history of a friend's chat, or none where the chats do not take their messages.
    using ChatOf = std::function<ChatHistory*(const QString& peerId)>;

    // The chat that `open` names is on screen: its messages are read as they come, and what it
    // had unread is read when it opens. The catch-up's answers are laid over the rows of the chats
    // that `chats` gives, so that their first open needs none of its own.
    ConversationList(QString selfId, Friends& friends, Channels& channels, WsClient& ws, MessagesApi& messages,
                     PreferencesStore& prefs, OpenChat& open, TaskGroup& steps, ChatOf chats = {});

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

    int unreadCount(const QString& peerId) const { return int(_unread.value(peerId).ids.size()); }
    // Unread messages of all the friends listed.
    int totalUnread() const;

    // Asks the server what came from `peerId` while the program was closed; once per friend and
    // session this runs by itself for every friend the list learns of. The server's answer is the
    // whole history: it is counted a piece at a time beside the event loop, from each message's
    // marks (no message is built, no envelope kept), and only the newest unread ids stay. Where
    // the friend's chat is given, the answer is that chat's load (ChatHistory::catchUp), held
    // whole until laid over its rows; otherwise it is counted as it arrives, never held whole.
    QCoro::Task<> catchUp(QString peerId);
    // How many of those run at once: a list of thousands of friends must not ask for thousands of
    // histories together.
    static constexpr int kCatchUpsAtOnce = 3;
    // The session ends: friends not asked for yet are asked for in the next one.
    void stopCatchingUp() { _catchUpQueue.clear(); }

Q_SIGNALS:
    void listsChanged();
    void stateChanged();
    void unreadChanged(const QString& peerId);
    // Messages from `peerId` came while the program was closed and nobody has read them.
    void arrivedWhileAway(const QString& peerId);

private:
    struct PeerUnread {
        QStringList ids;                // oldest first
        std::optional<IsoTime> seen;    // the newest incoming message this device knows of
    };

    bool isEmpty() const;
    QCoro::Task<> loadCachedFirst();
    void receive(const ChatMessage& m);
    void forget(const ChatMessage& m);
    void catchUpNewFriends();
    // What the chat that came on screen had unread is read.
    void chatOpened(const QString& peerId);
    QCoro::Task<> catchUpInTurn();
    void loadUnread();
    void saveUnread();
    QCoro::Task<> writeUnread();
    static void noteSeen(PeerUnread& state, const IsoTime& at);

    QString _selfId;
    Friends& _friends;
    Channels& _channels;
    MessagesApi& _messages;
    PreferencesStore& _prefs;
    OpenChat& _open;
    TaskGroup& _steps;
    ChatOf _chats;
    bool _loading = true;
    std::exception_ptr _loadError;
    std::exception_ptr _staleError;
    QHash<QString, PeerUnread> _unread;
    QSet<QString> _readHere;     // ids read on this device this session (the server may not know yet)
    QSet<QString> _caughtUp;     // friends whose history was asked for this session
    QStringList _catchUpQueue;  // friends whose history is still to be asked for
    int _catchUpRunners = 0;
    QSet<QString> _cameLive;     // ids the real-time channel brought this session
    bool _unreadDirty = false;
    bool _unreadWriting = false;
};

}  // namespace qel
