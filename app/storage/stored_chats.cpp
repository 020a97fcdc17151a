#include "storage/stored_chats.h"

#include "storage/sealed_values.h"

#include <utility>

namespace qel {

namespace {

QHash<QString, QString> keptTexts(QHash<QString, QString> texts)
{
    texts.removeIf([](const QHash<QString, QString>::iterator it) { return StoredChats::isFailureText(it.value()); });
    return texts;
}

}  // namespace

bool StoredChats::isFailureText(const QString& text)
{
    return text.startsWith(QStringLiteral("⚠️ Не удалось расшифровать:"));
}

StoredChats::StoredChats(SealedValues& values, QString folder)
    : _values(values),
      _owner(values.owner()),
      _rows(std::make_unique<MessageRows>(std::move(folder))),
      _gate(AsyncLock::create()),
      _importLock(AsyncLock::create())
{
}

StoredChats::~StoredChats()
{
    *_alive = false;
}

void StoredChats::reset()
{
    _rows->forgetSearchTexts();
    _searchWarmed = false;
}

QCoro::Task<std::optional<QByteArray>> StoredChats::keyAfterImport()
{
    if (_importing) {
        auto guard = co_await _importLock->acquire();
    }
    co_return co_await _values.key();
}

QCoro::Task<StoredChats::Turn> StoredChats::turn()
{
    Turn turn;
    if (_values.knownKey() && !_importing && !_gate->isLocked() && !_gate->hasWaiters()) {
        // Nothing waits: the call is handed over before this returns.
        turn.key = _values.knownKey();
        co_return turn;
    }
    turn.guard = co_await _gate->acquire();
    turn.key = co_await keyAfterImport();
    co_return turn;
}

QCoro::Task<> StoredChats::saveHistory(QString peerId, QList<ChatMessage> messages, QHash<QString, QString> texts)
{
    Turn t = co_await turn();
    if (!t.key)
        co_return;
    auto job = _rows->replaceChat(*t.key, _owner, peerId, std::move(messages), keptTexts(std::move(texts)));
    t.guard.release();
    co_await job;
}

QCoro::Task<> StoredChats::put(QString peerId, QString oldId, ChatMessage message, std::optional<QString> text)
{
    if (text && isFailureText(*text))
        text.reset();
    Turn t = co_await turn();
    if (!t.key)
        co_return;
    auto job = _rows->put(*t.key, _owner, peerId, oldId, std::move(message), std::move(text));
    t.guard.release();
    co_await job;
}

QCoro::Task<> StoredChats::putTexts(QString peerId, QList<TextUpdate> texts)
{
    texts.removeIf([](const TextUpdate& u) { return isFailureText(u.text); });
    Turn t = co_await turn();
    if (!t.key || texts.isEmpty())
        co_return;
    auto job = _rows->putTexts(*t.key, _owner, peerId, std::move(texts));
    t.guard.release();
    co_await job;
}

QCoro::Task<> StoredChats::markRead(QString peerId, QStringList ids, IsoTime readAt)
{
    Turn t = co_await turn();
    if (!t.key)
        co_return;
    auto job = _rows->markRead(*t.key, _owner, peerId, std::move(ids), readAt);
    t.guard.release();
    co_await job;
}

QCoro::Task<> StoredChats::remove(QString peerId, QString id)
{
    Turn t = co_await turn();
    auto job = _rows->remove(_owner, peerId, id);
    t.guard.release();
    co_await job;
}

QCoro::Task<ReconcileResult> StoredChats::reconcile(QString peerId, MessageStream server, ReconcileRequest request)
{
    Turn t = co_await turn();
    if (!t.key) {
        ReconcileResult none;
        none.outcome = WriteOutcome::failed;
        co_return none;
    }
    auto job = _rows->reconcile(*t.key, _owner, peerId, std::move(server), std::move(request));
    t.guard.release();
    co_return co_await job;
}

QCoro::Task<QList<StoredMessage>> StoredChats::all(QString peerId)
{
    Turn t = co_await turn();
    if (!t.key)
        co_return QList<StoredMessage>();
    auto job = _rows->chat(*t.key, _owner, peerId);
    t.guard.release();
    co_return co_await job;
}

QCoro::Task<ChatSlice> StoredChats::slice(QString peerId, SliceRequest request)
{
    Turn t = co_await turn();
    if (!t.key)
        co_return ChatSlice();
    auto job = _rows->slice(*t.key, _owner, peerId, request);
    t.guard.release();
    co_return co_await job;
}

QCoro::Task<QList<StoredMessage>> StoredChats::byIds(QString peerId, QStringList ids)
{
    Turn t = co_await turn();
    if (!t.key || ids.isEmpty())
        co_return QList<StoredMessage>();
    auto job = _rows->messages(*t.key, _owner, peerId, ids);
    t.guard.release();
    co_return co_await job;
}

QCoro::Task<std::shared_ptr<IdSet>> StoredChats::ids(QString peerId)
{
    Turn t = co_await turn();
    auto job = _rows->ids(_owner, peerId);
    t.guard.release();
    co_return co_await job;
}

QCoro::Task<qsizetype> StoredChats::count(QString peerId)
{
    Turn t = co_await turn();
    auto job = _rows->count(_owner, peerId);
    t.guard.release();
    co_return co_await job;
}

QCoro::Task<std::optional<QString>> StoredChats::chatOf(QString messageId)
{
    Turn t = co_await turn();
    auto job = _rows->chatOf(_owner, messageId);
    t.guard.release();
    co_return co_await job;
}

QCoro::Task<bool> StoredChats::hasChats()
{
    co_return co_await _rows->hasChats(_owner);
}

QCoro::Task<QList<MessageSearchResult>> StoredChats::search(QString needle)
{
    Turn t = co_await turn();
    if (!t.key)
        co_return QList<MessageSearchResult>();
    auto job = _rows->search(*t.key, _owner, needle);
    t.guard.release();
    co_return co_await job;
}

QCoro::Task<QList<ChatSearchHit>> StoredChats::searchChat(QString peerId, QString needle)
{
    Turn t = co_await turn();
    if (!t.key)
        co_return QList<ChatSearchHit>();
    auto job = _rows->searchChat(*t.key, _owner, peerId, needle);
    t.guard.release();
    co_return co_await job;
}

QCoro::Task<> StoredChats::warmSearch()
{
    if (std::exchange(_searchWarmed, true))
        co_return;
    Turn t = co_await turn();
    if (!t.key)
        co_return;
    auto job = _rows->warmSearch(*t.key, _owner);
    t.guard.release();
    co_await job;
}

QCoro::Task<> StoredChats::forgetSealed(QStringList names)
{
    const std::optional<QByteArray> key = co_await _values.key();
    if (!key)
        co_return;
    QList<SealedEntry> entries;
    for (const QString& name : std::as_const(names))
        entries.append({name, std::nullopt});
    co_await _rows->writeSealed(*key, _owner, entries);
}

QCoro::Task<> StoredChats::flush()
{
    co_await _rows->flush();
}

}  // namespace qel
