// Russian words around numbers, dates and sizes.

#include "base/words.h"

#include <QDateTime>
#include <QTest>

using namespace qel;

// Data-driven Qt tests: a slot ending in _data fills a table, and the slot of the same name
// without the suffix runs once per row. Expected texts are written out in full, so a change of
// spacing, comma or word form fails here.
class TestWords : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Three forms are chosen by the last digits: 1, 21 and 101 take the first, 2 to 4 and 22 the
    // second, the rest the third. The teens 11, 12 and 14 take the third although they end in 1, 2
    // and 4.
    void plurals_data()
    {
        QTest::addColumn<qint64>("n");
        QTest::addColumn<QString>("tracks");
        QTest::addColumn<QString>("members");
        const auto row = [](qint64 n, const char* tracks, const char* members) {
            // The number doubles as the row name, so a failing count can be read from the log.
            QTest::addRow("%lld", n) << n << QString::fromUtf8(tracks) << QString::fromUtf8(members);
        };
        row(0, "0 треков", "0 участников");
        row(1, "1 трек", "1 участник");
        row(2, "2 трека", "2 участника");
        row(4, "4 трека", "4 участника");
        row(5, "5 треков", "5 участников");
        row(11, "11 треков", "11 участников");
        row(12, "12 треков", "12 участников");
        row(14, "14 треков", "14 участников");
        row(21, "21 трек", "21 участник");
        row(22, "22 трека", "22 участника");
        row(25, "25 треков", "25 участников");
        row(101, "101 трек", "101 участник");
        // The last two digits decide before the last one: 111 ends in 11 and takes the third form,
        // while 101 ends in 01 and takes the first.
        row(111, "111 треков", "111 участников");
        row(112, "112 треков", "112 участников");
        row(1000, "1000 треков", "1000 участников");
        row(1001, "1001 трек", "1001 участник");
    }
    void plurals()
    {
        QFETCH(qint64, n);
        QFETCH(QString, tracks);
        QFETCH(QString, members);
        // The forms go in as for one, for two and for five; swapping two of them would still
        // compile.
        QCOMPARE(words::count(n, QStringLiteral("трек"), QStringLiteral("трека"), QStringLiteral("треков")), tracks);
        QCOMPARE(words::count(n, QStringLiteral("участник"), QStringLiteral("участника"), QStringLiteral("участников")),
                 members);
    }

    void sizesAndDecimals_data()
    {
        QTest::addColumn<qint64>("bytes");
        QTest::addColumn<QString>("text");
        QTest::newRow("0") << qint64(0) << QStringLiteral("0 Б");
        // Sizes below zero are shown as zero, not with a minus sign.
        QTest::newRow("negative") << qint64(-5) << QStringLiteral("0 Б");
        QTest::newRow("1023") << qint64(1023) << QStringLiteral("1023 Б");
        QTest::newRow("1024") << qint64(1024) << QStringLiteral("1,0 КБ");
        QTest::newRow("1536") << qint64(1536) << QStringLiteral("1,5 КБ");
        // The unit is picked before rounding: 1048575 is still below 1024 × 1024, so it stays in
        // the smaller unit, and 1023.999 rounds to 1024,0.
        QTest::newRow("1048575") << qint64(1048575) << QStringLiteral("1024,0 КБ");
        QTest::newRow("1048576") << qint64(1048576) << QStringLiteral("1,0 МБ");
        QTest::newRow("28.6 MB") << qint64(29989274) << QStringLiteral("28,6 МБ");
    }
    void sizesAndDecimals()
    {
        QFETCH(qint64, bytes);
        QFETCH(QString, text);
        QCOMPARE(words::byteSize(bytes), text);
    }

    void decimals()
    {
        // The second argument is the number of decimals; zeros are kept (0,0), and with no
        // decimals the comma goes too.
        QCOMPARE(words::decimal(0, 1), QStringLiteral("0,0"));
        QCOMPARE(words::decimal(1.25, 2), QStringLiteral("1,25"));
        QCOMPARE(words::decimal(12, 0), QStringLiteral("12"));
    }

    void minutesAndSeconds_data()
    {
        QTest::addColumn<qint64>("seconds");
        QTest::addColumn<QString>("bare");
        QTest::addColumn<QString>("padded");
        QTest::newRow("nothing") << qint64(0) << QStringLiteral("0:00") << QStringLiteral("00:00");
        // Negative time is clamped to zero before it is split, so no minus sign appears in either
        // part.
        QTest::newRow("less than nothing") << qint64(-3) << QStringLiteral("0:00") << QStringLiteral("00:00");
        QTest::newRow("seconds") << qint64(7) << QStringLiteral("0:07") << QStringLiteral("00:07");
        QTest::newRow("minutes") << qint64(187) << QStringLiteral("3:07") << QStringLiteral("03:07");
        // Minutes do not roll over into hours: 3725 = 62 × 60 + 5.
        QTest::newRow("past an hour") << qint64(3725) << QStringLiteral("62:05") << QStringLiteral("62:05");
    }
    void minutesAndSeconds()
    {
        QFETCH(qint64, seconds);
        QFETCH(QString, bare);
        QFETCH(QString, padded);
        QCOMPARE(words::minutesSeconds(seconds), bare);
        // The second argument is the least number of minute digits, so 3 becomes 03 while 62 stays
        // as it is.
        QCOMPARE(words::minutesSeconds(seconds, 2), padded);
    }

    void dates_data()
    {
        QTest::addColumn<QDate>("date");
        QTest::addColumn<QString>("text");
        const char* const expected[] = {"1 янв.", "1 февр.", "1 мар.", "1 апр.", "1 мая", "1 июн.",
                                        "1 июл.", "1 авг.", "1 сент.", "1 окт.", "1 нояб.", "1 дек."};
        // Months count from 1 and the array from 0, hence m - 1.
        for (int m = 1; m <= 12; ++m)
            QTest::addRow("month %d", m) << QDate(2026, m, 1) << QString::fromUtf8(expected[m - 1]);
        QTest::newRow("16 December") << QDate(2026, 12, 16) << QStringLiteral("16 дек.");
        // A default QDate is invalid and must give an empty text rather than a made-up day.
        QTest::newRow("invalid") << QDate() << QString();
    }
    void dates()
    {
        QFETCH(QDate, date);
        QFETCH(QString, text);
        QCOMPARE(words::dayMonth(date), text);
    }

    void timeWithDate()
    {
        const QDateTime local(QDate(2026, 12, 16), QTime(9, 5));
        QCOMPARE(words::timeDayMonth(local), QStringLiteral("09:05, 16 дек."));
        // The same instant in UTC must print the same local time, so the function has to convert
        // to local before formatting.
        QCOMPARE(words::timeDayMonth(local.toUTC()), QStringLiteral("09:05, 16 дек."));
    }

    void systemIsNamed()
    {
        QVERIFY(!words::systemName().isEmpty());
        // Compares two booleans: the name is Windows exactly when onWindows() says so, on
        // whichever system the test runs.
        QCOMPARE(words::systemName() == QLatin1String("Windows"), words::onWindows());
    }
};

QTEST_GUILESS_MAIN(TestWords)
#include "test_words.moc"
