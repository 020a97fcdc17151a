#pragma once

#include <QHash>
#include <QString>

#include <optional>

namespace qel {

// Which conversation each message id of the session's open histories belongs to, and who sent
// it. The server names the message an "ack" is for only by its id, so an id that is already
// taken here cannot be the new message's: the chat refuses such an ack instead of letting its
// text stand under another message.
//
// One map per conversation, so that a long stored history joins it in one step.
class MessageIndex {
public:
    struct Owner {
        QString peerId;
        QString senderId;
    };
    // message id -> sender id
    using Senders = QHash<QString, QString>;

    void add(const QString& messageId, const QString& peerId, const QString& senderId)
    {
        if (!messageId.isEmpty())
            _chats[peerId].insert(messageId, senderId);
    }
    // Many ids of one conversation at once; the larger map takes in the smaller one.
    void add(const QString& peerId, Senders senders)
    {
        Senders& chat = _chats[peerId];
        if (chat.size() < senders.size())
            chat.swap(senders);
        for (auto it = senders.cbegin(); it != senders.cend(); ++it)
            if (!it.key().isEmpty())
                chat.insert(it.key(), it.value());
    }
    void remove(const QString& peerId, const QString& messageId)
    {
        const auto chat = _chats.find(peerId);
        if (chat != _chats.end())
            chat->remove(messageId);
    }
    void clear(const QString& peerId) { _chats.remove(peerId); }
    std::optional<Owner> find(const QString& messageId) const
    {
        for (auto chat = _chats.cbegin(); chat != _chats.cend(); ++chat) {
            const auto it = chat->constFind(messageId);
            if (it != chat->cend())
                return Owner{chat.key(), *it};
        }
        return std::nullopt;
    }

private:
    QHash<QString, Senders> _chats;  // peer id -> its messages
};

}  // namespace qel
