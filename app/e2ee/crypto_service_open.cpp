// Messages as the server keeps them: one at a time or a run of one sender's, our own found by
// their envelope's nonce, and what follows a send stored or deleted.

#include "e2ee/crypto_service.h"

#include "base/log_service.h"
#include "base/serial_executor.h"
#include "crypto/primitives.h"
#include "e2ee/crypto_service_parts.h"
#include "models/errors.h"
#include "models/json_read.h"

#include <QCoro/QCoroFuture>

#include <utility>

namespace qel {

namespace {

// Ordinary messages of one session, opened in order from `state` until one is not (a first
// message, or one that fails): the texts of those opened and the state after them.
struct InOrder {
    QStringList texts;
    std::optional<RatchetState> state;
};

InOrder openInOrder(RatchetState state, const QStringList& contents)
{
    InOrder opened;
    for (const QString& content : contents) {
        try {
            const QJsonObject object = parseEnvelopeText(content);
            if (object.value(QStringLiteral("type")).toString() != QLatin1String("msg"))
                break;
            RatchetState copy = state;
            QByteArray plaintext = ratchetDecrypt(copy, envelopeOf(object));
            const QString text = decodeUtf8Strict(plaintext);
            secureWipe(plaintext);
            state = std::move(copy);
            opened.texts.append(text);
        } catch (const std::exception&) {
            break;
        }
    }
    opened.state = std::move(state);
    return opened;
}

// The texts of `envelopes` under the keys derived for them, on the worker; the keys are wiped.
QList<std::optional<QString>> openWithKeysAhead(const RatchetState& session, const QList<EncryptedEnvelope>& envelopes,
                                                qint64 reach)
{
    QList<RatchetHeader> headers;
    headers.reserve(envelopes.size());
    for (const EncryptedEnvelope& e : envelopes)
        headers.append(e.header);
    QList<std::optional<QByteArray>> keys = ratchetKeysAhead(session, headers, reach);
    QList<std::optional<QString>> texts(envelopes.size());
    for (qsizetype i = 0; i < envelopes.size(); ++i) {
        if (!keys[i])
            continue;
        try {
            QByteArray plaintext = aesGcmDecrypt(*keys[i], envelopes[i].nonce, envelopes[i].ciphertext, envelopes[i].mac);
            texts[i] = decodeUtf8Strict(plaintext);
            secureWipe(plaintext);
        } catch (const std::exception&) {
            // Left to the opening in order, which reports it.
        }
        secureWipe(*keys[i]);
    }
    return texts;
}

}  // namespace

// --- messages as the server keeps them ---------------------------------------------------------

QCoro::Task<QString> CryptoService::openMessage(ChatMessage message)
{
    auto self = shared_from_this();
    const QString own = userId();
    if (message.senderId == own && message.receiverId != own)
        co_return co_await openOwnMessage(message);

    PeerTurn turn = co_await enterPeer(message.senderId);
    co_return co_await openLocked(message);
}

// Inside the sender's turn.
QCoro::Task<QString> CryptoService::openLocked(ChatMessage message)
{
    const QString own = userId();
    const std::optional<QString> known = co_await _store.loadPlaintext(message.id);
    if (known)
        co_return *known;
    std::exception_ptr failure;
    bool awaitsSession = false;
    Opened opened;
    try {
        const Keep keep{message.id, {}};
        opened = co_await decryptLocked(message.senderId, message.content, keep);
    } catch (const CryptoError& e) {
        failure = std::current_exception();
        // A message of a session whose first message has not come yet (delivery out of order),
        // or of a new session the peer started whose first message is still on its way.
        const bool wantsSession =
            e.failure() == CryptoFailure::noSession || dynamic_cast<const AuthenticationError*>(&e) != nullptr;
        awaitsSession = wantsSession && message.senderId != own
                        && parseEnvelopeText(message.content).value(QStringLiteral("type")) != QLatin1String("prekey");
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        if (awaitsSession)
            co_await keepAwaiting(message);
        std::rethrow_exception(failure);
    }
    if (opened.newSession)
        co_await retryAwaiting(message.senderId);
    co_return opened.plaintext;
}

QCoro::Task<> CryptoService::saveRun(QString senderId, RatchetState state, QList<std::pair<QString, QString>> texts)
{
    ++_io.saves;
    co_await _store.saveSessionWithPlaintexts(senderId, state, texts);
}

SerialExecutor& CryptoService::worker()
{
    if (!_worker)
        _worker = std::make_unique<SerialExecutor>("qel-crypto-runs");
    return *_worker;
}

QCoro::Task<QList<CryptoService::RunText>> CryptoService::openRun(QString senderId, QList<ChatMessage> messages,
                                                                  std::function<void()> storeIdle)
{
    auto self = shared_from_this();
    // Called once: at the first stretch handed to the worker, else when the run ends.
    struct Idle {
        std::function<void()> call;
        void now()
        {
            if (auto c = std::exchange(call, {}))
                c();
        }
        ~Idle() { now(); }
    } idle{std::move(storeIdle)};
    QList<RunText> results(messages.size());
    if (messages.isEmpty())
        co_return results;
    const QString own = userId();
    PeerTurn turn = co_await enterPeer(senderId);

    // The texts kept already, in one read: a message opens once.
    QStringList ids;
    ids.reserve(messages.size());
    for (const ChatMessage& m : std::as_const(messages))
        if (m.senderId == senderId)
            ids.append(m.id);
    QHash<QString, QString> known;
    std::exception_ptr unread;
    try {
        known = co_await _store.loadPlaintexts(ids);
    } catch (...) {
        unread = std::current_exception();
    }
    std::optional<RatchetState> session;
    bool sessionRead = false;
    QList<std::pair<QString, QString>> pending;  // opened since the session was last saved
    QList<qsizetype> pendingRows;
    // A run whose save failed is left to be opened again from the session on disk.
    const auto leaveUnsaved = [&](const std::exception_ptr& failed) {
        for (qsizetype row : std::as_const(pendingRows)) {
            results[row].text.reset();
            results[row].error = failed;
        }
    };
    for (qsizetype i = 0; i < messages.size(); ++i) {
        const ChatMessage& m = messages[i];
        if (m.senderId != senderId || senderId == own) {
            results[i].error = std::make_exception_ptr(
                CryptoError(CryptoFailure::sessionToSelf, QStringLiteral("Not a message of this peer's session")));
            continue;
        }
        if (unread) {
            results[i].error = unread;
            continue;
        }
        try {
            const auto kept = known.constFind(m.id);
            if (kept != known.cend()) {
                results[i].text = *kept;
                continue;
            }
            if (!sessionRead) {
                session = co_await loadSession(senderId);
                sessionRead = true;
            }
        } catch (...) {
            results[i].error = std::current_exception();
            continue;
        }
        // Ordinary messages of the current session open here, this one and those after it, on the
        // worker; anything else (a first message, a message for the session that gave way, one
        // that fails) takes the one-by-one path.
        if (session) {
            QStringList contents;
            QList<qsizetype> rows;
            for (qsizetype j = i; j < messages.size() && messages[j].senderId == senderId
                                  && !known.contains(messages[j].id);
                 ++j) {
                contents.append(messages[j].content);
                rows.append(j);
            }
            auto job = worker().run([state = *session, contents = std::move(contents)] {
                return openInOrder(state, contents);
            });
            idle.now();
            InOrder stretch;
            try {
                stretch = co_await job;
            } catch (const std::exception&) {
                stretch = {};
            }
            for (qsizetype k = 0; k < stretch.texts.size(); ++k) {
                const qsizetype row = rows[k];
                pending.append({messages[row].id, stretch.texts[k]});
                pendingRows.append(row);
                results[row].text = stretch.texts[k];
            }
            if (!stretch.texts.isEmpty())
                session = std::move(stretch.state);
            i += stretch.texts.size();
            if (stretch.texts.size() == rows.size()) {
                --i;  // all of them: the loop goes on after the last
                continue;
            }
        }
        // What was opened so far is saved with its session before anything else uses it; when
        // that fails, those messages are left to be opened again from the session on disk.
        if (!pending.isEmpty()) {
            std::exception_ptr failed;
            try {
                co_await saveRun(senderId, *session, pending);
            } catch (...) {
                failed = std::current_exception();
            }
            if (failed)
                leaveUnsaved(failed);
            pending.clear();
            pendingRows.clear();
        }
        try {
            results[i].text = co_await openLocked(messages[i]);
        } catch (...) {
            results[i].error = std::current_exception();
        }
        // The one-by-one path may have moved the session on, or replaced it.
        try {
            session = co_await loadSession(senderId);
        } catch (...) {
            session.reset();
        }
    }
    if (!pending.isEmpty()) {
        std::exception_ptr failed;
        try {
            co_await saveRun(senderId, *session, pending);
        } catch (...) {
            failed = std::current_exception();
        }
        if (failed)
            leaveUnsaved(failed);
        Log::crypto(QStringLiteral("Ratchet"),
                    QStringLiteral("Decrypted %1 messages from peer %2 in one run").arg(pending.size()).arg(senderId));
    }
    co_return results;
}


QCoro::Task<QList<std::optional<QString>>> CryptoService::openAhead(QString senderId, QList<ChatMessage> messages,
                                                                     qint64 reach)
{
    auto self = shared_from_this();
    QList<std::optional<QString>> texts(messages.size());
    if (messages.isEmpty() || senderId == userId())
        co_return texts;
    PeerTurn turn = co_await enterPeer(senderId);
    QStringList ids;
    for (const ChatMessage& m : std::as_const(messages))
        ids.append(m.id);
    const QHash<QString, QString> known = co_await _store.loadPlaintexts(ids);
    const std::optional<RatchetState> session = co_await loadSession(senderId);
    QList<EncryptedEnvelope> envelopes;
    QList<qsizetype> rows;
    for (qsizetype i = 0; i < messages.size(); ++i) {
        const ChatMessage& m = messages[i];
        if (m.senderId != senderId)
            continue;
        const auto kept = known.constFind(m.id);
        if (kept != known.cend()) {
            texts[i] = *kept;
            continue;
        }
        if (!session)
            continue;
        try {
            const QJsonObject object = parseEnvelopeText(m.content);
            if (object.value(QStringLiteral("type")).toString() != QLatin1String("msg"))
                continue;
            envelopes.append(envelopeOf(object));
            rows.append(i);
        } catch (const std::exception&) {
            // Malformed: the opening in order reports it.
        }
    }
    if (envelopes.isEmpty())
        co_return texts;
    auto job = worker().run([state = *session, envelopes = std::move(envelopes), reach] {
        return openWithKeysAhead(state, envelopes, reach);
    });
    const QList<std::optional<QString>> opened = co_await job;
    for (qsizetype k = 0; k < rows.size() && k < opened.size(); ++k)
        texts[rows[k]] = opened[k];
    co_return texts;
}

QCoro::Task<QString> CryptoService::openOwnMessage(ChatMessage message)
{
    PeerTurn turn = co_await enterPeer(message.receiverId);
    const std::optional<QString> known = co_await _store.loadPlaintext(message.id);
    if (known)
        co_return *known;
    const QJsonObject envelope = parseEnvelopeText(message.content);
    const std::optional<QString> nonce = json::optString(envelope, QStringLiteral("nonce"));
    std::optional<QString> sent;
    if (nonce)
        sent = co_await _store.loadSentText(*nonce);
    if (!sent)
        throw CryptoError(CryptoFailure::ownTextMissing, QStringLiteral("The text of this own message was not kept here"));
    co_await _store.savePlaintext(message.id, *sent);
    co_await _store.removeSentText(*nonce);
    co_return *sent;
}

QCoro::Task<> CryptoService::sentMessageStored(QString messageId, QString envelopeText)
{
    auto self = shared_from_this();
    const std::optional<QString> nonce = json::optString(parseEnvelopeText(envelopeText), QStringLiteral("nonce"));
    if (!nonce || messageId.isEmpty())
        co_return;
    const std::optional<QString> sent = co_await _store.loadSentText(*nonce);
    if (!sent)
        co_return;
    const std::optional<QString> known = co_await _store.loadPlaintext(messageId);
    if (known && *known != *sent)
        co_return;  // not ours to replace: the text stays under the nonce for the server's copy
    if (!known)
        co_await _store.savePlaintext(messageId, *sent);
    co_await _store.removeSentText(*nonce);
}

QCoro::Task<> CryptoService::ownMessageDeleted(QString peerId)
{
    auto self = shared_from_this();
    PeerTurn turn = co_await enterPeer(peerId);
    const std::optional<RatchetState> session = co_await _store.loadSession(peerId);
    // No receiving chain: the peer has never answered on this session.
    if (!session || session->ckr)
        co_return;
    co_await _store.deleteSession(peerId);
    Log::crypto(QStringLiteral("Ratchet"),
                QStringLiteral("A message of the unanswered session with peer %1 was deleted; the next message starts a new session")
                    .arg(peerId));
}

}  // namespace qel
