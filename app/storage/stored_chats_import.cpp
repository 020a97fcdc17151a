// The chats of the older layout (one sealed value per chat in the preferences, and the crypto
// service's kept texts) and its channel histories (one sealed value per channel) moved into the
// message store.

#include "storage/stored_chats.h"

#include "base/guarded.h"
#include "base/log_service.h"
#include "storage/local_store_json.h"
#include "storage/preferences_store.h"
#include "storage/sealed_values.h"
#include "storage/store_names.h"

namespace qel {

namespace {

const QString kImportTag = QStringLiteral("LocalStore");

}  // namespace

QCoro::Task<> StoredChats::importLegacy()
{
    if (_importing) {
        auto wait = co_await _importLock->acquire();
        co_return;
    }
    PreferencesStore& prefs = _values.preferences();
    co_await prefs.open();
    const QString owner = _owner;
    const QString chatsPrefix = QStringLiteral("qel:chats:") + owner + QLatin1Char(':');
    const QString cryptoPrefix = QStringLiteral("crypto:") + owner + QLatin1Char(':');
    const QString channelsPrefix = QStringLiteral("qel:chan:") + owner + QLatin1Char(':');
    const QStringList chatKeys = prefs.keys(chatsPrefix);
    const QStringList channelKeys = prefs.keys(channelsPrefix);
    // Texts kept under "sent_pt:" first, so that one under "pt:" for the same id wins.
    QStringList textKeys = prefs.keys(cryptoPrefix + QStringLiteral("sent_pt:"));
    textKeys += prefs.keys(cryptoPrefix + QStringLiteral("pt:"));
    if (chatKeys.isEmpty() && textKeys.isEmpty() && channelKeys.isEmpty())
        co_return;
    _importing = true;
    auto guard = co_await _importLock->acquire();
    const std::optional<QByteArray> key = co_await guarded(this, _values.key());
    QStringList done;  // older values whose content is in the rows now
    bool complete = key.has_value();
    if (key) {
        for (const QString& chat : chatKeys) {
            const QString peerId = chat.mid(chatsPrefix.size());
            if (peerId.isEmpty())
                continue;
            const QString plains = store_names::plains(owner, peerId);
            // Values that do not open under this key stay where they are, for a key restore.
            const bool chatOpens = co_await guarded(this, _values.mayOverwrite(chat, *key));
            const bool plainsOpen = co_await guarded(this, _values.mayOverwrite(plains, *key));
            if (!chatOpens || !plainsOpen) {
                complete = false;
                continue;
            }
            std::optional<QList<ChatMessage>> messages =
                co_await guarded(this, _values.load<QList<ChatMessage>>(chat, &localstore::decodeChatMessages));
            std::optional<QHash<QString, QString>> texts =
                co_await guarded(this, _values.load<QHash<QString, QString>>(plains, &localstore::decodePlaintexts));
            // A value that is there but did not read stays where it is.
            const bool chatRead = messages || _values.storedValue(chat).value_or(QString()).isEmpty();
            const bool textsRead = texts || _values.storedValue(plains).value_or(QString()).isEmpty();
            if (!chatRead) {
                complete = false;
                continue;
            }
            QHash<QString, QString> kept = texts.value_or(QHash<QString, QString>());
            kept.removeIf([](const QHash<QString, QString>::iterator it) { return isFailureText(it.value()); });
            const WriteOutcome outcome =
                co_await guarded(this, _rows->addMissing(*key, owner, peerId, messages.value_or(QList<ChatMessage>()), kept));
            if (outcome != WriteOutcome::written) {
                complete = false;
                continue;
            }
            done << chat << store_names::tail(owner, peerId);
            if (textsRead)
                done << plains;
            else
                complete = false;
        }
        // The texts the crypto service kept, by message id.
        QList<SealedEntry> entries;
        QStringList moved;
        for (const QString& name : std::as_const(textKeys)) {
            const std::optional<QString> stored = _values.storedValue(name);
            if (!stored)
                continue;
            const std::optional<QString> text = SealedValues::openText(*key, *stored);
            if (!text) {
                complete = false;
                continue;
            }
            QString entry = name.mid(cryptoPrefix.size());
            if (entry.startsWith(QStringLiteral("sent_pt:")))
                entry = QStringLiteral("pt:") + entry.mid(8);
            entries.append({entry, *text});
            moved.append(name);
        }
        if (!entries.isEmpty()) {
            const WriteOutcome outcome = co_await guarded(this, _rows->writeSealed(*key, owner, entries));
            if (outcome == WriteOutcome::written)
                done += moved;
            else
                complete = false;
        }
        // The channel histories, each into rows of its posts; a post that has a row already keeps it.
        for (const QString& channel : channelKeys) {
            const QString channelId = channel.mid(channelsPrefix.size());
            if (channelId.isEmpty())
                continue;
            const bool opens = co_await guarded(this, _values.mayOverwrite(channel, *key));
            if (!opens) {
                complete = false;
                continue;
            }
            std::optional<QList<ChannelMessage>> posts =
                co_await guarded(this, _values.load<QList<ChannelMessage>>(channel, &localstore::decodeChannelMessages));
            if (!posts && !_values.storedValue(channel).value_or(QString()).isEmpty()) {
                complete = false;
                continue;
            }
            const WriteOutcome outcome =
                co_await guarded(this, _rows->addMissingPosts(*key, owner, channelId, posts.value_or(QList<ChannelMessage>())));
            if (outcome != WriteOutcome::written) {
                complete = false;
                continue;
            }
            done << channel;
        }
    }
    // Only what is in the rows goes, and only once all of it is there.
    if (!done.isEmpty()) {
        const bool removed = co_await guarded(this, prefs.removeAll(done));
        if (!removed)
            Log::warn(kImportTag, QStringLiteral("Older chat values were moved but could not be removed"));
    }
    _values.forget(done);
    if (!complete)
        Log::warn(kImportTag, QStringLiteral("Some older chat values could not be moved yet; they stay and are tried again"));
    else
        Log::info(kImportTag, QStringLiteral("%1 chats and %2 channels moved to the message store").arg(chatKeys.size()).arg(channelKeys.size()));
    _importing = false;
}

}  // namespace qel
