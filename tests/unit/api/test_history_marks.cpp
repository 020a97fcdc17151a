// The marks of a history answer, which the unread count reads instead of whole messages: of every
// kind of entry it takes exactly those the history takes, with the same ids, senders, times and
// marks, from the whole body and from the body in pieces however it is cut; past the bound the
// newest are kept; a body that is not a list is an error either way. The history's quick reader
// of whole messages takes the same entries as the record reader, read the same.

#include "api/api_reading.h"
#include "api/history_marks.h"
#include "api/list_spool.h"
#include "models/json_read.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

#include <algorithm>

using namespace qel;

namespace {

const QByteArray kPlain =
    R"({"id":"m1","sender_id":"a","receiver_id":"b","content":"x","created_at":"2026-03-01T09:00:01Z"})";

QByteArray message(const QByteArray& id)
{
    return QByteArray(kPlain).replace("\"m1\"", "\"" + id + "\"");
}

// What the count reads of a mark or a message, as one line.
template <typename Message>
QString line(const Message& m)
{
    return QStringList{m.id, m.senderId, m.receiverId, m.createdAt.toIsoString(),
                       m.readAt ? m.readAt->toIsoString() : QStringLiteral("-"),
                       m.deletedAt ? m.deletedAt->toIsoString() : QStringLiteral("-")}
        .join(u'|');
}

// One line per message, oldest first: what the count reads of it.
QStringList marksOf(QByteArray body, qsizetype newest)
{
    QStringList out;
    api::visitHistoryMarks(body, newest, [&](const api::MessageMark& m) { out << line(m); });
    std::reverse(out.begin(), out.end());  // they come newest first
    return out;
}

// The same from the body fed in pieces of `piece` bytes, of which the marks come oldest first with
// their places: those before the newest `newest` entries are dropped at the end.
QStringList streamedMarksOf(const QByteArray& body, qsizetype newest, qsizetype piece, api::MarksRead* read = nullptr)
{
    QList<std::pair<qsizetype, QString>> marks;
    api::HistoryMarksReader reader([&](qsizetype at, const api::MessageMark& m) { marks.append({at, line(m)}); });
    for (qsizetype at = 0; at < body.size(); at += piece)
        reader.feed(QByteArrayView(body).sliced(at, std::min(piece, body.size() - at)));
    const api::MarksRead total = reader.finish();
    if (read)
        *read = total;
    QStringList out;
    for (const auto& [at, mark] : marks)
        if (at >= total.total - newest)
            out << mark;
    return out;
}

// The same as the history's intake reads them into its spool, with the messages the spool gives
// back (those it keeps as they came read by the record reader, as the history reads them).
QStringList intakeMarksOf(const QByteArray& body, QList<ChatMessage>* messages)
{
    QStringList marks;
    api::ListSpool spool;
    api::HistoryIntake intake([&](qsizetype, const api::MessageMark& m) { marks << line(m); });
    api::ListSplitter splitter;
    splitter.feed(body, [&](const char* text, qsizetype size) { intake.read(text, size, spool); });
    splitter.finish();
    spool.finish();
    QByteArray bytes;
    for (std::vector<std::string_view> run = spool.next(bytes); !run.empty(); run = spool.next(bytes)) {
        for (const std::string_view entry : run) {
            std::string_view json;
            if (const std::optional<ChatMessage> m = api::spooledHistoryMessage(entry, &json)) {
                *messages << *m;
                continue;
            }
            const QJsonDocument doc = QJsonDocument::fromJson(QByteArray(json.data(), qsizetype(json.size())));
            try {
                if (doc.isObject())
                    *messages << ChatMessage::fromJson(doc.object());
            } catch (const std::exception&) {
            }
        }
    }
    return marks;
}

// Pieces of a byte, of a few bytes, of a page and the whole body.
QList<qsizetype> pieceSizes(const QByteArray& body)
{
    return {1, 7, 4096, std::max<qsizetype>(1, body.size())};
}

QStringList historyOf(const QByteArray& body, qsizetype newest)
{
    QStringList out;
    const QList<ChatMessage> messages =
        api::readList(body, &ChatMessage::fromJson, QStringLiteral("message"), {newest, true});
    for (const ChatMessage& m : messages)
        out << line(m);
    return out;
}

}  // namespace

class TestHistoryMarks : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void takesWhatTheHistoryTakes_data()
    {
        QTest::addColumn<QByteArray>("entry");
        QTest::addColumn<bool>("taken");
        const QByteArray longId(json::kMaxTextChars, 'i');
        const QByteArray longContent(json::kMaxContentChars, 'c');
        QByteArray escapedContent;  // six characters of JSON for each one it holds
        for (int i = 0; i < 1'000'000; ++i)
            escapedContent += "\\u0041";
        auto with = [](const QByteArray& key, const QByteArray& value) {
            return QByteArray(kPlain).replace("}", ",\"" + key + "\":" + value + "}");
        };
        auto without = [](const QByteArray& pair) { return QByteArray(kPlain).replace("," + pair, "").replace(pair + ",", ""); };
        QTest::newRow("plain") << kPlain << true;
        QTest::newRow("read and deleted")
            << with("read_at", R"("2026-03-01T10:00:00Z","deleted_at":"2026-03-01T11:00:00.123456+03:00")") << true;
        QTest::newRow("null marks") << with("read_at", R"(null,"deleted_at":null,"edited_at":null)") << true;
        QTest::newRow("edited") << with("edited_at", R"("2026-03-02T08:00:00Z")") << true;
        QTest::newRow("escaped id") << QByteArray(kPlain).replace("\"m1\"", "\"m\\u00e9\\n\\\"\"") << true;
        QTest::newRow("empty id") << QByteArray(kPlain).replace("\"m1\"", "\"\"") << true;
        QTest::newRow("other keys") << with("extra", R"({"nested":[1,2,{"x":null}],"id":5})") << true;
        QTest::newRow("keys in another order")
            << QByteArray(R"({"created_at":"2026-03-01T09:00:01Z","content":"x","receiver_id":"b","sender_id":"a","id":"m1"})")
            << true;
        QTest::newRow("id at the limit") << QByteArray(kPlain).replace("m1", longId) << true;
        QTest::newRow("id over the limit") << QByteArray(kPlain).replace("m1", longId + 'i') << false;
        QTest::newRow("content at the limit") << QByteArray(kPlain).replace("\"x\"", "\"" + longContent + "\"") << true;
        QTest::newRow("content over the limit") << QByteArray(kPlain).replace("\"x\"", "\"" + longContent + "c\"") << false;
        QTest::newRow("content long only as JSON") << QByteArray(kPlain).replace("\"x\"", "\"" + escapedContent + "\"")
                                                   << true;
        QTest::newRow("no content") << without(R"("content":"x")") << false;
        QTest::newRow("content a number") << QByteArray(kPlain).replace("\"x\"", "5") << false;
        QTest::newRow("content null") << QByteArray(kPlain).replace("\"x\"", "null") << false;
        QTest::newRow("id a number") << QByteArray(kPlain).replace("\"m1\"", "7") << false;
        QTest::newRow("no sender") << without(R"("sender_id":"a")") << false;
        QTest::newRow("no time") << without(R"("created_at":"2026-03-01T09:00:01Z")") << false;
        QTest::newRow("time that does not read") << QByteArray(kPlain).replace("2026-03-01T09:00:01Z", "yesterday") << false;
        QTest::newRow("read mark that does not read") << with("read_at", R"("soon")") << false;
        QTest::newRow("read mark a number") << with("read_at", "1") << false;
        QTest::newRow("edit mark that does not read") << with("edited_at", R"("later")") << false;
        QTest::newRow("not valid JSON") << QByteArray(kPlain).replace("}", ",}") << false;
        QTest::newRow("a number") << QByteArray("7") << false;
        QTest::newRow("null") << QByteArray("null") << false;
        QTest::newRow("a list") << QByteArray(R"(["m1"])") << false;
    }

    void takesWhatTheHistoryTakes()
    {
        QFETCH(QByteArray, entry);
        QFETCH(bool, taken);
        const QByteArray body = "[" + message("first") + "," + entry + "," + message("last") + "]";
        const QStringList history = historyOf(body, 100);
        QCOMPARE(history.size(), taken ? 3 : 2);
        QCOMPARE(marksOf(body, 100), history);
        for (const qsizetype piece : pieceSizes(body))
            QCOMPARE(streamedMarksOf(body, 100, piece), history);
        QList<ChatMessage> spooled;
        QCOMPARE(intakeMarksOf(body, &spooled), history);
        QCOMPARE(spooled, api::readList(body, &ChatMessage::fromJson, QStringLiteral("message"), {100, true}));

        // The history's quick reader of whole messages takes the same, as the record reader
        // reads it.
        QByteArray room = entry;
        room.reserve(entry.size() + 64);
        const std::optional<ChatMessage> quick = api::readHistoryMessage(room.constData(), room.size(), room.constData() + room.capacity());
        QCOMPARE(quick.has_value(), taken);
        if (quick)
            QCOMPARE(*quick, ChatMessage::fromJson(QJsonDocument::fromJson(entry).object()));
    }

    void keepsTheNewestPastTheBound()
    {
        QByteArray body = "[";
        for (int i = 0; i < 10; ++i)
            body += (i ? "," : "") + message("m" + QByteArray::number(i));
        body += "]";
        const QStringList marks = marksOf(body, 4);
        QCOMPARE(marks.size(), 4);
        QVERIFY(marks.first().startsWith(QStringLiteral("m6|")));
        QCOMPARE(marks, historyOf(body, 4));
        QByteArray again = body;
        const api::MarksRead read = api::visitHistoryMarks(again, 4, [](const api::MessageMark&) {});
        QCOMPARE(read.total, 10);
        QCOMPARE(read.skipped, 0);
        for (const qsizetype piece : pieceSizes(body)) {
            api::MarksRead streamed;
            QCOMPARE(streamedMarksOf(body, 4, piece, &streamed), marks);
            QCOMPARE(streamed.total, 10);
            QCOMPARE(streamed.skipped, 0);
        }
    }

    void bodiesThatAreNotLists_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("an object") << QByteArray(R"({"messages":[]})");
        QTest::newRow("not JSON") << QByteArray("<html>");
        QTest::newRow("cut short") << ("[" + kPlain + ",{\"id\":");
        QTest::newRow("cut inside a string") << ("[" + kPlain + ",{\"id\":\"m2");
        QTest::newRow("something after it") << ("[" + kPlain + "] x");
        QTest::newRow("not UTF-8") << ("[" + QByteArray(kPlain).replace("\"x\"", "\"\xff\"") + "]");
        QTest::newRow("a control character in a string") << ("[" + QByteArray(kPlain).replace("\"x\"", "\"\x01\"") + "]");
    }

    void bodiesThatAreNotLists()
    {
        QFETCH(QByteArray, body);
        QByteArray whole = body;
        QVERIFY_THROWS_EXCEPTION(FormatError, api::visitHistoryMarks(whole, 100, [](const api::MessageMark&) {}));
        for (const qsizetype piece : pieceSizes(body))
            QVERIFY_THROWS_EXCEPTION(FormatError, streamedMarksOf(body, 100, piece));
    }
};

QTEST_GUILESS_MAIN(TestHistoryMarks)
#include "test_history_marks.moc"
