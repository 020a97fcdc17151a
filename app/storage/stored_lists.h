#pragma once

#include "models/app_user.h"
#include "models/records.h"

#include <QHash>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include <QCoro/QCoroTask>

#include <memory>

namespace qel {

class KeyedAsyncLock;
class SealedValues;

// The reactions of one message: emoji -> ids of the users who chose it, the emoji in the order
// they were first added.
using EmojiReactions = QList<std::pair<QString, QStringList>>;
// message id -> its reactions
using ReactionMap = QMap<QString, EmojiReactions>;

// What the local store keeps as one sealed value each: the history of a channel or group, the
// reactions of a direct chat, the friend list and the channel list. Saves of one value land in
// call order. A channel's latest state is kept once it has been read; a post changes it there
// and one writer per channel stores whatever is the latest when it gets to it, so a flood of
// posts costs a few writes, not one rewrite of the history per post.
class StoredLists {
public:
    explicit StoredLists(SealedValues& values);
    ~StoredLists();
    StoredLists(const StoredLists&) = delete;
    StoredLists& operator=(const StoredLists&) = delete;

    QCoro::Task<> saveChannelHistory(QString channelId, QList<ChannelMessage> messages);
    QCoro::Task<> saveChannelMessage(QString channelId, ChannelMessage message);
    QCoro::Task<QList<ChannelMessage>> loadChannelMessages(QString channelId);

    QCoro::Task<> saveReactions(QString peerId, ReactionMap reactions);
    QCoro::Task<ReactionMap> loadReactions(QString peerId);

    QCoro::Task<> saveFriends(QList<AppUser> friends);
    QCoro::Task<QList<AppUser>> loadFriends();
    QCoro::Task<> saveChannels(QList<ChannelInfo> channels);
    QCoro::Task<QList<ChannelInfo>> loadChannels();

    // Every channel writer, until none is left.
    QCoro::Task<> flush();
    // Drops what was read (the key may change); what is being written goes on.
    void reset();

private:
    struct ChannelState {
        QList<ChannelMessage> messages;
        bool loaded = false;
        bool dirty = false;
        bool writing = false;
    };
    QCoro::Task<QList<ChannelMessage>> loadChannel(QString channelId);
    QCoro::Task<ChannelState*> channelState(QString channelId);
    void scheduleChannelWrite(const QString& channelId);
    QCoro::Task<> channelWriter(QString channelId);

    SealedValues& _values;
    const QString _owner;
    std::unique_ptr<KeyedAsyncLock> _writeLocks;    // per value: saves in call order
    std::unique_ptr<KeyedAsyncLock> _channelLocks;  // held by a channel's writer
    QHash<QString, ChannelState> _channels;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

}  // namespace qel
