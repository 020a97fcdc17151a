#pragma once

#include "base/id_set.h"

#include <QHash>
#include <QString>

#include <optional>

namespace qel {

// Which conversation each message id of the session's histories belongs to: every stored id of
// a chat once it has been opened, and the ids that came since. The server names the message an
// "ack" is for only by its id, so an id that is already taken here cannot be the new message's:
// the chat refuses such an ack instead of letting its text stand under another message, and a
// message under an id of another chat is refused as well.
//
// The ids of a long chat are kept compact (IdSet); nothing of their messages is.
class MessageIndex {
public:
    void add(const QString& messageId, const QString& peerId)
    {
        if (!messageId.isEmpty())
            _chats[peerId].insert(messageId);
    }
    // Every id of `ids` joins the conversation's.
    void addAll(const QString& peerId, const IdSet& ids)
    {
        IdSet& chat = _chats[peerId];
        if (chat.isEmpty())
            chat = ids;
        else
            chat.unite(ids);
    }
    void remove(const QString& peerId, const QString& messageId)
    {
        const auto chat = _chats.find(peerId);
        if (chat != _chats.end())
            chat->remove(messageId);
    }
    void clear(const QString& peerId) { _chats.remove(peerId); }
    // The peer of the conversation the id belongs to.
    std::optional<QString> chatOf(const QString& messageId) const
    {
        const QByteArray utf8 = messageId.toUtf8();
        for (auto chat = _chats.cbegin(); chat != _chats.cend(); ++chat)
            if (chat->contains(utf8))
                return chat.key();
        return std::nullopt;
    }

private:
    QHash<QString, IdSet> _chats;  // peer id -> its message ids
};

}  // namespace qel
