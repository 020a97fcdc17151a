#include "data/chat_history.h"

#include "api/messages_api.h"
#include "base/log_service.h"
#include "base/spawn.h"
#include "data/chat_texts.h"
#include "data/message_index.h"
#include "data/message_outbox.h"
#include "e2ee/crypto_service.h"
#include "models/errors.h"
#include "models/json_read.h"
#include "models/ordered_json.h"
#include "net/ws_client.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QtConcurrent/QtConcurrentRun>

#include <QCoro/QCoroFuture>

#include <algorithm>
#include <chrono>

namespace qel {

namespace {

const QString kTag = QStringLiteral("Chat");

// A text the peer could not take is refused here, in the log and towards the caller, before
// anything is encrypted, shown or stored.
void refuseOverlong(const QString& peerId, const QString& plaintext)
{
    if (plaintext.size() <= json::kMaxMessageTextChars)
        return;
    Log::warn(kTag, QStringLiteral("A message of %1 characters to %2 was not sent: longer than %3")
                        .arg(plaintext.size())
                        .arg(peerId)
                        .arg(json::kMaxMessageTextChars));
    throw MessageTooLong(plaintext.size());
}

bool sameEntry(const ChatEntry& a, const ChatEntry& b)
{
    return a.message == b.message && a.text == b.text && a.state == b.state;
}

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
      _s(std::move(services))
{
    connect(&_s.outbox, &MessageOutbox::acked, this, [this](const QString& id, quint64 ticket, const QString& owner) {
        if (owner == _owner)
            onAcked(id, ticket);
    });
    connect(&_s.outbox, &MessageOutbox::unacknowledged, this, [this](quint64 ticket, const QString& owner) {
        if (owner == _owner)
            onUnacknowledged(ticket);
    });
}

ChatHistory::~ChatHistory()
{
    *_alive = false;
    _s.index.clear(_peerId);
}

// --- rows ----------------------------------------------------------------------------------------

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

void ChatHistory::append(ChatEntry entry)
{
    if (!entry.isLocal())
        _s.index.add(entry.message.id, _peerId, entry.message.senderId);
    if (_rowsValid)
        _rows.insert(entry.message.id, int(_entries.size()));
    _entries.append(std::move(entry));
    Q_EMIT inserted(int(_entries.size()) - 1);
}

void ChatHistory::removeRow(int row)
{
    const QString id = _entries[row].message.id;
    _s.index.remove(_peerId, id);
    if (_undecrypted.remove(id) && _undecrypted.isEmpty())
        Q_EMIT decryptErrorsChanged(false);
    _entries.removeAt(row);
    _rowsValid = false;
    Q_EMIT removed(row);
}

void ChatHistory::setText(int row, std::optional<QString> text)
{
    ChatEntry& e = _entries[row];
    const bool wasEmpty = _undecrypted.isEmpty();
    if (text && !e.isDeleted() && isDecryptErrorText(*text))
        _undecrypted.insert(e.message.id);
    else
        _undecrypted.remove(e.message.id);
    e.text = std::move(text);
    if (wasEmpty != _undecrypted.isEmpty())
        Q_EMIT decryptErrorsChanged(!_undecrypted.isEmpty());
}

void ChatHistory::replaceAll(QList<ChatEntry> entries)
{
    const bool wasEmpty = _undecrypted.isEmpty();
    bool sameRows = entries.size() == _entries.size();
    for (int row = 0; sameRows && row < entries.size(); ++row)
        sameRows = entries[row].message.id == _entries[row].message.id;
    _s.index.clear(_peerId);
    _undecrypted.clear();
    for (const ChatEntry& e : std::as_const(entries)) {
        if (!e.isLocal())
            _s.index.add(e.message.id, _peerId, e.message.senderId);
        if (e.text && !e.isDeleted() && isDecryptErrorText(*e.text))
            _undecrypted.insert(e.message.id);
    }
    if (sameRows) {
        QList<int> touched;
        for (int row = 0; row < entries.size(); ++row)
            if (!sameEntry(entries[row], _entries[row]))
                touched.append(row);
        _entries = std::move(entries);
        for (int row : std::as_const(touched))
            Q_EMIT changed(row);
    } else {
        _entries = std::move(entries);
        _rowsValid = false;
        Q_EMIT reset();
    }
    if (wasEmpty != _undecrypted.isEmpty())
        Q_EMIT decryptErrorsChanged(!_undecrypted.isEmpty());
}

void ChatHistory::prepend(QList<ChatEntry> older, MessageIndex::Senders senders)
{
    if (older.isEmpty())
        return;
    _s.index.add(_peerId, std::move(senders));
    const int count = int(older.size());
    if (_entries.isEmpty()) {
        _entries = std::move(older);
        _rowsValid = false;
        Q_EMIT reset();
        return;
    }
    older.append(std::move(_entries));
    _entries = std::move(older);
    _rowsValid = false;
    Q_EMIT prepended(count);
}

int ChatHistory::pendingWithContent(const QString& content) const
{
    for (int row = int(_entries.size()) - 1; row >= 0; --row) {
        const ChatEntry& e = _entries[row];
        if (e.isLocal() && e.message.content == content)
            return row;
    }
    return -1;
}

void ChatHistory::save(const ChatMessage& message, const std::optional<QString>& text, const QString& oldId)
{
    _s.steps.spawn(_s.store.replaceChatMessage(_peerId, oldId.isEmpty() ? message.id : oldId, message, text),
                   QStringLiteral("chat history save"));
}

// --- opening -------------------------------------------------------------------------------------

QCoro::Task<> ChatHistory::open()
{
    if (_opening)
        co_return;
    _opening = true;
    const std::shared_ptr<bool> alive = _alive;
    if (!_storedShown)
        co_await loadStored();
    if (!*alive)
        co_return;
    co_await loadServer();
    if (!*alive)
        co_return;
    if (_loading) {
        _loading = false;
        Q_EMIT loadingChanged(false);
    }
    co_await loadReactions();
    if (*alive)
        _opening = false;
}

QCoro::Task<> ChatHistory::loadStored()
{
    const std::shared_ptr<bool> alive = _alive;
    try {
        // The newest part first, so the chat shows at once; then the rest of it in front.
        std::optional<ChatTail> tail = co_await _s.store.loadChatTail(_peerId);
        if (!*alive)
            co_return;
        if (tail)
            co_await showStored(std::move(tail->messages), std::move(tail->plaintexts));
        if (!*alive)
            co_return;
        QList<StoredMessage> rows = co_await _s.store.loadChat(_peerId);
        if (!*alive)
            co_return;
        QList<ChatMessage> stored;
        QHash<QString, QString> plains;
        stored.reserve(rows.size());
        plains.reserve(rows.size());
        for (StoredMessage& r : rows) {
            if (r.text)
                plains.insert(r.message.id, *r.text);
            stored.append(std::move(r.message));
        }
        rows.clear();
        co_await showStored(std::move(stored), std::move(plains));
    } catch (const std::exception& e) {
        Log::warn(kTag, QStringLiteral("Stored history could not be read: ") + QString::fromUtf8(e.what()));
    }
    if (!*alive)
        co_return;
    _storedShown = true;
    if (_loading && !_entries.isEmpty()) {
        _loading = false;
        Q_EMIT loadingChanged(false);
    }
}

namespace {

// Fewer stored messages than this are quicker made into entries than a worker is woken.
constexpr qsizetype kBuiltInPlace = 2000;

struct StoredEntries {
    QList<ChatEntry> entries;
    MessageIndex::Senders senders;
    QStringList undecrypted;
};

// The stored messages the chat does not show yet, as entries in their order.
StoredEntries storedEntries(QList<ChatMessage> stored, const QHash<QString, QString>& plains, const QSet<QString>& shown,
                            const QSet<QString>& shownContents)
{
    StoredEntries out;
    out.entries.reserve(stored.size());
    out.senders.reserve(stored.size());
    for (ChatMessage& m : stored) {
        if (shown.contains(m.id))
            continue;
        // A send read from the store under its local id while the chat already shows it under
        // the server's: the envelope is the same.
        if (m.id.startsWith(QLatin1String("local-")) && shownContents.contains(m.content))
            continue;
        ChatEntry e;
        const auto text = plains.constFind(m.id);
        if (!m.deletedAt && text != plains.cend()) {
            e.text = *text;
            if (isDecryptErrorText(*text))
                out.undecrypted.append(m.id);
        }
        e.message = std::move(m);
        // A send that was stored before its ack: nobody waits for that ack any more.
        e.state = e.isLocal() ? ChatEntry::State::failed : ChatEntry::State::sent;
        if (!e.isLocal())
            out.senders.insert(e.message.id, e.message.senderId);
        out.entries.append(std::move(e));
    }
    return out;
}

}  // namespace

// Stored messages go in front of what the chat shows (live ones, or the stored tail shown
// before): they are older. A long history is turned into entries beside the event loop.
QCoro::Task<> ChatHistory::showStored(QList<ChatMessage> stored, QHash<QString, QString> plains)
{
    if (stored.isEmpty())
        co_return;
    const std::shared_ptr<bool> alive = _alive;
    QSet<QString> shown;
    QSet<QString> shownContents;
    shown.reserve(_entries.size());
    for (const ChatEntry& e : std::as_const(_entries)) {
        shown.insert(e.message.id);
        if (!e.message.content.isEmpty())
            shownContents.insert(e.message.content);
    }
    StoredEntries built;
    if (stored.size() <= kBuiltInPlace) {
        built = storedEntries(std::move(stored), plains, shown, shownContents);
    } else {
        // Handed over in a shared box: a result left in the future would be copied whole at the
        // first change made to it here.
        QFuture<std::shared_ptr<StoredEntries>> job =
            QtConcurrent::run([stored = std::move(stored), plains = std::move(plains), shown, shownContents]() mutable {
                return std::make_shared<StoredEntries>(storedEntries(std::move(stored), plains, shown, shownContents));
            });
        const std::shared_ptr<StoredEntries> box = co_await job;
        if (!*alive)
            co_return;
        built = std::move(*box);
    }
    // What arrived meanwhile is newer and stays behind them, also when the store has it too.
    QSet<QString> arrived;
    for (const ChatEntry& e : std::as_const(_entries))
        if (!shown.contains(e.message.id))
            arrived.insert(e.message.id);
    if (!arrived.isEmpty())
        built.entries.removeIf([&](const ChatEntry& e) { return arrived.contains(e.message.id); });
    for (const QString& id : std::as_const(arrived))
        built.senders.remove(id);
    const bool hadErrors = !_undecrypted.isEmpty();
    for (const QString& id : std::as_const(built.undecrypted))
        if (!arrived.contains(id))
            _undecrypted.insert(id);
    prepend(std::move(built.entries), std::move(built.senders));
    if (_loading) {
        _loading = false;
        Q_EMIT loadingChanged(false);
    }
    if (hadErrors != !_undecrypted.isEmpty())
        Q_EMIT decryptErrorsChanged(!_undecrypted.isEmpty());
}

QCoro::Task<> ChatHistory::loadServer()
{
    const std::shared_ptr<bool> alive = _alive;
    QList<ChatMessage> server;
    try {
        server = co_await _s.api.history(_peerId);
    } catch (const std::exception& e) {
        Log::warn(kTag, QStringLiteral("History of %1 not loaded: %2").arg(_peerId, QString::fromUtf8(e.what())));
        co_return;
    }
    if (!*alive)
        co_return;
    // Every message names the same two users: one copy of each id for all of them, not one per
    // message (a history of 100,000 keeps 200,000 fewer strings).
    for (ChatMessage& m : server) {
        for (QString* id : {&m.senderId, &m.receiverId}) {
            if (*id == _selfId)
                *id = _selfId;
            else if (*id == _peerId)
                *id = _peerId;
        }
    }

    // What is shown now: texts of unchanged messages are taken as they are, also substitute
    // texts (a message that failed once is not decrypted again while its content stays).
    struct Known {
        QString content;
        std::optional<QString> text;
    };
    QHash<QString, Known> known;
    known.reserve(_entries.size());
    for (const ChatEntry& e : std::as_const(_entries))
        known.insert(e.message.id, {e.message.content, e.text});

    QList<ChatEntry> fresh;
    fresh.reserve(server.size() + 8);
    QSet<QString> serverIds;
    QHash<QString, QString> delivered;  // local id -> server id: sends whose copy the server has
    qsizetype skipped = 0;
    // The peer's messages without a text are opened in one run after this loop: the session is
    // read once and saved once, with the texts it opened.
    QList<ChatMessage> run;
    QList<qsizetype> runRows;
    for (const ChatMessage& m : std::as_const(server)) {
        if (serverIds.contains(m.id) || !belongsHere(m)) {
            // A few lines, however many the server sends.
            if (++skipped <= 5)
                Log::warn(kTag, QStringLiteral("History of %1: message %2 skipped").arg(_peerId, m.id));
            continue;
        }
        serverIds.insert(m.id);
        ChatEntry e;
        e.message = m;
        if (!m.deletedAt) {
            const auto k = known.constFind(m.id);
            const bool edited = k != known.cend() && k->content != m.content;
            const bool failed = k != known.cend() && k->text && isDecryptErrorText(*k->text);
            if (!edited && k != known.cend() && k->text && !failed) {
                e.text = k->text;
            } else if (isOwn(m) && !isSavedMessages()) {
                const int local = pendingWithContent(m.content);
                if (local >= 0) {
                    e.text = _entries[local].text;
                    delivered.insert(_entries[local].message.id, m.id);
                } else {
                    e.text = co_await textOf(m, edited);
                }
            } else if (!edited && !isOwn(m)) {
                // Shown as it was until the run has opened it again.
                if (failed)
                    e.text = k->text;
                run.append(m);
                runRows.append(fresh.size());
            } else {
                e.text = co_await textOf(m, edited);
            }
            if (!*alive)
                co_return;
        }
        fresh.append(std::move(e));
    }
    if (skipped > 5)
        Log::warn(kTag, QStringLiteral("History of %1: %2 messages of %3 skipped").arg(_peerId).arg(skipped).arg(server.size()));
    if (!run.isEmpty()) {
        auto crypto = _s.crypto;
        const QList<CryptoService::RunText> texts = co_await crypto->openRun(_peerId, run);
        if (!*alive)
            co_return;
        for (qsizetype i = 0; i < texts.size() && i < runRows.size(); ++i) {
            ChatEntry& e = fresh[runRows[i]];
            if (texts[i].text) {
                e.text = texts[i].text;
                continue;
            }
            try {
                std::rethrow_exception(texts[i].error);
            } catch (const std::exception& error) {
                e.text = decryptErrorText(error);
                Log::warn(kTag, QStringLiteral("Message %1 from %2 not decrypted: %3")
                                    .arg(e.message.id, e.message.senderId, QString::fromUtf8(error.what())));
            } catch (...) {
                e.text = chat_text::decryptErrorPrefix;
            }
        }
    }

    // What came live while the request and the decryptions ran stays: newer marks and texts of
    // the listed messages, messages the answer does not have yet, and our sends still on their way.
    for (ChatEntry& e : fresh) {
        const int row = indexOf(e.message.id);
        if (row < 0)
            continue;
        const ChatEntry& now = _entries[row];
        if (!e.message.readAt && now.message.readAt)
            e.message.readAt = now.message.readAt;
        if (!e.text && !e.isDeleted() && now.text && now.message.content == e.message.content)
            e.text = now.text;
        if (now.isDeleted() && !e.isDeleted()) {
            e.message = now.message;
            e.text.reset();
        }
    }
    for (const ChatEntry& e : std::as_const(_entries)) {
        if (e.isLocal()) {
            if (!delivered.contains(e.message.id))
                fresh.append(e);
        } else if (!serverIds.contains(e.message.id) && _live.contains(e.message.id)) {
            // Came over the socket after the server wrote its answer.
            fresh.append(e);
        }
    }
    for (auto it = delivered.cbegin(); it != delivered.cend(); ++it) {
        for (auto ticket = _tickets.begin(); ticket != _tickets.end();) {
            if (ticket.value() == it.key())
                ticket = _tickets.erase(ticket);
            else
                ++ticket;
        }
    }
    replaceAll(std::move(fresh));

    auto crypto = _s.crypto;
    for (auto it = delivered.cbegin(); it != delivered.cend(); ++it) {
        const int row = indexOf(it.value());
        if (row >= 0 && _entries[row].text)
            _s.steps.spawn(crypto->cacheMessagePlaintext(it.value(), *_entries[row].text), QStringLiteral("plaintext cache"));
    }
    QList<ChatMessage> messages;
    QHash<QString, QString> plaintexts;
    messages.reserve(_entries.size());
    plaintexts.reserve(_entries.size());
    for (const ChatEntry& e : std::as_const(_entries)) {
        messages.append(e.message);
        if (e.text)
            plaintexts.insert(e.message.id, *e.text);
    }
    _s.steps.spawn(_s.store.saveChatHistory(_peerId, messages, plaintexts), QStringLiteral("chat history save"));
    markIncomingAsRead(server);
}

QCoro::Task<> ChatHistory::loadReactions()
{
    const std::shared_ptr<bool> alive = _alive;
    ReactionMap cached;
    try {
        cached = co_await _s.store.loadReactions(_peerId);
    } catch (const std::exception&) {
        cached.clear();
    }
    if (!*alive)
        co_return;
    if (!cached.isEmpty()) {
        for (auto it = cached.cbegin(); it != cached.cend(); ++it)
            _reactions.insert(it.key(), it.value());
        Q_EMIT reactionsReset();
    }
    QList<QJsonObject> rows;
    try {
        rows = co_await _s.api.fetchReactions(_peerId);
    } catch (const std::exception& e) {
        Log::warn(kTag, QStringLiteral("Reactions of %1 not loaded: %2").arg(_peerId, QString::fromUtf8(e.what())));
        co_return;
    }
    if (!*alive)
        co_return;
    for (const QJsonObject& row : std::as_const(rows)) {
        const QString messageId = jsonTextForm(row.value(QStringLiteral("message_id")));
        const QString userId = jsonTextForm(row.value(QStringLiteral("user_id")));
        const QJsonValue emoji = row.value(QStringLiteral("emoji"));
        if (messageId.isEmpty() || userId.isEmpty() || !emoji.isString() || emoji.toString().isEmpty())
            continue;
        EmojiReactions& list = _reactions[messageId];
        auto it = std::find_if(list.begin(), list.end(), [&](const auto& r) { return r.first == emoji.toString(); });
        if (it == list.end())
            list.append({emoji.toString(), {userId}});
        else if (!it->second.contains(userId))
            it->second.append(userId);
    }
    Q_EMIT reactionsReset();
    saveReactions();
}

void ChatHistory::setViewed(bool viewed)
{
    _viewers = std::max(0, _viewers + (viewed ? 1 : -1));
    if (!viewed || _viewers == 0)
        return;
    QStringList ids;
    for (const ChatEntry& e : std::as_const(_entries))
        collectUnread(e.message, ids);
    if (!ids.isEmpty())
        _s.ws.markAsRead(ids, _peerId);
}

void ChatHistory::collectUnread(const ChatMessage& m, QStringList& ids)
{
    if (m.senderId == _peerId && !m.readAt && !m.deletedAt && !m.id.startsWith(QLatin1String("local-"))
        && !_reported.contains(m.id)) {
        ids.append(m.id);
        _reported.insert(m.id);
    }
}

void ChatHistory::markIncomingAsRead(const QList<ChatMessage>& messages)
{
    if (_viewers == 0)
        return;
    QStringList ids;
    for (const ChatMessage& m : messages)
        collectUnread(m, ids);
    if (!ids.isEmpty())
        _s.ws.markAsRead(ids, _peerId);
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
        Log::warn(kTag, QStringLiteral("Message %1 from %2 not decrypted: %3")
                            .arg(message.id, message.senderId, QString::fromUtf8(e.what())));
    }
    co_return text;
}

QCoro::Task<> ChatHistory::decryptInto(ChatMessage message, bool isNew)
{
    const std::shared_ptr<bool> alive = _alive;
    const QString text = co_await textOf(message, !isNew);
    if (!*alive)
        co_return;
    const int row = indexOf(message.id);
    if (row >= 0) {
        const ChatEntry& e = _entries[row];
        // Deleted or edited again meanwhile: the later event has the say.
        if (e.isDeleted() || e.message.content != message.content)
            co_return;
        setText(row, text);
        Q_EMIT changed(row);
        save(e.message, text);
        if (isNew)
            markIncomingAsRead({e.message});
    } else if (!isNew) {
        save(message, text);
    }
}

// --- live events ---------------------------------------------------------------------------------

void ChatHistory::receiveNew(const ChatMessage& m)
{
    if (!belongsHere(m))
        return;
    if (const std::optional<MessageIndex::Owner> owner = _s.index.find(m.id)) {
        if (owner->peerId != _peerId || owner->senderId != m.senderId) {
            Log::warn(kTag, QStringLiteral("Message %1 refused: its id already names another message").arg(m.id));
            return;
        }
    }
    if (indexOf(m.id) >= 0)
        return;  // delivered twice
    if (isOwn(m)) {
        // Our own send coming back (the chat with oneself, another socket of ours): the entry
        // with the same envelope takes the server's copy.
        const int local = pendingWithContent(m.content);
        if (local >= 0) {
            takeServerCopy(local, m);
            return;
        }
    }
    ChatEntry e;
    e.message = m;
    _live.insert(m.id);
    append(std::move(e));
    _s.steps.spawn(decryptInto(m, true), QStringLiteral("incoming message"));
}

void ChatHistory::receiveEdit(const ChatMessage& m)
{
    if (!belongsHere(m))
        return;
    const int row = indexOf(m.id);
    if (row >= 0) {
        if (_entries[row].message.senderId != m.senderId) {
            Log::warn(kTag, QStringLiteral("Edit of %1 refused: another sender").arg(m.id));
            return;
        }
        // The old text stays until the new one is decrypted.
        _entries[row].message = m;
        Q_EMIT changed(row);
    }
    _s.steps.spawn(decryptInto(m, false), QStringLiteral("edited message"));
}

void ChatHistory::receiveDelete(const ChatMessage& m)
{
    if (!belongsHere(m))
        return;
    const int row = indexOf(m.id);
    if (row >= 0) {
        if (_entries[row].message.senderId != m.senderId) {
            Log::warn(kTag, QStringLiteral("Deletion of %1 refused: another sender").arg(m.id));
            return;
        }
        _entries[row].message = m;
        setText(row, std::nullopt);
        Q_EMIT changed(row);
    }
    // The text goes everywhere it was kept, so neither a search nor a restore brings it back.
    _s.steps.spawn(_s.crypto->forgetMessagePlaintext(m.id), QStringLiteral("plaintext removal"));
    save(m, std::nullopt);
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

void ChatHistory::receiveReaction(const MessageReactionEvent& e)
{
    // The server names the peer of the peer's own reaction either from the reactor's side (us)
    // or from ours (the reactor).
    const bool mine = e.userId == _selfId && e.peerId == _peerId;
    const bool theirs = e.userId == _peerId && (e.peerId == _selfId || e.peerId == _peerId);
    if (!mine && !theirs)
        return;
    applyReaction(e.messageId, e.userId, e.emoji, e.added);
    saveReactions();
}

void ChatHistory::applyReaction(const QString& messageId, const QString& userId, const QString& emoji, bool added)
{
    EmojiReactions& list = _reactions[messageId];
    auto it = std::find_if(list.begin(), list.end(), [&](const auto& r) { return r.first == emoji; });
    if (added) {
        if (it == list.end())
            list.append({emoji, {userId}});
        else if (!it->second.contains(userId))
            it->second.append(userId);
        else
            return;
    } else {
        if (it == list.end() || !it->second.removeAll(userId))
            return;
        if (it->second.isEmpty())
            list.erase(it);
    }
    Q_EMIT reactionsChanged(messageId);
}

void ChatHistory::saveReactions()
{
    _s.steps.spawn(_s.store.saveReactions(_peerId, _reactions), QStringLiteral("reactions save"));
}

// --- our sends -----------------------------------------------------------------------------------

QCoro::Task<QString> ChatHistory::send(QString plaintext)
{
    refuseOverlong(_peerId, plaintext);
    auto crypto = _s.crypto;
    const std::shared_ptr<bool> alive = _alive;
    const QString envelope = co_await crypto->encryptForPeer(_peerId, plaintext);
    if (!*alive)
        co_return QString();
    ChatEntry e;
    e.message.id = newLocalMessageId();
    e.message.senderId = _selfId;
    e.message.receiverId = _peerId;
    e.message.content = envelope;
    e.message.createdAt = IsoTime::nowUtc();
    e.text = plaintext;
    e.state = ChatEntry::State::pending;
    const ChatMessage message = e.message;
    append(std::move(e));
    _tickets.insert(_s.outbox.send(envelope, _peerId, _owner), message.id);
    // Kept with its text from the start: a restart before the ack loses nothing.
    save(message, plaintext);
    co_return message.id;
}

void ChatHistory::resend(const QString& localId)
{
    const int row = indexOf(localId);
    if (row < 0 || _entries[row].state != ChatEntry::State::failed)
        return;
    _entries[row].state = ChatEntry::State::pending;
    Q_EMIT changed(row);
    _tickets.insert(_s.outbox.send(_entries[row].message.content, _peerId, _owner), localId);
}

void ChatHistory::discard(const QString& localId)
{
    const int row = indexOf(localId);
    if (row < 0 || _entries[row].state != ChatEntry::State::failed)
        return;
    removeRow(row);
    QList<ChatMessage> messages;
    QHash<QString, QString> plaintexts;
    for (const ChatEntry& e : std::as_const(_entries)) {
        messages.append(e.message);
        if (e.text)
            plaintexts.insert(e.message.id, *e.text);
    }
    _s.steps.spawn(_s.store.saveChatHistory(_peerId, messages, plaintexts), QStringLiteral("chat history save"));
}

void ChatHistory::onAcked(const QString& messageId, quint64 ticket)
{
    const QString localId = _tickets.take(ticket);
    if (localId.isEmpty())
        return;
    const int row = indexOf(localId);
    if (row < 0)
        return;  // the server's copy came first and took the entry, or it was discarded
    if (idTaken(messageId)) {
        refuseAck(messageId, row);
        return;
    }
    _s.steps.spawn(acceptAck(messageId, localId), QStringLiteral("chat ack"));
}

bool ChatHistory::idTaken(const QString& messageId) const
{
    return messageId.isEmpty() || indexOf(messageId) >= 0 || _s.index.find(messageId).has_value();
}

void ChatHistory::refuseAck(const QString& messageId, int row)
{
    Log::warn(kTag, QStringLiteral("Ack %1 for a message to %2 refused: the id already names another message")
                        .arg(messageId, _peerId));
    _entries[row].state = ChatEntry::State::failed;
    Q_EMIT changed(row);
}

QCoro::Task<> ChatHistory::acceptAck(QString messageId, QString localId)
{
    const std::shared_ptr<bool> alive = _alive;
    auto crypto = _s.crypto;
    int row = indexOf(localId);
    const std::optional<QString> text = _entries[row].text;
    // A text kept under that id already belongs to some message; ours must not replace it.
    std::optional<QString> cached;
    try {
        cached = co_await crypto->getMessagePlaintext(messageId);
    } catch (const std::exception&) {
        cached.reset();
    }
    if (!*alive)
        co_return;
    row = indexOf(localId);
    if (row < 0)
        co_return;
    if ((cached && cached != text) || idTaken(messageId)) {
        refuseAck(messageId, row);
        co_return;
    }
    ChatMessage server = _entries[row].message;
    server.id = messageId;
    takeServerCopy(row, server);
}

void ChatHistory::takeServerCopy(int row, const ChatMessage& server)
{
    ChatEntry& e = _entries[row];
    const QString localId = e.message.id;
    for (auto it = _tickets.begin(); it != _tickets.end();) {
        if (it.value() == localId)
            it = _tickets.erase(it);
        else
            ++it;
    }
    e.message = server;
    e.state = ChatEntry::State::sent;
    _live.insert(server.id);
    _s.index.add(server.id, _peerId, server.senderId);
    _rowsValid = false;
    const std::optional<QString> text = e.text;
    Q_EMIT changed(row);
    if (text)
        _s.steps.spawn(_s.crypto->cacheMessagePlaintext(server.id, *text), QStringLiteral("plaintext cache"));
    // The text kept under the envelope's nonce while the send was on its way is now under the id.
    _s.steps.spawn(_s.crypto->sentMessageStored(server.id, server.content), QStringLiteral("sent text"));
    save(server, text, localId);
}

void ChatHistory::receiveOpened(const ChatMessage& message, const QString& text)
{
    const int row = indexOf(message.id);
    if (row < 0 || _entries[row].isDeleted() || _entries[row].message.content != message.content)
        return;
    setText(row, text);
    Q_EMIT changed(row);
    save(_entries[row].message, text);
}

void ChatHistory::onUnacknowledged(quint64 ticket)
{
    const int row = indexOf(_tickets.take(ticket));
    if (row < 0 || _entries[row].state != ChatEntry::State::pending)
        return;
    _entries[row].state = ChatEntry::State::failed;
    Q_EMIT changed(row);
}

// --- actions -------------------------------------------------------------------------------------

QCoro::Task<> ChatHistory::edit(QString messageId, QString text)
{
    refuseOverlong(_peerId, text);
    auto crypto = _s.crypto;
    const std::shared_ptr<bool> alive = _alive;
    const QString envelope = co_await crypto->encryptForPeer(_peerId, text);
    if (!*alive)
        co_return;
    _edits.insert(messageId, {envelope, text});
    ChatMessage updated;
    try {
        updated = co_await _s.api.editMessage(messageId, envelope);
    } catch (...) {
        if (*alive)
            _edits.remove(messageId);
        throw;
    }
    if (!*alive)
        co_return;
    co_await crypto->cacheMessagePlaintext(messageId, text);
    if (!*alive)
        co_return;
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
    const std::shared_ptr<bool> alive = _alive;
    co_await _s.api.deleteMessage(messageId);
    if (!*alive)
        co_return;
    const int row = indexOf(messageId);
    if (row < 0)
        co_return;
    ChatMessage m = _entries[row].message;
    m.content.clear();
    m.deletedAt = IsoTime::nowUtc();
    receiveDelete(m);
}

void ChatHistory::toggleReaction(const QString& messageId, const QString& emoji)
{
    const EmojiReactions list = _reactions.value(messageId);
    const auto it = std::find_if(list.cbegin(), list.cend(), [&](const auto& r) { return r.first == emoji; });
    const bool mine = it != list.cend() && it->second.contains(_selfId);
    applyReaction(messageId, _selfId, emoji, !mine);
    _s.ws.sendReaction(emoji, messageId, _peerId);
    saveReactions();
}

}  // namespace qel
