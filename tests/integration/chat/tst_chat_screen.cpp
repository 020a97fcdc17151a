// The direct chat driven as a user drives it, with two real clients of one test server: typing
// and Enter, the pending, sent and read marks, files picked, dropped and saved, photos, reactions
// in the order they came, reply, edit and delete seen by the peer, the notes to oneself, what
// arrived while the chat was closed, an undecryptable message and the session reset, and the
// bad input a peer can send.

#include "chat_clients.h"
#include "history_clicks.h"

#include "api/media_api.h"
#include "base/log_service.h"
#include "crypto/codec.h"
#include "crypto/primitives.h"
#include "data/chat_texts.h"
#include "data/message_outbox.h"
#include "media/media_service.h"
#include "models/errors.h"
#include "models/json_read.h"
#include "net/ws_client.h"
#include "screens/chat/chat_top_bar.h"
#include "screens/chat/message_sheets.h"
#include "storage/local_store_service.h"
#include "widgets/qel_icon_box.h"

#include <QBuffer>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QMap>
#include <QPushButton>
#include <QRandomGenerator>
#include <QScrollBar>
#include <QSignalSpy>
#include <QStyle>
#include <QTimer>
#include <QWheelEvent>
#include <QWindow>
#include <QStyleOptionFrame>

using namespace qel;
using namespace qel::test;

namespace {

// A right-button click on the bubble: the message's options.
bool openOptions(HistoryView* view, int index)
{
    const std::optional<QPoint> p = pointOf(view, index, HitPart::bubble);
    const std::optional<QPoint> text = p ? p : pointOf(view, index, HitPart::text);
    if (!text)
        return false;
    QContextMenuEvent event(QContextMenuEvent::Mouse, *text, view->viewport()->mapToGlobal(*text));
    QApplication::sendEvent(view->viewport(), &event);
    return true;
}

QelModal* openModal(QWidget* window)
{
    for (QelModal* m : window->findChildren<QelModal*>())
        if (!m->isClosed())
            return m;
    return nullptr;
}

QPushButton* buttonIn(QWidget* w, const QString& text)
{
    for (QPushButton* b : w->findChildren<QPushButton*>())
        if (b->text() == text)
            return b;
    return nullptr;
}

// Waits for a modal over `window` and presses its button `text`.
bool press(QWidget* window, const QString& text)
{
    if (!QTest::qWaitFor([&] { return openModal(window) && buttonIn(openModal(window), text); }, 5000))
        return false;
    buttonIn(openModal(window), text)->click();
    return true;
}

QString writeFile(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.write(bytes);
    return path;
}

QByteArray pngBytes(QSize size, QColor colour)
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(colour);
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return out;
}

// Dragged over `target` and dropped there through its window, which finds the widget that
// takes the drop as a real drag does.
void dropOnto(QWidget* target, const QStringList& paths)
{
    QMimeData mime;
    QList<QUrl> urls;
    for (const QString& p : paths)
        urls.append(QUrl::fromLocalFile(p));
    mime.setUrls(urls);
    QWindow* window = target->window()->windowHandle();
    const QPoint at = target->mapTo(target->window(), target->rect().center());
    QDragEnterEvent enter(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(window, &enter);
    QDragMoveEvent move(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(window, &move);
    QDropEvent dropped(QPointF(at), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(window, &dropped);
}

void drop(QWidget* screen, const QStringList& paths)
{
    QMimeData mime;
    QList<QUrl> urls;
    for (const QString& p : paths)
        urls.append(QUrl::fromLocalFile(p));
    mime.setUrls(urls);
    const QPointF at(screen->width() / 2.0, screen->height() / 2.0);
    QDragEnterEvent enter(at.toPoint(), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(screen, &enter);
    QDropEvent dropped(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(screen, &dropped);
}

SavePathChooser answer(std::optional<QString> path, SaveDialogRequest* asked = nullptr)
{
    return [path, asked](SaveDialogRequest request) -> QCoro::Task<std::optional<QString>> {
        if (asked)
            *asked = request;
        co_return path;
    };
}

QStringList pills(const MessageRow& row)
{
    QStringList out;
    for (const ReactionCount& r : row.reactions)
        out.append(QStringLiteral("%1%2%3").arg(r.emoji).arg(r.count).arg(r.mine ? QStringLiteral("*") : QString()));
    return out;
}

}  // namespace

class TestChatScreen : public QObject {
    Q_OBJECT
    std::unique_ptr<TestServer> server;
    int counter = 0;

    // Two friends with their clients started.
    void pair(ChatClient& a, ChatClient& b)
    {
        const int n = ++counter;
        const TestUser ua = server->createUser(QStringLiteral("anna%1").arg(n), {}, QStringLiteral("password123"),
                                               QStringLiteral("Анна"), QStringLiteral("anna_%1").arg(n));
        const TestUser ub = server->createUser(QStringLiteral("boris%1").arg(n), {}, QStringLiteral("password123"),
                                               QStringLiteral("Борис"), QStringLiteral("boris_%1").arg(n));
        QVERIFY(server->makeFriends(ua, ub));
        a.start(*server, ua, QStringLiteral("Анна"));
        b.start(*server, ub, QStringLiteral("Борис"));
    }

    // Two friends; Anna has written "раз", "два", "три", and Boris's side has them opened.
    void threeToB(ChatClient& a, ChatClient& b)
    {
        pair(a, b);
        a.openChat(b.record);
        for (const QString& text : {QStringLiteral("раз"), QStringLiteral("два"), QStringLiteral("три")})
            a.type(text);
        QTRY_COMPARE(b.chatWith(a).count(), 3);
        QTRY_VERIFY(b.chatWith(a).at(2).text.has_value());
    }

    // Two friends, each with the other's chat open.
    void talking(ChatClient& a, ChatClient& b)
    {
        pair(a, b);
        a.openChat(b.record);
        b.openChat(a.record);
    }

private Q_SLOTS:
    void initTestCase()
    {
        AppTheme::apply();
        server = std::make_unique<TestServer>();
        QVERIFY2(server->isRunning(), qPrintable(server->errorString()));
    }

    // Typed, Enter: pending at once, sent at the ack, read once the peer opened the chat; the
    // answer comes back decrypted. Blank text and Shift+Enter send nothing; a held Enter sends once.
    void textBothWaysWithMarks()
    {
        ChatClient a, b;
        pair(a, b);
        a.openChat(b.record);
        QTRY_VERIFY(!a.screen->isLoading());
        QTRY_COMPARE(a.screen->topBar()->statusText(), QStringLiteral("@%1 • в сети").arg(b.user.login));
        QCOMPARE(a.screen->topBar()->shownNameText(), QStringLiteral("Борис"));
        // Nothing written yet: the chat says so.
        QVERIFY(a.screen->showsEmptyNotice());

        QList<bool> pendingAtInsert;
        connect(&a.chatWith(b), &ChatHistory::inserted, this,
                [&](int row, int) { pendingAtInsert.append(a.screen->source()->rowAt(row).isPending()); });
        a.type(QStringLiteral("   "));
        QCOMPARE(a.rows(), 0);
        QCOMPARE(a.screen->composer()->text(), QStringLiteral("   "));
        a.screen->composer()->setText(QString());

        a.type(QStringLiteral("привет"));
        QCOMPARE(a.screen->composer()->text(), QString());
        QTRY_COMPARE(a.rows(), 1);
        QVERIFY(!a.screen->showsEmptyNotice());
        QCOMPARE(pendingAtInsert, QList<bool>{true});
        QTRY_VERIFY(!a.row(0).isPending());
        // Sent, not read: the peer's chat is closed. Boris's side has it open, and a reaction of
        // his comes after whatever his side said of the message before.
        ChatHistory& borisSide = b.chatWith(a);
        QTRY_VERIFY(borisSide.count() == 1 && borisSide.at(0).text.has_value());
        const QString firstId = borisSide.at(0).message.id;
        borisSide.toggleReaction(firstId, QStringLiteral("👍"));
        QTRY_VERIFY(!a.chatWith(b).reactionsOf(firstId).isEmpty());
        QVERIFY(!a.row(0).readAt);
        borisSide.toggleReaction(firstId, QStringLiteral("👍"));
        QTRY_VERIFY(a.chatWith(b).reactionsOf(firstId).isEmpty());

        // The field grows with its text up to four lines, each shown whole, and scrolls beyond.
        ComposerField* field = a.screen->composer()->field();
        const int oneLine = field->height();
        QCOMPARE(field->verticalScrollBar()->maximum(), 0);
        typeInto(field, QStringLiteral("a"));
        QTest::keyClick(field, Qt::Key_Return, Qt::ShiftModifier);
        typeInto(field, QStringLiteral("b"));
        QVERIFY(field->height() > oneLine);
        QCOMPARE(field->verticalScrollBar()->maximum(), 0);
        QKeyEvent held(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, QStringLiteral("\r"), true);
        QApplication::sendEvent(field, &held);
        // A send would have emptied the field at once.
        QCOMPARE(a.screen->composer()->text(), QStringLiteral("a\nb"));
        QCOMPARE(a.rows(), 1);
        a.screen->composer()->setText(QStringLiteral("1\n2\n3\n4"));
        const int fourLines = field->height();
        QCOMPARE(field->verticalScrollBar()->maximum(), 0);
        a.screen->composer()->setText(QStringLiteral("1\n2\n3\n4\n5"));
        QCOMPARE(field->height(), fourLines);
        QVERIFY(field->verticalScrollBar()->maximum() > 0);
        a.screen->composer()->setText(QString());

        b.openChat(a.record);
        QTRY_COMPARE(b.rows(), 1);
        QTRY_COMPARE(b.row(0).text, QStringLiteral("привет"));
        QVERIFY(!b.row(0).isMine);
        QTRY_VERIFY(a.row(0).readAt.has_value());

        b.type(QStringLiteral("здравствуй"));
        QTRY_COMPARE(a.rows(), 2);
        QTRY_COMPARE(a.row(1).text, QStringLiteral("здравствуй"));
        QVERIFY(!a.row(1).isMine);
        QTRY_VERIFY(b.row(1).readAt.has_value());
        a.stop();
        b.stop();
    }

    // A name longer than the bar is cut with an ellipsis on one line; the whole of it is kept.
    void aLongNameIsCut()
    {
        ChatClient a, b;
        pair(a, b);
        AppUser peer = b.record;
        peer.displayName = QString(QStringLiteral("Очень длинное имя собеседника ")).repeated(6).trimmed();
        a.openChat(peer);
        QTRY_VERIFY(a.screen->topBar()->shownNameText().endsWith(QChar(0x2026)));
        QCOMPARE(a.screen->topBar()->nameText(), peer.displayName);
        QVERIFY(a.screen->topBar()->callButton()->isVisible());
        a.stop();
        b.stop();
    }

    // The header's badge sits right after the name, short or cut, never out at the bar's end.
    void theBadgeFollowsTheName_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("short") << QStringLiteral("Борис");
        QTest::newRow("cut") << QString(QStringLiteral("Очень длинное имя собеседника ")).repeated(6).trimmed();
    }
    void theBadgeFollowsTheName()
    {
        QFETCH(QString, name);
        ChatClient a, b;
        pair(a, b);
        AppUser peer = b.record;
        peer.displayName = name;
        peer.badge = QStringLiteral("verified");
        a.openChat(peer);
        ChatTopBar* bar = a.screen->topBar();
        QTRY_VERIFY(bar->badge()->isVisible());
        QCoreApplication::processEvents();
        const QRect nameAt(bar->nameLabel()->mapTo(bar, QPoint(0, 0)), bar->nameLabel()->size());
        const QRect badgeAt(bar->badge()->mapTo(bar, QPoint(0, 0)), bar->badge()->size());
        const int gap = badgeAt.left() - nameAt.right() - 1;
        QVERIFY2(gap >= 2 && gap <= 10, qPrintable(QString::number(gap)));
        QVERIFY(badgeAt.right() < bar->searchButton()->mapTo(bar, QPoint(0, 0)).x());
        a.stop();
        b.stop();
    }

    // Messages that come while the chat is closed are decrypted and stored: after a restart
    // the chat shows them from the store, with the server out of reach.
    void whatArrivesWhileClosedShowsFromTheStore()
    {
        ChatClient a, b;
        threeToB(a, b);
        b.restart(*server);
        QVERIFY(server->stop());
        b.openChat(a.record);
        QTRY_VERIFY(!b.screen->isLoading());
        QCOMPARE(b.rows(), 3);
        QCOMPARE(b.row(0).text, QStringLiteral("раз"));
        QCOMPARE(b.row(2).text, QStringLiteral("три"));
        QVERIFY(server->restart());
        a.stop();
        b.stop();
    }

    // A search made on the stored part stays when the server's answer brings what came
    // meanwhile: the hits are found again over the new rows, where the user was.
    void searchSurvivesTheServersAnswer()
    {
        ChatClient a, b;
        threeToB(a, b);
        b.restart(*server);  // no socket: what comes now waits on the server
        for (const QString& text : {QStringLiteral("ещё раз"), QStringLiteral("четыре")})
            a.type(text);
        QTRY_COMPARE(a.rows(), 5);
        QTRY_VERIFY(!a.chatWith(b).at(4).isLocal());
        QCOMPARE(server->request("POST", QStringLiteral("/__test/fail-next"),
                                 QJsonObject{{"method", "GET"}, {"path", "/messages/history"}, {"delay_ms", 3000}})
                     .status,
                 200);
        b.openChat(a.record);
        QTRY_COMPARE(b.rows(), 3);
        QTest::mouseClick(b.screen->topBar()->searchButton(), Qt::LeftButton);
        b.screen->searchField()->setText(QStringLiteral("раз"));
        test::await(b.screen->searchSettled());
        QCOMPARE(b.screen->searchMatches(), QList<int>{0});
        QTRY_COMPARE_WITH_TIMEOUT(b.rows(), 5, 10000);
        QTRY_COMPARE(b.screen->searchMatches(), (QList<int>{0, 3}));
        QCOMPARE(b.row(0).search, SearchMark::current);
        QCOMPARE(b.row(3).search, SearchMark::match);
        QCOMPARE(b.screen->searchCounterText(), QStringLiteral("1 из 2"));
        a.stop();
        b.stop();
    }

    // A file picked and a photo and a file dropped reach the peer encrypted and are shown; the
    // peer saves the file under a name cleaned of any path. A folder among the dropped items is
    // skipped, and a file over the limit is refused before it is read.
    void filesPhotosAndDrops()
    {
        ChatClient a, b;
        talking(a, b);
        QRandomGenerator rng(7);
        QByteArray report(6000, Qt::Uninitialized);
        for (char& c : report)
            c = char(rng.bounded(256));
        const QString reportPath = writeFile(a.dir->filePath(QStringLiteral("отчёт.pdf")), report);
        a.screen->setOpenFileChooser(answer(reportPath));
        QTest::mouseClick(a.screen->composer()->cameraButton(), Qt::LeftButton);
        QTRY_COMPARE(b.rows(), 1);
        QTRY_VERIFY(b.row(0).attachment().has_value());
        const MediaAttachment file = *b.row(0).attachment();
        QCOMPARE(file.kind, QStringLiteral("file"));
        QCOMPARE(file.filename, QStringLiteral("отчёт.pdf"));
        QCOMPARE(file.size, report.size());

        const QString savedPath = b.dir->filePath(QStringLiteral("saved.pdf"));
        SaveDialogRequest asked;
        b.screen->setSavePathChooser(answer(savedPath, &asked));
        QVERIFY(clickPart(b.screen->historyView(), 0, HitPart::mediaControl, MediaControl::download));
        QTRY_VERIFY(snackTexts(b.screen).contains(QStringLiteral("Сохранено: ") + savedPath));
        QCOMPARE(asked.suggestedFileName, QStringLiteral("отчёт.pdf"));
        QFile saved(savedPath);
        QVERIFY(saved.open(QIODevice::ReadOnly));
        QCOMPARE(saved.readAll(), report);

        // Dropped: a folder (skipped), a photo, a note, in this order.
        const QString folder = a.dir->filePath(QStringLiteral("folder"));
        QDir().mkpath(folder);
        const QString photo = writeFile(a.dir->filePath(QStringLiteral("Фото.PNG")), pngBytes({64, 40}, Qt::red));
        const QString note = writeFile(a.dir->filePath(QStringLiteral("note.txt")), "заметка");
        drop(a.screen, {folder, photo, note});
        QVERIFY(!a.screen->isDragging());
        QTRY_COMPARE(b.rows(), 3);
        QTRY_VERIFY(b.row(2).attachment().has_value());
        QCOMPARE(b.row(1).attachment()->kind, QStringLiteral("photo"));
        QCOMPARE(b.row(1).attachment()->mime, QStringLiteral("image/png"));
        QCOMPARE(b.row(2).attachment()->filename, QStringLiteral("note.txt"));
        QTRY_VERIFY(b.screen->source()->hasImage(b.row(1).attachment()->mediaId));
        b.shoot(QStringLiteral("files-received"));

        // The photo opens whole; the wheel zooms it, a drag pans it, a double click fits it;
        // "Скачать оригинал" saves the bytes that came and closes the view.
        QVERIFY(clickPart(b.screen->historyView(), 1, HitPart::mediaControl, MediaControl::open));
        QTRY_VERIFY(b.window->findChild<QWidget*>(QStringLiteral("PicturePanel")));
        auto* picture = static_cast<PicturePanel*>(b.window->findChild<QWidget*>(QStringLiteral("PicturePanel")));
        QTRY_VERIFY(picture->isVisible());
        const QPoint middle = picture->rect().center();
        QWheelEvent wheel(middle + QPoint(40, 20), picture->mapToGlobal(middle + QPoint(40, 20)), {}, QPoint(0, 480),
                          Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(picture, &wheel);
        QVERIFY(picture->zoom() > 1.5);
        b.shoot(QStringLiteral("picture-zoomed"));
        const QPointF panned = picture->pan();
        QTest::mousePress(picture, Qt::LeftButton, {}, middle);
        QMouseEvent drag(QEvent::MouseMove, QPointF(middle + QPoint(-30, -10)), picture->mapToGlobal(QPointF(middle + QPoint(-30, -10))),
                         Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(picture, &drag);
        QTest::mouseRelease(picture, Qt::LeftButton, {}, middle + QPoint(-30, -10));
        QVERIFY(picture->pan() != panned);
        QTest::mouseDClick(picture, Qt::LeftButton, {}, middle);
        QCOMPARE(picture->zoom(), 1.0);
        const QString photoCopy = b.dir->filePath(QStringLiteral("photo-copy.png"));
        b.screen->setSavePathChooser(answer(photoCopy));
        QPushButton* original = b.window->findChild<QPushButton*>(QStringLiteral("downloadOriginal"));
        QVERIFY(original);
        original->click();
        QTRY_VERIFY(snackTexts(b.screen).contains(QStringLiteral("Сохранено: ") + photoCopy));
        QFile copied(photoCopy);
        QVERIFY(copied.open(QIODevice::ReadOnly));
        QCOMPARE(copied.readAll(), pngBytes({64, 40}, Qt::red));
        QTRY_VERIFY(!b.window->findChild<QWidget*>(QStringLiteral("PicturePanel")) || !openModal(b.window.get()));
        a.shoot(QStringLiteral("files-sent"));

        // Dropped onto the text field, a file goes as an attachment too, not as its path typed in.
        dropOnto(a.screen->composer()->field(), {writeFile(a.dir->filePath(QStringLiteral("поле.txt")), "в поле")});
        QTRY_COMPARE(b.rows(), 4);
        QTRY_VERIFY(b.row(3).attachment().has_value());
        QCOMPARE(b.row(3).attachment()->filename, QStringLiteral("поле.txt"));
        QVERIFY(a.screen->composer()->text().isEmpty());

        // A name the peer's client chose is offered as its last part only.
        MediaAttachment sneaky = test::await(b.session->media().upload("x", QStringLiteral("text/plain"),
                                                                          QStringLiteral("..\\..\\evil\u0007.txt")));
        test::await(b.chatWith(a).send(sneaky.toPlaintext()));
        QTRY_COMPARE(a.rows(), 5);
        QTRY_VERIFY(a.row(4).attachment().has_value());
        a.screen->setSavePathChooser(answer(std::nullopt, &asked));
        QVERIFY(clickPart(a.screen->historyView(), 4, HitPart::mediaControl, MediaControl::download));
        QTRY_COMPARE(asked.suggestedFileName, QStringLiteral("evil.txt"));

        // Over the limit: refused from its size alone (the file is sparse; reading it would show).
        const QString big = a.dir->filePath(QStringLiteral("big.bin"));
        QFile bigFile(big);
        QVERIFY(bigFile.open(QIODevice::WriteOnly) && bigFile.resize(31'457'281));
        bigFile.close();
        drop(a.screen, {big});
        QTRY_VERIFY(snackTexts(a.screen).contains(QStringLiteral("Файл слишком большой (максимум 30 МБ)")));
        QVERIFY(!a.screen->isUploading());
        // The next message is the next row: nothing came of the refused file.
        a.type(QStringLiteral("после отказа"));
        QTRY_COMPARE(b.rows(), 6);
        QTRY_COMPARE(b.row(5).text, QStringLiteral("после отказа"));
        a.stop();
        b.stop();
    }

    // A photo that came while its chat was closed is fetched and shown when the chat opens.
    void aPhotoThatCameWhileClosedShowsOnOpening()
    {
        ChatClient a, b;
        pair(a, b);
        const MediaAttachment photo = test::await(
            a.session->media().upload(pngBytes({40, 30}, Qt::blue), QStringLiteral("image/png"), QStringLiteral("p.png")));
        test::await(a.chatWith(b).send(photo.toPlaintext()));
        QTRY_COMPARE(b.chatWith(a).count(), 1);
        QTRY_VERIFY(b.chatWith(a).at(0).text.has_value());
        b.openChat(a.record);
        QTRY_VERIFY(b.screen->source()->hasImage(photo.mediaId));
        QVERIFY(!b.screen->source()->transfer(photo.mediaId).failed);
        a.stop();
        b.stop();
    }

    // A failure loses nothing the user had: a text that could not be encrypted returns to the
    // field; with two uploads at once the composer stays busy until the slower is done; a file
    // that could not be written is not reported saved.
    void failuresLoseNothing()
    {
        ChatClient a, b;
        talking(a, b);
        const auto inject = [&](const char* method, const QString& path, QJsonObject how) {
            how.insert(QStringLiteral("method"), QString::fromLatin1(method));
            how.insert(QStringLiteral("path"), path);
            QCOMPARE(server->request("POST", QStringLiteral("/__test/fail-next"), how).status, 200);
        };

        // No session yet, and the peer's keys cannot be fetched: an uploaded file is not sent
        // and says why, a text returns to the field.
        inject("GET", QStringLiteral("/keys/bundle/") + b.user.id, QJsonObject{{"status", 500}, {"times", 2}});
        drop(a.screen, {writeFile(a.dir->filePath(QStringLiteral("first.txt")), "first")});
        QTRY_VERIFY(snackStartsWith(a.screen, QStringLiteral("Не удалось зашифровать: ")));
        QTRY_VERIFY(!a.screen->isUploading());
        for (QelSnackBar* bar : a.window->findChildren<QelSnackBar*>())
            delete bar;
        a.type(QStringLiteral("не потеряется"));
        QTRY_VERIFY(snackStartsWith(a.screen, QStringLiteral("Не удалось зашифровать: ")));
        QCOMPARE(a.screen->composer()->text(), QStringLiteral("не потеряется"));
        QCOMPARE(a.rows(), 0);
        QTest::keyClick(a.screen->composer()->field(), Qt::Key_Return);
        QTRY_COMPARE(b.rows(), 1);
        QTRY_COMPARE(b.row(0).text, QStringLiteral("не потеряется"));
        QVERIFY(a.screen->composer()->text().isEmpty());

        // The picked file's upload is held back; the dropped one overtakes it.
        inject("POST", QStringLiteral("/media"), QJsonObject{{"delay_ms", 3000}});
        a.screen->setOpenFileChooser(answer(writeFile(a.dir->filePath(QStringLiteral("slow.txt")), "slow")));
        QTest::mouseClick(a.screen->composer()->cameraButton(), Qt::LeftButton);
        QTRY_VERIFY(a.screen->isUploading());
        drop(a.screen, {writeFile(a.dir->filePath(QStringLiteral("fast.txt")), "fast")});
        QTRY_COMPARE(b.rows(), 2);
        QTRY_VERIFY(b.row(1).attachment().has_value());
        QCOMPARE(b.row(1).attachment()->filename, QStringLiteral("fast.txt"));
        QVERIFY(a.screen->isUploading());
        QVERIFY(a.screen->composer()->isUploading());
        QTRY_COMPARE(b.rows(), 3);
        QTRY_VERIFY(!a.screen->isUploading());
        QVERIFY(!a.screen->composer()->isUploading());

        // The chosen folder does not exist: the write fails and says so.
        const QString nowhere = b.dir->filePath(QStringLiteral("missing/fast.txt"));
        b.screen->setSavePathChooser(answer(nowhere));
        QVERIFY(clickPart(b.screen->historyView(), 1, HitPart::mediaControl, MediaControl::download));
        QTRY_VERIFY(snackTexts(b.screen).contains(QStringLiteral("Не удалось сохранить файл")));
        QVERIFY(!snackTexts(b.screen).contains(QStringLiteral("Сохранено: ") + nowhere));
        QVERIFY(!QFileInfo::exists(nowhere));
        a.stop();
        b.stop();
    }

    // A video note shows its picture in the circle; a tap runs the ring and stops it where it
    // is, the speaker button only flips its icon.
    void videoNoteRingAndMute()
    {
        ChatClient a, b;
        talking(a, b);
        MediaAttachment note = test::await(b.session->media().upload(pngBytes({48, 48}, Qt::green), QStringLiteral("video/mp4"),
                                                                        QStringLiteral("note.mp4")));
        note.kind = QStringLiteral("video_note");
        note.filename.reset();
        // Ten seconds: the ring is stopped well before its end however slow the machine.
        note.duration = 10;
        const qreal noteMs = 10000;
        test::await(b.chatWith(a).send(note.toPlaintext()));
        QTRY_COMPARE(a.rows(), 1);
        QTRY_VERIFY(a.screen->source()->hasImage(note.mediaId));
        HistoryView* view = a.screen->historyView();
        QVERIFY(clickPart(view, 0, HitPart::mediaControl, MediaControl::mute));
        QVERIFY(a.screen->source()->ring(note.mediaId).muted);
        QVERIFY(!a.screen->source()->ring(note.mediaId).running);
        QElapsedTimer sincePress;
        sincePress.start();
        QVERIFY(clickPart(view, 0, HitPart::mediaControl, MediaControl::play));
        QElapsedTimer sinceStart;
        sinceStart.start();
        QTRY_VERIFY(a.screen->source()->ring(note.mediaId).progress > 0.04);
        QVERIFY(a.screen->source()->ring(note.mediaId).running);
        QVERIFY(a.screen->source()->ring(note.mediaId).muted);
        const qint64 least = sinceStart.elapsed();
        QVERIFY(clickPart(view, 0, HitPart::mediaControl, MediaControl::play));
        const qint64 most = sincePress.elapsed();
        const qreal stopped = a.screen->source()->ring(note.mediaId).progress;
        QVERIFY(!a.screen->source()->ring(note.mediaId).running);
        // The ring stops where the time it ran brought it through the note, however few of its
        // ticks a busy event loop let through.
        QVERIFY2(stopped >= qreal(least) / noteMs && stopped <= qreal(most) / noteMs,
                 qPrintable(QStringLiteral("%1 after %2-%3 ms").arg(stopped).arg(least).arg(most)));
        // A running ring repaints at each tick of its 50 ms clock: four ticks of a clock like it,
        // started after it, pass while a stopped one stands.
        int ticks = 0;
        QTimer clock;
        connect(&clock, &QTimer::timeout, this, [&ticks] { ++ticks; });
        clock.start(50);
        QTRY_VERIFY(ticks >= 4);
        QCOMPARE(a.screen->source()->ring(note.mediaId).progress, stopped);
        QVERIFY(clickPart(view, 0, HitPart::mediaControl, MediaControl::mute));
        QVERIFY(!a.screen->source()->ring(note.mediaId).muted);
        a.shoot(QStringLiteral("video-note"));
        a.stop();
        b.stop();
    }

    // The peer reinstalls while the chat is open: the first message under the new keys brings
    // up the key-change banner at once; "Понятно" puts it away.
    void keyChangeShowsWhileTheChatIsOpen()
    {
        ChatClient a, b;
        talking(a, b);
        b.type(QStringLiteral("до"));
        QTRY_COMPARE(a.rows(), 1);
        QTRY_COMPARE(a.row(0).text, QStringLiteral("до"));
        QVERIFY(!a.screen->showsKeyChangeBanner());
        ChatClient again;
        again.start(*server, b.user, QStringLiteral("Борис"));
        b.stop();
        again.openChat(a.record);
        again.type(QStringLiteral("после"));
        QTRY_COMPARE(a.rows(), 2);
        QTRY_VERIFY(a.screen->showsKeyChangeBanner());
        QPushButton* understood = buttonIn(a.screen, QStringLiteral("Понятно"));
        QVERIFY(understood && understood->isVisible());
        understood->click();
        QTRY_VERIFY(!a.screen->showsKeyChangeBanner());
        a.stop();
        again.stop();
    }

    // Reactions show in the order they were first added, on both sides, and are stored so.
    void reactionsInArrivalOrder()
    {
        ChatClient a, b;
        talking(a, b);
        a.type(QStringLiteral("оцени"));
        QTRY_VERIFY(a.rows() == 1 && !a.row(0).isPending());
        QTRY_COMPARE(b.rows(), 1);
        QTRY_VERIFY(b.row(0).text.has_value());

        QVERIFY(clickPart(a.screen->historyView(), 0, HitPart::reactionButton));
        a.shoot(QStringLiteral("reaction-picker"));
        QVERIFY(press(a.window.get(), QStringLiteral("👍")));
        QTRY_COMPARE(pills(b.row(0)), QStringList{QStringLiteral("👍1")});
        QVERIFY(openOptions(b.screen->historyView(), 0));
        b.shoot(QStringLiteral("options"));
        QVERIFY(press(b.window.get(), QStringLiteral("❤️")));
        QVERIFY(clickPart(b.screen->historyView(), 0, HitPart::reactionButton));
        QVERIFY(press(b.window.get(), QStringLiteral("🔥")));
        const QStringList order{QStringLiteral("👍1*"), QStringLiteral("❤️1"), QStringLiteral("🔥1")};
        QTRY_COMPARE(pills(a.row(0)), order);
        QTRY_COMPARE(pills(b.row(0)), (QStringList{QStringLiteral("👍1"), QStringLiteral("❤️1*"), QStringLiteral("🔥1*")}));
        a.shoot(QStringLiteral("reactions"));

        // Tapping one's own pill takes the reaction back.
        QVERIFY(clickPart(a.screen->historyView(), 0, HitPart::reactionPill));
        QTRY_COMPARE(pills(b.row(0)), (QStringList{QStringLiteral("❤️1*"), QStringLiteral("🔥1*")}));
        QTRY_COMPARE(pills(a.row(0)), (QStringList{QStringLiteral("❤️1"), QStringLiteral("🔥1")}));
        test::await(a.session->steps().drained());
        test::await(a.session->localStore().flush());
        const ReactionMap stored = test::await(a.session->localStore().loadReactions(b.user.id));
        const EmojiReactions list = stored.value(a.chatWith(b).at(0).message.id);
        QCOMPARE(list.size(), 2);
        QCOMPARE(list[0].first, QStringLiteral("❤️"));
        QCOMPARE(list[1].first, QStringLiteral("🔥"));
        a.stop();
        b.stop();
    }

    // The peer answers a message, the author edits it and deletes it for everyone.
    void replyEditAndDeleteSeenByThePeer()
    {
        ChatClient a, b;
        talking(a, b);
        a.type(QStringLiteral("вопрос"));
        QTRY_COMPARE(b.rows(), 1);
        QTRY_VERIFY(b.row(0).text.has_value());

        QVERIFY(openOptions(b.screen->historyView(), 0));
        QVERIFY(press(b.window.get(), QStringLiteral("Ответить")));
        QTRY_COMPARE(b.screen->replyTo(), a.chatWith(b).at(0).message.id);
        b.shoot(QStringLiteral("reply-line"));
        b.type(QStringLiteral("ответ"));
        QTRY_COMPARE(a.rows(), 2);
        QTRY_COMPARE(a.row(1).text, QStringLiteral("ответ"));
        QVERIFY(a.row(1).reply.has_value());
        QCOMPARE(a.row(1).reply->author, QStringLiteral("Вы"));
        QCOMPARE(a.row(1).reply->snippet, QStringLiteral("вопрос"));
        QTRY_VERIFY(b.row(1).reply.has_value());
        QCOMPARE(b.row(1).reply->author, QStringLiteral("Анна"));

        QVERIFY(openOptions(a.screen->historyView(), 0));
        QVERIFY(press(a.window.get(), QStringLiteral("Редактировать")));
        QTRY_VERIFY(openModal(a.window.get()));
        auto* field = openModal(a.window.get())->findChild<QLineEdit*>(QStringLiteral("editField"));
        QCOMPARE(field->text(), QStringLiteral("вопрос"));
        a.shoot(QStringLiteral("edit-sheet"));
        // "Отмена" is a text button beside the filled "Сохранить", not a second one like it.
        QMap<QString, QImage> looks;
        for (QPushButton* b : openModal(a.window.get())->findChildren<QPushButton*>())
            looks.insert(b->text(), b->grab().toImage());
        QVERIFY(looks.contains(QStringLiteral("Отмена")) && looks.contains(QStringLiteral("Сохранить")));
        const auto edgeOf = [](const QImage& look) { return look.pixelColor(look.width() / 8, look.height() / 2); };
        QVERIFY(edgeOf(looks.value(QStringLiteral("Отмена"))) != edgeOf(looks.value(QStringLiteral("Сохранить"))));
        field->setText(QStringLiteral("  вопрос?  "));
        QVERIFY(press(a.window.get(), QStringLiteral("Сохранить")));
        QTRY_COMPARE(b.row(0).text, QStringLiteral("вопрос?"));
        QVERIFY(b.row(0).editedAt.has_value());
        QTRY_COMPARE(a.row(0).text, QStringLiteral("вопрос?"));

        QVERIFY(openOptions(a.screen->historyView(), 0));
        QVERIFY(press(a.window.get(), QStringLiteral("Удалить")));
        QVERIFY(press(a.window.get(), QStringLiteral("Удалить у всех")));
        QTRY_VERIFY(b.row(0).isDeleted());
        QVERIFY(!b.row(0).text);
        b.shoot(QStringLiteral("deleted-and-reply"));
        QVERIFY(a.row(0).isDeleted());
        a.stop();
        b.stop();
    }

    // The notes to oneself: one entry per note, no call and no reset; a peer's message saved
    // there from its options.
    void notesToSelf()
    {
        ChatClient a, b;
        pair(a, b);
        a.openChat(AppUser::savedMessages(a.user.id));
        QVERIFY(!a.screen->topBar()->callButton());
        QCOMPARE(a.screen->topBar()->statusText(), QStringLiteral("Личные заметки и файлы"));
        QCOMPARE(a.screen->actionsMenu()->actions().size(), 1);
        QSignalSpy ownCopies(&a.session->ws(), &WsClient::newMessages);
        a.type(QStringLiteral("купить хлеб"));
        QTRY_VERIFY(a.rows() == 1 && !a.row(0).isPending());
        // The server's copy came back too, and took the same entry.
        QTRY_COMPARE(ownCopies.size(), 1);
        test::await(a.session->steps().drained());
        QCOMPARE(a.rows(), 1);
        QCOMPARE(a.row(0).text, QStringLiteral("купить хлеб"));

        b.openChat(a.record);
        b.type(QStringLiteral("адрес: Ленина, 1"));
        a.openChat(b.record);
        QTRY_COMPARE(a.rows(), 1);
        QTRY_VERIFY(a.row(0).text.has_value());
        QVERIFY(openOptions(a.screen->historyView(), 0));
        QVERIFY(press(a.window.get(), QStringLiteral("Сохранить в Избранное")));
        QTRY_VERIFY(snackTexts(a.screen).contains(QStringLiteral("Сохранено в Избранное")));
        ChatHistory& notes = a.session->chat(a.user.id);
        QTRY_COMPARE(notes.count(), 2);
        QCOMPARE(notes.at(1).text, QStringLiteral("адрес: Ленина, 1"));
        QTRY_VERIFY(!notes.at(1).isLocal());
        QCOMPARE(a.chatWith(b).count(), 1);
        a.stop();
        b.stop();
    }

    // A message sent on a session this device no longer has shows the substitute text and the
    // banner; after the reset a new session starts and the next messages decrypt.
    void undecryptableMessageAndReset()
    {
        ChatClient a, b;
        talking(a, b);
        a.type(QStringLiteral("один"));
        QTRY_COMPARE(b.rows(), 1);
        QTRY_COMPARE(b.row(0).text, QStringLiteral("один"));
        test::await(b.session->crypto().resetPeerSession(a.user.id));  // as a reinstall leaves it

        a.type(QStringLiteral("два"));
        QTRY_COMPARE(b.rows(), 2);
        QTRY_COMPARE(b.row(1).text, chat_text::noLocalSession);
        QTRY_VERIFY(b.screen->showsDecryptBanner());
        QVERIFY(!a.screen->showsDecryptBanner());
        b.shoot(QStringLiteral("undecryptable"));

        QPushButton* reset = buttonIn(b.screen->decryptBanner(), QStringLiteral("Сбросить сессию"));
        QVERIFY(reset);
        reset->click();
        QTRY_VERIFY(snackTexts(b.screen).contains(
            QStringLiteral("Сессия шифрования сброшена. Следующее ваше сообщение установит новые ключи с собеседником.")));
        b.type(QStringLiteral("снова"));
        QTRY_COMPARE(a.rows(), 3);
        QTRY_COMPARE(a.row(2).text, QStringLiteral("снова"));
        a.type(QStringLiteral("три"));
        QTRY_COMPARE(b.rows(), 4);
        QTRY_COMPARE(b.row(3).text, QStringLiteral("три"));
        QCOMPARE(b.row(1).text, chat_text::noLocalSession);  // what failed once stays as it was
        a.stop();
        b.stop();
    }

    // What a peer can send that is not what it should be shows an error on that message alone;
    // the chat goes on.
    void badInputStaysOnItsMessage()
    {
        ChatClient a, b;
        pair(a, b);
        a.openChat(b.record);
        ChatHistory& toAnna = b.chatWith(a);
        const QByteArray picture = pngBytes({32, 32}, Qt::blue);
        const auto upload = [&] { return test::await(b.session->media().upload(picture, QStringLiteral("image/png"), "p.png")); };
        const MediaAttachment good = upload();

        b.session->outbox().send(QStringLiteral("{not an envelope"), a.user.id);
        test::await(toAnna.send(QStringLiteral(
            "{\"attachment\":true,\"kind\":\"photo\",\"media_id\":7,\"key\":\"x\",\"mime\":\"image/png\",\"size\":\"big\"}")));
        MediaAttachment truncated = upload();
        truncated.size += 10;
        MediaAttachment wrongKey = upload();
        wrongKey.key = b64e(randomBytes(32));
        MediaAttachment oversize = upload();
        oversize.size = 200LL * 1024 * 1024;
        const QString stub = test::await(b.session->mediaApi().uploadMedia(b64e(QByteArray(10, 'z')), "image/png"));
        MediaAttachment shortPayload = good;
        shortPayload.mediaId = stub;
        for (const MediaAttachment& bad : {truncated, wrongKey, oversize, shortPayload})
            test::await(toAnna.send(bad.toPlaintext()));
        test::await(toAnna.send(good.toPlaintext()));
        test::await(toAnna.send(QStringLiteral("всё ещё работает")));

        QTRY_COMPARE(a.rows(), 8);
        QTRY_VERIFY(a.row(7).text.has_value());
        QVERIFY(isDecryptErrorText(*a.row(0).text));
        QCOMPARE(a.row(1).text, kBrokenAttachmentText);
        for (int row = 2; row <= 5; ++row) {
            a.screen->historyView()->scrollToElement(row, false);
            QTRY_VERIFY2(a.screen->source()->transfer(a.row(row).attachment()->mediaId).failed, qPrintable(QString::number(row)));
        }
        a.screen->historyView()->scrollToElement(6, false);
        QTRY_VERIFY(a.screen->source()->hasImage(good.mediaId));
        QCOMPARE(a.row(7).text, QStringLiteral("всё ещё работает"));
        a.shoot(QStringLiteral("bad-input"));
        a.stop();
        b.stop();
    }

    // A text over the limit is refused where it was typed, visibly and in the log, and stays in
    // the composer; the longest text goes through whole, in a script of three UTF-8 bytes a
    // character; an envelope over what a peer may send is dropped with a line in the log, and the
    // chat goes on.
    void overlongMessages()
    {
        const auto logged = [](const QString& part) {
            const QList<LogEntry> logs = LogService::installed()->logs();
            return std::any_of(logs.cbegin(), logs.cend(), [&](const LogEntry& e) { return e.message.contains(part); });
        };
        ChatClient a, b;
        pair(a, b);
        a.openChat(b.record);
        QTRY_VERIFY(!a.screen->isLoading());
        // Lines, so that the composer lays the text out quickly.
        const QString tooLong = QString(QString(99, QLatin1Char('x')) + QLatin1Char('\n')).repeated(json::kMaxMessageTextChars / 100 + 1);
        QVERIFY(tooLong.trimmed().size() > json::kMaxMessageTextChars);
        a.screen->composer()->setText(tooLong);
        QTest::keyClick(a.screen->composer()->field(), Qt::Key_Return);
        QTRY_VERIFY(snackTexts(a.screen).contains(QStringLiteral("Сообщение слишком длинное")));
        QCOMPARE(a.screen->composer()->text(), tooLong);
        QCOMPARE(a.rows(), 0);
        QVERIFY(logged(QStringLiteral("was not sent: longer than %1").arg(json::kMaxMessageTextChars)));
        a.screen->composer()->setText(QString());
        a.closeChat();

        // Every other way of sending meets the same limit.
        bool refused = false;
        try {
            test::await(a.chatWith(b).send(tooLong));
        } catch (const MessageTooLong&) {
            refused = true;
        }
        QVERIFY(refused);
        QCOMPARE(a.chatWith(b).count(), 0);

        const QString longest(json::kMaxMessageTextChars, QChar(0x4E2D));
        test::await(a.chatWith(b).send(longest));
        QTRY_COMPARE(b.chatWith(a).count(), 1);
        QTRY_VERIFY(b.chatWith(a).at(0).text.has_value());
        QCOMPARE(b.chatWith(a).at(0).text->size(), longest.size());
        QVERIFY(*b.chatWith(a).at(0).text == longest);

        b.session->outbox().send(QString(json::kMaxContentChars + 1, QLatin1Char('e')), a.user.id);
        test::await(b.chatWith(a).send(QStringLiteral("после")));
        QTRY_COMPARE(a.chatWith(b).count(), 2);
        QTRY_COMPARE(a.chatWith(b).at(1).text, QStringLiteral("после"));
        QVERIFY(logged(QStringLiteral("Dropped a \"new_message\" frame")));
        a.stop();
        b.stop();
    }

    // The search counts hits case-blind, walks them round and round; the export of the menu
    // says where it wrote.
    void searchAndExport()
    {
        ChatClient a, b;
        pair(a, b);
        a.openChat(b.record);
        for (const QString& text : {QStringLiteral("Привет, мир"), QStringLiteral("пока"), QStringLiteral("снова привет"),
                                    QStringLiteral("ещё раз ПРИВЕТ")})
            a.type(text);
        QTRY_COMPARE(a.rows(), 4);
        QTest::mouseClick(a.screen->topBar()->searchButton(), Qt::LeftButton);
        QVERIFY(a.screen->isSearchOpen());
        QLineEdit* field = a.screen->searchField();
        QTRY_VERIFY(field->isVisible());
        QStyleOptionFrame frame;
        frame.initFrom(field);
        frame.lineWidth = field->hasFrame() ? field->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &frame, field) : 0;
        const QRect textArea = field->style()->subElementRect(QStyle::SE_LineEditContents, &frame, field);
        QVERIFY2(textArea.height() >= field->fontMetrics().height(), "a line of the field is shown whole");
        const auto search = [&](const QString& q) {
            a.screen->searchField()->setText(q);
            test::await(a.screen->searchSettled());
        };
        search(QStringLiteral("ПРИВЕТ"));
        QCOMPARE(a.screen->searchMatches(), (QList<int>{0, 2, 3}));
        QCOMPARE(a.screen->searchCounterText(), QStringLiteral("1 из 3"));
        QCOMPARE(a.row(0).search, SearchMark::current);
        QCOMPARE(a.row(2).search, SearchMark::match);
        for (int i = 0; i < 3; ++i)
            a.screen->navigateSearch(+1);
        QCOMPARE(a.screen->searchCounterText(), QStringLiteral("1 из 3"));
        a.screen->navigateSearch(-1);
        QCOMPARE(a.screen->searchCounterText(), QStringLiteral("3 из 3"));
        QCOMPARE(a.row(3).search, SearchMark::current);
        search(QStringLiteral("   "));
        QCOMPARE(a.screen->searchCounterText(), QStringLiteral("0 из 0"));
        QTest::mouseClick(a.screen->topBar()->searchButton(), Qt::LeftButton);
        QVERIFY(!a.screen->isSearchOpen());
        QCOMPARE(a.row(3).search, SearchMark::none);

        const QString page = a.dir->filePath(QStringLiteral("chat.html"));
        a.screen->setSavePathChooser(answer(page));
        a.screen->actionsMenu()->actions().at(0)->trigger();
        QTRY_VERIFY(snackTexts(a.screen).contains(QStringLiteral("Чат экспортирован: ") + page));
        QFile html(page);
        QVERIFY(html.open(QIODevice::ReadOnly));
        QVERIFY(QString::fromUtf8(html.readAll()).contains(QStringLiteral("снова привет")));
        a.stop();
        b.stop();
    }
};

QTEST_MAIN(TestChatScreen)
#include "tst_chat_screen.moc"
