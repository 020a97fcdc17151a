// The stored form of the app-lock PIN and the second password: a salted PBKDF2-HMAC-SHA-256 hash
// in a text that names its scheme and parameters, of the value exactly as typed.

#include "crypto/codec.h"
#include "crypto/primitives.h"
#include "crypto/secret_hash.h"

#include <QTest>

using namespace qel;

// Hashes values with hashSecret and checks them again with secretMatchesHash, which needs only the
// stored text and the value tried. One case takes the text apart and recomputes the hash from its
// own parts. The others check that salts differ, that nothing is trimmed or folded in case, and
// that damaged or foreign texts are refused.
class TstSecretHash : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void storedFormNamesSchemeAndParameters()
    {
        // No iteration count is given, so this tests the default. The other cases pass 1000 to
        // stay quick.
        const QString stored = hashSecret(QStringLiteral("1234"));
        // The four parts are scheme, iteration count, salt and hash, the last two in base64.
        const QStringList parts = stored.split(QLatin1Char('$'));
        QCOMPARE(parts.size(), 4);
        QCOMPARE(parts[0], QStringLiteral("pbkdf2-sha256"));
        QVERIFY(parts[1].toInt() >= 600000);
        const QByteArray salt = b64d(QStringView(parts[2]));
        QCOMPARE(salt.size(), 16);
        // The hash is PBKDF2 of the UTF-8 bytes under that salt, as another reader would compute it.
        QCOMPARE(b64d(QStringView(parts[3])), pbkdf2HmacSha256(QByteArrayLiteral("1234"), salt, parts[1].toInt(), 32));
        QVERIFY(!stored.contains(QLatin1String("1234")));
    }

    void everyValueGetsItsOwnSalt()
    {
        const QString a = hashSecret(QStringLiteral("secret"), 1000);
        const QString b = hashSecret(QStringLiteral("secret"), 1000);
        // Equal secrets must not give equal texts. Both still match below because each text
        // carries its own salt.
        QVERIFY(a != b);
        QVERIFY(secretMatchesHash(a, QStringLiteral("secret")));
        QVERIFY(secretMatchesHash(b, QStringLiteral("secret")));
    }

    void matchesOnlyTheValueAsTyped_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("tried");
        QTest::addColumn<bool>("matches");
        QTest::newRow("same") << "pass word" << "pass word" << true;
        QTest::newRow("blanks are part of it") << " secret " << "secret" << false;
        QTest::newRow("trailing blank") << "secret" << "secret " << false;
        QTest::newRow("case") << "Secret" << "secret" << false;
        QTest::newRow("non-latin") << "пароль№1" << "пароль№1" << true;
    }
    void matchesOnlyTheValueAsTyped()
    {
        QFETCH(QString, typed);
        QFETCH(QString, tried);
        QFETCH(bool, matches);
        QCOMPARE(secretMatchesHash(hashSecret(typed, 1000), tried), matches);
    }

    void otherTextsNeverMatch_data()
    {
        QTest::addColumn<QString>("stored");
        // A valid text for "1234", the value tried against each row. The rows built from it change
        // one part, so a refusal comes from that part alone.
        const QString good = hashSecret(QStringLiteral("1234"), 1000);
        const QStringList p = good.split(QLatin1Char('$'));
        QTest::newRow("empty (switched off)") << QString();
        // Equal to the value tried, yet no match: a stored text is not compared directly.
        QTest::newRow("the value in clear") << QStringLiteral("1234");
        QTest::newRow("other scheme") << QStringList{QStringLiteral("sha256"), p[1], p[2], p[3]}.join(QLatin1Char('$'));
        QTest::newRow("no iterations") << QStringList{p[0], QStringLiteral("0"), p[2], p[3]}.join(QLatin1Char('$'));
        // Must be refused by its count. Actually running two billion iterations would stall the
        // check.
        QTest::newRow("endless work factor") << QStringList{p[0], QStringLiteral("2000000000"), p[2], p[3]}.join(QLatin1Char('$'));
        QTest::newRow("salt not base64") << QStringList{p[0], p[1], QStringLiteral("%%%"), p[3]}.join(QLatin1Char('$'));
        QTest::newRow("missing hash") << QStringList{p[0], p[1], p[2]}.join(QLatin1Char('$'));
    }
    void otherTextsNeverMatch()
    {
        QFETCH(QString, stored);
        QVERIFY(!secretMatchesHash(stored, QStringLiteral("1234")));
    }
};

QTEST_GUILESS_MAIN(TstSecretHash)
#include "tst_secret_hash.moc"
