#pragma once

#include <QHash>
#include <QString>

namespace qel {

// Which conversation each message id of the session's open histories belongs to, and who sent
// it. The server names the message an "ack" is for only by its id, so an id that is already
// taken here cannot be the new message's: the chat refuses such an ack instead of letting its
// text stand under another message.
class MessageIndex {
public:
    struct Owner {
        QString peerId;
        QString senderId;
    };
    void add(const QString& messageId, const QString& peerId, const QString& senderId)
    {
        if (!messageId.isEmpty())
            _owners.insert(messageId, {peerId, senderId});
    }
    void remove(const QString& messageId) { _owners.remove(messageId); }
    const Owner* find(const QString& messageId) const
    {
        const auto it = _owners.constFind(messageId);
        return it == _owners.cend() ? nullptr : &it.value();
    }

private:
    QHash<QString, Owner> _owners;
};

}  // namespace qel
