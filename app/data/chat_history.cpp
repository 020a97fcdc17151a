// The chat's window over its stored messages (paging, jumps, quoted messages, search, saving)
// and the reports of what the user has read.

#include "data/chat_history.h"

#include "api/messages_api.h"
#include "base/guarded.h"
#include "base/log_service.h"
#include "base/spawn.h"
#include "data/chat_texts.h"
#include "data/message_index.h"
#include "data/message_outbox.h"
#include "e2ee/crypto_service.h"
#include "net/ws_client.h"

#include <QCoro/QCoroTimer>

#include <algorithm>
#include <chrono>

namespace qel {

namespace {

const QString kChatHistoryTag = QStringLiteral("Chat");

// Compares what replaceWindow must signal for a row that keeps its id.
bool sameEntry(const ChatEntry& a, const ChatEntry& b)
{
    return a.message == b.message && a.text == b.text && a.state == b.state;
}

// Quoted messages read from the store and kept, at most.
constexpr qsizetype kKeptQuotes = 256;

}  // namespace

ChatHistory::ChatHistory(QString selfId, QString peerId, Services services)
    : _selfId(std::move(selfId)),
      _peerId(std::move(peerId)),
      _owner(QStringLiteral("chat:") + _peerId),
      _s(std::move(services)),
      _reactions(_selfId, _peerId, {_s.store, _s.api, _s.ws, _s.steps})
{
    // The outbox names an owner with each signal, and only sends made under this chat's own tag
    // are handled here.
    connect(&_s.outbox, &MessageOutbox::acked, this, [this](const QString& id, quint64 ticket, const QString& owner) {
        if (owner == _owner)
            onAcked(id, ticket);
    });
    connect(&_s.outbox, &MessageOutbox::unacknowledged, this, [this](quint64 ticket, const QString& owner) {
        if (owner == _owner)
            onUnacknowledged(ticket);
    });
    // Across a reconnect the answer may be newer than what came live: it is taken as it is.
    connect(&_s.ws, &WsClient::connectionEnded, this, [this] {
        // The set is emptied through the pointer as well as let go, so another holder of it would
        // find no live changes left to prefer over the answer.
        if (_changedLive)
            std::exchange(_changedLive, {})->clear();
        _readDuringLoad.clear();
    });
    connect(&_reactions, &ChatReactions::changed, this, &ChatHistory::reactionsChanged);
    connect(&_reactions, &ChatReactions::reset, this, &ChatHistory::reactionsReset);
}

ChatHistory::~ChatHistory()
{
    // The rows entered their ids in the index under this peer, so they are taken out again when
    // the window goes.
    _s.index.clear(_peerId);
}

// --- the window ----------------------------------------------------------------------------------

int ChatHistory::indexOf(const QString& messageId) const
{
    // Changes that move rows only mark the map as stale. It is rebuilt at the next lookup, so
    // several removals in a row cost one rebuild.
    if (!_rowsValid)
        rebuildRows();
    return _rows.value(messageId, -1);
}

void ChatHistory::rebuildRows() const
{
    _rows.clear();
    _rows.reserve(_entries.size());
    for (int row = 0; row < _entries.size(); ++row)
        _rows.insert(_entries[row].message.id, row);
    _rowsValid = true;
}

bool ChatHistory::belongsHere(const ChatMessage& m) const
{
    if (isSavedMessages())
        return m.senderId == _selfId && m.receiverId == _selfId;
    return (m.senderId == _peerId && m.receiverId == _selfId) || (m.senderId == _selfId && m.receiverId == _peerId);
}

ChatEntry ChatHistory::entryOf(StoredMessage stored) const
{
    ChatEntry e;
    e.message = std::move(stored.message);
    // A deleted message gets no text here, even if the store still gave one.
    if (!e.message.deletedAt) {
        e.text = std::move(stored.text);
        // A failure is shown, never stored: it is known for this session.
        if (!e.text) {
            const auto failed = _undecrypted.constFind(e.message.id);
            if (failed != _undecrypted.cend())
                e.text = *failed;
        }
    }
    if (e.isLocal()) {
        // A send that was stored before its ack, of an earlier run: nobody waits for that ack.
        const auto sending = _outgoing.constFind(e.message.id);
        e.state = sending == _outgoing.cend() ? ChatEntry::State::failed : sending->state;
    }
    return e;
}

void ChatHistory::setEdges(bool atStart, bool atEnd)
{
    if (atStart == _atStart && atEnd == _atEnd)
        return;
    _atStart = atStart;
    _atEnd = atEnd;
    Q_EMIT edgesChanged();
}

void ChatHistory::append(ChatEntry entry)
{
    // A local id lasts only until the server gives its own, so it is kept out of the index.
    if (!entry.isLocal())
        _s.index.add(entry.message.id, _peerId);
    // Appending moves no other row, so a valid map just takes the new id and need not be rebuilt.
    if (_rowsValid)
        _rows.insert(entry.message.id, int(_entries.size()));
    _entries.append(std::move(entry));
    Q_EMIT inserted(int(_entries.size()) - 1, 1);
    trimFront();
    // The row is counted anew because trimFront may have removed rows. With a full window of
    // kWindowRows, the message is inserted at row kWindowRows and arrives at kWindowRows - 1.
    Q_EMIT arrived(int(_entries.size()) - 1);
}

void ChatHistory::removeRows(int first, int count)
{
    if (count <= 0)
        return;
    _entries.remove(first, count);
    // The rows behind the gap have moved up, so their numbers in the map no longer hold.
    _rowsValid = false;
    Q_EMIT removed(first, count);
}

void ChatHistory::trimFront()
{
    const int excess = count() - kWindowRows;
    if (excess <= 0)
        return;
    removeRows(0, excess);
    // The rows dropped are still in the store. The window no longer reaches the start, which lets
    // loadOlder fetch them again.
    setEdges(false, _atEnd);
}

void ChatHistory::trimBack()
{
    const int excess = count() - kWindowRows;
    if (excess <= 0)
        return;
    removeRows(kWindowRows, excess);
    // Likewise at the other end: with _atEnd false, loadNewer reads the dropped rows back when
    // they are needed.
    setEdges(_atStart, false);
}

void ChatHistory::noteText(const QString& id, const std::optional<QString>& text, bool deleted)
{
    // Only the step between no failed texts and some is signalled. A second failure, or the repair
    // of one among several, passes silently.
    const bool wasEmpty = _undecrypted.isEmpty();
    if (text && !deleted && isDecryptErrorText(*text))
        _undecrypted.insert(id, *text);
    else
        _undecrypted.remove(id);
    if (wasEmpty != _undecrypted.isEmpty())
        Q_EMIT decryptErrorsChanged(!_undecrypted.isEmpty());
}

void ChatHistory::setText(int row, std::optional<QString> text)
{
    ChatEntry& e = _entries[row];
    // This must come before the move below, which would leave noteText an emptied text to judge.
    noteText(e.message.id, text, e.isDeleted());
    e.text = std::move(text);
}

void ChatHistory::replaceWindow(QList<ChatEntry> entries, bool atStart, bool atEnd)
{
    // A movePage still waiting for its slice compares this number afterwards and drops a page read
    // for the old window.
    ++_windowGeneration;
    bool sameRows = entries.size() == _entries.size();
    for (int row = 0; sameRows && row < entries.size(); ++row)
        sameRows = entries[row].message.id == _entries[row].message.id;
    for (const ChatEntry& e : std::as_const(entries))
        if (!e.isLocal())
            _s.index.add(e.message.id, _peerId);
    // With the same ids in the same order, only the rows that differ are signalled and the view is
    // not reset. The id map stays valid too, as no row moves.
    if (sameRows) {
        QList<int> touched;
        // The rows are compared before the new list is moved in, and signalled after it, so that
        // listeners read the new content.
        for (int row = 0; row < entries.size(); ++row)
            if (!sameEntry(entries[row], _entries[row]))
                touched.append(row);
        _entries = std::move(entries);
        setEdges(atStart, atEnd);
        for (int row : std::as_const(touched))
            Q_EMIT changed(row);
        return;
    }
    _entries = std::move(entries);
    _rowsValid = false;
    // Set directly and not through setEdges, so that both edges are already right when reset is
    // handled. The edges signal then follows even if neither changed.
    _atStart = atStart;
    _atEnd = atEnd;
    Q_EMIT reset();
    Q_EMIT edgesChanged();
}

void ChatHistory::loadOlder()
{
    // One page is read at a time, in either direction, and an empty window has no row to read on
    // from.
    if (_moving || _atStart || _entries.isEmpty())
        return;
    _s.steps.spawn(movePage(true), QStringLiteral("older messages"));
}

void ChatHistory::loadNewer()
{
    if (_moving || _atEnd || _entries.isEmpty())
        return;
    _s.steps.spawn(movePage(false), QStringLiteral("newer messages"));
}

QCoro::Task<> ChatHistory::movePage(bool older)
{
    _moving = true;
    // These three record what may change during the wait: the window being replaced, a live
    // message arriving, and the end row being trimmed or renamed.
    const quint64 generation = _windowGeneration;
    const quint64 live = _liveArrivals;
    const QString anchor = older ? _entries.first().message.id : _entries.last().message.id;
    SliceRequest request;
    request.anchor = anchor;
    request.withAnchor = false;
    (older ? request.before : request.after) = kPageRows;
    ChatSlice slice;
    try {
        slice = co_await guarded(this, _s.store.loadChatSlice(_peerId, request));
    } catch (const std::exception& e) {
        Log::warn(kChatHistoryTag, QStringLiteral("Messages of %1 not read: %2").arg(_peerId, QString::fromUtf8(e.what())));
    }
    // Cleared before the check below, since its early return must leave paging open for the next
    // request.
    _moving = false;
    // The window was read anew or lost that end meanwhile: the screen asks again.
    if (generation != _windowGeneration || _entries.isEmpty()
        || (older ? _entries.first().message.id : _entries.last().message.id) != anchor)
        co_return;
    QList<ChatEntry> page;
    page.reserve(slice.rows.size());
    // Rows already listed are skipped: a message that came live during the read could be in both
    // the window and the slice.
    for (StoredMessage& s : slice.rows)
        if (indexOf(s.message.id) < 0)
            page.append(entryOf(std::move(s)));
    for (const ChatEntry& e : std::as_const(page))
        if (!e.isLocal())
            _s.index.add(e.message.id, _peerId);
    const int n = int(page.size());
    if (older) {
        if (n > 0) {
            // The older rows must come first, so the window is appended to the page and the whole
            // becomes the new window.
            page.append(std::move(_entries));
            _entries = std::move(page);
            _rowsValid = false;
            Q_EMIT inserted(0, n);
        }
        setEdges(slice.atStart, _atEnd);
        // Once the window is full, each older row added pushes one off the newest end, and _atEnd
        // turns false.
        trimBack();
    } else {
        if (n > 0) {
            const int first = count();
            _entries.append(std::move(page));
            _rowsValid = false;
            Q_EMIT inserted(first, n);
        }
        // A live message stored while the page was read may be past it.
        const bool atEnd = slice.atEnd && live == _liveArrivals;
        setEdges(_atStart, atEnd);
        trimFront();
        // The slice ended the chat when it was read, but something came live since, so reading
        // goes on from the new last row. _moving is already false here, so the call is not turned
        // away.
        if (slice.atEnd && !atEnd)
            loadNewer();
    }
}

QCoro::Task<bool> ChatHistory::showAround(QString messageId)
{
    if (indexOf(messageId) >= 0)
        co_return true;
    const quint64 live = _liveArrivals;
    SliceRequest request;
    request.anchor = messageId;
    request.before = kPageRows;
    request.after = kPageRows;
    ChatSlice slice;
    try {
        slice = co_await guarded(this, _s.store.loadChatSlice(_peerId, request));
    } catch (const StepAbandoned&) {
        co_return false;  // gone: the caller still has its answer
    }
    // With no rows the window stays as it was, and the caller learns that the message cannot be
    // shown.
    if (slice.rows.isEmpty())
        co_return false;
    // Asked again because a page or another jump may have listed the message during the wait.
    // Replacing the window would then throw away rows for nothing.
    if (indexOf(messageId) >= 0)
        co_return true;
    QList<ChatEntry> entries;
    entries.reserve(slice.rows.size());
    for (StoredMessage& s : slice.rows)
        entries.append(entryOf(std::move(s)));
    const bool atEnd = slice.atEnd && live == _liveArrivals;
    replaceWindow(std::move(entries), slice.atStart, atEnd);
    if (slice.atEnd && !atEnd)
        loadNewer();
    co_return true;
}

QCoro::Task<> ChatHistory::showNewest()
{
    // A live message stored while the newest are read comes after them: read again.
    for (int attempt = 0; attempt < 3 && !_atEnd; ++attempt) {
        const quint64 live = _liveArrivals;
        SliceRequest request;
        request.before = kPageRows - 1;
        ChatSlice slice = co_await guarded(this, _s.store.loadChatSlice(_peerId, request));
        // The slice is dropped when a live message came during the read. After three such reads
        // the window simply stays where it was.
        if (_atEnd || live != _liveArrivals)
            continue;
        QList<ChatEntry> entries;
        entries.reserve(slice.rows.size());
        for (StoredMessage& s : slice.rows)
            entries.append(entryOf(std::move(s)));
        replaceWindow(std::move(entries), slice.atStart, true);
    }
}

// Looks in the window, then among the kept quotes, and otherwise starts a read and returns null
// with reading set; quoteLoaded tells when to ask again. The pointer leads into those containers,
// so it must not be held across a change to them.
const ChatEntry* ChatHistory::quoted(const QString& messageId, bool* reading)
{
    if (reading)
        *reading = false;
    const int row = indexOf(messageId);
    if (row >= 0)
        return &_entries[row];
    const auto known = _quotes.constFind(messageId);
    // A kept entry without a value means the read found nothing or failed. It answers null and
    // starts no new read.
    if (known != _quotes.cend())
        return known->has_value() ? &**known : nullptr;
    if (messageId.isEmpty())
        return nullptr;
    // Repeated calls for the same id while its read is under way share that one read.
    if (!_quoting.contains(messageId)) {
        _quoting.insert(messageId);
        _s.steps.spawn(loadQuote(messageId), QStringLiteral("quoted message"));
    }
    if (reading)
        *reading = true;
    return nullptr;
}

QCoro::Task<> ChatHistory::loadQuote(QString messageId)
{
    QList<StoredMessage> found;
    try {
        const QStringList ids{messageId};
        found = co_await guarded(this, _s.store.loadChatMessagesById(_peerId, ids));
    } catch (const std::exception&) {
        found.clear();
    }
    _quoting.remove(messageId);
    // At 256 quotes the whole set is dropped, not just the oldest. A quote still on screen is read
    // again when it is next asked for.
    if (_quotes.size() >= kKeptQuotes)
        _quotes.clear();
    if (found.isEmpty())
        _quotes.insert(messageId, std::nullopt);
    else
        _quotes.insert(messageId, entryOf(std::move(found.first())));
    Q_EMIT quoteLoaded(messageId);
}

// The coroutine keeps its own share of the lock, so the lock stays alive while waiting even if
// this object goes.
QCoro::Task<AsyncLock::Guard> ChatHistory::turnOf(std::shared_ptr<AsyncLock> lock)
{
    co_return co_await lock->acquire();
}

QCoro::Task<QStringList> ChatHistory::search(QString query)
{
    QList<ChatSearchHit> hits;
    try {
        // The turn is held until the hits are in, so the search does not overlap work done under
        // the same lock.
        const AsyncLock::Guard turn = co_await guarded(this, turnOf(_applying));
        hits = co_await guarded(this, _s.store.searchChat(_peerId, query));
    } catch (const StepAbandoned&) {
        co_return QStringList();  // gone: the caller still has its answer
    }
    QStringList ids;
    ids.reserve(hits.size());
    // A send of ours stored under its local id when the search began may have the server's id now.
    for (const ChatSearchHit& h : hits)
        ids.append(_sentAs.value(h.messageId, h.messageId));
    co_return ids;
}

// Walks the stored messages from the oldest on, a page for each call. The cursor carries the last
// id read, which is the next anchor and is itself left out so that no row comes twice.
QCoro::Task<QList<StoredMessage>> ChatHistory::readPage(std::shared_ptr<Cursor> cursor)
{
    constexpr int kPage = 1000;
    if (cursor->done)
        co_return QList<StoredMessage>();
    SliceRequest request;
    if (cursor->after) {
        request.anchor = cursor->after;
        request.withAnchor = false;
        request.after = kPage;
    } else {
        request.fromStart = true;
        request.after = kPage - 1;
    }
    ChatSlice slice = co_await _s.store.loadChatSlice(_peerId, request);
    // An empty page ends the walk as well; otherwise a caller looping until done would ask at the
    // same anchor forever.
    cursor->done = slice.atEnd || slice.rows.isEmpty();
    if (!slice.rows.isEmpty())
        cursor->after = slice.rows.last().message.id;
    co_return std::move(slice.rows);
}

QCoro::Task<qsizetype> ChatHistory::storedCount()
{
    co_return co_await _s.store.chatMessageCount(_peerId);
}

// Stores the message in the place of oldId, as when a local id gives way to the server's; an empty
// oldId means the id has not changed. The write is spawned, so a failure does not come back to the
// caller.
void ChatHistory::save(const ChatMessage& message, const std::optional<QString>& text, const QString& oldId)
{
    _s.steps.spawn(_s.store.replaceChatMessage(_peerId, oldId.isEmpty() ? message.id : oldId, message, text),
                   QStringLiteral("chat history save"));
}

void ChatHistory::saveText(const ChatMessage& message, const QString& text)
{
    _s.steps.spawn(_s.store.saveChatTexts(_peerId, {{message.id, message.content, text}}), QStringLiteral("chat text save"));
}

// --- read receipts -------------------------------------------------------------------------------

bool ChatHistory::isUnreadIncoming(const ChatMessage& m) const
{
    // The server does not know local ids, so no read report can name one.
    return m.senderId == _peerId && !m.readAt && !m.deletedAt && !m.id.startsWith(QLatin1String("local-"));
}

void ChatHistory::setViewed(bool viewed)
{
    // A count and not a flag, so the chat stays viewed until each view that opened it has closed.
    // The floor of 0 keeps an extra close from cancelling a later open.
    _viewers = std::max(0, _viewers + (viewed ? 1 : -1));
    if (!viewed || _viewers == 0)
        return;
    // These ids need not have a row in the window. One that appears here and in the rows below is
    // reported once, as reportRead drops repeats.
    QStringList ids = _unreadServer;
    for (const ChatEntry& e : std::as_const(_entries))
        if (isUnreadIncoming(e.message))
            ids.append(e.message.id);
    markIncomingAsRead(ids);
}

void ChatHistory::markIncomingAsRead(const QStringList& ids)
{
    // Nothing is reported while nobody views the chat; setViewed gathers the unread rows once
    // somebody does.
    if (_viewers == 0 || ids.isEmpty())
        return;
    if (_toReport.isEmpty())
        _toReport = ids;
    else
        _toReport += ids;
    // A run already under way also takes the ids added above, since it loops until _toReport is
    // empty.
    if (!_reporting) {
        _reporting = true;
        _s.steps.spawn(reportRead(), QStringLiteral("read reports"));
    }
}

// A frame's worth of ids a turn of the event loop: the server may list 100,000 unread messages.
// The first frame goes before this returns. The rows get the read marks reported, so that the
// server's copy with them is no change at the next load.
QCoro::Task<> ChatHistory::reportRead()
{
    const IsoTime now = IsoTime::nowUtc();
    QStringList reported;
    while (!_toReport.isEmpty()) {
        const qsizetype n = std::min<qsizetype>(_toReport.size(), WsClient::kReadIdsPerFrame);
        QStringList fresh;
        fresh.reserve(n);
        for (qsizetype i = 0; i < n; ++i) {
            const QString& id = _toReport.at(i);
            // _reported outlives the run, so an id sent earlier is not sent again, and a frame
            // left with no fresh ids is not sent at all.
            if (!_reported.contains(id)) {
                _reported.insert(id);
                fresh.append(id);
            }
        }
        // Taken off before the pause, during which markIncomingAsRead may add more ids at the end.
        _toReport.remove(0, n);
        if (!fresh.isEmpty())
            _s.ws.markAsRead(fresh, _peerId);
        reported += fresh;
        // There is no pause after the last frame: ids for two and a half frames go as three frames
        // with two pauses.
        if (!_toReport.isEmpty())
            co_await guarded(this, QCoro::sleepFor(std::chrono::milliseconds(0)));
    }
    _unreadServer.removeIf([&](const QString& id) { return _reported.contains(id); });
    // Nothing waits between the loop's last check and this line, so no id can slip into _toReport
    // and be left without a run to report it.
    _reporting = false;
    if (reported.isEmpty())
        co_return;
    // While _opening is set, the marks are only collected, with the time of the latest run, and
    // not written to the store here.
    if (_opening) {
        for (const QString& id : std::as_const(reported))
            _marksAfterOpen.insert(id);
        _marksAt = now;
    } else {
        _s.steps.spawn(_s.store.markMessagesAsRead(_peerId, std::move(reported), now), QStringLiteral("read marks"));
    }
}

}  // namespace qel
