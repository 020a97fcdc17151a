// What the real-time channel brings into a chat (new messages, edits, deletions, read marks,
// messages opened later) and the decryption of each text.

#include "data/chat_history.h"

#include "base/guarded.h"
#include "base/log_service.h"
#include "base/spawn.h"
#include "data/chat_texts.h"
#include "data/message_index.h"
#include "e2ee/crypto_service.h"

namespace qel {

namespace {

const QString kChatLiveTag = QStringLiteral("Chat");

}  // namespace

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
        Log::warn(kChatLiveTag, QStringLiteral("Message %1 from %2 not decrypted: %3")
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
            Log::warn(kChatLiveTag, QStringLiteral("Message %1 refused: its id already names another message").arg(m.id));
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
        Log::warn(kChatLiveTag, QStringLiteral("Edit of %1 refused: another sender").arg(m.id));
        return;
    }
    // The old text stays until the new one is decrypted; the store has the new envelope at once.
    _entries[row].message = m;
    Q_EMIT changed(row);
    noteChangedLive(m.id);
    save(m, std::nullopt);
    _s.steps.spawn(decryptInto(m, false), QStringLiteral("edited message"));
}

QCoro::Task<bool> ChatHistory::byStoredSender(ChatMessage message, QString change)
{
    const QStringList ids{message.id};
    const QList<StoredMessage> stored = co_await guarded(this, _s.store.loadChatMessagesById(_peerId, ids));
    if (!stored.isEmpty() && stored.first().message.senderId != message.senderId) {
        Log::warn(kChatLiveTag, QStringLiteral("%1 of %2 refused: another sender").arg(change, message.id));
        co_return false;
    }
    co_return true;
}

QCoro::Task<> ChatHistory::checkedEdit(ChatMessage message)
{
    const bool allowed = co_await byStoredSender(message, QStringLiteral("Edit"));
    if (!allowed)
        co_return;
    noteChangedLive(message.id);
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
        Log::warn(kChatLiveTag, QStringLiteral("Deletion of %1 refused: another sender").arg(m.id));
        return;
    }
    _entries[row].message = m;
    setText(row, std::nullopt);
    Q_EMIT changed(row);
    // The text goes everywhere it was kept, so neither a search nor a restore brings it back.
    _s.steps.spawn(_s.crypto->forgetMessagePlaintext(m.id), QStringLiteral("plaintext removal"));
    noteChangedLive(m.id);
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
    noteChangedLive(message.id);
    save(message, std::nullopt);
}

void ChatHistory::receiveRead(const MessagesReadEvent& e)
{
    if (e.readerId != _peerId)
        return;
    for (const QString& id : e.messageIds) {
        noteChangedLive(id);
        const int row = indexOf(id);
        if (row < 0) {
            // Our send whose ack is still being checked: the entry takes the mark with the id.
            if (const auto it = _accepting.find(id); it != _accepting.end())
                *it = e.readAt;
            continue;
        }
        _entries[row].message.readAt = e.readAt;
        Q_EMIT changed(row);
    }
    if (_changedLive)
        _readDuringLoad.append(e);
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

}  // namespace qel
