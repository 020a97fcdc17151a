#pragma once

#include "models/app_user.h"
#include "models/records.h"

#include <QHash>
#include <QObject>
#include <QString>

#include <QCoro/QCoroTask>

#include <memory>
#include <utility>

namespace qel {

class Account;
class AdminApi;
class AppRoot;
class AudioPlayerService;
class CallService;
class ChannelFeed;
class Channels;
class ChannelsApi;
class ChatHistory;
class ConnectionState;
class ConversationList;
class CryptoService;
class Friends;
class FriendsApi;
class HttpClient;
class KeysApi;
class LocalMessages;
class LocalStoreKey;
class LocalStoreService;
class MediaApi;
class MediaService;
class MessageIndex;
class MessageOutbox;
class MessagesApi;
class OpenChat;
class PersistentCryptoStore;
class Presence;
class ProfileApi;
class TaskGroup;
class VaultService;
enum class WriteOutcome;
class WsClient;

// Everything of one signed-in user: the REST client with the session token, the real-time
// channel, the local store and media cache, the end-to-end encryption with key publication and
// the vault, the data that screens show, and the player and call state. Made when the user signs
// in (or a stored session is opened) and closed when they sign out: nothing of it can answer
// the next user, who gets a session of their own.
//
// Owned by a shared_ptr: the application root holds the current one, and whoever awaits a step
// of a session holds it for that long. close() ends the socket and every request, waits for the
// steps the session started itself and flushes the local store.
class Session : public QObject, public std::enable_shared_from_this<Session> {
    Q_OBJECT
public:
    static std::shared_ptr<Session> create(AppRoot& root, QString token, AppUser user);
    ~Session() override;

    AppRoot& root() const { return _root; }
    const QString& userId() const { return _userId; }
    const QString& token() const { return _token; }
    bool isClosed() const { return _closed; }

    HttpClient& http() const { return *_http; }
    ProfileApi& profileApi() const { return *_profileApi; }
    FriendsApi& friendsApi() const { return *_friendsApi; }
    KeysApi& keysApi() const { return *_keysApi; }
    MessagesApi& messagesApi() const { return *_messagesApi; }
    ChannelsApi& channelsApi() const { return *_channelsApi; }
    MediaApi& mediaApi() const { return *_mediaApi; }
    AdminApi& adminApi() const { return *_adminApi; }

    WsClient& ws() const { return *_ws; }
    LocalStoreService& localStore() const { return *_localStore; }
    PersistentCryptoStore& cryptoStore() const { return *_cryptoStore; }
    CryptoService& crypto() const { return *_crypto; }
    const std::shared_ptr<CryptoService>& cryptoRef() const { return _crypto; }
    VaultService& vault() const { return *_vault; }
    MediaService& media() const { return *_media; }

    Account& account() const { return *_account; }
    ConnectionState& connection() const { return *_connection; }
    Presence& presence() const { return *_presence; }
    MessageOutbox& outbox() const { return *_outbox; }
    // The history of the chat with `peerId`, made on first use and kept for the session.
    ChatHistory& chat(const QString& peerId);
    Friends& friends() const { return *_friends; }
    Channels& channels() const { return *_channels; }
    ConversationList& conversations() const { return *_conversations; }
    // The chat on screen: the chat screen sets it, notifications and unread counts read it.
    OpenChat& openChat() const { return *_openChat; }
    // The search across the stored chats, and whether any chat is stored.
    LocalMessages& localMessages() const { return *_localMessages; }
    // The posts of one channel or group, made on first use and kept for the session.
    ChannelFeed& channelFeed(const QString& channelId);
    // On (the default): every real-time message reaches the history of its chat, which decrypts
    // and stores it. Off for a tool that decrypts them itself.
    void setChatRouting(bool on) { _chatRouting = on; }

    AudioPlayerService& player() const { return *_player; }
    CallService& calls() const { return *_calls; }

    // Steps of this session that nobody awaits; close() waits for them.
    TaskGroup& steps() const { return *_steps; }

    // Opens the real-time channel (it reconnects by itself until the session closes).
    void connectSocket();
    // What the signed-in user's home screen starts: the socket, and the publication of the keys,
    // once per session however often it is called.
    void startSignedIn();
    // True the first time only: the offer to restore the key vault is made at most once per
    // session, so a user who put it off is not asked again until the next sign-in or start.
    bool takeVaultOffer() { return !std::exchange(_vaultOffered, true); }
    // True the first time only: however many requests the server refuses, the session is
    // signed out once.
    bool takeRejection() { return !std::exchange(_rejected, true); }
    // False when the token of this sign-in could not be stored: it lasts until the program ends.
    bool isRemembered() const { return _remembered; }
    void setNotRemembered() { _remembered = false; }
    // Stops the player and the call and closes the socket (the process is about to end).
    void stopForExit();
    QCoro::Task<> close();

    // The text the window shows once when the disk is full.
    static const QString& diskFullText();

Q_SIGNALS:
    // A write of the local store failed for a full disk: told once until a write goes through.
    void diskFull();

private:
    Session(AppRoot& root, QString token, AppUser user);
    QCoro::Task<> announceIncoming(QString senderId);
    // The history a message of the real-time channel belongs to; none for a message that is
    // not the user's.
    ChatHistory* chatOf(const ChatMessage& m);
    QCoro::Task<> publishKeys();
    // A change that reached no row leaves every chat's rows short of the server's copy.
    void writeFailed(WriteOutcome outcome);

    AppRoot& _root;
    const QString _token;
    const QString _userId;
    bool _closed = false;
    bool _chatRouting = true;
    bool _started = false;
    bool _vaultOffered = false;
    bool _rejected = false;
    bool _remembered = true;

    std::unique_ptr<TaskGroup> _steps;
    std::unique_ptr<HttpClient> _http;
    std::unique_ptr<ProfileApi> _profileApi;
    std::unique_ptr<FriendsApi> _friendsApi;
    std::unique_ptr<KeysApi> _keysApi;
    std::unique_ptr<MessagesApi> _messagesApi;
    std::unique_ptr<ChannelsApi> _channelsApi;
    std::unique_ptr<MediaApi> _mediaApi;
    std::unique_ptr<AdminApi> _adminApi;
    std::unique_ptr<WsClient> _ws;
    std::unique_ptr<LocalStoreKey> _storeKey;
    std::unique_ptr<LocalStoreService> _localStore;
    std::unique_ptr<PersistentCryptoStore> _cryptoStore;
    std::shared_ptr<CryptoService> _crypto;
    std::unique_ptr<VaultService> _vault;
    std::unique_ptr<MediaService> _media;
    std::unique_ptr<Account> _account;
    std::unique_ptr<ConnectionState> _connection;
    std::unique_ptr<Presence> _presence;
    std::unique_ptr<MessageOutbox> _outbox;
    std::unique_ptr<MessageIndex> _messageIndex;
    QHash<QString, ChatHistory*> _chats;  // children of the session
    std::unique_ptr<OpenChat> _openChat;
    std::unique_ptr<Friends> _friends;
    std::unique_ptr<Channels> _channels;
    std::unique_ptr<ConversationList> _conversations;
    std::unique_ptr<LocalMessages> _localMessages;
    QHash<QString, ChannelFeed*> _feeds;
    std::unique_ptr<AudioPlayerService> _player;
    std::unique_ptr<CallService> _calls;
};

}  // namespace qel
