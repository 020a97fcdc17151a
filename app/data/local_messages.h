#pragma once

#include "storage/message_rows.h"

#include <QList>
#include <QString>

#include <QCoro/QCoroTask>

namespace qel {

class LocalStoreService;

// The messages kept on this device, as screens ask about them across chats: a search of their
// texts, and whether any chat is kept at all. (One chat's messages are its ChatHistory's.)
class LocalMessages {
public:
    explicit LocalMessages(LocalStoreService& store) : _store(store) {}

    // Newest first, at most one hit per message. Raises the store's error.
    QCoro::Task<QList<MessageSearchResult>> search(QString query);
    // Whether a chat of the signed-in user is kept here.
    QCoro::Task<bool> anyChat();

private:
    LocalStoreService& _store;
};

}  // namespace qel
