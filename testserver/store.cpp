/*
 * Holds the server's state in memory and turns it into one JSON file and back. Lookups hand out
 * pointers into the containers, so callers edit accounts and messages in place. Messages live in a
 * list for their order and in a side index from id to position, and whatever adds or removes
 * messages has to keep the two in step. Saving goes through toJson() into a file that is replaced
 * as a whole. Loading fills a separate Store first and takes it over only when the format matches.
 */
#include "store.h"

#include <QCryptographicHash>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QSaveFile>
#include <QUuid>

#include <algorithm>

// Falls back from display name to user name to login. A name that is set but empty counts as
// absent, so a display name of "" with the user name "ann" shows "ann".
QString User::shownName() const
{
    if (displayName && !displayName->isEmpty())
        return *displayName;
    if (username && !username->isEmpty())
        return *username;
    return login;
}

// Gives a pointer into the hash, not a copy: writing through it changes the stored account.
User *Store::userById(const QString &id)
{
    auto it = users.find(id);
    return it == users.end() ? nullptr : &it.value();
}

// Walks all accounts, since the hash is keyed by id only. Case and outer spaces do not matter, so
// " Ann " finds the login "ann".
User *Store::userByLoginOrEmail(const QString &loginOrEmail)
{
    const QString wanted = loginOrEmail.trimmed();
    // Without this, blank input would match an account whose login or e-mail is empty.
    if (wanted.isEmpty())
        return nullptr;
    for (auto it = users.begin(); it != users.end(); ++it) {
        if (it->login.compare(wanted, Qt::CaseInsensitive) == 0
            || it->email.compare(wanted, Qt::CaseInsensitive) == 0)
            return &it.value();
    }
    return nullptr;
}

// Resolves in two steps, token to user id and id to account. A token whose account no longer
// exists therefore gives null, just like an unknown token.
User *Store::userByToken(const QString &token)
{
    if (token.isEmpty())
        return nullptr;
    const auto it = tokens.constFind(token);
    return it == tokens.constEnd() ? nullptr : userById(it.value());
}

bool Store::loginTaken(const QString &login) const
{
    return std::any_of(users.cbegin(), users.cend(), [&](const User &u) {
        return u.login.compare(login, Qt::CaseInsensitive) == 0;
    });
}

// The account named by exceptUserId is left out of the comparison, so a user who submits their own
// current address again is not told that it is taken.
bool Store::emailTaken(const QString &email, const QString &exceptUserId) const
{
    return std::any_of(users.cbegin(), users.cend(), [&](const User &u) {
        return u.id != exceptUserId && u.email.compare(email, Qt::CaseInsensitive) == 0;
    });
}

bool Store::usernameTaken(const QString &username, const QString &exceptUserId) const
{
    // Accounts without a user name are passed over; the test for presence has to come before the
    // dereference.
    return std::any_of(users.cbegin(), users.cend(), [&](const User &u) {
        return u.id != exceptUserId && u.username
            && u.username->compare(username, Qt::CaseInsensitive) == 0;
    });
}

// Finds the position through the index instead of searching the list. This holds only while
// _messageIndex matches messages: changing a message in place is fine, but adding, removing or
// reordering entries must be followed by an index update, as addMessage() and reindexMessages()
// do.
Message *Store::messageById(const QString &id)
{
    const auto it = _messageIndex.constFind(id);
    return it == _messageIndex.constEnd() ? nullptr : &messages[it.value()];
}

FriendRequest *Store::friendRequestById(const QString &id)
{
    for (auto &r : friendRequests)
        if (r.id == id)
            return &r;
    return nullptr;
}

// Ignores case, so a lower-case code from newInviteCode() is still found when somebody types it in
// capitals.
Channel *Store::channelByInviteCode(const QString &code)
{
    const QString wanted = code.trimmed();
    if (wanted.isEmpty())
        return nullptr;
    for (auto it = channels.begin(); it != channels.end(); ++it)
        if (it->inviteCode.compare(wanted, Qt::CaseInsensitive) == 0)
            return &it.value();
    return nullptr;
}

// Puts the smaller id first so that a pair has one key whichever way round it is given: ("b", "a")
// and ("a", "b") both give "a|b". Every access to friendships has to build its key here.
QString Store::friendKey(const QString &a, const QString &b)
{
    return a < b ? a + u'|' + b : b + u'|' + a;
}

bool Store::areFriends(const QString &a, const QString &b) const
{
    return friendships.contains(friendKey(a, b));
}

// Takes each stored key apart again at the first bar and collects the other half, which relies on
// ids that contain no bar. For user "b", the key "a|b" yields "a" and "b|c" yields "c".
QStringList Store::friendsOf(const QString &userId) const
{
    QStringList out;
    for (const QString &key : friendships) {
        const qsizetype bar = key.indexOf(u'|');
        const QString left = key.left(bar);
        const QString right = key.mid(bar + 1);
        if (left == userId)
            out << right;
        else if (right == userId)
            out << left;
    }
    // A set has no fixed iteration order; sorting gives callers the same list each time for the
    // same friendships.
    std::sort(out.begin(), out.end());
    return out;
}

void Store::addFriendship(const QString &a, const QString &b)
{
    friendships.insert(friendKey(a, b));
}

// Earlier tokens of the account stay valid, so one user can have several sessions at once.
// revokeTokens() ends them all together.
QString Store::issueToken(const QString &userId)
{
    const QString token = newToken();
    tokens.insert(token, userId);
    return token;
}

void Store::revokeTokens(const QString &userId)
{
    // The map leads from token to user, so all tokens have to be looked at. erase() returns the
    // next entry, which is why the iterator advances only in the other branch.
    for (auto it = tokens.begin(); it != tokens.end();) {
        if (it.value() == userId)
            it = tokens.erase(it);
        else
            ++it;
    }
}

void Store::addMessage(const Message &m)
{
    messages.append(m);
    // The new message is the last one, so its position is the size after the append minus one: the
    // third message gets index 2.
    _messageIndex.insert(m.id, messages.size() - 1);
}

// Putting messages in front moves every stored one back by older.size(), which makes all indexed
// positions stale. Hence the full rebuild instead of a few inserts.
void Store::addOldestMessages(const QList<Message> &older)
{
    messages = older + messages;
    reindexMessages();
}

// Clears the account out of each container that refers to it by id. The order matters in the
// middle part: message ids are collected before the messages go, and the index is rebuilt after
// the list has shrunk.
void Store::deleteUser(const QString &userId)
{
    users.remove(userId);
    revokeTokens(userId);
    codes.remove(userId);
    friendRequests.removeIf([&](const FriendRequest &r) { return r.fromId == userId || r.toId == userId; });
    // friendsOf() returns a list of its own, so friendships can be changed while the loop runs.
    for (const QString &f : friendsOf(userId))
        friendships.remove(friendKey(userId, f));
    // Remembers the ids of the removed messages, because reactions that other users left on them
    // must go too and can be matched only by message id.
    QSet<QString> gone;
    for (const Message &m : messages)
        if (m.involves(userId))
            gone.insert(m.id);
    messages.removeIf([&](const Message &m) { return gone.contains(m.id); });
    reactions.removeIf([&](const Reaction &r) { return r.userId == userId || gone.contains(r.messageId); });
    // Removing entries shifted the ones behind them; until this runs, messageById() could return
    // the wrong message or reach past the end.
    reindexMessages();
    for (auto &c : channels)
        c.roles.remove(userId);
    bundles.remove(userId);
    vaults.remove(userId);
    for (auto it = media.begin(); it != media.end();) {
        if (it->ownerId == userId)
            it = media.erase(it);
        else
            ++it;
    }
}

// A random UUID in its 36-character form, with hyphens but without braces.
QString Store::newId()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

// Eight 32-bit words from the system generator make 256 random bits, written as 64 hex digits. Hex
// needs no escaping when the token travels in a URL query.
QString Store::newToken()
{
    quint32 words[8];
    QRandomGenerator::system()->fillRange(words);
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(words), sizeof words).toHex());
}

// Draws from 0 to 999999 and pads with zeros to six digits, so 42 becomes "000042". The code must
// stay text, since a number would lose the leading zeros.
QString Store::newCode()
{
    return QStringLiteral("%1").arg(QRandomGenerator::system()->bounded(1000000), 6, 10, QLatin1Char('0'));
}

QString Store::newInviteCode()
{
    // The letters l and o and the digits 0 and 1 are absent, as they are easily confused when read
    // or typed. That leaves 32 characters.
    static const char alphabet[] = "abcdefghijkmnpqrstuvwxyz23456789";
    QString code;
    // sizeof counts the terminating zero of the literal, hence the minus one: the index runs from
    // 0 to 31 and never picks the terminator.
    for (int i = 0; i < 10; ++i)
        code += QLatin1Char(alphabet[QRandomGenerator::system()->bounded(int(sizeof alphabet - 1))]);
    return code;
}

// Hex SHA-256 over the UTF-8 bytes of salt, colon and password. State files keep the result, so
// any change to this recipe makes the passwords of saved accounts stop matching.
QString Store::hashPassword(const QString &salt, const QString &password)
{
    return QString::fromLatin1(
        QCryptographicHash::hash((salt + u':' + password).toUtf8(), QCryptographicHash::Sha256).toHex());
}

// Converts to UTC before formatting, so noon at +02:00 is written as 10:00:00.000Z. The state file
// and the socket frames share this form, and readTime() parses it.
QString Store::timeText(const QDateTime &t)
{
    return t.toUTC().toString(Qt::ISODateWithMs);
}

void Store::reindexMessages()
{
    _messageIndex.clear();
    for (qsizetype i = 0; i < messages.size(); ++i)
        _messageIndex.insert(messages[i].id, i);
}

// ---- persistence -----------------------------------------------------------------

QJsonValue optText(const std::optional<QString> &v)
{
    // Text that is present but empty stays a string, so it can still be told from "no text" after
    // a reload.
    return v ? QJsonValue(*v) : QJsonValue(QJsonValue::Null);
}

namespace {

// Null, a missing key and any other type all come back as no value, the counterpart of optText().
std::optional<QString> readOptText(const QJsonValue &v)
{
    if (v.isString())
        return v.toString();
    return std::nullopt;
}

QJsonValue optTime(const std::optional<QDateTime> &t)
{
    return t ? QJsonValue(Store::timeText(*t)) : QJsonValue(QJsonValue::Null);
}

// A missing or unreadable time becomes the current time, so the result is always a valid UTC time.
// Callers that must tell "no time" apart have to check before calling.
QDateTime readTime(const QJsonValue &v)
{
    QDateTime t = QDateTime::fromString(v.toString(), Qt::ISODateWithMs);
    return t.isValid() ? t.toUTC() : QDateTime::currentDateTimeUtc();
}

std::optional<QDateTime> readOptTime(const QJsonValue &v)
{
    // This check has to come before readTime(), which would turn null into the current time: a
    // message that was never edited, deleted or read would come back as all three.
    if (!v.isString())
        return std::nullopt;
    return readTime(v);
}

QJsonObject codeJson(const PendingCode &c)
{
    return {{"code", c.code}, {"expires_at", Store::timeText(c.expiresAt)}, {"new_email", c.newEmail}};
}

PendingCode readCode(const QJsonValue &v)
{
    const QJsonObject o = v.toObject();
    PendingCode c;
    c.code = o.value("code").toString();
    // An unset code has no expiry. Reading one anyway would replace its empty time with the
    // present, so expiresAt is left invalid.
    if (c.isSet())
        c.expiresAt = readTime(o.value("expires_at"));
    c.newEmail = o.value("new_email").toString();
    return c;
}

} // namespace

// Containers whose order matters become arrays, and those looked up by key mostly become objects.
// The message index is not written, since loading rebuilds it. Each key name here has to match the
// one fromJson() reads.
QJsonObject Store::toJson() const
{
    QJsonArray jUsers;
    for (const User &u : users) {
        jUsers.append(QJsonObject{
            {"id", u.id}, {"login", u.login}, {"email", u.email},
            {"password_salt", u.passwordSalt}, {"password_hash", u.passwordHash},
            {"email_verified", u.emailVerified}, {"display_name", optText(u.displayName)},
            {"username", optText(u.username)}, {"bio", optText(u.bio)}, {"badge", optText(u.badge)},
            {"admin_flag", u.adminFlag}, {"banned", u.banned}, {"ban_reason", optText(u.banReason)},
            {"created_at", timeText(u.createdAt)}});
    }
    QJsonObject jTokens;
    for (auto it = tokens.cbegin(); it != tokens.cend(); ++it)
        jTokens.insert(it.key(), it.value());
    QJsonObject jCodes;
    for (auto it = codes.cbegin(); it != codes.cend(); ++it) {
        jCodes.insert(it.key(), QJsonObject{{"verify", codeJson(it->verify)}, {"reset", codeJson(it->reset)},
                                            {"email_change", codeJson(it->emailChange)}, {"last", it->last}});
    }
    QJsonArray jRequests;
    for (const FriendRequest &r : friendRequests)
        jRequests.append(QJsonObject{{"id", r.id}, {"from", r.fromId}, {"to", r.toId},
                                     {"created_at", timeText(r.createdAt)}});
    QJsonArray jFriends;
    for (const QString &k : friendships)
        jFriends.append(k);
    QJsonArray jMessages;
    for (const Message &m : messages)
        jMessages.append(QJsonObject{{"id", m.id}, {"sender_id", m.senderId}, {"receiver_id", m.receiverId},
                                     {"content", m.content}, {"created_at", timeText(m.createdAt)},
                                     {"edited_at", optTime(m.editedAt)}, {"deleted_at", optTime(m.deletedAt)},
                                     {"read_at", optTime(m.readAt)}});
    QJsonArray jReactions;
    for (const Reaction &r : reactions)
        jReactions.append(QJsonObject{{"message_id", r.messageId}, {"user_id", r.userId}, {"emoji", r.emoji}});
    QJsonArray jChannels;
    // Goes by channelOrder rather than the hash, to keep the creation order. Only channels listed
    // there are written, so a new channel has to be entered in both containers.
    for (const QString &id : channelOrder) {
        const Channel &c = channels[id];
        QJsonObject roles;
        for (auto it = c.roles.cbegin(); it != c.roles.cend(); ++it)
            roles.insert(it.key(), it.value());
        jChannels.append(QJsonObject{{"id", c.id}, {"creator_id", c.creatorId}, {"name", c.name},
                                     {"description", optText(c.description)}, {"is_channel", c.isChannel},
                                     {"invite_code", c.inviteCode}, {"created_at", timeText(c.createdAt)},
                                     {"roles", roles}});
    }
    QJsonArray jChannelMessages;
    for (const ChannelMessage &m : channelMessages)
        jChannelMessages.append(QJsonObject{{"id", m.id}, {"channel_id", m.channelId}, {"sender_id", m.senderId},
                                            {"content", m.content}, {"created_at", timeText(m.createdAt)}});
    QJsonObject jBundles;
    for (auto it = bundles.cbegin(); it != bundles.cend(); ++it) {
        // An array keeps the pre-keys oldest first, the order in which the bundle holds them.
        QJsonArray otpks;
        for (const QJsonObject &k : it->oneTimePreKeys)
            otpks.append(k);
        jBundles.insert(it.key(), QJsonObject{{"public", it->publicPart}, {"one_time_prekeys", otpks}});
    }
    QJsonObject jVaults;
    for (auto it = vaults.cbegin(); it != vaults.cend(); ++it)
        jVaults.insert(it.key(), it.value());
    QJsonObject jMedia;
    for (auto it = media.cbegin(); it != media.cend(); ++it)
        jMedia.insert(it.key(), QJsonObject{{"owner_id", it->ownerId}, {"mime", it->mime}, {"data", QString::fromLatin1(it->data)}});

    return {{"format", "qel-testserver-state-1"}, {"users", jUsers}, {"tokens", jTokens}, {"codes", jCodes},
            {"friend_requests", jRequests}, {"friendships", jFriends}, {"messages", jMessages},
            {"reactions", jReactions}, {"channels", jChannels}, {"channel_messages", jChannelMessages},
            {"bundles", jBundles}, {"vaults", jVaults}, {"media", jMedia}};
}

// Only a wrong format mark makes this fail. Sections that are missing or of the wrong type read as
// empty, and single fields fall back to defaults, so a sparse file still loads.
bool Store::fromJson(const QJsonObject &root)
{
    if (root.value("format").toString() != QLatin1String("qel-testserver-state-1"))
        return false;
    // Everything is gathered here and moved over the current state at the end. Pointers obtained
    // from lookups before that move must not be used afterwards.
    Store s;
    for (const QJsonValue &v : root.value("users").toArray()) {
        const QJsonObject o = v.toObject();
        User u;
        u.id = o.value("id").toString();
        // The id is the key of the hash, so an entry without one cannot be stored and is passed
        // over.
        if (u.id.isEmpty())
            continue;
        u.login = o.value("login").toString();
        u.email = o.value("email").toString();
        u.passwordSalt = o.value("password_salt").toString();
        u.passwordHash = o.value("password_hash").toString();
        u.emailVerified = o.value("email_verified").toBool();
        u.displayName = readOptText(o.value("display_name"));
        u.username = readOptText(o.value("username"));
        u.bio = readOptText(o.value("bio"));
        u.badge = readOptText(o.value("badge"));
        u.adminFlag = o.value("admin_flag").toBool();
        u.banned = o.value("banned").toBool();
        u.banReason = readOptText(o.value("ban_reason"));
        u.createdAt = readTime(o.value("created_at"));
        s.users.insert(u.id, u);
    }
    const QJsonObject jTokens = root.value("tokens").toObject();
    for (auto it = jTokens.begin(); it != jTokens.end(); ++it)
        s.tokens.insert(it.key(), it.value().toString());
    const QJsonObject jCodes = root.value("codes").toObject();
    for (auto it = jCodes.begin(); it != jCodes.end(); ++it) {
        const QJsonObject o = it.value().toObject();
        s.codes.insert(it.key(), UserCodes{readCode(o.value("verify")), readCode(o.value("reset")),
                                           readCode(o.value("email_change")), o.value("last").toString()});
    }
    for (const QJsonValue &v : root.value("friend_requests").toArray()) {
        const QJsonObject o = v.toObject();
        s.friendRequests.append({o.value("id").toString(), o.value("from").toString(), o.value("to").toString(),
                                 readTime(o.value("created_at"))});
    }
    for (const QJsonValue &v : root.value("friendships").toArray())
        s.friendships.insert(v.toString());
    for (const QJsonValue &v : root.value("messages").toArray()) {
        const QJsonObject o = v.toObject();
        // Goes through addMessage() instead of appending directly, so that the index grows along
        // with the list.
        s.addMessage({o.value("id").toString(), o.value("sender_id").toString(), o.value("receiver_id").toString(),
                      o.value("content").toString(), readTime(o.value("created_at")),
                      readOptTime(o.value("edited_at")), readOptTime(o.value("deleted_at")),
                      readOptTime(o.value("read_at"))});
    }
    for (const QJsonValue &v : root.value("reactions").toArray()) {
        const QJsonObject o = v.toObject();
        s.reactions.append({o.value("message_id").toString(), o.value("user_id").toString(),
                            o.value("emoji").toString()});
    }
    for (const QJsonValue &v : root.value("channels").toArray()) {
        const QJsonObject o = v.toObject();
        Channel c;
        c.id = o.value("id").toString();
        c.creatorId = o.value("creator_id").toString();
        c.name = o.value("name").toString();
        c.description = readOptText(o.value("description"));
        c.isChannel = o.value("is_channel").toBool();
        c.inviteCode = o.value("invite_code").toString();
        c.createdAt = readTime(o.value("created_at"));
        const QJsonObject roles = o.value("roles").toObject();
        for (auto it = roles.begin(); it != roles.end(); ++it)
            c.roles.insert(it.key(), it.value().toString());
        // The hash serves lookups and the list keeps the order; both are filled so that the next
        // toJson() writes the channel again.
        s.channels.insert(c.id, c);
        s.channelOrder.append(c.id);
    }
    for (const QJsonValue &v : root.value("channel_messages").toArray()) {
        const QJsonObject o = v.toObject();
        s.channelMessages.append({o.value("id").toString(), o.value("channel_id").toString(),
                                  o.value("sender_id").toString(), o.value("content").toString(),
                                  readTime(o.value("created_at"))});
    }
    const QJsonObject jBundles = root.value("bundles").toObject();
    for (auto it = jBundles.begin(); it != jBundles.end(); ++it) {
        const QJsonObject o = it.value().toObject();
        KeyBundle b;
        b.publicPart = o.value("public").toObject();
        for (const QJsonValue &k : o.value("one_time_prekeys").toArray())
            b.oneTimePreKeys.append(k.toObject());
        s.bundles.insert(it.key(), b);
    }
    const QJsonObject jVaults = root.value("vaults").toObject();
    for (auto it = jVaults.begin(); it != jVaults.end(); ++it)
        s.vaults.insert(it.key(), it.value().toObject());
    const QJsonObject jMedia = root.value("media").toObject();
    for (auto it = jMedia.begin(); it != jMedia.end(); ++it) {
        const QJsonObject o = it.value().toObject();
        s.media.insert(it.key(), {o.value("owner_id").toString(), o.value("mime").toString(),
                                  o.value("data").toString().toLatin1()});
    }
    *this = std::move(s);
    return true;
}

// On failure, error receives the reason, so it must not be null; on success it is left alone.
bool Store::save(const QString &path, QString *error) const
{
    // QSaveFile writes to a temporary file and puts it in place of the target only on commit, so a
    // failed save leaves the previous state file as it was.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        *error = file.errorString();
        return false;
    }
    file.write(QJsonDocument(toJson()).toJson(QJsonDocument::Compact));
    // A write error is remembered by the file and makes commit() fail, so this one check covers
    // the write above as well.
    if (!file.commit()) {
        *error = file.errorString();
        return false;
    }
    return true;
}

// Three stages can fail, each with its own message: opening, parsing and recognising the format.
// The store is replaced only within fromJson(), after all three have passed.
bool Store::load(const QString &path, QString *error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = file.errorString();
        return false;
    }
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(file.readAll(), &parseError);
    // A file holding a JSON array parses without error, so the kind of document needs its own
    // test. An empty file fails as a parse error.
    if (parseError.error != QJsonParseError::NoError || !doc.isObject()) {
        *error = QStringLiteral("not a JSON object");
        return false;
    }
    if (!fromJson(doc.object())) {
        *error = QStringLiteral("not a state file of this server");
        return false;
    }
    return true;
}
