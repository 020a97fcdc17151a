// Opening a chat: its newest stored messages first, then the server's copy laid over the stored
// rows on the store's worker, then the window read again, the newest messages without a text
// opened ahead for the window, and all messages without a text opened in runs of the peer's
// session.

#include "data/chat_history.h"

#include "api/messages_api.h"
#include "base/guarded.h"
#include "base/log_service.h"
#include "base/spawn.h"
#include "data/chat_texts.h"
#include "data/history_stream.h"
#include "e2ee/crypto_service.h"
#include "net/ws_client.h"

#include <QTimer>

#include <QCoro/QCoroSignal>

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

namespace qel {

namespace {

const QString kHistoryLoadTag = QStringLiteral("Chat");

// Until the socket is up, it stops trying, or `limit` has passed.
QCoro::Task<> whileConnecting(WsClient& ws, std::chrono::milliseconds limit)
{
    QTimer wake;
    wake.setSingleShot(true);
    const auto now = [&wake] { wake.start(0); };
    QObject::connect(&ws, &WsClient::isConnectedChanged, &wake, now);
    QObject::connect(&ws, &WsClient::stopped, &wake, now);
    wake.start(limit);
    auto woken = qCoro(&wake, &QTimer::timeout);
    co_await woken;
}

}  // namespace

QCoro::Task<> ChatHistory::open()
{
    if (_opening)
        co_return;
    _opening = true;
    // Each step below ends by itself (StepAbandoned) once the chat is gone, and so does this.
    if (!_storedShown)
        co_await loadStored();
    co_await loadServer();
    if (_loading) {
        _loading = false;
        Q_EMIT loadingChanged(false);
    }
    co_await _reactions.load();
    // The messages that came without a text are opened behind what is shown.
    QStringList missing = std::exchange(_missing, {});
    QSet<QString> edited = std::exchange(_missingEdited, {});
    if (!missing.isEmpty())
        co_await openMissing(std::move(missing), std::move(edited));
    _opening = false;
    if (!_marksAfterOpen.isEmpty())
        _s.steps.spawn(_s.store.markMessagesAsRead(_peerId, std::exchange(_marksAfterOpen, {}).values(), _marksAt),
                       QStringLiteral("read marks"));
}

// The newest stored messages go in front of what the chat holds (live ones): they are older.
QCoro::Task<> ChatHistory::loadStored()
{
    try {
        SliceRequest newest;
        newest.before = kPageRows - 1;
        ChatSlice slice = co_await guarded(this, _s.store.loadChatSlice(_peerId, newest));
        QSet<QString> shownContents;
        for (const ChatEntry& e : std::as_const(_entries))
            if (!e.message.content.isEmpty())
                shownContents.insert(e.message.content);
        QList<ChatEntry> stored;
        stored.reserve(slice.rows.size() + _entries.size());
        for (StoredMessage& s : slice.rows) {
            if (indexOf(s.message.id) >= 0)
                continue;
            // A send read from the store under its local id while the chat already shows it
            // under the server's: the envelope is the same.
            if (s.message.id.startsWith(QLatin1String("local-")) && shownContents.contains(s.message.content))
                continue;
            stored.append(entryOf(std::move(s)));
        }
        if (_entries.isEmpty()) {
            replaceWindow(std::move(stored), slice.atStart, true);
        } else if (!stored.isEmpty()) {
            for (const ChatEntry& e : std::as_const(stored))
                if (!e.isLocal())
                    _s.index.add(e.message.id, _peerId);
            const int n = int(stored.size());
            stored.append(std::move(_entries));
            _entries = std::move(stored);
            _rowsValid = false;
            Q_EMIT inserted(0, n);
            setEdges(slice.atStart, _atEnd);
        }
    } catch (const std::exception& e) {
        Log::warn(kHistoryLoadTag, QStringLiteral("Stored history could not be read: ") + QString::fromUtf8(e.what()));
    }
    _storedShown = true;
    if (_loading && !_entries.isEmpty()) {
        _loading = false;
        Q_EMIT loadingChanged(false);
    }
    // Every id of the chat, so that an ack or a message naming one of them is refused.
    const std::shared_ptr<IdSet> ids = co_await guarded(this, _s.store.loadChatIds(_peerId));
    if (ids)
        _s.index.addAll(_peerId, *ids);
    _idsKnown = true;
}

QCoro::Task<> ChatHistory::loadServer()
{
    const AsyncLock::Guard loading = co_await guarded(this, turnOf(_serverLoad));
    // A text that did not open is not kept: only a new answer lists its row to be opened again.
    if (_servedOn != 0 && _servedOn == _s.ws.liveConnection() && _undecrypted.isEmpty()) {
        // The last answer is in the rows, and every change since came over this connection and
        // reached them, whether a screen showed the chat or not: the rows are the server's copy.
        const AsyncLock::Guard turn = co_await guarded(this, turnOf(_applying));
        co_await reloadWindow();
        markIncomingAsRead(_unreadServer);
        co_return;
    }
    _servedOn = 0;
    try {
        QCoro::Task<quint64> load = fetchAndLay({}, {});
        _servedOn = co_await load;
    } catch (const std::exception& e) {
        Log::warn(kHistoryLoadTag, QStringLiteral("History of %1 not loaded: %2").arg(_peerId, QString::fromUtf8(e.what())));
    }
}

QCoro::Task<> ChatHistory::catchUp(MarksTake take, MarksCounted counted)
{
    // At start the friends come from the store before the socket is up, and an answer asked for
    // before it is up serves no open: the catch-up gives it the time an upgrade gets.
    if (!_s.ws.isConnected() && _s.ws.isActive())
        co_await guarded(this, whileConnecting(_s.ws, _s.ws.timing().handshakeTimeout));
    const AsyncLock::Guard loading = co_await guarded(this, turnOf(_serverLoad));
    _servedOn = 0;
    QCoro::Task<quint64> load = fetchAndLay(std::move(take), std::move(counted));
    const quint64 served = co_await load;
    _servedOn = served;
}

QCoro::Task<quint64> ChatHistory::fetchAndLay(MarksTake take, MarksCounted counted)
{
    // Taken before the request goes out: what changes after the server writes its answer comes
    // over this connection, if it stays up, and reaches the rows unless a write fails.
    const quint64 connection = _s.ws.liveConnection();
    const quint64 missed = _rowsMissed;
    // Kept out of memory and taken a run at a time; the marks are read as it is spooled.
    std::shared_ptr<api::ListSpool> spool;
    const auto changed = std::make_shared<LockedIds>();
    _changedLive = changed;
    try {
        SpooledHistory answer = co_await guarded(this, _s.api.historySpool(_peerId, std::move(take)));
        spool = std::move(answer.entries);
        if (counted)
            counted(answer.marks);
    } catch (const std::exception&) {
        _changedLive.reset();
        _readDuringLoad.clear();
        throw;
    }
    const AsyncLock::Guard turn = co_await guarded(this, turnOf(_applying));
    ReconcileRequest request;
    request.selfId = _selfId;
    request.keep = _live;
    request.changed = changed;
    auto gaps = std::make_shared<HistoryGaps>();
    request.gaps = gaps;
    MessageStream stream = historyStream(std::move(spool), _selfId, _peerId, gaps);
    ReconcileResult result;
    std::optional<QString> unread;
    try {
        result = co_await guarded(this, _s.store.reconcileChat(_peerId, std::move(stream), std::move(request)));
    } catch (const std::exception& e) {
        unread = QString::fromUtf8(e.what());
    }
    const bool keptLive = _changedLive == changed;
    if (keptLive) {
        _changedLive.reset();
        for (const MessagesReadEvent& e : std::exchange(_readDuringLoad, {}))
            _s.steps.spawn(_s.store.markMessagesAsRead(_peerId, e.messageIds, e.readAt), QStringLiteral("read marks"));
    }
    if (unread) {
        Log::warn(kHistoryLoadTag, QStringLiteral("History of %1 not loaded: %2").arg(_peerId, *unread));
        co_return quint64(0);
    }
    if (result.outcome != WriteOutcome::written) {
        Log::warn(kHistoryLoadTag, QStringLiteral("History of %1 not taken: the store could not be written").arg(_peerId));
        co_return quint64(0);
    }
    if (result.ids) {
        _s.index.addAll(_peerId, *result.ids);
        _idsKnown = true;
    }
    takeDelivered(result.delivered);
    _unreadServer = std::move(result.unread);
    // A window never read from the rows has nothing to read again: the open reads it.
    if (_storedShown)
        co_await reloadWindow();
    markIncomingAsRead(_unreadServer);
    // Those a load before this one found edited stay so until opened: this one finds their rows
    // unchanged.
    _missing = std::move(result.missing);
    _missingEdited.unite(result.edited);
    // A connection's number is never given again: the open that finds it still up knows that it
    // lasted from the request on. The stored copy of an entry that did not read may be stale, so
    // that answer serves no open; a cut one does, as the next would be cut the same way and
    // leave the rows older than its first where they are.
    co_return gaps->unreadable.isEmpty() && missed == _rowsMissed ? connection : quint64(0);
}

void ChatHistory::rowsMissedAChange()
{
    ++_rowsMissed;
    _servedOn = 0;
}

void ChatHistory::noteChangedLive(const QString& id)
{
    if (_changedLive)
        _changedLive->insert(id);
}

// Our sends the server's copy has: their tickets end, and their texts are kept under their ids.
void ChatHistory::takeDelivered(const QList<ReconcileResult::Delivered>& delivered)
{
    auto crypto = _s.crypto;
    for (const ReconcileResult::Delivered& d : delivered) {
        for (auto ticket = _tickets.begin(); ticket != _tickets.end();) {
            if (ticket.value() == d.localId)
                ticket = _tickets.erase(ticket);
            else
                ++ticket;
        }
        _outgoing.remove(d.localId);
        _live->insert(d.serverId);
        if (d.text)
            _s.steps.spawn(crypto->cacheMessagePlaintext(d.serverId, *d.text), QStringLiteral("plaintext cache"));
    }
}

// The window read again from the rows: the same place (the newest, or around its middle).
QCoro::Task<> ChatHistory::reloadWindow()
{
    const quint64 live = _liveArrivals;
    SliceRequest request;
    QString middle;
    for (int row = count() / 2; !_atEnd && row < count(); ++row) {
        if (!_entries[row].isLocal()) {
            middle = _entries[row].message.id;
            break;
        }
    }
    if (middle.isEmpty()) {
        request.before = std::max(count(), kPageRows) - 1;
    } else {
        request.anchor = middle;
        request.before = count() / 2;
        request.after = count() - count() / 2;
    }
    ChatSlice slice = co_await guarded(this, _s.store.loadChatSlice(_peerId, request));
    if (slice.rows.isEmpty() && !middle.isEmpty()) {
        // The message it stood at is gone: the newest.
        SliceRequest newest;
        newest.before = kPageRows - 1;
        slice = co_await guarded(this, _s.store.loadChatSlice(_peerId, newest));
    }
    QList<ChatEntry> entries;
    entries.reserve(slice.rows.size());
    QSet<QString> read;
    for (StoredMessage& s : slice.rows) {
        read.insert(s.message.id);
        entries.append(entryOf(std::move(s)));
    }
    bool atEnd = slice.atEnd;
    if (live != _liveArrivals) {
        if (_atEnd && atEnd) {
            // What came meanwhile stays at the end, and so do our sends stored after the read.
            for (const ChatEntry& e : std::as_const(_entries))
                if (!read.contains(e.message.id) && (_live->contains(e.message.id) || _outgoing.contains(e.message.id)))
                    entries.append(e);
        } else {
            atEnd = false;
        }
    }
    replaceWindow(std::move(entries), slice.atStart, atEnd);
}

QCoro::Task<> ChatHistory::openMissing(QStringList ids, QSet<QString> edited)
{
    // The oldest first, in a short run: a chat that began while away begins with the peer's
    // first message, which makes the session the newest are opened with.
    const qsizetype first = std::min<qsizetype>(ids.size(), kPageRows);
    QList<TextUpdate> none;
    QList<TextUpdate> opened = co_await openPart(ids.mid(0, first), edited, std::move(none));
    saveOpened(std::move(opened));
    co_await openNewestAhead(ids.size() - first, edited);
    // Each run's texts go to the store once the next run has read what it needs from it: the
    // store writes them while the crypto worker opens that run.
    for (qsizetype from = first; from < ids.size(); from += kRunMessages) {
        QList<TextUpdate> part = co_await openPart(ids.mid(from, kRunMessages), edited, std::move(opened));
        opened = std::move(part);
    }
    saveOpened(std::move(opened));
    _shownAhead.clear();
}

// The peer's messages at the window's end without a text are opened ahead of the `missing` in
// front of them and shown; their rows take the texts once they are opened in order.
QCoro::Task<> ChatHistory::openNewestAhead(qsizetype missing, QSet<QString> edited)
{
    if (isSavedMessages() || !_atEnd)
        co_return;
    QList<ChatMessage> newest;
    for (int row = count() - 1; row >= 0 && newest.size() < kPageRows; --row) {
        const ChatEntry& e = _entries[row];
        if (!e.isLocal() && !e.isDeleted() && !e.text && !isOwn(e.message) && !edited.contains(e.message.id))
            newest.prepend(e.message);
    }
    if (newest.isEmpty())
        co_return;
    auto crypto = _s.crypto;
    QList<std::optional<QString>> texts;
    try {
        texts = co_await guarded(this, crypto->openAhead(_peerId, newest, missing + kMaxSkippedMessageKeys));
    } catch (const std::exception& error) {
        Log::warn(kHistoryLoadTag, QStringLiteral("The newest messages of %1 not opened ahead: %2")
                                       .arg(_peerId, QString::fromUtf8(error.what())));
        co_return;
    }
    for (qsizetype i = 0; i < newest.size() && i < texts.size(); ++i) {
        if (!texts[i])
            continue;
        const int row = indexOf(newest[i].id);
        if (row < 0)
            continue;
        const ChatEntry& e = _entries[row];
        if (e.text || e.isDeleted() || e.message.content != newest[i].content)
            continue;  // a live event had its say meanwhile
        setText(row, *texts[i]);
        _shownAhead.insert(newest[i].id);
        Q_EMIT changed(row);
    }
}

// Messages without a text, in the server's order: the peer's are opened in runs of its session
// (in chain order: a message of the peer opened on its own ends the run before it), our own take
// the text kept for them, and edited ones are opened anew.
QCoro::Task<QList<TextUpdate>> ChatHistory::openPart(QStringList ids, QSet<QString> edited, QList<TextUpdate> before)
{
    QList<StoredMessage> stored;
    try {
        stored = co_await guarded(this, _s.store.loadChatMessagesById(_peerId, ids));
    } catch (const std::exception&) {
        stored.clear();
    }
    // The texts of the run before, once this one no longer waits for the store, or before it
    // asks the crypto service anything else.
    auto held = std::make_shared<QList<TextUpdate>>(std::move(before));
    const std::function<void()> saveHeld = whileAlive(this, [this, held] { saveOpened(std::exchange(*held, {})); });
    QList<std::pair<ChatMessage, QString>> opened;
    QList<ChatMessage> run;
    for (StoredMessage& s : stored) {
        if (s.message.deletedAt || s.text)
            continue;  // a live event had its say meanwhile
        const ChatMessage& m = s.message;
        const bool fresh = edited.contains(m.id);
        const bool peers = !isOwn(m) && !isSavedMessages();
        if (peers && !fresh) {
            run.append(m);
            continue;
        }
        if (peers && !run.isEmpty()) {
            const QList<std::pair<ChatMessage, QString>> texts = co_await guarded(this, openRunTexts(std::move(run), saveHeld));
            opened += texts;
            run.clear();
        }
        saveHeld();
        const QString text = co_await guarded(this, textOf(m, fresh));
        opened.append({m, text});
    }
    if (!run.isEmpty()) {
        const QList<std::pair<ChatMessage, QString>> texts = co_await guarded(this, openRunTexts(std::move(run), saveHeld));
        opened += texts;
    }
    saveHeld();
    co_return applyOpened(opened);
}

QCoro::Task<QList<std::pair<ChatMessage, QString>>> ChatHistory::openRunTexts(QList<ChatMessage> run, std::function<void()> storeIdle)
{
    auto crypto = _s.crypto;
    const QList<CryptoService::RunText> texts = co_await crypto->openRun(_peerId, run, std::move(storeIdle));
    QList<std::pair<ChatMessage, QString>> opened;
    opened.reserve(run.size());
    for (qsizetype i = 0; i < run.size(); ++i) {
        const ChatMessage& m = run[i];
        if (i < texts.size() && texts[i].text) {
            opened.append({m, *texts[i].text});
            continue;
        }
        QString failure = chat_text::decryptErrorPrefix;
        try {
            if (i < texts.size() && texts[i].error)
                std::rethrow_exception(texts[i].error);
        } catch (const std::exception& error) {
            failure = decryptErrorText(error);
            Log::warn(kHistoryLoadTag, QStringLiteral("Message %1 from %2 not decrypted: %3")
                                .arg(m.id, m.senderId, QString::fromUtf8(error.what())));
        } catch (...) {
        }
        opened.append({m, failure});
    }
    co_return opened;
}

QList<TextUpdate> ChatHistory::applyOpened(const QList<std::pair<ChatMessage, QString>>& opened)
{
    QList<TextUpdate> updates;
    updates.reserve(opened.size());
    for (const auto& [m, text] : opened) {
        const int row = indexOf(m.id);
        // A text shown ahead is not in the row yet.
        const bool shownAhead = _shownAhead.remove(m.id);
        if (row >= 0) {
            const ChatEntry& e = _entries[row];
            if (e.isDeleted() || e.message.content != m.content || (e.text == text && !shownAhead))
                continue;
            if (e.text != text) {
                setText(row, text);
                Q_EMIT changed(row);
            }
        } else {
            noteText(m.id, text, false);
        }
        // A read mark reported meanwhile goes with the text, in the same write of the row.
        std::optional<IsoTime> readAt;
        if (_marksAfterOpen.remove(m.id))
            readAt = _marksAt;
        updates.append({m.id, m.content, text, readAt});
    }
    return updates;
}

void ChatHistory::saveOpened(QList<TextUpdate> updates)
{
    if (updates.isEmpty())
        return;
    // Calls on the store keep their order: what asks it after this sees these texts. A live edit
    // or deletion written before them keeps its say: a text goes only where its row still holds
    // that envelope.
    _s.steps.spawn(_s.store.saveChatTexts(_peerId, std::move(updates)), QStringLiteral("history texts save"));
    Q_EMIT textsFilled();
}

}  // namespace qel
