// In-memory state of the test server: accounts, sessions, social graph, messages,
// channels, key material and media. Everything lives in plain containers; the whole
// state can be written to and read back from one JSON file so that a test can
// restart the server without losing accounts or tokens.
#pragma once

#include <QDateTime>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QSet>
#include <QString>

#include <optional>

// A text as JSON, null where there is none: both the answers and the state file write it so.
QJsonValue optText(const std::optional<QString> &v);

struct User {
    QString id;
    QString login;
    QString email;
    QString passwordSalt;
    QString passwordHash;
    bool emailVerified = false;
    std::optional<QString> displayName;
    std::optional<QString> username;
    std::optional<QString> bio;
    std::optional<QString> badge;
    bool adminFlag = false;  // granted by --admin or the test endpoint
    bool banned = false;
    std::optional<QString> banReason;
    QDateTime createdAt;

    // Administrators are the flagged accounts and everyone carrying the "dev" badge:
    // the badge is what the admin panel hands out as administrator access.
    bool isAdmin() const { return adminFlag || badge == QStringLiteral("dev"); }
    QString shownName() const;
};

// A pending one-time code (e-mail verification, password reset or e-mail change).
struct PendingCode {
    QString code;
    QDateTime expiresAt;
    QString newEmail;  // only for an e-mail change
    bool isSet() const { return !code.isEmpty(); }
};

struct UserCodes {
    PendingCode verify;
    PendingCode reset;
    PendingCode emailChange;
    QString last;  // the most recent code of any kind, for the test endpoint
};

struct FriendRequest {
    QString id;
    QString fromId;
    QString toId;
    QDateTime createdAt;
};

struct Message {
    QString id;
    QString senderId;
    QString receiverId;
    QString content;
    QDateTime createdAt;
    std::optional<QDateTime> editedAt;
    std::optional<QDateTime> deletedAt;
    std::optional<QDateTime> readAt;

    bool involves(const QString &userId) const { return senderId == userId || receiverId == userId; }
    QString otherParty(const QString &userId) const { return senderId == userId ? receiverId : senderId; }
};

struct Reaction {
    QString messageId;
    QString userId;
    QString emoji;
};

struct Channel {
    QString id;
    QString creatorId;
    QString name;
    std::optional<QString> description;
    bool isChannel = false;
    QString inviteCode;
    QDateTime createdAt;
    QMap<QString, QString> roles;  // member id -> "creator", "admin" or "member"
};

struct ChannelMessage {
    QString id;
    QString channelId;
    QString senderId;
    QString content;
    QDateTime createdAt;
};

// A published key bundle. The server never interprets key material: the public part is
// kept exactly as uploaded and the one-time pre-keys are handed out one by one.
struct KeyBundle {
    QJsonObject publicPart;             // identity_key, registration_id, signed_prekey_*
    QList<QJsonObject> oneTimePreKeys;  // {"key_id", "public_key"}, oldest first
};

struct Media {
    QString ownerId;
    QString mime;
    QByteArray data;  // Base64 as uploaded
};

class Store {
public:
    QHash<QString, User> users;
    QHash<QString, QString> tokens;  // token -> user id
    QHash<QString, UserCodes> codes;
    QList<FriendRequest> friendRequests;
    QSet<QString> friendships;  // friendKey(a, b)
    QList<Message> messages;    // in creation order
    QList<Reaction> reactions;  // in the order they were added
    QHash<QString, Channel> channels;
    QList<QString> channelOrder;  // channel ids in creation order
    QList<ChannelMessage> channelMessages;
    QHash<QString, KeyBundle> bundles;
    QHash<QString, QJsonObject> vaults;
    QHash<QString, Media> media;

    // Lookups. The pointers stay valid until the next change of the container.
    User *userById(const QString &id);
    User *userByLoginOrEmail(const QString &loginOrEmail);
    User *userByToken(const QString &token);
    bool loginTaken(const QString &login) const;
    bool emailTaken(const QString &email, const QString &exceptUserId = {}) const;
    bool usernameTaken(const QString &username, const QString &exceptUserId) const;
    Message *messageById(const QString &id);
    FriendRequest *friendRequestById(const QString &id);
    Channel *channelByInviteCode(const QString &code);

    static QString friendKey(const QString &a, const QString &b);
    bool areFriends(const QString &a, const QString &b) const;
    QStringList friendsOf(const QString &userId) const;
    void addFriendship(const QString &a, const QString &b);

    QString issueToken(const QString &userId);
    void revokeTokens(const QString &userId);
    void addMessage(const Message &m);
    // Puts these before every stored message, in their order.
    void addOldestMessages(const QList<Message> &older);
    // Removes an account and everything that belongs to it.
    void deleteUser(const QString &userId);

    static QString newId();
    static QString newToken();
    static QString newCode();
    static QString newInviteCode();
    static QString hashPassword(const QString &salt, const QString &password);
    static QString timeText(const QDateTime &t);

    // Whole-state persistence. load() leaves the store unchanged and returns false with
    // a message when the file cannot be read or is not a state file.
    bool save(const QString &path, QString *error) const;
    bool load(const QString &path, QString *error);

private:
    QJsonObject toJson() const;
    bool fromJson(const QJsonObject &root);
    void reindexMessages();

    QHash<QString, qsizetype> _messageIndex;
};
