/*
 * Checks the export of a chat to one HTML page, from the text of a single message block up to the
 * page as a browser shows it. Small builders make messages, users and attachments. They go to the
 * page builder directly, or to the export coroutine with a chooser that answers at once instead of
 * showing a dialog. What comes back is compared as exact text, or as files in a temporary folder.
 * The tests share no fields, but the expected times hold only in the time zone that main sets
 * before any of them runs.
 */
#include "export/export_service.h"
#include "export/save_file_dialog.h"

#include "await_task.h"

#include <QApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileDialog>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QUrl>
#include <QTest>

#include <csignal>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

using namespace qel;

// The data tables keep their columns in QVariant, so both types must be registered here, at global
// scope and ahead of the first addColumn or QFETCH that names them.
Q_DECLARE_METATYPE(qel::ChatMessage)
Q_DECLARE_METATYPE(qel::AppUser)

namespace {

// A message from this sender is outgoing only when the same id is also passed to the export as the
// signed-in user.
const QString kMe = QStringLiteral("u-me");
const QString kAlice = QStringLiteral("u-alice-00000001");

// The receiver is whichever of the two did not send. The content is an envelope holding the
// message's own id, so a page that falls back to it shows which message it came from. A createdAt
// ending in Z is UTC and shows five hours later (06:05Z as 11:05); without the Z it is local time
// and shows unchanged.
ChatMessage message(const QString& id, const QString& sender, const char* createdAt)
{
    ChatMessage m;
    m.id = id;
    m.senderId = sender;
    m.receiverId = sender == kMe ? kAlice : kMe;
    m.content = QStringLiteral("{\"v\":1,\"ct\":\"") + id + QStringLiteral("\"}");
    m.createdAt = IsoTime::parse(QString::fromLatin1(createdAt));
    return m;
}

// The field is chosen by member pointer, and the message is taken by value so the caller's one
// stays as it was. Only the presence of the time matters to the tests: no expected block shows it.
ChatMessage withTime(ChatMessage m, std::optional<IsoTime> ChatMessage::*field)
{
    m.*field = IsoTime::parse(u"2026-03-01T12:00:00Z");
    return m;
}

// nullopt and an empty string are different inputs: nullopt means the user has no such name, while
// QString() is a name that is there but empty. The header rows depend on the difference.
AppUser user(const QString& id, std::optional<QString> displayName, std::optional<QString> username)
{
    AppUser u;
    u.id = id;
    u.displayName = std::move(displayName);
    u.username = std::move(username);
    return u;
}

// Built before main runs; it must stay below kAlice, since globals of one source file are
// initialised in the order they are written.
const AppUser kAlicePeer = user(kAlice, QStringLiteral("Алиса"), QStringLiteral("alice"));

// Gives the text an attachment message carries once decrypted. The media id and key are the same
// in every call, so messageBlocks can search each page for them.
QString attachment(const QString& kind, std::optional<QString> filename, qint64 size, std::optional<qint64> duration = {})
{
    MediaAttachment a;
    a.kind = kind;
    a.mediaId = QStringLiteral("m-7f3a9c");
    a.key = QStringLiteral("q0Uy3f6cBU8fF8iL4pQ0qS3nN1rU2iI2tD0aX9eL7gL=");
    a.mime = QStringLiteral("application/octet-stream");
    a.size = size;
    a.filename = std::move(filename);
    a.duration = duration;
    return a.toPlaintext();
}

// The start includes the indentation, which tells apart lines with the same tag at different
// depths. With no such line the result is a null string, which fails against any expected line
// that has text.
QString lineStartingWith(const QString& page, const QString& start)
{
    for (const QString& line : page.split(QLatin1Char('\n')))
        if (line.startsWith(start))
            return line;
    return {};
}

// The closing div is searched together with the footer that follows it, because a closing div
// alone also ends every message. With no messages the two markers touch and the result is empty.
QString chatBody(const QString& page)
{
    const QString open = QStringLiteral("    <div class=\"chat-body\">\n");
    const int from = page.indexOf(open) + open.size();
    return page.mid(from, page.indexOf(QStringLiteral("    </div>\n    <div class=\"footer\">")) - from);
}

// The text must come already escaped, since it goes in as it is. All three values are put in by
// one arg call, so a percent sign inside one is not taken for a placeholder. An empty mark leaves
// out its whole span line, as for incoming messages.
QString block(const QString& direction, const QString& text, const QString& time, const QString& mark = {})
{
    QString b = QStringLiteral("      <div class=\"msg %1\">\n        <div class=\"text\">%2</div>\n"
                               "        <div class=\"msg-footer\">\n          <span>%3</span>\n")
                    .arg(direction, text, time);
    if (!mark.isEmpty())
        b += QStringLiteral("          <span>%1</span>\n").arg(mark);
    return b + QStringLiteral("        </div>\n      </div>\n");
}

// A file that can't be opened reads as empty, so comparing it with expected content fails instead
// of passing unnoticed.
QByteArray readFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Replaces whatever the file held. A failed QVERIFY here marks the test as failed but returns only
// from this helper, so the caller goes on.
void writeFile(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

// Makes a chooser that behaves like a user who decides at once; nullopt is a cancelled dialog. The
// request is copied to seen when given, which must outlive the export. There is no co_await
// inside, and QCoro starts a task right away, so the lambda's captures are used only while it is
// still alive.
SavePathChooser answer(std::optional<QString> path, std::optional<SaveDialogRequest>* seen = nullptr)
{
    return [path, seen](SaveDialogRequest request) -> QCoro::Task<std::optional<QString>> {
        if (seen)
            *seen = request;
        co_return path;
    };
}

// The export time is taken inside the export; the suggested name carries it to the millisecond.
QDateTime exportTimeOf(const SaveDialogRequest& request)
{
    const QString name = request.suggestedFileName;
    // The last underscore is the one to look for, since a username may hold some too. In
    // qel_chat_alice_1772353500000.html the digits start at 15, and 33 - 15 - 5 leaves the 13
    // digits without ".html".
    const int from = name.lastIndexOf(QLatin1Char('_')) + 1;
    return QDateTime::fromMSecsSinceEpoch(name.mid(from, name.size() - from - 5).toLongLong());
}

// The same export from pages of `size` messages, as a chat reads them from its store.
QCoro::Task<std::optional<QString>> exportInPages(QList<ChatMessage> messages, AppUser peer, QHash<QString, QString> plaintexts,
                                                  std::optional<QString> own, SavePathChooser choose, qsizetype size)
{
    // The position is shared because the lambda can't change its own captures and copies of it
    // must go on from the same place.
    auto at = std::make_shared<qsizetype>(0);
    ExportService::ExportPages pages = [messages, plaintexts, at, size]() -> QCoro::Task<std::optional<ExportService::ExportPage>> {
        // nullopt tells the export that the pages are over. Five messages in pages of 2 are read
        // from 0, 2 and 4, giving 2, 2 and 1; the next call finds 6 and ends.
        if (*at >= messages.size())
            co_return std::nullopt;
        // mid stops at the end of the list, so the last page may be short. The plaintexts go whole
        // with every page.
        ExportService::ExportPage page{messages.mid(*at, size), plaintexts};
        *at += size;
        co_return page;
    };
    // The total is passed separately because no single page tells it, and the exported page states
    // the number of messages.
    return ExportService::exportChatToHtml(pages, messages.size(), std::move(peer), std::move(own), std::move(choose));
}

// Lowers the largest file this process may write, so a write fails halfway as on a full disk.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        getrlimit(RLIMIT_FSIZE, &_saved);
        // By default SIGXFSZ ends the process when a write passes the limit. Ignored, it lets the
        // write fail with an error the export can report, so this must come before the limit is
        // lowered.
        _oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limited = _saved;
        // Only the soft limit changes. An ordinary process may raise that again up to the hard
        // limit, which the destructor needs.
        limited.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limited);
    }
    // Undone in reverse: were the handler restored first, a write in between could still end the
    // process.
    ~FileSizeLimit()
    {
        setrlimit(RLIMIT_FSIZE, &_saved);
        std::signal(SIGXFSZ, _oldHandler);
    }

private:
    // Both limits as they were, soft and hard, for the destructor to put back.
    rlimit _saved{};
    void (*_oldHandler)(int) = nullptr;
};

}  // namespace

// Qt Test runs the private slots in the order they are declared; a slot ending in _data fills the
// rows for the test of the same name, which then runs once per row.
class TestExport : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Compares the whole page with a stored one, so any change to the template needs that file
    // changed too. The export time is fixed to keep the page repeatable. The first message is
    // 11:05 in local time, two minutes before the second, whose time has no zone.
    void pageOfTwoMessages()
    {
        ChatMessage first = message(QStringLiteral("m1"), kAlice, "2026-03-01T06:05:00Z");
        ChatMessage second = withTime(message(QStringLiteral("m2"), kMe, "2026-03-01T11:07:00"), &ChatMessage::readAt);
        const QHash<QString, QString> plaintexts{{QStringLiteral("m1"), QStringLiteral("Привет!\nКак дела?")},
                                                 {QStringLiteral("m2"), QStringLiteral("Хорошо & ты?")}};
        const QString page = ExportService::buildChatHtml(QDateTime(QDate(2026, 3, 2), QTime(9, 30, 41)), {first, second},
                                                          kMe, kAlicePeer, plaintexts);
        QCOMPARE(page, QString::fromUtf8(readFile(QStringLiteral(QEL_SOURCE_DIR "/tests/unit/export/two_messages.html"))));
    }

    void messageBlocks_data()
    {
        QTest::addColumn<ChatMessage>("message");
        QTest::addColumn<QString>("plaintext");  // null: none in the map
        QTest::addColumn<bool>("signedIn");
        QTest::addColumn<QString>("expected");

        // Both times are local, so 11:07 appears unchanged in the rows built on them.
        const ChatMessage mine = message(QStringLiteral("m1"), kMe, "2026-03-01T11:07:00");
        const ChatMessage theirs = message(QStringLiteral("m2"), kAlice, "2026-03-01T11:07:00");
        QTest::newRow("outgoing, not read") << mine << "Ок" << true << block("outgoing", "Ок", "11:07, 01.03", " ✓");
        QTest::newRow("outgoing, read") << withTime(mine, &ChatMessage::readAt) << "Ок" << true
                                        << block("outgoing", "Ок", "11:07, 01.03", " ✓✓");
        // The sender is kMe, yet without a signed-in user nothing can be told to be outgoing, and
        // the read mark goes with it.
        QTest::newRow("nobody signed in: all incoming") << mine << "Ок" << false << block("incoming", "Ок", "11:07, 01.03");
        // 20:30 UTC plus five hours is 01:30 on the first of January, so the date has to move
        // along with the hour.
        QTest::newRow("UTC time shown in local time, next day")
            << message(QStringLiteral("m3"), kAlice, "2026-12-31T20:30:00Z") << "С Новым годом" << true
            << block("incoming", "С Новым годом", "01:30, 01.01");
        // The null string keeps this message out of the map, and the stored content takes its
        // place, escaped like any other text.
        QTest::newRow("no plaintext: stored envelope, escaped")
            << theirs << QString() << true << block("incoming", "{&quot;v&quot;:1,&quot;ct&quot;:&quot;m2&quot;}", "11:07, 01.03");
        QTest::newRow("markup and quotes escaped") << theirs << "<i>a</i> & \"b\" 'c'" << true
                                                   << block("incoming", "&lt;i&gt;a&lt;/i&gt; &amp; &quot;b&quot; &#39;c&#39;",
                                                            "11:07, 01.03");
        QTest::newRow("edited: new text, no mark") << withTime(theirs, &ChatMessage::editedAt) << "исправлено" << true
                                                   << block("incoming", "исправлено", "11:07, 01.03");
        // The plaintext is still supplied, so the row fails if it is written in spite of the
        // deletion. Side and mark stay as for any outgoing message.
        QTest::newRow("deleted: its old text is not written")
            << withTime(mine, &ChatMessage::deletedAt) << "то, что удалили" << true
            << block("outgoing", "Сообщение удалено", "11:07, 01.03", " ✓");
        // Deletion is decided before the attachment is described: not even the file's name may
        // show.
        QTest::newRow("deleted attachment") << withTime(theirs, &ChatMessage::deletedAt)
                                            << attachment("file", QStringLiteral("a.pdf"), 10) << true
                                            << block("incoming", "Сообщение удалено", "11:07, 01.03");
        // 1536 bytes are 1536 / 1024 = 1.5 KB, written with a decimal comma. The angle brackets
        // check that a file name is escaped too.
        QTest::newRow("file: name and size, escaped")
            << theirs << attachment("file", QStringLiteral("отчёт <1>.pdf"), 1536) << true
            << block("incoming", "📎 Файл «отчёт &lt;1&gt;.pdf», 1,5 КБ", "11:07, 01.03");
        // 75 seconds become 1:15, and 2097152 bytes are 2 × 1024 × 1024, shown with one decimal as
        // 2,0.
        QTest::newRow("voice note: length and size") << mine << attachment("voice", std::nullopt, 2097152, 75) << true
                                                     << block("outgoing", "📎 Голосовое сообщение, 1:15, 2,0 МБ", "11:07, 01.03", " ✓");
        // 1023 is the largest size still shown in bytes. The name is present but empty, and must
        // leave no empty quotes behind.
        QTest::newRow("photo without a name") << theirs << attachment("image", QString(), 1023) << true
                                              << block("incoming", "📎 Фото, 1023 Б", "11:07, 01.03");
    }
    void messageBlocks()
    {
        // QFETCH names the variable after the column, so inside this test message is the row's
        // message and not the helper function.
        QFETCH(ChatMessage, message);
        QFETCH(QString, plaintext);
        QFETCH(bool, signedIn);
        QFETCH(QString, expected);
        QHash<QString, QString> plaintexts;
        // isNull and not isEmpty: an empty plaintext would still be a plaintext and belong in the
        // map.
        if (!plaintext.isNull())
            plaintexts.insert(message.id, plaintext);
        const QString page = ExportService::buildChatHtml(QDateTime::currentDateTime(), {message},
                                                          signedIn ? std::optional(kMe) : std::nullopt, kAlicePeer, plaintexts);
        QCOMPARE(chatBody(page), expected);
        // Checked for every row, though only the attachment rows carry the key and the media id:
        // neither may reach the page in any form.
        QVERIFY(!page.contains(QStringLiteral("q0Ph7u3kVZ8x")));
        QVERIFY(!page.contains(QStringLiteral("m-7f3a9c")));
    }

    // With no messages the body holds nothing at all, and the count is still written, as 0.
    void emptyConversation()
    {
        const QString page = ExportService::buildChatHtml(QDateTime::currentDateTime(), {}, kMe, kAlicePeer, {});
        QCOMPARE(chatBody(page), QString());
        QCOMPARE(lineStartingWith(page, QStringLiteral("        <div>Сообщений:")), QStringLiteral("        <div>Сообщений: 0</div>"));
    }

    void header_data()
    {
        QTest::addColumn<AppUser>("peer");
        QTest::addColumn<QString>("label");
        QTest::addColumn<QString>("subtitle");
        QTest::newRow("markup in the name") << user(kAlice, QStringLiteral("<b>Tom & Jerry</b>"), QStringLiteral("tj"))
                                            << "&lt;b&gt;Tom &amp; Jerry&lt;/b&gt;" << "@tj";
        // Without a display name the username with its @ serves as the label, so heading and
        // subtitle are the same.
        QTest::newRow("quotes in the username") << user(kAlice, std::nullopt, QStringLiteral("o'neil\""))
                                                << "@o&#39;neil&quot;" << "@o&#39;neil&quot;";
        // An empty display name is used as it is; it does not fall back to the username.
        QTest::newRow("empty display name still counts") << user(kAlice, QString(), QStringLiteral("x")) << "" << "@x";
        QTest::newRow("no username") << user(kAlice, QStringLiteral("Ева"), std::nullopt) << "Ева" << "Защищённый диалог QEL";
        // An empty username also counts here and leaves a bare @. The suggested file name treats
        // it otherwise and falls back to the id.
        QTest::newRow("empty username") << user(kAlice, std::nullopt, QString()) << "@" << "@";
        QTest::newRow("nothing to name them by") << user(kAlice, std::nullopt, std::nullopt) << "Без имени"
                                                 << "Защищённый диалог QEL";
    }
    // The label must be the same in the title and the heading. The count of leading spaces in each
    // start picks the header's own line.
    void header()
    {
        QFETCH(AppUser, peer);
        QFETCH(QString, label);
        QFETCH(QString, subtitle);
        const QString page = ExportService::buildChatHtml(QDateTime::currentDateTime(), {}, kMe, peer, {});
        QCOMPARE(lineStartingWith(page, QStringLiteral("  <title>")),
                 QStringLiteral("  <title>История переписки — %1 (QEL)</title>").arg(label));
        QCOMPARE(lineStartingWith(page, QStringLiteral("        <h2>")), QStringLiteral("        <h2>%1</h2>").arg(label));
        QCOMPARE(lineStartingWith(page, QStringLiteral("        <p>")), QStringLiteral("        <p>%1</p>").arg(subtitle));
    }

    void suggestedFileName_data()
    {
        QTest::addColumn<AppUser>("peer");
        QTest::addColumn<QString>("name");
        // The display name plays no part in the file name: without a username the first eight
        // characters of the id are used.
        QTest::newRow("long id cut to 8") << user(QStringLiteral("abcdefgh12345678"), QStringLiteral("A"), std::nullopt)
                                          << "qel_chat_abcdefgh_1772353500000.html";
        QTest::newRow("short id, unsafe characters")
            << user(QStringLiteral("a/b.c"), std::nullopt, std::nullopt) << "qel_chat_a_b_c_1772353500000.html";
        // The four Cyrillic letters and the dot each become an underscore; with the one after
        // "chat" that makes six in a row.
        QTest::newRow("username with Cyrillic and a dot")
            << user(kAlice, std::nullopt, QStringLiteral("анна.sergey")) << "qel_chat______sergey_1772353500000.html";
        // Latin letters, digits, the underscore and the hyphen pass unchanged, capitals included.
        QTest::newRow("username kept") << user(kAlice, std::nullopt, QStringLiteral("Bob_x-1"))
                                       << "qel_chat_Bob_x-1_1772353500000.html";
        QTest::newRow("empty username: the id") << user(QStringLiteral("abcdefghXYZ"), std::nullopt, QString())
                                                << "qel_chat_abcdefgh_1772353500000.html";
    }
    void suggestedFileName()
    {
        QFETCH(AppUser, peer);
        QFETCH(QString, name);
        const SaveDialogRequest request = ExportService::saveDialogRequest(peer, QDateTime::fromMSecsSinceEpoch(1772353500000));
        // Compares the whole request: title, name, and the extension given without its dot.
        QCOMPARE(request, (SaveDialogRequest{QStringLiteral("Сохранить историю чата в HTML"), name, {QStringLiteral("html")}}));
    }

    // Whole or a page at a time (as a long chat is read from the store), the same page.
    void exportWritesWhereChosen_data()
    {
        QTest::addColumn<int>("pageSize");  // 0: the list whole
        QTest::newRow("whole") << 0;
        QTest::newRow("in pages") << 2;
    }
    void exportWritesWhereChosen()
    {
        QFETCH(int, pageSize);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("chat copy"));  // no extension is added to it
        // The file already exists, so the export has to replace its content completely.
        writeFile(path, "an older export");
        QList<ChatMessage> messages;
        QHash<QString, QString> plaintexts;
        // Five messages do not divide by the page size of 2, so the paged row also covers a short
        // last page. Odd numbers are from Alice, even ones from the user.
        for (int i = 1; i <= 5; ++i) {
            messages << message(QStringLiteral("m%1").arg(i), i % 2 ? kAlice : kMe, "2026-03-01T06:05:00Z");
            plaintexts.insert(QStringLiteral("m%1").arg(i), QStringLiteral("Привет %1").arg(i));
        }

        std::optional<SaveDialogRequest> seen;
        const auto written = pageSize == 0
                                 ? test::await(ExportService::exportChatToHtml(messages, kAlicePeer, plaintexts, kMe, answer(path, &seen)))
                                 : test::await(exportInPages(messages, kAlicePeer, plaintexts, kMe, answer(path, &seen), pageSize));
        QCOMPARE(written, std::optional(path));
        // seen is tested first because it stays empty if the export never asked for a path.
        QVERIFY(seen && seen->suggestedFileName.startsWith(QStringLiteral("qel_chat_alice_")));
        // The expected page needs the very time the export used, which is read back from the
        // suggested name; the current time could already differ.
        const QString expected = ExportService::buildChatHtml(exportTimeOf(*seen), messages, kMe, kAlicePeer, plaintexts);
        QCOMPARE(readFile(path), expected.toUtf8());
        // Hidden files are listed too, so a temporary file left beside the export would show.
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("chat copy")});
    }

    // A cancelled choice is not an error: the export returns no path and throws nothing.
    void cancelWritesNothing()
    {
        QTemporaryDir dir;
        const auto written = test::await(
            ExportService::exportChatToHtml({message(QStringLiteral("m1"), kAlice, "2026-03-01T06:05:00Z")}, kAlicePeer, {},
                                            kMe, answer(std::nullopt)));
        QVERIFY(!written);
        QVERIFY(QDir(dir.path()).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot));
    }

    void failedWriteLeavesNothing_data()
    {
        QTest::addColumn<QString>("target");  // relative to the temporary folder
        QTest::addColumn<bool>("readOnlyFolder");
        QTest::addColumn<bool>("sizeLimit");
        QTest::addColumn<bool>("paged");
        // Every failure is tried both ways, because the whole list and the pages must clean up
        // after themselves alike.
        for (const bool paged : {false, true}) {
            const char* how = paged ? ", in pages" : "";
            QTest::addRow("read-only folder%s", how) << "locked/chat.html" << true << false << paged;
            QTest::addRow("folder does not exist%s", how) << "missing/chat.html" << false << false << paged;
            // old.html is an ordinary file in the test's folder, so no path can exist beneath it.
            QTest::addRow("folder is a file%s", how) << "old.html/chat.html" << false << false << paged;
            QTest::addRow("target is a folder%s", how) << "locked" << false << false << paged;
            QTest::addRow("disk full halfway, old file kept%s", how) << "old.html" << false << true << paged;
        }
    }
    void failedWriteLeavesNothing()
    {
        QFETCH(QString, target);
        QFETCH(bool, readOnlyFolder);
        QFETCH(bool, sizeLimit);
        QFETCH(bool, paged);
        // Root may write into a folder whatever its permissions, so the export would succeed and
        // the row would prove nothing.
        if (readOnlyFolder && geteuid() == 0)
            QSKIP("permissions do not stop root");

        QTemporaryDir dir;
        QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("locked")));
        writeFile(dir.filePath(QStringLiteral("old.html")), "an older export");
        // Reading and entering stay allowed, so the folder can still be listed; only creating
        // files in it fails.
        if (readOnlyFolder)
            QVERIFY(QFile::setPermissions(dir.filePath(QStringLiteral("locked")), QFile::ReadOwner | QFile::ExeOwner));
        // Lists every path below the folder, hidden ones included. Sorted, because QDirIterator
        // promises no order and the two listings are compared as they stand.
        const auto listing = [&] {
            QStringList all;
            QDirIterator it(dir.path(), QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
            while (it.hasNext())
                all << it.next();
            all.sort();
            return all;
        };
        const QStringList before = listing();

        QList<ChatMessage> messages;
        // Each block is over 160 bytes of markup, so 200 of them pass 32,000 bytes, and a limit of
        // 8192 stops the write partway.
        for (int i = 0; i < 200; ++i)
            messages << message(QString::number(i), kAlice, "2026-03-01T06:05:00Z");
        // Optional, so that only the rows that need it lower the limit, and so that it can be
        // lifted before the checks.
        std::optional<FileSizeLimit> limit;
        if (sizeLimit)
            limit.emplace(8192);
        // Stays empty when the export does not throw, and the check of its beginning then fails.
        QString error;
        try {
            if (paged)
                test::await(exportInPages(messages, kAlicePeer, {}, kMe, answer(dir.filePath(target)), 16));
            else
                test::await(ExportService::exportChatToHtml(messages, kAlicePeer, {}, kMe, answer(dir.filePath(target))));
        } catch (const ExportError& e) {
            error = e.message();
        }
        // The limit covers the whole process, the test's own log included, so it must be gone
        // before anything is reported.
        limit.reset();
        // Without write permission the temporary folder could not be removed afterwards. This
        // comes before the checks, since a failed one leaves the function.
        QFile::setPermissions(dir.filePath(QStringLiteral("locked")), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

        // Only the beginning is compared; what follows the colon depends on the failure.
        QVERIFY2(error.startsWith(QStringLiteral("Не удалось сохранить историю чата: ")), qPrintable(error));
        QCOMPARE(listing(), before);
        // The listing holds names only, so the old file's content needs a check of its own.
        QCOMPARE(readFile(dir.filePath(QStringLiteral("old.html"))), QByteArray("an older export"));
    }

    void saveDialog_data()
    {
        QTest::addColumn<QString>("outcome");
        QTest::newRow("accepted") << "accept";
        QTest::newRow("cancelled") << "reject";
        QTest::newRow("screen closed meanwhile") << "close parent";
    }
    void saveDialog()
    {
        QFETCH(QString, outcome);
        QTemporaryDir dir;
        // Held by pointer so that one row can destroy it while the dialog is open.
        auto parent = std::make_unique<QWidget>();
        const SaveDialogRequest request{QStringLiteral("Сохранить историю чата в HTML"), QStringLiteral("qel_chat_alice_1.html"),
                                        {QStringLiteral("html")}};
        // The outer optional tells whether the coroutine has finished, the inner one what it was
        // answered. A plain optional could not tell a cancelled dialog from one still waiting.
        std::optional<std::optional<QString>> result;
        auto asking = [&]() -> QCoro::Task<> {
            // The chooser is a temporary, gone at the end of this line and before the wait, so the
            // answer has to arrive without it.
            auto pending = saveFileDialogChooser(parent.get())(request);
            result = co_await std::move(pending);
        };
        // A QCoro task runs at once up to its first real wait, so the dialog already exists when
        // this returns. Both asking and running are kept until the end, since the coroutine uses
        // the lambda's captures.
        auto running = asking();

        QFileDialog* dialog = parent->findChild<QFileDialog*>();
        QVERIFY(dialog);
        QCOMPARE(dialog->windowTitle(), request.title);
        QCOMPARE(dialog->nameFilters(), QStringList{QStringLiteral("HTML (*.html)")});
        QCOMPARE(dialog->acceptMode(), QFileDialog::AcceptSave);
        // Only the file name is compared; the folder the dialog starts in is not part of the
        // request.
        QCOMPARE(QFileInfo(dialog->selectedFiles().value(0)).fileName(), request.suggestedFileName);
        const QString chosen = dir.filePath(QStringLiteral("saved here.html"));
        if (outcome == QLatin1String("accept")) {
            dialog->selectFile(chosen);
            // accept is protected in QFileDialog but public in QDialog. It is virtual, so the call
            // through the base still runs the file dialog's own version.
            static_cast<QDialog*>(dialog)->accept();
        } else if (outcome == QLatin1String("reject")) {
            dialog->reject();
        } else {
            // Deletes the dialog too, as a child of the parent. The waiting coroutine must still
            // finish, with the same answer as a cancel, and the dialog pointer must not be used
            // from here on.
            parent.reset();
        }
        // The answer may need the event loop to reach the coroutine, so this keeps the loop
        // running until it does or the time is up.
        QTRY_VERIFY(result.has_value());
        QCOMPARE(*result, outcome == QLatin1String("accept") ? std::optional(chosen) : std::nullopt);
    }

    // The page of a conversation full of markup, opened in a real browser: everything outside shows
    // as text, no element or handler from it exists and nothing of it ran.
    void hostilePageInBrowser()
    {
        QTemporaryDir dir;
        const QString secretKey = QStringLiteral("q0Uy3f6cBU8fF8iL4pQ0qS3nN1rU2iI2tD0aX9eL7gL=");
        // Quote-free, so that it would run from any place an unescaped character let it in.
        const QString payload = QStringLiteral("document.title=document.URL;window.__qelRan=true");
        const AppUser peer = user(kAlice, QStringLiteral("<img src=x onerror=\"%1\">Мэллори</b>").arg(payload),
                                  QStringLiteral("m\"><script>%1</script>").arg(payload));
        // The texts try an element, a way out of an attribute, a way out of a script string and a
        // style block. The third also holds entities already written out, which must appear as
        // typed; the fourth has a line break, which becomes the BR expected below.
        const QStringList texts{
            QStringLiteral("<script>%1</script>").arg(payload),
            QStringLiteral("\"><img src=x onerror=\"%1\">").arg(payload),
            QStringLiteral("'; %1; // &lt;b&gt; <!-- </div></div>").arg(payload),
            QStringLiteral("первая\n<style>body{display:none}</style>вторая"),
        };
        QList<ChatMessage> messages;
        QHash<QString, QString> plaintexts;
        for (int i = 0; i < texts.size(); ++i) {
            messages << message(QStringLiteral("t%1").arg(i), i % 2 ? kMe : kAlice, "2026-03-01T06:05:00Z");
            plaintexts.insert(messages.last().id, texts[i]);
        }
        MediaAttachment file;
        file.kind = QStringLiteral("file");
        file.mediaId = QStringLiteral("media-id-4f1c");
        file.key = secretKey;
        file.mime = QStringLiteral("application/pdf");
        file.size = 1536;
        file.filename = QStringLiteral("<svg onload=\"%1\">.pdf").arg(payload);
        messages << message(QStringLiteral("a"), kAlice, "2026-03-01T06:05:00Z");
        plaintexts.insert(QStringLiteral("a"), file.toPlaintext());
        // This one gets no plaintext on purpose: its stored content goes to the page, so that path
        // has to escape as well.
        ChatMessage undecrypted = message(QStringLiteral("e"), kAlice, "2026-03-01T06:05:00Z");
        undecrypted.content = QStringLiteral("</div><script>%1</script>").arg(payload);
        messages << undecrypted;

        const QString path = dir.filePath(QStringLiteral("hostile.html"));
        QCOMPARE(test::await(ExportService::exportChatToHtml(messages, peer, plaintexts, kMe, answer(path))), std::optional(path));
        const QString page = QString::fromUtf8(readFile(path));
        QVERIFY(!page.contains(secretKey));
        QVERIFY(!page.contains(file.mediaId));
        // The page has a style element of its own, so the style tag is searched together with the
        // start of the injected rule.
        for (const char* tag : {"<script", "<img", "<svg", "<style>body"})
            QVERIFY2(!page.contains(QLatin1String(tag)), tag);

        const QString chromium = QStandardPaths::findExecutable(QStringLiteral("chromium"));
        if (chromium.isEmpty())
            QSKIP("chromium is not installed");
        const QJsonObject seen = openInBrowser(chromium, dir.path(), QStringLiteral("hostile.html"));
        // Defaults to true, so a missing report counts as a failure and not as a script that did
        // not run.
        QCOMPARE(seen.value(QStringLiteral("ran")).toBool(true), false);
        QCOMPARE(seen.value(QStringLiteral("title")).toString(),
                 QStringLiteral("История переписки — %1 (QEL)").arg(*peer.displayName));
        QCOMPARE(seen.value(QStringLiteral("heading")).toString(), *peer.displayName);
        QCOMPARE(seen.value(QStringLiteral("subtitle")).toString(), QLatin1Char('@') + *peer.username);
        // These are just the template's elements. An IMG, SVG or SCRIPT here would mean that some
        // text had become markup.
        QCOMPARE(seen.value(QStringLiteral("tags")).toVariant().toStringList(),
                 (QStringList{"BODY", "BR", "DIV", "H2", "HEAD", "HTML", "META", "P", "SPAN", "STYLE", "TITLE"}));
        QCOMPARE(seen.value(QStringLiteral("styles")).toInt(), 1);
        QCOMPARE(seen.value(QStringLiteral("handlers")).toInt(), 0);
        // In the order of the messages: the four texts, the attachment's description, then the raw
        // content of the undecrypted one. The browser must show each as it was before escaping.
        QStringList shown = texts;
        shown << QStringLiteral("📎 Файл «%1», 1,5 КБ").arg(*file.filename) << undecrypted.content;
        QCOMPARE(seen.value(QStringLiteral("texts")).toVariant().toStringList(), shown);
        // The four texts alternate, starting with Alice; the last two are both hers.
        QCOMPARE(seen.value(QStringLiteral("directions")).toVariant().toStringList(),
                 (QStringList{"msg incoming", "msg outgoing", "msg incoming", "msg outgoing", "msg incoming", "msg incoming"}));
    }

private:
    // Loads the page in a frame of a probe page, which reports what the page's document holds.
    static QJsonObject openInBrowser(const QString& chromium, const QString& folder, const QString& page)
    {
        // The probe lies beside the page so that the frame can name it by file name alone. The
        // script stays in the probe, and the exported page is loaded unchanged.
        const QString probe = QDir(folder).filePath(QStringLiteral("probe.html"));
        writeFile(probe, QStringLiteral(R"(<!DOCTYPE html><html><head><meta charset="UTF-8"></head><body>
<pre id="out"></pre><iframe id="page" src="%1"></iframe>
<script>
document.getElementById('page').addEventListener('load', function () {
  var d = this.contentDocument, all = Array.from(d.querySelectorAll('*'));
  var handlers = 0;
  all.forEach(function (e) { Array.from(e.attributes).forEach(function (a) { if (/^on/i.test(a.name)) handlers++; }); });
  document.getElementById('out').textContent = JSON.stringify({
    ran: this.contentWindow.__qelRan === true,
    title: d.title,
    heading: d.querySelector('.peer-info h2').textContent,
    subtitle: d.querySelector('.peer-info p').textContent,
    tags: Array.from(new Set(all.map(function (e) { return e.tagName; }))).sort(),
    styles: d.getElementsByTagName('style').length,
    handlers: handlers,
    texts: Array.from(d.querySelectorAll('.msg .text')).map(function (e) { return e.innerText; }),
    directions: Array.from(d.querySelectorAll('.msg')).map(function (e) { return e.className; })
  });
});
</script></body></html>)")
                                 .arg(page)
                                 .toUtf8());
        QProcess browser;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Home, configuration and cache all point into the temporary folder, which keeps the
        // user's own browser profile out of the test and removes everything with the folder.
        env.insert(QStringLiteral("HOME"), folder);
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), folder + QStringLiteral("/config"));
        env.insert(QStringLiteral("XDG_CACHE_HOME"), folder + QStringLiteral("/cache"));
        browser.setProcessEnvironment(env);
        // Chromium normally keeps local files from reading each other, so the probe needs the file
        // access switch to look into the frame. The virtual time gives the page time to load and
        // the script to run before the finished document is printed to standard output.
        browser.start(chromium, {QStringLiteral("--headless"), QStringLiteral("--no-sandbox"), QStringLiteral("--disable-gpu"),
                                 QStringLiteral("--disable-background-networking"), QStringLiteral("--no-first-run"),
                                 QStringLiteral("--user-data-dir=") + folder + QStringLiteral("/profile"),
                                 QStringLiteral("--allow-file-access-from-files"), QStringLiteral("--virtual-time-budget=2000"),
                                 QStringLiteral("--dump-dom"), QUrl::fromLocalFile(probe).toString()});
        // After 90 seconds the browser is killed, and the second wait lets it end before the
        // QProcess is destroyed.
        if (!browser.waitForFinished(90000)) {
            browser.kill();
            browser.waitForFinished();
        }
        const QString dom = QString::fromUtf8(browser.readAllStandardOutput());
        const QString open = QStringLiteral("<pre id=\"out\">");
        const int from = dom.indexOf(open) + open.size();
        QString report = dom.mid(from, dom.indexOf(QStringLiteral("</pre>"), from) - from);
        // The dump escapes the report as HTML text, which is undone here. The ampersand must come
        // last: the third text's &lt; is dumped as &amp;lt; and would otherwise end up as a plain
        // bracket.
        report.replace(QStringLiteral("&lt;"), QStringLiteral("<"))
            .replace(QStringLiteral("&gt;"), QStringLiteral(">"))
            .replace(QStringLiteral("&nbsp;"), QStringLiteral("\u00a0"))
            .replace(QStringLiteral("&amp;"), QStringLiteral("&"));
        // Output that isn't valid JSON gives an empty object. The warning shows what the browser
        // did say, and the caller's first check then fails.
        const QJsonObject seen = QJsonDocument::fromJson(report.toUtf8()).object();
        if (seen.isEmpty())
            qWarning().noquote() << "browser gave no report:" << dom.left(2000) << browser.readAllStandardError().left(2000);
        return seen;
    }
};

// Written out instead of using a QTEST macro because the time zone must be set before Qt starts
// and before any time is converted. The number in TZ counts hours west of UTC, so -5 lies to the
// east; the part in angle brackets is only the zone's name.
int main(int argc, char** argv)
{
    // Five hours east of UTC all year, so times in UTC show converted.
    qputenv("TZ", "<+05>-5");
    // Makes the C library read the changed TZ.
    tzset();
    // A full QApplication, since the save dialog test creates widgets.
    QApplication app(argc, argv);
    TestExport test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_export.moc"
