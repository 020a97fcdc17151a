/*
 * Passes both questions on to the store and waits for its answer; no state is kept, and a store
 * error reaches the caller.
 */
#include "data/local_messages.h"

#include "storage/local_store_service.h"

namespace qel {

QCoro::Task<QList<MessageSearchResult>> LocalMessages::search(QString query)
{
    LocalStoreService& store = _store;
    co_return co_await store.searchAllMessages(std::move(query));
}

QCoro::Task<bool> LocalMessages::anyChat()
{
    LocalStoreService& store = _store;
    const bool any = co_await store.hasLocalChats();
    co_return any;
}

}  // namespace qel
