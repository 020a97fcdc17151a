// qel_section_shots <folder>: every section of the program as a signed-in user meets it, against a
// local test server, at 1280 x 750 and 960 x 600, written as PNGs into <folder>.

#include "app_fixture.h"
#include "await_task.h"
#include "test_server.h"

#include "base/spawn.h"
#include "core/app_root.h"
#include "core/session.h"
#include "data/chat_history.h"
#include "data/connection_state.h"
#include "e2ee/crypto_service.h"
#include "media/call_service.h"
#include "screens/calls/calls_screen.h"
#include "screens/calls/friends_picker.h"
#include "screens/chat/chat_screen.h"
#include "screens/main/main_layout.h"
#include "screens/music/music_library.h"
#include "screens/music/music_screen.h"
#include "screens/register_screens.h"
#include "shell/messenger_app.h"
#include "shell/navigation.h"
#include "storage/preferences_store.h"
#include "storage/secret_store.h"
#include "theme/app_theme.h"
#include "widgets/qel_overlay.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTest>

#include <cstdio>

using namespace qel;

namespace {

// The id and login are those the server gave, so a chat opened with this record is the one the
// messages arrive in. The name comes from the caller.
AppUser recordOf(const TestUser& u, const QString& name)
{
    AppUser a;
    a.id = u.id;
    a.displayName = name;
    a.username = u.login;
    return a;
}

// Takes the pictures of one window at one size. The window is not owned and must outlive the
// shooter. The size leads the file name, as in "1280x750-01-chats.png", so the same state at two
// sizes gives two files.
struct Shooter {
    QWidget* window;
    QString folder;
    QString size;
    int failures = 0;

    void operator()(const QString& name)
    {
        QTest::qWait(450);  // animations (tiles, sheets, snack bars) come to rest; this is for looking
        const QString path = folder + QLatin1Char('/') + size + QLatin1Char('-') + name + QStringLiteral(".png");
        // A failed save is counted and the run goes on; main adds the counts up for its exit code.
        if (!window->grab().save(path))
            ++failures;
        std::printf("%s\n", qPrintable(path));
        std::fflush(stdout);
    }
};

}  // namespace

// Runs two clients in one process against one server: Boris, who only sends, and Anna, whose
// window is photographed. A third, signed-out client follows for the sign-in screen. Exits with 2
// without a folder, and with 1 if the server or the main layout does not come up or a picture is
// not saved. Sockets or messages that fail to arrive are only reported.
int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: qel_section_shots <folder>\n");
        return 2;
    }
    const QString out = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(out);
    AppTheme::apply();

    // Declared before the clients, so it is destroyed after them and is still there while they
    // close.
    TestServer server;
    if (!server.isRunning()) {
        std::fprintf(stderr, "the test server did not start: %s\n", qPrintable(server.errorString()));
        return 1;
    }
    const TestUser anna = server.createUser(QStringLiteral("anna"), {}, QStringLiteral("password123"),
                                            QStringLiteral("Анна Смирнова"), QStringLiteral("anna"));
    const TestUser boris = server.createUser(QStringLiteral("boris"), {}, QStringLiteral("password123"),
                                             QStringLiteral("Борис Петров"), QStringLiteral("boris"));
    // The long name lets the pictures show how the lists and headers deal with one.
    const TestUser vera = server.createUser(QStringLiteral("vera"), {}, QStringLiteral("password123"),
                                            QStringLiteral("Вера Константиновна Лебедева-Добровольская"),
                                            QStringLiteral("vera_kl"));
    // Friends and channels are on the server before Anna's client starts, so its first load can
    // find them.
    server.makeFriends(anna, boris);
    server.makeFriends(anna, vera);
    server.request("POST", QStringLiteral("/channels"),
                   QJsonObject{{"name", QStringLiteral("Команда проекта QEL и все, кто с ней работает")}, {"is_channel", false}},
                   anna.token);
    server.request("POST", QStringLiteral("/channels"), QJsonObject{{"name", QStringLiteral("Новости")}, {"is_channel", true}},
                   anna.token);

    // Boris: a client of his own that writes to Anna.
    QTemporaryDir borisDir;
    // A folder and root of his own keep his keys and stored messages apart from Anna's.
    std::unique_ptr<AppRoot> borisRoot = test::makeRoot(borisDir.path(), server.address());
    std::shared_ptr<Session> borisSession = test::openSession(*borisRoot, boris);
    // Awaited, so his keys are published before he connects and writes.
    test::await(borisSession->crypto().ensureKeysPublished());
    borisSession->connectSocket();

    // Anna: the program's own start-up over a stored session.
    QTemporaryDir dir;
    std::unique_ptr<AppRoot> root = test::makeRoot(dir.path(), server.address());
    // The token is the one the server issued to Anna, so her client's requests are accepted as
    // hers. It and the preferences must be stored before MessengerApp is built.
    test::await(root->secrets().write(QStringLiteral("token"), anna.token));
    PreferencesStore& prefs = root->preferences();
    test::await(prefs.setString(QStringLiteral("user_id"), anna.id));
    test::await(prefs.setString(QStringLiteral("display_name"), QStringLiteral("Анна Смирнова")));
    test::await(prefs.setString(QStringLiteral("username"), QStringLiteral("anna")));
    AppRoot& r = *root;
    auto messenger = std::make_unique<MessengerApp>(r, [&r](Navigator& nav) { registerScreens(ScreenContext{r, nav}); });
    messenger->resize(1280, 750);
    messenger->show();
    if (!QTest::qWaitFor([&] { return qobject_cast<MainLayout*>(messenger->pages()->top()) != nullptr; }, 20000)) {
        std::fprintf(stderr, "the main layout did not appear\n");
        return 1;
    }
    auto* layout = qobject_cast<MainLayout*>(messenger->pages()->top());
    Session& session = *root->session();
    // Not fatal: after 10 seconds the run goes on with what is there, and the exit code is not
    // touched.
    if (!QTest::qWaitFor([&] { return session.connection().isConnected() && borisSession->connection().isConnected(); }, 10000))
        std::fprintf(stderr, "the sockets did not connect; the pictures show what there is\n");

    // Boris writes once Anna's keys are out.
    ChatHistory& toAnna = borisSession->chat(anna.id);
    const QStringList lines{
        QStringLiteral("Привет! Как дела с релизом?"),
        QStringLiteral("Я посмотрел макеты: экран настроек и звонков теперь выглядит заметно лучше, но в истории вызовов "
                       "всё ещё нет аватаров, а кнопка звонка в выборе собеседника обрезана."),
        QStringLiteral("Созвонимся вечером?")};
    for (const QString& line : lines) {
        // Anna's keys go out when her layout starts: until then the sending fails and is tried again.
        for (int attempt = 0; attempt < 50; ++attempt) {
            try {
                test::await(toAnna.send(line));
                break;
            } catch (const std::exception&) {
                QTest::qWait(100);
            }
        }
    }
    ChatHistory& annaChat = session.chat(boris.id);
    // Waits for all three lines, since the search, reply and message sheet pictures below need
    // messages in the chat.
    if (!QTest::qWaitFor([&] { return annaChat.count() >= lines.size(); }, 10000))
        std::fprintf(stderr, "Boris's messages did not arrive\n");

    // A playlist with tracks of the test fixtures.
    const QString fixtures = QStringLiteral(QEL_SOURCE_DIR "/tests/fixtures/audio/");
    // The tracks are copies in a temporary folder that lasts to the end of main, so they are still
    // there when one is played.
    QTemporaryDir music;
    QStringList tracks;
    for (const char* name : {"id3v24_utf8_jpeg.mp3", "cbr_mpeg1.mp3", "tone.wav"}) {
        const QString to = music.path() + QLatin1Char('/') + QLatin1String(name);
        QFile::copy(fixtures + QLatin1String(name), to);
        tracks << to;
    }

    const AppUser borisPeer = recordOf(boris, QStringLiteral("Борис Петров"));
    const AppUser veraPeer = recordOf(vera, QStringLiteral("Вера Константиновна Лебедева-Добровольская"));
    CallService& calls = session.calls();
    int failures = 0;
    // Outlives the loop's passes: the playlist is made in the first one and reused in the second,
    // so the welcome picture exists at 1280 x 750 only.
    bool playlistMade = false;

    // The window and session carry over from one size to the next, so each pass closes the chats,
    // sheets and calls it opens.
    for (const QSize size : {QSize(1280, 750), QSize(960, 600)}) {
        messenger->resize(size);
        Shooter shoot{messenger.get(), out, QStringLiteral("%1x%2").arg(size.width()).arg(size.height())};
        layout->showSection(Section::chats);
        shoot(QStringLiteral("01-chats"));

        messenger->navigator().openChat(borisPeer);
        shoot(QStringLiteral("02-chat"));
        QWidget* top = messenger->pages()->top();
        // An open chat is either on the layout's stage or a page of its own on top, so both places
        // are looked in. If neither holds a ChatScreen, the search, reply and sheet pictures are
        // skipped.
        auto* chat = layout->stageConversation() ? qobject_cast<ChatScreen*>(layout->stageConversation())
                                                 : qobject_cast<ChatScreen*>(top);
        if (chat) {
            chat->setSearchOpen(true);
            // This word is in Boris's second message, so the search has something to find.
            chat->searchField()->setText(QStringLiteral("аватаров"));
            shoot(QStringLiteral("03-chat-search"));
            chat->setSearchOpen(false);
            chat->startReply(1);
            shoot(QStringLiteral("04-chat-reply"));
            chat->cancelReply();
            // Started without awaiting it, so control comes back here to photograph the open
            // sheet.
            spawn(chat->showMessageOptions(0));
            shoot(QStringLiteral("04-chat-message-sheet"));
            // No handle to the sheet is at hand, so every modal found under the window is
            // dismissed; one left open would cover the pictures that follow.
            for (QelModal* sheet : messenger->findChildren<QelModal*>())
                sheet->dismiss();
        }
        layout->closeConversation();

        // Nobody has written in the chat with Vera, which makes it the empty one.
        messenger->navigator().openChat(veraPeer);
        shoot(QStringLiteral("05-chat-empty"));
        layout->closeConversation();

        layout->showSection(Section::calls);
        shoot(QStringLiteral("06-calls"));
        if (auto* callsScreen = qobject_cast<CallsScreen*>(layout->sectionView())) {
            // Awaited, unlike the message sheet, because the picker itself is the result; null
            // means there is nothing to photograph.
            if (FriendsPickerSheet* picker = test::await(callsScreen->showFriendsPicker())) {
                shoot(QStringLiteral("06-calls-picker"));
                picker->dismiss();
            }
        }
        // The call is handed straight to Anna's call service, with no client of Vera's behind it.
        // It is rejected after the picture so that the next sections show no call.
        calls.receiveIncomingCall(veraPeer);
        shoot(QStringLiteral("07-calls-incoming"));
        calls.rejectCall();

        layout->showSection(Section::friends);
        shoot(QStringLiteral("08-friends"));

        layout->showSection(Section::settings);
        shoot(QStringLiteral("09-settings"));

        layout->showSection(Section::music);
        if (auto* screen = qobject_cast<MusicScreen*>(layout->sectionView())) {
            if (!playlistMade) {
                // Has to come before the playlist is made, while the library is still empty.
                shoot(QStringLiteral("10-music-welcome"));
                MusicLibrary* lib = screen->library();
                lib->createPlaylist(QStringLiteral("Вечерний плейлист для долгой дороги домой"));
                // Both this and the selection below take the new playlist to be the last in the
                // list; with one playlist the index is 0.
                test::await(lib->importFiles(lib->playlists().last().id, tracks, false));
                lib->select(int(lib->playlists().size()) - 1);
                playlistMade = true;
            }
        }
        shoot(QStringLiteral("11-music"));
        if (auto* screen = qobject_cast<MusicScreen*>(layout->sectionView())) {
            screen->library()->play(0);
            shoot(QStringLiteral("12-music-playing"));
            session.player().expand();
            shoot(QStringLiteral("13-music-island-card"));
            // Collapsed again so that the open card does not stay over the next pass's pictures.
            session.player().collapse();
        }
        failures += shoot.failures;
    }

    // The window goes before the root it was built over, which is closed at the end.
    messenger.reset();

    // Signed out: the sign-in screen.
    QTemporaryDir signedOutDir;
    // An empty folder holds no token, so the same start-up leads to the sign-in screen.
    std::unique_ptr<AppRoot> signedOut = test::makeRoot(signedOutDir.path(), server.address());
    AppRoot& o = *signedOut;
    auto signIn = std::make_unique<MessengerApp>(o, [&o](Navigator& nav) { registerScreens(ScreenContext{o, nav}); });
    signIn->resize(1280, 750);
    signIn->show();
    if (!QTest::qWaitFor([&] { return signIn->isReady(); }, 10000))
        std::fprintf(stderr, "the sign-in screen did not come\n");
    for (const QSize size : {QSize(1280, 750), QSize(960, 600)}) {
        signIn->resize(size);
        Shooter shoot{signIn.get(), out, QStringLiteral("%1x%2").arg(size.width()).arg(size.height())};
        shoot(QStringLiteral("00-sign-in"));
        failures += shoot.failures;
    }
    // Here too the window goes before its root, and below Boris's session is closed before the
    // root it was opened on.
    signIn.reset();
    test::closeRoot(signedOut);

    test::closeSession(borisSession);
    test::closeRoot(borisRoot);
    test::closeRoot(root);
    return failures == 0 ? 0 : 1;
}
