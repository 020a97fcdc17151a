#include "core/session.h"

#include "api/admin_api.h"
#include "api/channels_api.h"
#include "api/friends_api.h"
#include "api/keys_api.h"
#include "api/media_api.h"
#include "api/messages_api.h"
#include "api/profile_api.h"
#include "base/spawn.h"
#include "core/app_root.h"
#include "data/account.h"
#include "data/channel_feed.h"
#include "data/channels.h"
#include "data/chat_history.h"
#include "data/connection_state.h"
#include "data/conversation_list.h"
#include "data/friends.h"
#include "data/local_messages.h"
#include "data/message_index.h"
#include "data/message_outbox.h"
#include "data/open_chat.h"
#include "data/presence.h"
#include "desktop/desktop_window_service.h"
#include "desktop/notification_service.h"
#include "e2ee/crypto_service.h"
#include "e2ee/persistent_crypto_store.h"
#include "e2ee/vault_service.h"
#include "media/audio_player_service.h"
#include "media/call_service.h"
#include "media/media_service.h"
#include "net/http_client.h"
#include "net/ws_client.h"
#include "storage/local_store_key.h"
#include "storage/local_store_service.h"

#include <QDebug>

namespace qel {

std::shared_ptr<Session> Session::create(AppRoot& root, QString token, AppUser user)
{
    return std::shared_ptr<Session>(new Session(root, std::move(token), std::move(user)));
}

Session::Session(AppRoot& root, QString token, AppUser user)
    : _root(root), _token(std::move(token)), _userId(user.id), _steps(std::make_unique<TaskGroup>())
{
    // Before the server has said who this is (a stored token without its user), the stores are
    // those of nobody in particular.
    const QString owner = _userId.isEmpty() ? QStringLiteral("guest") : _userId;
    _http = std::make_unique<HttpClient>(root.server(), _token);
    _profileApi = std::make_unique<ProfileApi>(*_http);
    _friendsApi = std::make_unique<FriendsApi>(*_http);
    _keysApi = std::make_unique<KeysApi>(*_http);
    _messagesApi = std::make_unique<MessagesApi>(*_http);
    _channelsApi = std::make_unique<ChannelsApi>(*_http);
    _mediaApi = std::make_unique<MediaApi>(*_http);
    _adminApi = std::make_unique<AdminApi>(*_http);
    _ws = std::make_unique<WsClient>(root.server(), _token);
    _storeKey = std::make_unique<LocalStoreKey>(root.secrets(), owner);
    _localStore = std::make_unique<LocalStoreService>(root.preferences(), *_storeKey, root.paths().mediaCacheDir());
    _cryptoStore =
        std::make_unique<PersistentCryptoStore>(root.preferences(), root.secrets(), *_storeKey, _localStore->rows(), _userId);
    // Queued: the store calls it from inside a write's continuation.
    _localStore->setWriteFailedHandler([this](WriteOutcome outcome) {
        QMetaObject::invokeMethod(this, [this, outcome] { writeFailed(outcome); }, Qt::QueuedConnection);
    });
    _crypto = CryptoService::create(*_cryptoStore, *_keysApi);
    _vault = std::make_unique<VaultService>(*_keysApi, root.preferences(), root.secrets(), *_localStore, _crypto);
    _media = std::make_unique<MediaService>(*_mediaApi, *_localStore);
    _account = std::make_unique<Account>(std::move(user), *_http, *_profileApi, root.preferences());
    _connection = std::make_unique<ConnectionState>(*_ws);
    _presence = std::make_unique<Presence>(*_ws);
    _outbox = std::make_unique<MessageOutbox>(*_ws);
    _friends = std::make_unique<Friends>(*_friendsApi, *_localStore, *_ws, *_steps);
    _channels = std::make_unique<Channels>(*_channelsApi, *_localStore);
    _openChat = std::make_unique<OpenChat>();
    _conversations = std::make_unique<ConversationList>(
        _userId, *_friends, *_channels, *_ws, *_messagesApi, root.preferences(), *_openChat, *_steps,
        [this](const QString& peerId) { return _chatRouting && !_closed ? &chat(peerId) : nullptr; });
    _localMessages = std::make_unique<LocalMessages>(*_localStore);
    _messageIndex = std::make_unique<MessageIndex>();
    // Audio of chats exists decrypted only in this folder, and only while the player holds it.
    _player = std::make_unique<AudioPlayerService>(root.desktop(), *_steps, root.paths().audioFileDir());
    _calls = std::make_unique<CallService>(*_ws, *_friends, root.preferences(), root.notifications(), *_player, *_account,
                                           *_steps);

    // Every conversation that receives something has its history, which decrypts and stores it
    // whether or not a screen shows it.
    connect(_ws.get(), &WsClient::newMessages, this, [this](const ChatMessage& m) {
        if (m.senderId != _userId)
            _steps->spawn(announceIncoming(m.senderId), QStringLiteral("incoming message notification"));
        if (ChatHistory* chat = chatOf(m))
            chat->receiveNew(m);
    });
    // What came while the program was closed is announced as it would have been.
    connect(_conversations.get(), &ConversationList::arrivedWhileAway, this, [this](const QString& peerId) {
        if (!_closed)
            _steps->spawn(announceIncoming(peerId), QStringLiteral("notification of unread messages"));
    });
    connect(_crypto.get(), &CryptoService::openedLater, this, [this](const ChatMessage& m, const QString& text) {
        if (ChatHistory* chat = chatOf(m))
            chat->receiveOpened(m, text);
    });
    connect(_ws.get(), &WsClient::editedMessages, this, [this](const ChatMessage& m) {
        if (ChatHistory* chat = chatOf(m))
            chat->receiveEdit(m);
    });
    connect(_ws.get(), &WsClient::deletedMessages, this, [this](const ChatMessage& m) {
        // The server tells both ends of a deletion for everyone; a deleted first message of a
        // session the peer never answered would leave the peer unable to read the rest.
        if (m.senderId == _userId && m.receiverId != m.senderId)
            _steps->spawn(_crypto->ownMessageDeleted(m.receiverId), QStringLiteral("session after a deleted message"));
        if (ChatHistory* chat = chatOf(m))
            chat->receiveDelete(m);
    });
    connect(_ws.get(), &WsClient::messagesRead, this, [this](const MessagesReadEvent& e) {
        if (_chatRouting && !_userId.isEmpty() && !e.readerId.isEmpty())
            chat(e.readerId).receiveRead(e);
    });
    connect(_ws.get(), &WsClient::messageReactions, this, [this](const MessageReactionEvent& e) {
        const QString peer = e.userId == _userId ? e.peerId : e.userId;
        if (_chatRouting && !_userId.isEmpty() && !peer.isEmpty())
            chat(peer).receiveReaction(e);
    });
    // The first chat that opens finds the key read.
    _steps->spawn(_localStore->warmUp(), QStringLiteral("local store key"));
}

void Session::writeFailed(WriteOutcome outcome)
{
    for (ChatHistory* chat : std::as_const(_chats))
        chat->rowsMissedAChange();
    if (outcome == WriteOutcome::diskFull)
        Q_EMIT diskFull();
}

const QString& Session::diskFullText()
{
    static const QString text =
        QStringLiteral("Недостаточно места на диске: сообщения будут сохранены, когда место освободится");
    return text;
}

ChatHistory* Session::chatOf(const ChatMessage& m)
{
    if (_userId.isEmpty() || !_chatRouting)
        return nullptr;
    if (m.senderId == _userId)
        return m.receiverId.isEmpty() ? nullptr : &chat(m.receiverId);
    if (m.receiverId == _userId && !m.senderId.isEmpty())
        return &chat(m.senderId);
    return nullptr;
}

Session::~Session()
{
    qDeleteAll(_chats);
    _chats.clear();
    qDeleteAll(_feeds);
    _feeds.clear();
}

ChatHistory& Session::chat(const QString& peerId)
{
    ChatHistory*& history = _chats[peerId];
    if (!history)
        history = new ChatHistory(_userId, peerId,
                                  {*_ws, *_outbox, *_localStore, _crypto, *_messagesApi, *_steps, *_messageIndex});
    return *history;
}

ChannelFeed& Session::channelFeed(const QString& channelId)
{
    ChannelFeed*& feed = _feeds[channelId];
    if (!feed)
        feed = new ChannelFeed(channelId, *_channelsApi, *_localStore, _root.preferences(), *_ws, *_steps);
    return *feed;
}

void Session::connectSocket()
{
    if (!_closed)
        _ws->connect();
}

void Session::startSignedIn()
{
    if (_closed || std::exchange(_started, true))
        return;
    connectSocket();
    _steps->spawn(publishKeys(), QStringLiteral("key publication"));
}

QCoro::Task<> Session::publishKeys()
{
    const std::shared_ptr<CryptoService> crypto = _crypto;
    try {
        co_await crypto->ensureKeysPublished();
    } catch (const std::exception& e) {
        // The layout works on; the next start publishes again. A line for developers only.
        qDebug().noquote() << QStringLiteral("Не удалось опубликовать ключи шифрования: ") + QString::fromUtf8(e.what());
    }
}

void Session::stopForExit()
{
    _player->stopForExit();
    _calls->hangup();
    _ws->disconnect();
}

QCoro::Task<> Session::close()
{
    if (_closed)
        co_return;
    _closed = true;
    auto self = shared_from_this();
    // The peer hears the hang-up before the socket goes.
    _calls->close();
    _player->close();
    _ws->close();
    _vault->close();
    _conversations->stopCatchingUp();
    // The steps of this session end as they would have (a sign-in over it waits for them); only
    // then does its token stop working here.
    co_await _steps->drained();
    _http->close();
    co_await _localStore->flush();
}

QCoro::Task<> Session::announceIncoming(QString senderId)
{
    // What this device knows is enough for a title: no request to the server for each message.
    const std::optional<AppUser> sender = co_await _friends->find(senderId, Friends::Reach::device);
    const QString title = sender ? sender->label() : QStringLiteral("Новое сообщение");
    if (_closed)
        co_return;
    co_await _root.notifications().notifyIncomingMessage(senderId, title);
}

}  // namespace qel
