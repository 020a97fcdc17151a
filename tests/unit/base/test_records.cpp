/*
 * Checks how the record types turn JSON into values and back: messages, channels, friend requests,
 * attachments, users, times and small codec helpers. Tests feed literal JSON to a reader and
 * compare either the fields or the exact bytes the writer gives, so key order, spacing and omitted
 * fields count as part of the result. Table-driven tests take their rows from the slot of the same
 * name ending in `_data`, and the column names there must match the QFETCH names. The slots share
 * no state, so they can run alone or in any order.
 */
#include "await_task.h"
#include "crypto/codec.h"
#include "models/app_user.h"
#include "models/errors.h"
#include "models/message_body.h"
#include "models/records.h"

#include <QJsonDocument>
#include <QSet>
#include <QTest>

using namespace qel;

namespace {
// Text that is not valid JSON gives a null document, whose `object()` is empty. A typo in a
// literal therefore reaches the reader as missing fields, not as a parse error here.
QJsonObject obj(const char* json)
{
    return QJsonDocument::fromJson(json).object();
}
}  // namespace

class RecordsTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void chatMessageRoundTrip_data()
    {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QByteArray>("expected");
        // A time without a fraction is written with three digits, so `09:05:07Z` comes back as
        // `09:05:07.000Z`. Absent optional times stay out of the output.
        QTest::newRow("no optional times")
            << QByteArray(R"({"id":"m1","sender_id":"a","receiver_id":"b","content":"x","created_at":"2026-03-01T09:05:07Z"})")
            << QByteArray(R"({"id":"m1","sender_id":"a","receiver_id":"b","content":"x","created_at":"2026-03-01T09:05:07.000Z"})");
        // 12:05:07.5 at +03:00 is 09:05:07.500 in UTC. Microseconds that are not zero widen the
        // fraction to six digits, a null `read_at` is dropped, and the output follows the writer's
        // own key order although the input is shuffled.
        QTest::newRow("null read_at, offset converted to UTC, micros kept")
            << QByteArray(R"({"read_at":null,"content":"x","id":"m1","sender_id":"a","receiver_id":"b","created_at":"2026-03-01T12:05:07.5+03:00","edited_at":"2026-03-01T09:05:07.123456Z"})")
            << QByteArray(R"({"id":"m1","sender_id":"a","receiver_id":"b","content":"x","created_at":"2026-03-01T09:05:07.500Z","edited_at":"2026-03-01T09:05:07.123456Z"})");
    }
    void chatMessageRoundTrip()
    {
        QFETCH(QByteArray, input);
        QFETCH(QByteArray, expected);
        const ChatMessage m = ChatMessage::fromJson(QJsonDocument::fromJson(input).object());
        QCOMPARE(m.toJson(), expected);
        // The written form must read back as an equal record, so nothing that equality looks at
        // may be lost in writing, microseconds included.
        QCOMPARE(ChatMessage::fromJson(QJsonDocument::fromJson(m.toJson()).object()), m);
    }

    void localTimeStaysLocal()
    {
        // No zone designator means local time. It is written back without a `Z`, since adding one
        // would turn it into a different moment.
        const IsoTime t = IsoTime::parse(u"2026-03-01T09:05:07.042");
        QVERIFY(!t.isUtc());
        QCOMPARE(t.toIsoString(), QStringLiteral("2026-03-01T09:05:07.042"));
    }

    // A time in the form the server writes reads as the same time with "+00:00" for its "Z", which
    // the general reader takes, from its UTF-16 and from its UTF-8; one out of range reads as none
    // either way.
    void serverTimesReadAsAnyOther_data()
    {
        QTest::addColumn<QString>("text");
        // The rows sit on calendar edges. 2000 and 1600 are divisible by 400 and have a 29
        // February, 2023 has none, and 1 March 1900 and 2100 follow a 28-day February. Others have
        // a seven-digit fraction, an empty fraction, hour 24, second 60, or a letter among the
        // digits.
        for (const char* t : {"2026-01-01T10:00:00Z", "2024-02-29T23:59:59.999999Z", "2023-02-29T00:00:00Z",
                              "1969-12-31T23:59:59.5Z", "2026-12-18T01:02:03.1234567Z", "2026-12-18T01:02:03.1Z",
                              "2026-01-01T24:00:00Z", "2026-13-01T00:00:00Z", "2026-01-00T00:00:00Z", "0001-01-01T00:00:00Z",
                              "9999-12-31T23:59:59.999999Z", "2026-01-01T10:00:00.Z", "2026-01-01T10:00:60Z", "2026-01-01T1a:00:00Z",
                              "1900-03-01T00:00:00Z", "2000-02-29T12:00:00Z", "1600-02-29T00:00:00Z", "2100-03-01T00:00:00Z"})
            QTest::newRow(t) << QString::fromLatin1(t);
    }
    void serverTimesReadAsAnyOther()
    {
        QFETCH(QString, text);
        // `replace` changes its string in place, so it works on a copy and `text` keeps its `Z`
        // for the reads below. An empty result is also compared: a refused time passes only if
        // both forms are refused.
        const std::optional<IsoTime> general = IsoTime::tryParse(QString(text).replace(u'Z', QStringLiteral("+00:00")));
        QCOMPARE(IsoTime::tryParse(text), general);
        const QByteArray utf8 = text.toUtf8();
        QCOMPARE(IsoTime::tryParse(QUtf8StringView(utf8)), general);
        // For times that were accepted, writing and reading again must give the same value.
        // Refused rows have nothing to write.
        if (general)
            QCOMPARE(IsoTime::tryParse(general->toIsoString()), general);
    }

    // A UTC time writes as QDateTime's own formatter writes it, before 1970 and at the ends of the
    // years it writes with four digits as well; past them the formatter itself writes it.
    void utcTimesWriteAsTheFormatterDoes_data()
    {
        QTest::addColumn<qint64>("micros");
        // The edges in microseconds: 951782399999999 is the last one of 28 February 2000,
        // -62135596800000000 is the start of year 1, and 253402300799999999 is the end of year
        // 9999. The last two rows lie one microsecond outside those years.
        for (const qint64 m : {0LL, 1LL, 999LL, 1000LL, 1767225600123456LL, 1767225600123000LL, -1LL, -1000LL, -1001LL,
                               -86400000000LL - 7LL, 951782399999999LL, -62135596800000000LL, 253402300799999999LL,
                               253402300800000000LL, -62135596800000001LL})
            QTest::newRow(qPrintable(QString::number(m))) << m;
    }
    void utcTimesWriteAsTheFormatterDoes()
    {
        QFETCH(qint64, micros);
        const IsoTime t(micros, true);
        const qint64 ms = t.msecsSinceEpoch();
        QString expected = QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"));
        // The formatter stops at milliseconds, so the remaining microseconds are appended as three
        // padded digits. For 1 the millisecond part is 000 and the rest 001, giving `.000001Z`;
        // for 1000 the rest is zero and the text stays `.001Z`.
        if (micros - ms * 1000 != 0)
            expected += QStringLiteral("%1").arg(int(micros - ms * 1000), 3, 10, QLatin1Char('0'));
        QCOMPARE(t.toIsoString(), expected + QLatin1Char('Z'));
    }

    // Each row spoils one field of an otherwise complete message, so a row that fails to throw
    // points at the check for that field.
    void readersRejectBadShapes_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::newRow("missing id") << QByteArray(R"({"sender_id":"a","receiver_id":"b","content":"x","created_at":"2026-01-01T00:00:00Z"})");
        QTest::newRow("number content") << QByteArray(R"({"id":"1","sender_id":"a","receiver_id":"b","content":5,"created_at":"2026-01-01T00:00:00Z"})");
        QTest::newRow("bad time") << QByteArray(R"({"id":"1","sender_id":"a","receiver_id":"b","content":"x","created_at":"yesterday"})");
        QTest::newRow("bad month") << QByteArray(R"({"id":"1","sender_id":"a","receiver_id":"b","content":"x","created_at":"2026-13-01T00:00:00Z"})");
        // An optional field may be absent or null, but a value of the wrong type is an error and
        // is not treated as absent.
        QTest::newRow("edited_at wrong type") << QByteArray(R"({"id":"1","sender_id":"a","receiver_id":"b","content":"x","created_at":"2026-01-01T00:00:00Z","edited_at":7})");
    }
    void readersRejectBadShapes()
    {
        QFETCH(QByteArray, json);
        // The type matters as well as the throw: a reader that raised something other than
        // `FormatError` would fail here.
        QVERIFY_THROWS_EXCEPTION(FormatError, ChatMessage::fromJson(QJsonDocument::fromJson(json).object()));
    }

    void copyWithKeepsWhatIsNotGiven()
    {
        ChatMessage m = ChatMessage::fromJson(obj(R"({"id":"1","sender_id":"a","receiver_id":"b","content":"x","created_at":"2026-01-01T00:00:00Z","deleted_at":"2026-01-02T00:00:00Z"})"));
        const IsoTime read = IsoTime::parse(u"2026-01-03T00:00:00Z");
        // Only `readAt` is named, so the other members of the argument stay unset, and unset means
        // the old value is kept. `deletedAt` is checked because it holds a value that could be
        // lost.
        const ChatMessage c = m.copyWith({.readAt = read});
        QCOMPARE(c.content, QStringLiteral("x"));
        QCOMPARE(c.deletedAt, m.deletedAt);
        QCOMPARE(c.readAt, read);
    }

    void channelDefaults()
    {
        // Only the four required fields are given, so everything else compared here is a default.
        // With `is_channel` false, a plain member may post.
        const ChannelInfo c = ChannelInfo::fromJson(obj(R"({"id":"c","creator_id":"u","name":"N","created_at":"2026-01-01T00:00:00Z"})"));
        QVERIFY(!c.isChannel);
        QCOMPARE(c.inviteCode, QString());
        QCOMPARE(c.memberCount, 1);
        QCOMPARE(c.role, QStringLiteral("member"));
        QVERIFY(c.canPost());
        // Unlike the optional times of a message, a missing description is written as an explicit
        // null, and a missing invite code as an empty string.
        QCOMPARE(c.toJson(), QByteArray(R"({"id":"c","creator_id":"u","name":"N","description":null,"is_channel":false,"invite_code":"","created_at":"2026-01-01T00:00:00.000Z","member_count":1,"role":"member"})"));

        // A fractional count is cut, not rounded, so 3.9 becomes 3. In a channel the default role
        // `member` may not post; changing only the role to `admin` below is enough to allow it.
        const ChannelInfo ch = ChannelInfo::fromJson(obj(R"({"id":"c","creator_id":"u","name":"N","created_at":"2026-01-01T00:00:00Z","is_channel":true,"member_count":3.9})"));
        QVERIFY(!ch.canPost());
        QCOMPARE(ch.memberCount, 3);
        ChannelInfo admin = ch;
        admin.role = QStringLiteral("admin");
        QVERIFY(admin.canPost());
    }

    void channelMessage()
    {
        const ChannelMessage m = ChannelMessage::fromJson(obj(R"({"id":"1","channel_id":"c","sender_id":"u","content":"hi","created_at":"2026-01-01T00:00:00Z"})"));
        // The fallback name is filled in while reading, so it is also written out as if it had
        // been received.
        QCOMPARE(m.senderName, QStringLiteral("Пользователь"));
        QCOMPARE(m.toJson(), QByteArray(R"({"id":"1","channel_id":"c","sender_id":"u","sender_name":"Пользователь","content":"hi","created_at":"2026-01-01T00:00:00.000Z"})"));
    }

    void friendRequestChecksCreatedAt()
    {
        QCOMPARE(FriendRequestInfo::fromJson(obj(R"({"id":"r","user":{"id":"u"},"created_at":"2026-01-01T00:00:00Z"})")).user.id, QStringLiteral("u"));
        // `created_at` is required even though the test looks only at the user, and `user` must be
        // an object: a bare id string is refused.
        QVERIFY_THROWS_EXCEPTION(FormatError, FriendRequestInfo::fromJson(obj(R"({"id":"r","user":{"id":"u"}})")));
        QVERIFY_THROWS_EXCEPTION(FormatError, FriendRequestInfo::fromJson(obj(R"({"id":"r","user":"u","created_at":"2026-01-01T00:00:00Z"})")));
    }

    void attachmentParse_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("valid");
        QTest::newRow("plain word") << QStringLiteral("hello") << false;
        QTest::newRow("json list") << QStringLiteral("[1,2]") << false;
        // From here on, each refused row changes one thing in the `minimal` row. The types are
        // strict: the text `"true"` is not the flag, `"1"` is not a size, and 1.5 is not a whole
        // size.
        QTest::newRow("attachment as text") << QStringLiteral(R"({"attachment":"true","kind":"file","media_id":"m","key":"k","mime":"a/b","size":1})") << false;
        QTest::newRow("size as text") << QStringLiteral(R"({"attachment":true,"kind":"file","media_id":"m","key":"k","mime":"a/b","size":"1"})") << false;
        QTest::newRow("fractional size") << QStringLiteral(R"({"attachment":true,"kind":"file","media_id":"m","key":"k","mime":"a/b","size":1.5})") << false;
        QTest::newRow("waveform with text") << QStringLiteral(R"({"attachment":true,"kind":"voice","media_id":"m","key":"k","mime":"a/b","size":1,"waveform":["x"]})") << false;
        QTest::newRow("minimal") << QStringLiteral(R"({"attachment":true,"kind":"file","media_id":"m","key":"k","mime":"a/b","size":1})") << true;
    }
    void attachmentParse()
    {
        QFETCH(QString, text);
        QFETCH(bool, valid);
        // Message text can be anything, so a refusal is an empty optional and not an exception.
        QCOMPARE(MediaAttachment::tryParse(text).has_value(), valid);
    }

    void attachmentWriteBack()
    {
        // Waveform samples are lenient where the size is not: 1.7 is cut to 1. The null `filename`
        // is left out when writing, and `waveform` moves from first place to last.
        const auto a = MediaAttachment::tryParse(QStringLiteral(
            R"({"waveform":[1.7,2],"attachment":true,"kind":"voice","media_id":"m","key":"k","mime":"audio/aac","size":10,"filename":null,"duration":3})"));
        QVERIFY(a);
        QCOMPARE(*a->waveform, (QList<qint64>{1, 2}));
        QCOMPARE(a->toPlaintext(), QStringLiteral(R"({"attachment":true,"kind":"voice","media_id":"m","key":"k","mime":"audio/aac","size":10,"duration":3,"waveform":[1,2]})"));
        MediaAttachment plain = *a;
        plain.duration.reset();
        plain.waveform.reset();
        // With duration and waveform unset their keys disappear, leaving `attachment`, `kind`,
        // `media_id`, `key`, `mime` and `size`.
        QCOMPARE(QJsonDocument::fromJson(plain.toPlaintext().toUtf8()).object().size(), 6);
    }

    // A plaintext is read once for what it is; an attachment's kind names what it is, and a kind
    // nobody knows is a file. The kind as it travels stays as it came.
    void messageBody_data()
    {
        QTest::addColumn<QString>("plaintext");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("replyTo");
        QTest::addColumn<int>("kind");  // -1: no attachment
        // The keys stand in the order `toPlaintext()` writes them, because the test compares its
        // output with this text byte for byte. Reordering them here would break every attachment
        // row.
        const auto attachment = [](const char* kind) {
            return QStringLiteral(R"({"attachment":true,"kind":"%1","media_id":"m","key":"k","mime":"a/b","size":1})")
                .arg(QLatin1String(kind));
        };
        QTest::newRow("plain text") << QStringLiteral("hello") << QStringLiteral("hello") << QString() << -1;
        QTest::newRow("reply") << QStringLiteral(R"({"reply_to":"m1","text":"yes"})") << QStringLiteral("yes")
                               << QStringLiteral("m1") << -1;
        // An attachment without its required fields is not an error: the whole JSON is shown as
        // the text of the message.
        QTest::newRow("broken attachment is text") << QStringLiteral(R"({"attachment":true,"kind":"file"})")
                                                   << QStringLiteral(R"({"attachment":true,"kind":"file"})") << QString() << -1;
        QTest::newRow("photo") << attachment("photo") << QString() << QString() << int(AttachmentKind::photo);
        QTest::newRow("image") << attachment("image") << QString() << QString() << int(AttachmentKind::image);
        QTest::newRow("video") << attachment("video") << QString() << QString() << int(AttachmentKind::video);
        QTest::newRow("video note") << attachment("video_note") << QString() << QString() << int(AttachmentKind::videoNote);
        QTest::newRow("audio") << attachment("audio") << QString() << QString() << int(AttachmentKind::audio);
        QTest::newRow("voice") << attachment("voice") << QString() << QString() << int(AttachmentKind::voice);
        QTest::newRow("file") << attachment("file") << QString() << QString() << int(AttachmentKind::file);
        QTest::newRow("unknown kind") << attachment("sticker") << QString() << QString() << int(AttachmentKind::file);
        // Kinds are matched with case, so `Photo` counts as unknown and falls back to file.
        QTest::newRow("kind in capitals") << attachment("Photo") << QString() << QString() << int(AttachmentKind::file);
    }
    void messageBody()
    {
        QFETCH(QString, plaintext);
        QFETCH(QString, text);
        QFETCH(QString, replyTo);
        QFETCH(int, kind);
        const MessageBody body = MessageBody::parse(plaintext);
        QCOMPARE(body.text, text);
        // A missing reply is compared as an empty string and a missing kind as -1, which lets all
        // rows share the same plain columns.
        QCOMPARE(body.reply ? body.reply->replyTo : QString(), replyTo);
        QCOMPARE(body.isAttachment(), kind >= 0);
        QCOMPARE(body.attachmentKind() ? int(*body.attachmentKind()) : -1, kind);
        // For the `sticker` row, `attachmentKind()` says file, yet the text written back must
        // still say `sticker`.
        if (body.attachment)
            QCOMPARE(body.attachment->toPlaintext(), plaintext);
    }

    void localIds()
    {
        QVERIFY(isLocalId(QStringLiteral("local-1")));
        QVERIFY(isLocalId(QStringLiteral("local-upload-3")));
        // The marker counts only at the start of the id, not anywhere inside it.
        QVERIFY(!isLocalId(QStringLiteral("m-local-1")));
        QVERIFY(!isLocalId(QString()));
    }

    void appUser()
    {
        AppUser u = AppUser::fromJson(obj(R"({"id":"1","display_name":"","username":"bob"})"));
        // A display name that is present but empty still wins. Only an unset one falls through to
        // the username with `@`, and then to the fixed text for a user without a name.
        QCOMPARE(u.label(), QString());
        u.displayName.reset();
        QCOMPARE(u.label(), QStringLiteral("@bob"));
        u.username.reset();
        QCOMPARE(u.label(), QStringLiteral("Без имени"));
        const QByteArray json = u.toJson();
        QCOMPARE(json, QByteArray(R"({"id":"1","display_name":null,"username":null,"bio":null,"is_admin":false,"is_banned":false,"badge":null,"is_online":false})"));
        // Unset fields are written as null, and null must read back as unset for the two users to
        // be equal.
        QCOMPARE(AppUser::fromJson(QJsonDocument::fromJson(json).object()), u);
        QVERIFY(AppUser::savedMessages(QStringLiteral("me")).isSavedMessages());
    }

    void base64IsStrict_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("valid");
        QTest::newRow("ok") << QStringLiteral("aGVsbG8=") << true;
        QTest::newRow("empty") << QString() << true;
        // The bad rows are variations on `aGVsbG8=`, the encoding of `hello`. In the last one a
        // Cyrillic letter replaces the padding, so the text still has eight characters and only
        // the alphabet check can refuse it.
        QTest::newRow("missing padding") << QStringLiteral("aGVsbG8") << false;
        QTest::newRow("url alphabet") << QStringLiteral("a-_sbG8=") << false;
        QTest::newRow("space") << QStringLiteral("aGVs bG8=") << false;
        QTest::newRow("non-ascii") << QStringLiteral("aGVsbG8ж") << false;
    }
    void base64IsStrict()
    {
        QFETCH(QString, text);
        QFETCH(bool, valid);
        bool threw = false;
        try {
            b64d(text);
        } catch (const FormatError&) {
            threw = true;
        }
        QCOMPARE(!threw, valid);
    }

    void uuidAndConcat()
    {
        QSet<QString> seen;
        for (int i = 0; i < 200; ++i) {
            const QString id = generateUuid();
            QCOMPARE(id.size(), 36);
            // In the 8-4-4-4-12 layout, index 14 opens the third group and holds the version, 4.
            // Index 19 opens the fourth and holds the variant, whose two fixed bits leave only 8,
            // 9, a or b.
            QCOMPARE(id[14], QLatin1Char('4'));
            QVERIFY(QStringLiteral("89ab").contains(id[19]));
            seen.insert(id);
        }
        // The set drops duplicates, so a size of 200 means no id came up twice.
        QCOMPARE(seen.size(), 200);
        QCOMPARE(concatBytes({"ab", "", "c"}), QByteArray("abc"));
        QCOMPARE(concatBytes({}), QByteArray());
    }
};

QTEST_GUILESS_MAIN(RecordsTest)
#include "test_records.moc"
