#pragma once

#include "models/socket_events.h"
#include "storage/local_store_service.h"

#include <QObject>
#include <QString>

#include <QCoro/QCoroTask>

#include <memory>

namespace qel {

class MessagesApi;
class TaskGroup;
class WsClient;

// The reactions of one direct chat: for each message the emoji in the order they were first
// chosen and who chose them, as the store, the server and the real-time channel tell them. They
// are few next to the messages, so the chat keeps all of them and stores them as one value.
class ChatReactions : public QObject {
    Q_OBJECT
public:
    struct Services {
        LocalStoreService& store;
        MessagesApi& api;
        WsClient& ws;
        TaskGroup& steps;
    };
    ChatReactions(QString selfId, QString peerId, Services services, QObject* parent = nullptr);

    EmojiReactions of(const QString& messageId) const { return _map.value(messageId); }
    const ReactionMap& all() const { return _map; }

    // The stored reactions, then the server's added to them (the server only adds). Never fails.
    QCoro::Task<> load();
    // A "message_reaction" event of this chat.
    void receive(const MessageReactionEvent& e);
    // Adds or removes the user's reaction at once and sends one "react" frame either way.
    void toggle(const QString& messageId, const QString& emoji);

Q_SIGNALS:
    void changed(const QString& messageId);
    void reset();

private:
    void apply(const QString& messageId, const QString& userId, const QString& emoji, bool added);
    void save();

    const QString _selfId;
    const QString _peerId;
    Services _s;
    ReactionMap _map;
};

}  // namespace qel
