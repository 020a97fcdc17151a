#include "data/chat_history.h"

#include "api/messages_api.h"
#include "base/guarded.h"
#include "base/log_service.h"
#include "base/spawn.h"
#include "data/chat_texts.h"
#include "data/message_index.h"
#include "data/message_outbox.h"
#include "e2ee/crypto_service.h"
#include "models/errors.h"
#include "models/json_read.h"
#include "net/ws_client.h"

#include <QCoro/QCoroTimer>

#include <algorithm>
#include <chrono>

namespace qel {

namespace {

const QString kChatHistoryTag = QStringLiteral("Chat");

// A text the peer could not take is refused here, in the log and towards the caller, before
// anything is encrypted, shown or stored.
void refuseOverlong(const QString& peerId, const QString& plaintext)
{
    if (plaintext.size() <= json::kMaxMessageTextChars)
        return;
    Log::warn(kChatHistoryTag, QStringLiteral("A message of %1 characters to %2 was not sent: longer than %3")
                        .arg(plaintext.size())
                        .arg(peerId)
                        .arg(json::kMaxMessageTextChars));
    throw MessageTooLong(plaintext.size());
}

bool sameEntry(const ChatEntry& a, const ChatEntry& b)
{
    return a.message == b.message && a.text == b.text && a.state == b.state;
}

// Quoted messages read from the store and kept, at most.
constexpr qsizetype kKeptQuotes = 256;

}  // namespace

QString newLocalMessageId()
{
    static qint64 last = 0;
    const qint64 now = std::chrono::duration_cast<std::chrono::microseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    last = std::max(now, last + 1);
    return QStringLiteral("local-") + QString::number(last);
}

ChatHistory::ChatHistory(QString selfId, QString peerId, Services services)
    : _selfId(std::move(selfId)),
      _peerId(std::move(peerId)),
      _owner(QStringLiteral("chat:") + _peerId),
      _s(std::move(services)),
      _reactions(_selfId, _peerId, {_s.store, _s.api, _s.ws, _s.steps})
{
    connect(&_s.outbox, &MessageOutbox::acked, this, [this](const QString& id, quint64 ticket, const QString& owner) {
        if (owner == _owner)
            onAcked(id, ticket);
    });
    connect(&_s.outbox, &MessageOutbox::unacknowledged, this, [this](quint64 ticket, const QString& owner) {
        if (owner == _owner)
            onUnacknowledged(ticket);
    });
    connect(&_reactions, &ChatReactions::changed, this, &ChatHistory::reactionsChanged);
    connect(&_reactions, &ChatReactions::reset, this, &ChatHistory::reactionsReset);
}

ChatHistory::~ChatHistory()
{
    _s.index.clear(_peerId);
}

// --- the window ----------------------------------------------------------------------------------

int ChatHistory::indexOf(const QString& messageId) const
{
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
    if (!entry.isLocal())
        _s.index.add(entry.message.id, _peerId);
    if (_rowsValid)
        _rows.insert(entry.message.id, int(_entries.size()));
    _entries.append(std::move(entry));
    Q_EMIT inserted(int(_entries.size()) - 1, 1);
    trimFront();
    Q_EMIT arrived(int(_entries.size()) - 1);
}

void ChatHistory::removeRows(int first, int count)
{
    if (count <= 0)
        return;
    _entries.remove(first, count);
    _rowsValid = false;
    Q_EMIT removed(first, count);
}

void ChatHistory::trimFront()
{
    const int excess = count() - kWindowRows;
    if (excess <= 0)
        return;
    removeRows(0, excess);
    setEdges(false, _atEnd);
}

void ChatHistory::trimBack()
{
    const int excess = count() - kWindowRows;
    if (excess <= 0)
        return;
    removeRows(kWindowRows, excess);
    setEdges(_atStart, false);
}

void ChatHistory::noteText(const QString& id, const std::optional<QString>& text, bool deleted)
{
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
    noteText(e.message.id, text, e.isDeleted());
    e.text = std::move(text);
}

void ChatHistory::replaceWindow(QList<ChatEntry> entries, bool atStart, bool atEnd)
{
    ++_windowGeneration;
    bool sameRows = entries.size() == _entries.size();
    for (int row = 0; sameRows && row < entries.size(); ++row)
        sameRows = entries[row].message.id == _entries[row].message.id;
    for (const ChatEntry& e : std::as_const(entries))
        if (!e.isLocal())
            _s.index.add(e.message.id, _peerId);
    if (sameRows) {
        QList<int> touched;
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
    _atStart = atStart;
    _atEnd = atEnd;
    Q_EMIT reset();
    Q_EMIT edgesChanged();
}

void ChatHistory::loadOlder()
{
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
    _moving = false;
    // The window was read anew or lost that end meanwhile: the screen asks again.
    if (generation != _windowGeneration || _entries.isEmpty()
        || (older ? _entries.first().message.id : _entries.last().message.id) != anchor)
        co_return;
    QList<ChatEntry> page;
    page.reserve(slice.rows.size());
    for (StoredMessage& s : slice.rows)
        if (indexOf(s.message.id) < 0)
            page.append(entryOf(std::move(s)));
    for (const ChatEntry& e : std::as_const(page))
        if (!e.isLocal())
            _s.index.add(e.message.id, _peerId);
    const int n = int(page.size());
    if (older) {
        if (n > 0) {
            page.append(std::move(_entries));
            _entries = std::move(page);
            _rowsValid = false;
            Q_EMIT inserted(0, n);
        }
        setEdges(slice.atStart, _atEnd);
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
    if (slice.rows.isEmpty())
        co_return false;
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
        if (_atEnd || live != _liveArrivals)
            continue;
        QList<ChatEntry> entries;
        entries.reserve(slice.rows.size());
        for (StoredMessage& s : slice.rows)
            entries.append(entryOf(std::move(s)));
        replaceWindow(std::move(entries), slice.atStart, true);
    }
}

const ChatEntry* ChatHistory::quoted(const QString& messageId, bool* reading)
{
    if (reading)
        *reading = false;
    const int row = indexOf(messageId);
    if (row >= 0)
        return &_entries[row];
    const auto known = _quotes.constFind(messageId);
    if (known != _quotes.cend())
        return known->has_value() ? &**known : nullptr;
    if (messageId.isEmpty())
        return nullptr;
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
    if (_quotes.size() >= kKeptQuotes)
        _quotes.clear();
    if (found.isEmpty())
        _quotes.insert(messageId, std::nullopt);
    else
        _quotes.insert(messageId, entryOf(std::move(found.first())));
    Q_EMIT quoteLoaded(messageId);
}

QCoro::Task<AsyncLock::Guard> ChatHistory::turnOf(std::shared_ptr<AsyncLock> lock)
{
    co_return co_await lock->acquire();
}

QCoro::Task<QStringList> ChatHistory::search(QString query)
{
    QList<ChatSearchHit> hits;
    try {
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
    cursor->done = slice.atEnd || slice.rows.isEmpty();
    if (!slice.rows.isEmpty())
        cursor->after = slice.rows.last().message.id;
    co_return std::move(slice.rows);
}

QCoro::Task<qsizetype> ChatHistory::storedCount()
{
    co_return co_await _s.store.chatMessageCount(_peerId);
}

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
    return m.senderId == _peerId && !m.readAt && !m.deletedAt && !m.id.startsWith(QLatin1String("local-"));
}

void ChatHistory::setViewed(bool viewed)
{
    _viewers = std::max(0, _viewers + (viewed ? 1 : -1));
    if (!viewed || _viewers == 0)
        return;
    QStringList ids = _unreadServer;
    for (const ChatEntry& e : std::as_const(_entries))
        if (isUnreadIncoming(e.message))
            ids.append(e.message.id);
    markIncomingAsRead(ids);
}

void ChatHistory::markIncomingAsRead(const QStringList& ids)
{
    if (_viewers == 0 || ids.isEmpty())
        return;
    if (_toReport.isEmpty())
        _toReport = ids;
    else
        _toReport += ids;
    if (!_reporting) {
        _reporting = true;
        _s.steps.spawn(reportRead(), QStringLiteral("read reports"));
    }
}

// A frame's worth of ids a turn of the event loop: the server may list 100,000 unread messages.
// The first frame goes before this returns.
QCoro::Task<> ChatHistory::reportRead()
{
    while (!_toReport.isEmpty()) {
        const qsizetype n = std::min<qsizetype>(_toReport.size(), WsClient::kReadIdsPerFrame);
        QStringList fresh;
        fresh.reserve(n);
        for (qsizetype i = 0; i < n; ++i) {
            const QString& id = _toReport.at(i);
            if (!_reported.contains(id)) {
                _reported.insert(id);
                fresh.append(id);
            }
        }
        _toReport.remove(0, n);
        if (!fresh.isEmpty())
            _s.ws.markAsRead(fresh, _peerId);
        if (!_toReport.isEmpty())
            co_await guarded(this, QCoro::sleepFor(std::chrono::milliseconds(0)));
    }
    _unreadServer.removeIf([&](const QString& id) { return _reported.contains(id); });
    _reporting = false;
}

// --- decrypting ----------------------------------------------------------------------------------

QCoro::Task<QString> ChatHistory::textOf(ChatMessage message, bool fresh)
{
    auto crypto = _s.crypto;
    QString text;
    try {
        if (isOwn(message) && !isSavedMessages()) {
            // Our own ratchet messages cannot be opened by us: what we wrote is known from the
            // send, or from an edit made here, or it was written on another device.
            // An envelope changed by an edit from elsewhere is not ours to read: the kept text
            // is the one before it.
            const auto edit = _edits.constFind(message.id);
            if (fresh && edit != _edits.cend() && edit->first == message.content) {
                text = edit->second;
            } else {
                std::optional<QString> cached;
                if (!fresh)
                    cached = co_await crypto->getMessagePlaintext(message.id);
                text = cached ? *cached : chat_text::otherDevice;
            }
        } else {
            text = co_await crypto->openMessage(message.id, message.senderId, message.content, fresh);
        }
    } catch (const std::exception& e) {
        text = decryptErrorText(e);
        Log::warn(kChatHistoryTag, QStringLiteral("Message %1 from %2 not decrypted: %3")
                            .arg(message.id, message.senderId, QString::fromUtf8(e.what())));
    }
    co_return text;
}

QCoro::Task<> ChatHistory::decryptInto(ChatMessage message, bool isNew)
{
    const QString text = co_await guarded(this, textOf(message, !isNew));
    const int row = indexOf(message.id);
    if (row >= 0) {
        const ChatEntry& e = _entries[row];
        // Deleted or edited again meanwhile: the later event has the say.
        if (e.isDeleted() || e.message.content != message.content)
            co_return;
        setText(row, text);
        Q_EMIT changed(row);
    } else {
        noteText(message.id, text, false);
    }
    // Written only where the row still holds this envelope.
    saveText(message, text);
    if (isNew && isUnreadIncoming(message))
        markIncomingAsRead({message.id});
}

// --- live events ---------------------------------------------------------------------------------

void ChatHistory::receiveNew(const ChatMessage& m)
{
    if (!belongsHere(m))
        return;
    if (const std::optional<QString> chat = _s.index.chatOf(m.id)) {
        if (*chat != _peerId)
            Log::warn(kChatHistoryTag, QStringLiteral("Message %1 refused: its id already names another message").arg(m.id));
        return;  // another chat's, or delivered twice
    }
    if (indexOf(m.id) >= 0)
        return;
    if (isOwn(m)) {
        // Our own send coming back (the chat with oneself, another socket of ours): the entry
        // with the same envelope takes the server's copy.
        const QString local = outgoingWithContent(m.content);
        if (!local.isEmpty()) {
            takeServerCopy(local, m);
            return;
        }
    }
    _live->insert(m.id);
    _s.index.add(m.id, _peerId);
    // Stored at once, its text follows: a page read meanwhile has it.
    save(m, std::nullopt);
    ++_liveArrivals;
    if (_atEnd) {
        ChatEntry e;
        e.message = m;
        append(std::move(e));
    }
    _s.steps.spawn(decryptInto(m, true), QStringLiteral("incoming message"));
}

void ChatHistory::receiveEdit(const ChatMessage& m)
{
    if (!belongsHere(m))
        return;
    const int row = indexOf(m.id);
    if (row < 0) {
        // The stored message says who wrote it.
        _s.steps.spawn(checkedEdit(m), QStringLiteral("edited message"));
        return;
    }
    if (_entries[row].message.senderId != m.senderId) {
        Log::warn(kChatHistoryTag, QStringLiteral("Edit of %1 refused: another sender").arg(m.id));
        return;
    }
    // The old text stays until the new one is decrypted; the store has the new envelope at once.
    _entries[row].message = m;
    Q_EMIT changed(row);
    save(m, std::nullopt);
    _s.steps.spawn(decryptInto(m, false), QStringLiteral("edited message"));
}

QCoro::Task<bool> ChatHistory::byStoredSender(ChatMessage message, QString change)
{
    const QStringList ids{message.id};
    const QList<StoredMessage> stored = co_await guarded(this, _s.store.loadChatMessagesById(_peerId, ids));
    if (!stored.isEmpty() && stored.first().message.senderId != message.senderId) {
        Log::warn(kChatHistoryTag, QStringLiteral("%1 of %2 refused: another sender").arg(change, message.id));
        co_return false;
    }
    co_return true;
}

QCoro::Task<> ChatHistory::checkedEdit(ChatMessage message)
{
    const bool allowed = co_await byStoredSender(message, QStringLiteral("Edit"));
    if (!allowed)
        co_return;
    save(message, std::nullopt);
    co_await decryptInto(message, false);
}

void ChatHistory::receiveDelete(const ChatMessage& m)
{
    if (!belongsHere(m))
        return;
    const int row = indexOf(m.id);
    if (row < 0) {
        _s.steps.spawn(checkedDelete(m), QStringLiteral("deleted message"));
        return;
    }
    if (_entries[row].message.senderId != m.senderId) {
        Log::warn(kChatHistoryTag, QStringLiteral("Deletion of %1 refused: another sender").arg(m.id));
        return;
    }
    _entries[row].message = m;
    setText(row, std::nullopt);
    Q_EMIT changed(row);
    // The text goes everywhere it was kept, so neither a search nor a restore brings it back.
    _s.steps.spawn(_s.crypto->forgetMessagePlaintext(m.id), QStringLiteral("plaintext removal"));
    save(m, std::nullopt);
}

QCoro::Task<> ChatHistory::checkedDelete(ChatMessage message)
{
    const bool allowed = co_await byStoredSender(message, QStringLiteral("Deletion"));
    if (!allowed)
        co_return;
    // It may have come into the window meanwhile.
    const int row = indexOf(message.id);
    if (row >= 0) {
        _entries[row].message = message;
        setText(row, std::nullopt);
        Q_EMIT changed(row);
    } else {
        noteText(message.id, std::nullopt, true);
    }
    _s.steps.spawn(_s.crypto->forgetMessagePlaintext(message.id), QStringLiteral("plaintext removal"));
    save(message, std::nullopt);
}

void ChatHistory::receiveRead(const MessagesReadEvent& e)
{
    if (e.readerId != _peerId)
        return;
    for (const QString& id : e.messageIds) {
        const int row = indexOf(id);
        if (row < 0)
            continue;
        _entries[row].message.readAt = e.readAt;
        Q_EMIT changed(row);
    }
    _s.steps.spawn(_s.store.markMessagesAsRead(_peerId, e.messageIds, e.readAt), QStringLiteral("read marks"));
}

void ChatHistory::receiveOpened(const ChatMessage& message, const QString& text)
{
    const int row = indexOf(message.id);
    if (row >= 0) {
        if (_entries[row].isDeleted() || _entries[row].message.content != message.content)
            return;
        setText(row, text);
        Q_EMIT changed(row);
    } else {
        noteText(message.id, text, false);
    }
    saveText(message, text);
}

// --- our sends -----------------------------------------------------------------------------------

QString ChatHistory::outgoingWithContent(const QString& content) const
{
    QString found;
    for (auto it = _outgoing.cbegin(); it != _outgoing.cend(); ++it)
        if (it->message.content == content && (found.isEmpty() || it.key() < found))
            found = it.key();
    return found;
}

QCoro::Task<QString> ChatHistory::send(QString plaintext)
{
    refuseOverlong(_peerId, plaintext);
    auto crypto = _s.crypto;
    QString envelope;
    try {
        envelope = co_await guarded(this, crypto->encryptForPeer(_peerId, plaintext));
        // A send shows at the end of the chat.
        if (!_atEnd)
            co_await showNewest();
    } catch (const StepAbandoned&) {
        co_return QString();  // gone: the caller still has its answer
    }
    ChatEntry e;
    e.message.id = newLocalMessageId();
    e.message.senderId = _selfId;
    e.message.receiverId = _peerId;
    e.message.content = envelope;
    e.message.createdAt = IsoTime::nowUtc();
    e.text = plaintext;
    e.state = ChatEntry::State::pending;
    const ChatMessage message = e.message;
    _outgoing.insert(message.id, {message, plaintext, ChatEntry::State::pending});
    append(std::move(e));
    _tickets.insert(_s.outbox.send(envelope, _peerId, _owner), message.id);
    // Kept with its text from the start: a restart before the ack loses nothing.
    save(message, plaintext);
    co_return message.id;
}

void ChatHistory::resend(const QString& localId)
{
    const int row = indexOf(localId);
    Outgoing send;
    if (_outgoing.contains(localId)) {
        send = _outgoing.value(localId);
    } else if (row >= 0) {
        send = {_entries[row].message, _entries[row].text.value_or(QString()), ChatEntry::State::failed};
    } else {
        return;
    }
    if (send.state != ChatEntry::State::failed)
        return;
    send.state = ChatEntry::State::pending;
    _outgoing.insert(localId, send);
    if (row >= 0) {
        _entries[row].state = ChatEntry::State::pending;
        Q_EMIT changed(row);
    }
    _tickets.insert(_s.outbox.send(send.message.content, _peerId, _owner), localId);
}

void ChatHistory::discard(const QString& localId)
{
    const int row = indexOf(localId);
    const auto send = _outgoing.constFind(localId);
    const bool failed = row >= 0 ? _entries[row].state == ChatEntry::State::failed
                                 : send != _outgoing.cend() && send->state == ChatEntry::State::failed;
    if (!failed)
        return;
    if (row >= 0)
        removeRows(row, 1);
    _outgoing.remove(localId);
    _s.steps.spawn(_s.store.removeChatMessage(_peerId, localId), QStringLiteral("discarded message"));
}

void ChatHistory::onAcked(const QString& messageId, quint64 ticket)
{
    const QString localId = _tickets.take(ticket);
    if (localId.isEmpty() || !_outgoing.contains(localId))
        return;  // the server's copy came first and took the entry, or it was discarded
    if (idTakenHere(messageId)) {
        refuseAck(messageId, localId);
        return;
    }
    _s.steps.spawn(acceptAck(messageId, localId), QStringLiteral("chat ack"));
}

bool ChatHistory::idTakenHere(const QString& messageId) const
{
    return messageId.isEmpty() || indexOf(messageId) >= 0 || _s.index.chatOf(messageId).has_value();
}

void ChatHistory::refuseAck(const QString& messageId, const QString& localId)
{
    Log::warn(kChatHistoryTag, QStringLiteral("Ack %1 for a message to %2 refused: the id already names another message")
                        .arg(messageId, _peerId));
    setSendState(localId, ChatEntry::State::failed);
}

void ChatHistory::setSendState(const QString& localId, ChatEntry::State state)
{
    const auto it = _outgoing.find(localId);
    if (it != _outgoing.end())
        it->state = state;
    const int row = indexOf(localId);
    if (row >= 0 && _entries[row].state != state) {
        _entries[row].state = state;
        Q_EMIT changed(row);
    }
}

QCoro::Task<> ChatHistory::acceptAck(QString messageId, QString localId)
{
    auto crypto = _s.crypto;
    const QString text = _outgoing.value(localId).text;
    // A text kept under that id already belongs to some message, and so does a stored row of any
    // chat (also one no window shows): ours must not replace it.
    std::optional<QString> cached;
    try {
        cached = co_await guarded(this, crypto->getMessagePlaintext(messageId));
    } catch (const std::exception&) {
        cached.reset();
    }
    std::optional<QString> storedIn;
    try {
        storedIn = co_await guarded(this, _s.store.chatOfMessage(messageId));
    } catch (const std::exception&) {
        storedIn.reset();
    }
    if (!_outgoing.contains(localId))
        co_return;
    if ((cached && cached != text) || storedIn || idTakenHere(messageId)) {
        refuseAck(messageId, localId);
        co_return;
    }
    ChatMessage server = _outgoing.value(localId).message;
    server.id = messageId;
    takeServerCopy(localId, server);
}

void ChatHistory::takeServerCopy(const QString& localId, const ChatMessage& server)
{
    for (auto it = _tickets.begin(); it != _tickets.end();) {
        if (it.value() == localId)
            it = _tickets.erase(it);
        else
            ++it;
    }
    const int row = indexOf(localId);
    std::optional<QString> text;
    if (_outgoing.contains(localId))
        text = _outgoing.value(localId).text;
    else if (row >= 0)
        text = _entries[row].text;
    _outgoing.remove(localId);
    _sentAs.insert(localId, server.id);
    _sentFrom.insert(server.id, localId);
    _live->insert(server.id);
    _s.index.add(server.id, _peerId);
    if (row >= 0) {
        ChatEntry& e = _entries[row];
        e.message = server;
        e.state = ChatEntry::State::sent;
        _rowsValid = false;
        Q_EMIT changed(row);
    }
    if (text)
        _s.steps.spawn(_s.crypto->cacheMessagePlaintext(server.id, *text), QStringLiteral("plaintext cache"));
    // The text kept under the envelope's nonce while the send was on its way is now under the id.
    _s.steps.spawn(_s.crypto->sentMessageStored(server.id, server.content), QStringLiteral("sent text"));
    save(server, text, localId);
}

void ChatHistory::onUnacknowledged(quint64 ticket)
{
    const QString localId = _tickets.take(ticket);
    const auto send = _outgoing.constFind(localId);
    if (send == _outgoing.cend() || send->state != ChatEntry::State::pending)
        return;
    setSendState(localId, ChatEntry::State::failed);
}

// --- actions -------------------------------------------------------------------------------------

QCoro::Task<> ChatHistory::edit(QString messageId, QString text)
{
    refuseOverlong(_peerId, text);
    auto crypto = _s.crypto;
    const QString envelope = co_await guarded(this, crypto->encryptForPeer(_peerId, text));
    _edits.insert(messageId, {envelope, text});
    ChatMessage updated;
    try {
        updated = co_await guarded(this, _s.api.editMessage(messageId, envelope));
    } catch (const std::exception&) {
        _edits.remove(messageId);
        throw;
    }
    co_await guarded(this, crypto->cacheMessagePlaintext(messageId, text));
    // The edit stays known by its envelope: the server's event of it may come after this answer.
    const int row = indexOf(messageId);
    if (row >= 0) {
        _entries[row].message = updated;
        setText(row, text);
        Q_EMIT changed(row);
    }
    save(updated, text);
}

QCoro::Task<> ChatHistory::deleteForEveryone(QString messageId)
{
    co_await guarded(this, _s.api.deleteMessage(messageId));
    const int row = indexOf(messageId);
    if (row < 0)
        co_return;
    ChatMessage m = _entries[row].message;
    m.content.clear();
    m.deletedAt = IsoTime::nowUtc();
    receiveDelete(m);
}

}  // namespace qel
