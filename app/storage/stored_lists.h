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

// What the local store keeps as one sealed value each: the reactions of a direct chat, the friend
// list and the channel list. Saves of one value land in call order.
class StoredLists {
public:
    explicit StoredLists(SealedValues& values);
    ~StoredLists();
    StoredLists(const StoredLists&) = delete;
    StoredLists& operator=(const StoredLists&) = delete;

    QCoro::Task<> saveReactions(QString peerId, ReactionMap reactions);
    QCoro::Task<ReactionMap> loadReactions(QString peerId);

    QCoro::Task<> saveFriends(QList<AppUser> friends);
    QCoro::Task<QList<AppUser>> loadFriends();
    QCoro::Task<> saveChannels(QList<ChannelInfo> channels);
    QCoro::Task<QList<ChannelInfo>> loadChannels();

private:
    SealedValues& _values;
    const QString _owner;
    std::unique_ptr<KeyedAsyncLock> _writeLocks;  // per value: saves in call order
};

}  // namespace qel
