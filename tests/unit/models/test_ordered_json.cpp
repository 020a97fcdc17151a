// The ordered writer's text of a value is byte for byte what Qt's JSON writer gives, whichever
// way the writer takes to it, so that stored data and what peers sign stay the same.

#include "models/ordered_json.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

#include <cmath>
#include <limits>

using namespace qel;

namespace {

QByteArray qtText(const QJsonValue& value)
{
    const QByteArray text = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    return text.mid(1, text.size() - 2);
}

}  // namespace

class TestOrderedJson : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void scalarsAsQtWritesThem()
    {
        QList<QJsonValue> values = {QJsonValue::Null, true, false, 0.0, -0.0, 1.0, -1.0, 180000.0, 210000.0, 0.5, -2.25,
                                    1e15 - 1, -(1e15 - 1), 1e15, 1e21, 123456789012345.0, 9007199254740993.0,
                                    std::numeric_limits<double>::min(), std::numeric_limits<double>::max(),
                                    QString(), QStringLiteral("chat-1734300000000"), QStringLiteral("local-1-Track 01.MP3"),
                                    QStringLiteral("Песня — «Группа»"), QStringLiteral("C:\\Music\\a.mp3"),
                                    QStringLiteral("a\"b"), QStringLiteral("tab\there"), QStringLiteral("line\nnext"),
                                    QString(QChar(0x7f)), QStringLiteral("é"), QString::fromUtf16(u"\U0001F3B5")};
        // Every ASCII character alone, and all printable ones together.
        QString printable;
        for (char16_t u = 0; u < 0x80; ++u) {
            values << QString(QChar(u));
            if (u >= 0x20 && u < 0x7f)
                printable += QChar(u);
        }
        values << printable;
        for (const QJsonValue& v : values)
            QCOMPARE(jsonValueText(v), qtText(v));
    }

    // Keys in the order written, nested raw texts kept as they are.
    void objectsKeepTheirOrder()
    {
        const QByteArray inner = JsonWriter().put(QStringLiteral("z"), 1).put(QStringLiteral("a"), QStringLiteral("я")).toJson();
        const QByteArray text = JsonWriter()
                                    .put(QStringLiteral("id"), QStringLiteral("x"))
                                    .putNull(QStringLiteral("cover"))
                                    .putRaw(QStringLiteral("tracks"), jsonArrayOfRaw({inner, inner}))
                                    .toJson();
        QCOMPARE(text, QByteArray(R"({"id":"x","cover":null,"tracks":[{"z":1,"a":"я"},{"z":1,"a":"я"}]})"));
        QVERIFY(QJsonDocument::fromJson(text).isObject());
    }
};

QTEST_APPLESS_MAIN(TestOrderedJson)
#include "test_ordered_json.moc"
