/*
 * Runs the reads and writes of one owner's chats as jobs on MessageRows. Most methods wrap a
 * single call on `_rows` in a lambda and pass it to inTurn(), which obtains the key, starts the
 * lambda in call order and returns its result. Channel posts take a longer path: they collect in
 * `_waiting` until a writer coroutine, one per channel, hands the batch over in a turn of its own.
 * Reads of a channel and flush() empty the same batches through handOverPosts(), so a batch is
 * taken once, whoever comes first.
 */
#include "storage/stored_chats.h"

#include "base/guarded.h"
#include "base/spawn.h"
#include "storage/sealed_values.h"

#include <QMap>

#include <utility>

namespace qel {

namespace {

QHash<QString, QString> keptTexts(QHash<QString, QString> texts)
{
    texts.removeIf([](const QHash<QString, QString>::iterator it) { return StoredChats::isFailureText(it.value()); });
    return texts;
}

// The answer of a call that found no key.
template<typename T>
QCoro::Task<T> answer(T value)
{
    co_return value;
}

QCoro::Task<> nothing()
{
    co_return;
}

// The job of `start` with the key; without the key, `none` at once.
template<typename Start, typename T>
auto withKey(Start start, T none)
{
    // Both branches must give the same task type, so `none` has to be of the job's own result
    // type: a job that yields WriteOutcome needs a WriteOutcome here.
    return [start, none](const std::optional<QByteArray>& key) { return key ? start(*key) : answer(none); };
}

template<typename Start>
auto withKey(Start start)
{
    return [start](const std::optional<QByteArray>& key) { return key ? start(*key) : nothing(); };
}

}  // namespace

bool StoredChats::isFailureText(const QString& text)
{
    // Only the beginning is compared, so whatever follows the colon makes no difference.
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

StoredChats::~StoredChats() = default;

// Posts waiting in `_waiting` stay: they are written with whatever key their turn finds.
void StoredChats::reset()
{
    _rows->forgetSearchTexts();
}

// The import lock serves only as a wait: the guard is gone at the end of the block, before the key
// is asked for. importLegacy() holds that lock while it calls `_rows` directly; going through
// inTurn() there would make it wait for itself.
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
    // A free gate is not enough: without the check for waiters, a new call could overtake one
    // already queued. On this path the guard stays empty, and inTurn() still calls release() on
    // it.
    if (_values.knownKey() && !_importing && !_gate->isLocked() && !_gate->hasWaiters()) {
        // Nothing waits: the call is handed over before this returns.
        turn.key = _values.knownKey();
        co_return turn;
    }
    turn.guard = co_await _gate->acquire();
    turn.key = co_await keyAfterImport();
    co_return turn;
}

// The turn ends once the job is started, not once it is done, so a slow read does not hold up the
// calls behind it while their order is kept. `start` runs once at most, which is why the lambdas
// may move the captured arguments out. They capture by reference, and this is sound because the
// calling coroutine's frame lives on while it awaits.
template<typename Start>
std::invoke_result_t<Start, const std::optional<QByteArray>&> StoredChats::inTurn(Start start)
{
    Turn t = co_await guarded(this, turn());
    auto job = start(t.key);
    t.guard.release();
    co_return co_await job;
}

QCoro::Task<> StoredChats::saveHistory(QString peerId, QList<ChatMessage> messages, QHash<QString, QString> texts)
{
    const auto start = withKey([&](const QByteArray& key) {
        return _rows->replaceChat(key, _owner, peerId, std::move(messages), keptTexts(std::move(texts)));
    }, WriteOutcome::failed);
    co_await inTurn(start);
}

QCoro::Task<> StoredChats::put(QString peerId, QString oldId, ChatMessage message, std::optional<QString> text)
{
    // The message itself is still written, just without a text.
    if (text && isFailureText(*text))
        text.reset();
    const auto start = withKey([&](const QByteArray& key) {
        return _rows->put(key, _owner, peerId, oldId, std::move(message), std::move(text));
    }, WriteOutcome::failed);
    co_await inTurn(start);
}

QCoro::Task<> StoredChats::putTexts(QString peerId, QList<TextUpdate> texts)
{
    // A failure text is not kept; a read mark that came with one still is.
    QMap<qint64, std::pair<IsoTime, QStringList>> marks;
    // Read marks are grouped by their time in microseconds, to make one markRead() per distinct
    // time. Three failure texts read at T, T and T+1 give two calls, the first with two ids and
    // the second with one.
    texts.removeIf([&](const TextUpdate& u) {
        if (!isFailureText(u.text))
            return false;
        if (u.readAt) {
            auto& at = marks[u.readAt->microsSinceEpoch()];
            at.first = *u.readAt;
            at.second.append(u.id);
        }
        return true;
    });
    const auto start = withKey([&](const QByteArray& key) {
        // When only failure texts came in, nothing is left to write and the rows are not called.
        return texts.isEmpty() ? answer(WriteOutcome::written) : _rows->putTexts(key, _owner, peerId, std::move(texts));
    }, WriteOutcome::failed);
    co_await inTurn(start);
    // Iterating a QMap yields its values, so `at` and `ids` are the two halves of the pair, not
    // the map's key.
    for (const auto& [at, ids] : std::as_const(marks))
        co_await markRead(peerId, ids, at);
}

QCoro::Task<> StoredChats::markRead(QString peerId, QStringList ids, IsoTime readAt)
{
    const auto start = withKey([&](const QByteArray& key) {
        return _rows->markRead(key, _owner, peerId, std::move(ids), readAt);
    }, 0);
    co_await inTurn(start);
}

QCoro::Task<> StoredChats::remove(QString peerId, QString id)
{
    // Needs no key, so it also works when none is available; the turn is taken for the order
    // alone. The same holds for ids(), count() and chatOf().
    const auto start = [&](const std::optional<QByteArray>&) { return _rows->remove(_owner, peerId, id); };
    co_await inTurn(start);
}

QCoro::Task<ReconcileResult> StoredChats::reconcile(QString peerId, MessageStream server, ReconcileRequest request)
{
    ReconcileResult none;
    // Set explicitly so that a missing key is reported as a failure.
    none.outcome = WriteOutcome::failed;
    const auto start = withKey([&](const QByteArray& key) {
        return _rows->reconcile(key, _owner, peerId, std::move(server), std::move(request));
    }, none);
    co_return co_await inTurn(start);
}

QCoro::Task<QList<StoredMessage>> StoredChats::all(QString peerId)
{
    // Without the key the answer is an empty list, which the caller cannot tell from an empty
    // chat.
    const auto start = withKey([&](const QByteArray& key) { return _rows->chat(key, _owner, peerId); }, QList<StoredMessage>());
    co_return co_await inTurn(start);
}

QCoro::Task<ChatSlice> StoredChats::slice(QString peerId, SliceRequest request)
{
    const auto start = withKey([&](const QByteArray& key) { return _rows->slice(key, _owner, peerId, request); }, ChatSlice());
    co_return co_await inTurn(start);
}

QCoro::Task<QList<StoredMessage>> StoredChats::byIds(QString peerId, QStringList ids)
{
    const auto start = withKey([&](const QByteArray& key) {
        return ids.isEmpty() ? answer(QList<StoredMessage>()) : _rows->messages(key, _owner, peerId, ids);
    }, QList<StoredMessage>());
    co_return co_await inTurn(start);
}

QCoro::Task<std::shared_ptr<IdSet>> StoredChats::ids(QString peerId)
{
    const auto start = [&](const std::optional<QByteArray>&) { return _rows->ids(_owner, peerId); };
    co_return co_await inTurn(start);
}

QCoro::Task<qsizetype> StoredChats::count(QString peerId)
{
    const auto start = [&](const std::optional<QByteArray>&) { return _rows->count(_owner, peerId); };
    co_return co_await inTurn(start);
}

QCoro::Task<std::optional<QString>> StoredChats::chatOf(QString messageId)
{
    const auto start = [&](const std::optional<QByteArray>&) { return _rows->chatOf(_owner, messageId); };
    co_return co_await inTurn(start);
}

QCoro::Task<bool> StoredChats::hasChats()
{
    // Takes no turn and needs no key, so it does not wait for a running import.
    co_return co_await _rows->hasChats(_owner);
}

QCoro::Task<QList<MessageSearchResult>> StoredChats::search(QString needle)
{
    const auto start = withKey([&](const QByteArray& key) { return _rows->search(key, _owner, needle); }, QList<MessageSearchResult>());
    co_return co_await inTurn(start);
}

QCoro::Task<QList<ChatSearchHit>> StoredChats::searchChat(QString peerId, QString needle)
{
    const auto start = withKey([&](const QByteArray& key) { return _rows->searchChat(key, _owner, peerId, needle); }, QList<ChatSearchHit>());
    co_return co_await inTurn(start);
}

// ---------------------------------------------------------------- channel posts

void StoredChats::saveChannelHistory(QString channelId, QList<ChannelMessage> posts, HistoryGaps gaps)
{
    WaitingPosts& waiting = _waiting[channelId];
    waiting.batch.history = std::move(posts);
    waiting.batch.historyGaps = std::move(gaps);
    // The new history replaces posts that were still waiting. `at` holds places in `posts`, so the
    // two are cleared together.
    waiting.batch.posts.clear();
    waiting.at.clear();
    scheduleChannelWrite(channelId);
}

void StoredChats::saveChannelPost(QString channelId, ChannelMessage post)
{
    WaitingPosts& waiting = _waiting[channelId];
    // Saving a, b and then a again leaves two posts: the second a overwrites place 0 and b stays
    // at place 1.
    const auto same = waiting.at.constFind(post.id);
    if (same != waiting.at.cend()) {
        waiting.batch.posts[*same] = std::move(post);
    } else {
        // The id and the size are read before the append: the post is moved from there, and its
        // place is the size before it.
        waiting.at.insert(post.id, waiting.batch.posts.size());
        waiting.batch.posts.append(std::move(post));
    }
    scheduleChannelWrite(channelId);
}

void StoredChats::scheduleChannelWrite(const QString& channelId)
{
    WaitingPosts& waiting = _waiting[channelId];
    if (std::exchange(waiting.writing, true))
        return;  // the running writer takes it when its write is done
    // `waiting` must not be used after this: the writer may already have erased the entry.
    qel::spawn(channelWriter(channelId), QStringLiteral("channel save"));
}

std::optional<QCoro::Task<WriteOutcome>> StoredChats::handOverPosts(const std::optional<QByteArray>& key, const QString& channelId)
{
    const auto it = _waiting.find(channelId);
    if (it == _waiting.end() || (!it->batch.history && it->batch.posts.isEmpty()))
        return std::nullopt;
    // The batch is taken even when there is no key. Left in place, it would keep channelWriter()
    // looping without end. `writing` is untouched, since a writer may still be running for the
    // channel.
    PostBatch batch = std::exchange(it->batch, PostBatch());
    it->at.clear();
    if (!key)
        return std::nullopt;  // nothing is stored without the key
    return _rows->writePosts(*key, _owner, channelId, std::move(batch));
}

void StoredChats::sendPostsAhead(const std::optional<QByteArray>& key, const QString& channelId)
{
    if (std::optional<QCoro::Task<WriteOutcome>> write = handOverPosts(key, channelId))
        qel::spawn(std::move(*write), QStringLiteral("channel save"));
}

QCoro::Task<> StoredChats::channelWriter(QString channelId)
{
    // One write at a time: the posts that come meanwhile go together in the next.
    for (;;) {
        // The batch is picked up when the turn comes, not before, so posts saved during the wait
        // go along. If a read or flush() has taken them by then, there is nothing to write.
        const auto start = [&](const std::optional<QByteArray>& key) {
            std::optional<QCoro::Task<WriteOutcome>> write = handOverPosts(key, channelId);
            return write ? std::move(*write) : answer(WriteOutcome::written);
        };
        co_await guarded(this, inTurn(start));
        // Looked up afresh, since `_waiting` may have changed during the wait and old iterators
        // may no longer hold.
        const auto it = _waiting.find(channelId);
        if (it == _waiting.end())
            co_return;
        // Nothing suspends between this check and the erase, so no post can slip in while
        // `writing` is set and no writer is left to take it.
        if (!it->batch.history && it->batch.posts.isEmpty()) {
            _waiting.erase(it);
            co_return;
        }
    }
}

QCoro::Task<QList<ChannelMessage>> StoredChats::channelPosts(QString channelId, qsizetype newest)
{
    // Both calls are made in the same turn with no wait between them, so no other call gets in
    // between the write and the read.
    const auto start = withKey([&](const QByteArray& key) {
        // What waits for the writer reaches the worker ahead of the read.
        sendPostsAhead(key, channelId);
        return _rows->posts(key, _owner, channelId, newest);
    }, QList<ChannelMessage>());
    co_return co_await inTurn(start);
}

QCoro::Task<bool> StoredChats::forgetSealed(QStringList names)
{
    // Without the key nothing sealed can be read either: nothing to remove.
    const std::optional<QByteArray> key = co_await _values.key();
    if (!key)
        co_return true;
    QList<SealedEntry> entries;
    for (const QString& name : std::as_const(names))
        entries.append({name, std::nullopt});
    // All names go in a single call, and the answer is true only if that call reports them
    // written.
    const WriteOutcome outcome = co_await _rows->writeSealed(*key, _owner, entries);
    co_return outcome == WriteOutcome::written;
}

QCoro::Task<> StoredChats::flush()
{
    // Only names are collected, as batches may be taken while the turn is awaited; handOverPosts()
    // checks each again. A channel whose writer has already handed everything over is not listed,
    // and its write is covered by the flush of the rows below.
    QStringList waiting;
    for (auto it = _waiting.cbegin(); it != _waiting.cend(); ++it)
        if (it->batch.history || !it->batch.posts.isEmpty())
            waiting.append(it.key());
    if (!waiting.isEmpty()) {
        // What waits for the writers goes to the worker now, behind what they handed over.
        const auto start = [&](const std::optional<QByteArray>& key) {
            for (const QString& channelId : std::as_const(waiting))
                sendPostsAhead(key, channelId);
            return nothing();
        };
        co_await inTurn(start);
    }
    // Has to come after the hand-over, or the posts just sent would not be waited for.
    co_await _rows->flush();
}

}  // namespace qel
