// Our own messages: a send from its local echo to the server's copy (ack, time-out, resend,
// discard), and edits and deletions for everyone.

#include "data/chat_history.h"

#include "api/messages_api.h"
#include "base/guarded.h"
#include "base/log_service.h"
#include "base/spawn.h"
#include "data/message_index.h"
#include "data/message_outbox.h"
#include "e2ee/crypto_service.h"
#include "models/errors.h"
#include "models/json_read.h"

#include <algorithm>
#include <chrono>

namespace qel {

namespace {

const QString kChatSendTag = QStringLiteral("Chat");

// A text the peer could not take is refused here, in the log and towards the caller, before
// anything is encrypted, shown or stored.
void refuseOverlong(const QString& peerId, const QString& plaintext)
{
    if (plaintext.size() <= json::kMaxMessageTextChars)
        return;
    Log::warn(kChatSendTag, QStringLiteral("A message of %1 characters to %2 was not sent: longer than %3")
                        .arg(plaintext.size())
                        .arg(peerId)
                        .arg(json::kMaxMessageTextChars));
    throw MessageTooLong(plaintext.size());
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
    // Stored behind any read of the rows under way, like a live message: that read lacks it.
    ++_liveArrivals;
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
    _accepting.insert(messageId, std::nullopt);
    _s.steps.spawn(acceptAck(messageId, localId), QStringLiteral("chat ack"));
}

bool ChatHistory::idTakenHere(const QString& messageId) const
{
    return messageId.isEmpty() || indexOf(messageId) >= 0 || _s.index.chatOf(messageId).has_value();
}

void ChatHistory::refuseAck(const QString& messageId, const QString& localId)
{
    Log::warn(kChatSendTag, QStringLiteral("Ack %1 for a message to %2 refused: the id already names another message")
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
    const std::optional<IsoTime> readMeanwhile = _accepting.take(messageId);
    if (!_outgoing.contains(localId))
        co_return;
    if ((cached && cached != text) || storedIn || idTakenHere(messageId)) {
        refuseAck(messageId, localId);
        co_return;
    }
    ChatMessage server = _outgoing.value(localId).message;
    server.id = messageId;
    if (readMeanwhile)
        server.readAt = *readMeanwhile;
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
