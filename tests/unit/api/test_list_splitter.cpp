// The splitter of a list answer that arrives in pieces: wherever the body is cut, each entry
// comes out whole and as it stands (the objects the same as the reader of a whole body gives),
// what is no list fails, and only the entry not yet whole is kept.

#include "api/list_answer.h"
#include "models/errors.h"

#include <QTest>

#include <algorithm>

using namespace qel;

namespace {

using Pieces = QList<QByteArrayView>;

// Every way of feeding a short body: whole, cut in two at each byte, and a byte at a time.
QList<Pieces> everyCut(const QByteArray& body)
{
    const QByteArrayView all(body);
    QList<Pieces> out{{all}};
    for (qsizetype at = 0; at <= body.size(); ++at)
        out.append({all.first(at), all.sliced(at)});
    Pieces bytes;
    for (qsizetype at = 0; at < body.size(); ++at)
        bytes.append(all.sliced(at, 1));
    out.append(bytes);
    return out;
}

QList<QByteArray> split(const Pieces& pieces)
{
    QList<QByteArray> entries;
    api::ListSplitter splitter;
    for (const QByteArrayView piece : pieces)
        splitter.feed(piece, [&](const char* text, qsizetype size) { entries.append(QByteArray(text, size)); });
    splitter.finish();
    if (splitter.entries() != entries.size())
        qFatal("the splitter miscounts its entries");
    return entries;
}

QString described(const Pieces& pieces)
{
    QStringList sizes;
    for (const QByteArrayView piece : pieces)
        sizes << QString::number(piece.size());
    return QStringLiteral("pieces of ") + sizes.join(u',');
}

// Lists and the entries they hold, with strings that hold what ends an entry outside them.
void addLists()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QList<QByteArray>>("entries");
    QTest::newRow("empty") << QByteArray("[]") << QList<QByteArray>{};
    QTest::newRow("empty, spaced") << QByteArray(" \n[ \t]\r\n ") << QList<QByteArray>{};
    QTest::newRow("scalars") << QByteArray("[1,-2.5e3,true,false,null]")
                             << QList<QByteArray>{"1", "-2.5e3", "true", "false", "null"};
    QTest::newRow("nested") << QByteArray(R"([{"a":1},[1,[2,[]]],{"b":{"c":[{}]}}])")
                            << QList<QByteArray>{R"({"a":1})", "[1,[2,[]]]", R"({"b":{"c":[{}]}})"};
    QTest::newRow("spaces between") << QByteArray("[ {\"a\" : 1 } ,\n\t2\r\n]")
                                    << QList<QByteArray>{"{\"a\" : 1 }", "2"};
    QTest::newRow("brackets and commas in strings")
        << QByteArray(R"(["]","[",",","{}}",{"k":"],{","l":["]"]}])")
        << QList<QByteArray>{R"("]")", R"("[")", R"(",")", R"("{}}")", R"({"k":"],{","l":["]"]})"};
    QTest::newRow("escaped quotes") << QByteArray(R"(["a\"b",{"x":"\"]\",","y":"\\"},"\\\"]","\u005D"])")
                                    << QList<QByteArray>{R"("a\"b")", R"({"x":"\"]\",","y":"\\"})", R"("\\\"]")",
                                                         R"("\u005D")"};
    QTest::newRow("escaped backslashes last") << QByteArray(R"(["\\",{"p":"c:\\dir\\"},"\\\\"])")
                                              << QList<QByteArray>{R"("\\")", R"({"p":"c:\\dir\\"})", R"("\\\\")"};
    QTest::newRow("UTF-8") << QByteArray("[\"Привет\",{\"t\":\"ёлка 🎄\"}]")
                           << QList<QByteArray>{"\"Привет\"", "{\"t\":\"ёлка 🎄\"}"};
}

// Bodies that are no JSON list, each in a way of its own.
void addNoLists()
{
    QTest::addColumn<QByteArray>("body");
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("spaces") << QByteArray(" \n ");
    QTest::newRow("an object") << QByteArray(R"({"a":[1]})");
    QTest::newRow("a string") << QByteArray(R"("[1]")");
    QTest::newRow("not JSON") << QByteArray("<html>[]</html>");
    QTest::newRow("a byte-order mark first") << QByteArray("\xEF\xBB\xBF[]");
    QTest::newRow("only the opening") << QByteArray("[");
    QTest::newRow("cut after an entry") << QByteArray("[1,2");
    QTest::newRow("cut after a comma") << QByteArray("[1,");
    QTest::newRow("cut inside an entry") << QByteArray(R"([{"a":[1,)");
    QTest::newRow("cut inside a string") << QByteArray("[\"a\\\"]");
    QTest::newRow("cut after an escape") << QByteArray("[\"a\\");
    QTest::newRow("an empty entry") << QByteArray("[1,,2]");
    QTest::newRow("a comma first") << QByteArray("[,1]");
    QTest::newRow("a comma last") << QByteArray("[1,]");
    QTest::newRow("two numbers in one entry") << QByteArray("[1 2]");
    QTest::newRow("two objects in one entry") << QByteArray("[{}{}]");
    QTest::newRow("a string after a number") << QByteArray(R"([1"a"])");
    QTest::newRow("closing what is not open") << QByteArray("[1}]");
    QTest::newRow("closing more than is open") << QByteArray("[{}}]");
    QTest::newRow("something after") << QByteArray("[1] x");
    QTest::newRow("a second list") << QByteArray("[1][2]");
    QTest::newRow("a bracket too many") << QByteArray("[1]]");
    QTest::newRow("a zero byte after") << QByteArray("[1]\0", 4);
}

}  // namespace

class TestListSplitter : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void entriesWhereverTheBodyIsCut_data() { addLists(); }

    void entriesWhereverTheBodyIsCut()
    {
        QFETCH(QByteArray, body);
        QFETCH(QList<QByteArray>, entries);
        for (const Pieces& pieces : everyCut(body))
            QVERIFY2(split(pieces) == entries, qPrintable(described(pieces)));
        // The objects are those the reader of a whole body gives, byte for byte (it leaves the
        // spaces after one on it).
        QList<QByteArray> objects;
        QByteArray whole = body;
        api::visitListEntries(whole, false, [&](const char* text, qsizetype size) {
            if (text)
                objects.append(QByteArray(text, size).trimmed());
            return true;
        });
        QList<QByteArray> split = entries;
        split.removeIf([](const QByteArray& e) { return !e.startsWith('{'); });
        QCOMPARE(split, objects);
    }

    void whatIsNoListFails_data() { addNoLists(); }

    void whatIsNoListFails()
    {
        QFETCH(QByteArray, body);
        for (const Pieces& pieces : everyCut(body))
            QVERIFY_THROWS_EXCEPTION(FormatError, split(pieces));
    }

    // Fed a long list in pieces, it holds no more than the entry it is in the middle of, however
    // long that one is.
    void keepsOnlyTheEntryNotYetWhole()
    {
        QByteArray body = "[";
        qsizetype longest = 0;
        for (int i = 0; i < 20000; ++i) {
            const QByteArray entry = i == 10000 ? "\"" + QByteArray(3 * 1024 * 1024, 'x') + "\""
                                                 : "{\"id\":\"m" + QByteArray::number(i) + "\",\"n\":[1,2,3]}";
            longest = std::max(longest, entry.size());
            body += (i ? "," : "") + entry;
        }
        body += "]";
        api::ListSplitter splitter;
        qsizetype taken = 0;
        qsizetype held = 0;
        for (qsizetype at = 0; at < body.size(); at += 4096) {
            splitter.feed(QByteArrayView(body).sliced(at, std::min<qsizetype>(4096, body.size() - at)),
                          [&](const char*, qsizetype) { ++taken; });
            held = std::max(held, splitter.held());
        }
        splitter.finish();
        QCOMPARE(taken, 20000);
        QVERIFY2(held <= longest, qPrintable(QString::number(held)));
        QVERIFY(held > 3 * 1024 * 1024 - 4096);
        QCOMPARE(splitter.held(), 0);
    }
};

QTEST_GUILESS_MAIN(TestListSplitter)
#include "test_list_splitter.moc"
