#pragma once

#include "data/local_messages.h"
#include "models/app_user.h"
#include "models/records.h"

#include <QAbstractListModel>
#include <QHash>
#include <QList>
#include <QSet>
#include <QString>

#include <functional>
#include <optional>

namespace qel {

enum class ChatCategory { all, personal, channels };

// The filters of the list, on the text as typed (not trimmed), in list order.
QList<int> filteredFriends(const QList<AppUser>& friends, const QString& query, ChatCategory category);
QList<int> filteredChannels(const QList<ChannelInfo>& channels, const QString& query, ChatCategory category);
// The notes row stays while the query is a part of "избранное" or "saved", in any case.
bool savedRowMatches(const QString& query);
// "Канал • 5 уч." or "Группа • 5 уч."
QString channelSubtitle(const ChannelInfo& channel);

// The rows of the chats list: the notes row, the channels under their caption, the friends under
// theirs and the message hits under their heading. Everything a row paints is here, so the
// delegate reads nothing else; a change of selection, presence or unread counts repaints the
// rows it touches, a change of lists or filter builds the rows anew.
class ChatsListModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum class Kind { saved, caption, channel, friendChat, gap, resultsHeading, result };
    struct Row {
        Kind kind;
        int ref = -1;  // into friends, channels or results
        QString text = {};  // captions and the heading
    };
    enum Roles { KindRole = Qt::UserRole + 1 };

    explicit ChatsListModel(QObject* parent = nullptr);

    void setSelfId(const QString& id) { _selfId = id; }
    void setLists(QList<AppUser> friends, QList<ChannelInfo> channels);
    void setFilter(const QString& query, ChatCategory category);
    void setResults(QList<MessageSearchResult> results);
    void setSelection(const QString& peerId, const QString& channelId);
    void setPresence(QSet<QString> online, bool connected);
    void setUnread(const QString& peerId, int count);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;

    const Row& row(int i) const { return _rows[i]; }
    const QList<AppUser>& friends() const { return _friends; }
    const QList<ChannelInfo>& channels() const { return _channels; }
    const QList<MessageSearchResult>& results() const { return _results; }
    const QString& query() const { return _query; }
    ChatCategory category() const { return _category; }
    // Nothing but the empty state to show (category "channels" without rows).
    bool showsEmptyState() const;

    // What a tap on the row opens: the user of a chat row or hit, the channel of a channel row.
    std::optional<AppUser> userAt(int row) const;
    std::optional<ChannelInfo> channelAt(int row) const;
    // The user a hit belongs to: a friend, the notes of the user, or a stand-in "@Пользователь".
    AppUser resultUser(const MessageSearchResult& result) const;

    bool isSelected(int row) const;
    bool isOnline(const AppUser& user) const;
    int unread(const QString& peerId) const { return _unread.value(peerId); }

private:
    void rebuild();
    void repaintRows(const std::function<bool(const Row&)>& which);

    QString _selfId;
    QList<AppUser> _friends;
    QList<ChannelInfo> _channels;
    QList<MessageSearchResult> _results;
    QString _query;
    ChatCategory _category = ChatCategory::all;
    QString _selectedPeer;
    QString _selectedChannel;
    QSet<QString> _online;
    bool _connected = false;
    QHash<QString, int> _unread;
    QList<Row> _rows;
};

}  // namespace qel
