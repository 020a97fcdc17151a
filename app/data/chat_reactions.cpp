#include "data/chat_reactions.h"

#include "api/messages_api.h"
#include "base/guarded.h"
#include "base/log_service.h"
#include "base/spawn.h"
#include "models/json_read.h"
#include "models/ordered_json.h"
#include "net/ws_client.h"

#include <QJsonObject>
#include <QJsonValue>

#include <algorithm>

namespace qel {

namespace {

const QString kReactionsTag = QStringLiteral("Chat");

}  // namespace

ChatReactions::ChatReactions(QString selfId, QString peerId, Services services, QObject* parent)
    : QObject(parent), _selfId(std::move(selfId)), _peerId(std::move(peerId)), _s(services)
{
}

QCoro::Task<> ChatReactions::load()
{
    ReactionMap cached;
    try {
        cached = co_await guarded(this, _s.store.loadReactions(_peerId));
    } catch (const std::exception&) {
        cached.clear();
    }
    if (!cached.isEmpty()) {
        for (auto it = cached.cbegin(); it != cached.cend(); ++it)
            _map.insert(it.key(), it.value());
        Q_EMIT reset();
    }
    QList<QJsonObject> rows;
    try {
        rows = co_await guarded(this, _s.api.fetchReactions(_peerId));
    } catch (const std::exception& e) {
        Log::warn(kReactionsTag, QStringLiteral("Reactions of %1 not loaded: %2").arg(_peerId, QString::fromUtf8(e.what())));
        co_return;
    }
    for (const QJsonObject& row : std::as_const(rows)) {
        const QString messageId = jsonTextForm(row.value(QStringLiteral("message_id")));
        const QString userId = jsonTextForm(row.value(QStringLiteral("user_id")));
        const QJsonValue emoji = row.value(QStringLiteral("emoji"));
        if (messageId.isEmpty() || userId.isEmpty() || !emoji.isString() || emoji.toString().isEmpty())
            continue;
        EmojiReactions& list = _map[messageId];
        auto it = std::find_if(list.begin(), list.end(), [&](const auto& r) { return r.first == emoji.toString(); });
        if (it == list.end())
            list.append({emoji.toString(), {userId}});
        else if (!it->second.contains(userId))
            it->second.append(userId);
    }
    Q_EMIT reset();
    save();
}

void ChatReactions::receive(const MessageReactionEvent& e)
{
    // The server names the peer of the peer's own reaction either from the reactor's side (us)
    // or from ours (the reactor).
    const bool mine = e.userId == _selfId && e.peerId == _peerId;
    const bool theirs = e.userId == _peerId && (e.peerId == _selfId || e.peerId == _peerId);
    if (!mine && !theirs)
        return;
    apply(e.messageId, e.userId, e.emoji, e.added);
    save();
}

void ChatReactions::toggle(const QString& messageId, const QString& emoji)
{
    const EmojiReactions list = _map.value(messageId);
    const auto it = std::find_if(list.cbegin(), list.cend(), [&](const auto& r) { return r.first == emoji; });
    const bool mine = it != list.cend() && it->second.contains(_selfId);
    apply(messageId, _selfId, emoji, !mine);
    _s.ws.sendReaction(emoji, messageId, _peerId);
    save();
}

void ChatReactions::apply(const QString& messageId, const QString& userId, const QString& emoji, bool added)
{
    EmojiReactions& list = _map[messageId];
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
    Q_EMIT changed(messageId);
}

void ChatReactions::save()
{
    _s.steps.spawn(_s.store.saveReactions(_peerId, _map), QStringLiteral("reactions save"));
}

}  // namespace qel
