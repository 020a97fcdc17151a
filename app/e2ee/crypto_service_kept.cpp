// What is kept so that a crash or a missing session loses no message: a text before its session
// moves on, a first message until its session is stored, and the messages that wait for their
// session until a new one with the peer starts.

#include "e2ee/crypto_service.h"

#include "base/log_service.h"
#include "crypto/codec.h"
#include "e2ee/crypto_service_parts.h"
#include "models/json_read.h"
#include "models/ordered_json.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <algorithm>

namespace qel {

QCoro::Task<> CryptoService::keepText(Keep keep, QString plaintext)
{
    if (!keep.messageId.isEmpty())
        co_await _store.savePlaintext(keep.messageId, plaintext);
}

QCoro::Task<> CryptoService::keepFirstMessage(QString senderId, Keep keep, QString plaintext, RatchetState state)
{
    if (keep.messageId.isEmpty())
        co_return;
    // Until it is cleared, this says the session may not be stored yet: the next turn of the peer
    // finds out (the stored session is this one when its ratchet key is the one named here). It
    // goes before the text: a text kept without it would answer for the message after a crash
    // while the session it started was never stored.
    const QString record = JsonWriter()
                               .put(QStringLiteral("id"), keep.messageId)
                               .put(QStringLiteral("envelope"), keep.envelopeText)
                               .put(QStringLiteral("dhs"), b64e(state.dhsPub))
                               .toString();
    co_await _store.savePendingFirstMessage(senderId, record);
    co_await _store.savePlaintext(keep.messageId, plaintext);
}

QCoro::Task<> CryptoService::completeFirstMessage(QString peerId)
{
    const std::optional<QString> record = _store.pendingFirstMessage(peerId);
    if (!record)
        co_return;
    const QJsonObject pending = QJsonDocument::fromJson(record->toUtf8()).object();
    const QString messageId = pending.value(QStringLiteral("id")).toString();
    const QString envelopeText = pending.value(QStringLiteral("envelope")).toString();
    std::optional<RatchetState> session;
    std::optional<QJsonObject> envelope;
    try {
        session = co_await _store.loadSession(peerId);
        envelope = parseEnvelopeText(envelopeText);
    } catch (const std::exception&) {
        envelope.reset();
    }
    if (envelope && session && b64e(session->dhsPub) == pending.value(QStringLiteral("dhs")).toString()) {
        // The session was stored; what comes after it was not done.
        const std::optional<qint64> otpkId = json::optInt(*envelope, QStringLiteral("otpk_id"));
        if (otpkId)
            co_await _store.consumeOneTimePreKey(*otpkId);
        co_await rememberEphemeral(peerId, bytesMember(*envelope, QStringLiteral("ephemeral_key")));
        co_await _store.clearPendingFirstMessage(peerId);
        co_return;
    }
    // The session was not stored: the message is decrypted again, which stores it this time.
    bool started = false;
    try {
        const Keep keep{messageId, {}};
        const Opened opened = co_await decryptLocked(peerId, envelopeText, keep);
        started = opened.newSession;
    } catch (const std::exception& e) {
        Log::warn(QStringLiteral("Ratchet"),
                  QStringLiteral("The session of an earlier first message from %1 could not be completed: %2")
                      .arg(peerId, QString::fromUtf8(e.what())));
    }
    co_await _store.clearPendingFirstMessage(peerId);
    if (started)
        co_await retryAwaiting(peerId);
}

QCoro::Task<> CryptoService::keepAwaiting(ChatMessage message)
{
    const std::optional<QString> stored = co_await _store.awaitingMessages(message.senderId);
    QJsonArray list = stored ? QJsonDocument::fromJson(stored->toUtf8()).array() : QJsonArray();
    for (const QJsonValue& v : std::as_const(list)) {
        if (v.toObject().value(QStringLiteral("id")).toString() == message.id)
            co_return;
    }
    list.append(QJsonDocument::fromJson(message.toJson()).object());
    while (list.size() > kMaxAwaitingPerPeer)
        list.removeFirst();
    co_await _store.saveAwaitingMessages(message.senderId,
                                         QString::fromUtf8(QJsonDocument(list).toJson(QJsonDocument::Compact)));
}

QCoro::Task<> CryptoService::retryAwaiting(QString peerId)
{
    const std::optional<QString> stored = co_await _store.awaitingMessages(peerId);
    if (!stored)
        co_return;
    QList<ChatMessage> waiting;
    for (const QJsonValue& v : QJsonDocument::fromJson(stored->toUtf8()).array()) {
        try {
            waiting.append(ChatMessage::fromJson(v.toObject()));
        } catch (const std::exception&) {
            // A record this version cannot read is dropped.
        }
    }
    std::stable_sort(waiting.begin(), waiting.end(),
                     [](const ChatMessage& a, const ChatMessage& b) { return a.createdAt < b.createdAt; });
    QList<QPair<ChatMessage, QString>> opened;
    QJsonArray still;
    for (const ChatMessage& m : std::as_const(waiting)) {
        std::optional<QString> text = co_await _store.loadPlaintext(m.id);
        if (!text) {
            try {
                const Keep keep{m.id, {}};
                const Opened o = co_await decryptLocked(peerId, m.content, keep);
                text = o.plaintext;
            } catch (const std::exception&) {
                still.append(QJsonDocument::fromJson(m.toJson()).object());
                continue;
            }
        }
        opened.append({m, *text});
    }
    co_await _store.saveAwaitingMessages(peerId, QString::fromUtf8(QJsonDocument(still).toJson(QJsonDocument::Compact)));
    for (const auto& [m, text] : std::as_const(opened))
        Q_EMIT openedLater(m, text);
}

}  // namespace qel
