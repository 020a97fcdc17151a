// The stored call history as other clients of the profile read it, the duration text and the key
// an offer or accept carries.

#include "crypto/codec.h"
#include "media/call_record.h"
#include "media/call_service.h"

#include <QTest>

using namespace qel;

// QTest columns and QFETCH carry values through QVariant, which needs this type declared as a
// metatype.
Q_DECLARE_METATYPE(std::optional<QString>)

class TestCallHistory : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Each row gives a stored text, the number of records to be read from it and whether the whole
    // text was understood. A broken entry ends the reading, but the records before it are kept.
    void readsStoredHistory_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("count");
        QTest::addColumn<bool>("complete");
        const QString full = QStringLiteral(
            R"({"id":"r1","peerId":"u2","name":"Борис","username":"boris","time":"Только что","isIncoming":true,)"
            R"("isMissed":true,"duration":"Пропущен","timestamp":"2024-11-03T09:05:00.123456"})");
        QTest::newRow("a whole record") << QStringLiteral("[%1]").arg(full) << 1 << true;
        QTest::newRow("an empty history") << QStringLiteral("[]") << 0 << true;
        // Both %1 places receive the same valid record. The count of 1 shows that the valid record
        // after the broken one is not picked up.
        QTest::newRow("a wrong type stops, keeps what came before")
            << QStringLiteral(R"([%1,{"isMissed":"yes"},%1])").arg(full) << 1 << false;
        QTest::newRow("an entry that is no object stops") << QStringLiteral("[%1,5,%1]").arg(full) << 1 << false;
        // The failing entry is the first, so nothing is kept; a username may be null or absent,
        // but not a number.
        QTest::newRow("a username that is no text stops") << QStringLiteral(R"([{"username":7}])") << 0 << false;
        QTest::newRow("not an array") << QStringLiteral(R"({"id":"r1"})") << 0 << false;
        QTest::newRow("not JSON") << QStringLiteral("[{") << 0 << false;
    }

    // Checks the count and the completeness flag for each row, then the fields of the first record
    // where there is one.
    void readsStoredHistory()
    {
        QFETCH(QString, text);
        QFETCH(int, count);
        QFETCH(bool, complete);
        const CallHistoryText read = parseCallHistory(text);
        QCOMPARE(read.records.size(), count);
        QCOMPARE(read.complete, complete);
        // first() on an empty list is not allowed, so rows without records end here.
        if (count == 0)
            return;
        const CallRecord& r = read.records.first();
        QCOMPARE(r.id, QStringLiteral("r1"));
        QCOMPARE(r.peerId, QStringLiteral("u2"));
        QCOMPARE(r.name, QStringLiteral("Борис"));
        QCOMPARE(r.username, std::optional<QString>(QStringLiteral("boris")));
        QVERIFY(r.isIncoming && r.isMissed);
        QCOMPARE(r.duration, QStringLiteral("Пропущен"));
        // The stored time has six fractional digits, while QDateTime holds milliseconds: .123456
        // is read as 123 ms.
        QCOMPARE(r.timestamp.toDateTime(), QDateTime(QDate(2024, 11, 3), QTime(9, 5, 0, 123)));
    }

    // An empty object and one with a null username and an unreadable timestamp both count as
    // records. Missing or unusable values are filled in, unlike a wrong type, which stops the
    // reading.
    void missingValuesTakeTheirDefaults()
    {
        // One second of slack keeps the comparison below true even if the default time is stored
        // with less precision than the clock gives.
        const QDateTime before = QDateTime::currentDateTime().addSecs(-1);
        const CallHistoryText read = parseCallHistory(QStringLiteral(R"([{}, {"username":null,"timestamp":"вчера"}])"));
        QCOMPARE(read.records.size(), 2);
        for (const CallRecord& r : read.records) {
            // 36 characters is the length of a UUID written without braces: 32 hex digits and 4
            // dashes.
            QCOMPARE(r.id.size(), 36);
            QCOMPARE(r.peerId, QString());
            QCOMPARE(r.name, QStringLiteral("Пользователь"));
            QCOMPARE(r.username, std::nullopt);
            QCOMPARE(r.time, QStringLiteral("Только что"));
            QVERIFY(!r.isIncoming && !r.isMissed);
            QCOMPARE(r.duration, QStringLiteral("Завершён"));
            QVERIFY(r.timestamp.toDateTime() >= before);
        }
        // Each record without an id gets its own; a shared default would make two entries
        // indistinguishable.
        QVERIFY(read.records[0].id != read.records[1].id);
    }

    // The keys in their fixed order, camel case, the time local and without a zone.
    void writesKeysInTheirOrder()
    {
        CallRecord r;
        r.id = QStringLiteral("r1");
        r.peerId = QStringLiteral("u2");
        r.name = QStringLiteral("Борис");
        r.isIncoming = true;
        r.duration = QStringLiteral("01:05");
        // 42 milliseconds must be written as .042, with the leading zero; .42 would read back as
        // 420 ms.
        r.timestamp = IsoTime::fromDateTime(QDateTime(QDate(2024, 11, 3), QTime(9, 5, 7, 42)));
        // Compares the exact text, since parsing it first would lose the key order. The unset
        // username is written as null instead of being left out.
        QCOMPARE(QString::fromUtf8(r.toJson()),
                 QStringLiteral(R"({"id":"r1","peerId":"u2","name":"Борис","username":null,"time":"Только что",)"
                                R"("isIncoming":true,"isMissed":false,"duration":"01:05","timestamp":"2024-11-03T09:05:07.042"})"));
        CallRecord other = r;
        other.id = QStringLiteral("r2");
        other.username = QStringLiteral("boris");
        // Two records with different ids and usernames go out and come back, so the list order and
        // both the null and the set username are covered.
        const CallHistoryText back = parseCallHistory(writeCallHistory({other, r}));
        QVERIFY(back.complete);
        QCOMPARE(back.records, (QList<CallRecord>{other, r}));
    }

    void durationText_data()
    {
        QTest::addColumn<qint64>("seconds");
        QTest::addColumn<QString>("text");
        QTest::newRow("none") << qint64(0) << QStringLiteral("00:00");
        QTest::newRow("under a minute") << qint64(59) << QStringLiteral("00:59");
        QTest::newRow("a minute and five") << qint64(65) << QStringLiteral("01:05");
        // The minutes keep counting past 59: 3725 seconds is 62 minutes and 5 seconds.
        QTest::newRow("minutes past an hour") << qint64(3725) << QStringLiteral("62:05");
    }

    void durationText()
    {
        QFETCH(qint64, seconds);
        QFETCH(QString, text);
        QCOMPARE(formatCallDuration(seconds), text);
    }

    // Only a JSON object whose epk is padded Base64 of exactly 32 bytes yields a key. The other
    // rows must give no key, without an exception, which would fail the test.
    void keyOfAnOfferOrAccept_data()
    {
        QTest::addColumn<std::optional<QString>>("extra");
        QTest::addColumn<int>("keyBytes");  // 0: no key
        // Wraps a value as the JSON object in which the key travels, so these rows differ only in
        // the value of epk.
        const auto epk = [](const QString& value) {
            return std::optional<QString>(QStringLiteral(R"({"epk":"%1"})").arg(value));
        };
        QTest::newRow("32 bytes") << epk(b64e(QByteArray(32, '\x11'))) << 32;
        QTest::newRow("no extra") << std::optional<QString>() << 0;
        QTest::newRow("empty") << std::optional<QString>(QString()) << 0;
        QTest::newRow("not JSON") << std::optional<QString>(QStringLiteral("epk")) << 0;
        QTest::newRow("an array") << std::optional<QString>(QStringLiteral("[1]")) << 0;
        QTest::newRow("no epk") << std::optional<QString>(QStringLiteral("{}")) << 0;
        QTest::newRow("epk not a text") << std::optional<QString>(QStringLiteral(R"({"epk":5})")) << 0;
        QTest::newRow("empty epk") << epk(QString()) << 0;
        QTest::newRow("bad Base64") << epk(QStringLiteral("!!!!")) << 0;
        // 32 bytes encode to 44 characters, the last of them a padding sign; dropping it must make
        // the text unreadable rather than be forgiven.
        QTest::newRow("no padding") << epk(b64e(QByteArray(32, '\x11')).chopped(1)) << 0;
        // 31, 32 and 33 bytes all encode to 44 characters, so the length has to be checked after
        // decoding, not on the text.
        QTest::newRow("31 bytes") << epk(b64e(QByteArray(31, '\x11'))) << 0;
        QTest::newRow("33 bytes") << epk(b64e(QByteArray(33, '\x11'))) << 0;
    }

    void keyOfAnOfferOrAccept()
    {
        QFETCH(std::optional<QString>, extra);
        QFETCH(int, keyBytes);
        const std::optional<QByteArray> key = CallService::extractPublicKey(extra);
        // An absent key is reported as 0 so that one integer column covers both outcomes.
        QCOMPARE(key ? int(key->size()) : 0, keyBytes);
    }
};

QTEST_GUILESS_MAIN(TestCallHistory)
#include "tst_call_history.moc"
