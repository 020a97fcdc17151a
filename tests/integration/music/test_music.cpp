// The playlists over real preferences in a temporary folder and the real tag reader, and the
// music screen and the dynamic island driven as the user drives them.

#include "app_fixture.h"
#include "await_task.h"

#include "islands/dynamic_audio_island.h"
#include "islands/island_paint.h"
#include "media/audio_player_service.h"
#include "screens/music/music_library.h"
#include "screens/music/music_lists.h"
#include "screens/music/music_screen.h"
#include "shell/messenger_app.h"
#include "shell/navigation.h"
#include "storage/preferences_store.h"
#include "tags/audio_metadata_service.h"
#include "widgets/qel_button.h"
#include "widgets/qel_icon_box.h"
#include "widgets/qel_title_bar.h"
#include "widgets/qel_overlay.h"

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPushButton>
#include <QSlider>
#include <QTemporaryDir>
#include <QVBoxLayout>
#include <QSignalSpy>
#include <QTest>

#include <memory>

using namespace qel;
using namespace qel::test;
using namespace std::chrono_literals;
using std::chrono::milliseconds;

namespace {

// Drives the playlists, the music screen and the audio island through a real application root
// whose data lives in a temporary folder made for each test. init() opens the root and a session
// for one fixed user, and cleanup() takes everything down again, widgets first. The storage tests
// write JSON with store(), load a library over it and compare both the playlists and the stored
// text, with restart() reopening the same folder to show what was persisted. The screen and island
// tests send mouse and drop events and read the outcome from the widgets and from the session's
// one player, which they share. Results that come with an animation or an import are waited for
// with the QTRY macros, the others are checked at once.
QString fixture(const char* name)
{
    return QStringLiteral(QEL_SOURCE_DIR "/tests/fixtures/audio/") + QLatin1String(name);
}

QStringList titlesOf(const QList<MusicPlaylist>& playlists)
{
    QStringList out;
    for (const MusicPlaylist& p : playlists)
        out << p.title;
    return out;
}

// Gives the ids in playlist order, so comparing two such lists checks the order as well as the
// content.
QStringList trackIds(const MusicPlaylist& p)
{
    QStringList out;
    for (const AudioTrack& t : p.tracks)
        out << t.id;
    return out;
}

// The first visible widget of type T named `name` anywhere in the application.
template<typename T>
T* findShown(const QString& name = {})
{
    // Dialogs can be windows of their own or children of the test's window, so the search covers
    // every top-level widget and its descendants. Hidden matches are passed over, and an empty
    // name matches any object name.
    for (QWidget* top : QApplication::topLevelWidgets()) {
        for (T* w : top->findChildren<T*>(name)) {
            if (w->isVisible())
                return w;
        }
        // findChildren() looks at descendants only, so the top-level widget itself needs its own
        // test. A file dialog that is a separate window is found here.
        if (auto* self = qobject_cast<T*>(top); self && self->isVisible() && (name.isEmpty() || top->objectName() == name))
            return self;
    }
    return nullptr;
}

void click(QWidget* w)
{
    QTest::mouseClick(w, Qt::LeftButton, {}, w->rect().center());
}

}  // namespace

// One object serves all the tests, so each member is either rebuilt in init() or made by the test
// that needs it, and all of them are dropped in cleanup(). No playlist, player state or widget
// carries over to the next test.
class TestMusic : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> _dir;
    std::unique_ptr<AppRoot> _root;
    std::shared_ptr<Session> _session;
    // The screens' navigation: made by a test that shows a screen, gone with the test, while the
    // application still exists.
    std::unique_ptr<PageStack> _stack;
    std::unique_ptr<Navigator> _nav;
    std::unique_ptr<QWidget> _window;

    QString path(const QString& name) const { return _dir->filePath(name); }

    // The folder and the user id are the same on each call, so a second call within one test finds
    // the preferences that the first one left behind.
    void openRoot()
    {
        _root = makeRoot(path(QStringLiteral("app")));
        AppUser user;
        user.id = QStringLiteral("u1");
        user.displayName = QStringLiteral("Анна");
        _session = await(_root->openSession(QStringLiteral("token"), user, false));
    }
    // The session goes before the root it came from. References from prefs() and player() do not
    // outlive this call, and neither may a library built over them, so a test lets its library go
    // out of scope first.
    void restart()
    {
        _session.reset();
        closeRoot(_root);
        openRoot();
    }
    PreferencesStore& prefs() { return _root->preferences(); }
    AudioPlayerService& player() { return _session->player(); }
    // Made on first use, so the storage tests create no navigation widgets. The navigator holds a
    // plain pointer to the stack, which is why the stack is made first and cleanup() drops it
    // last.
    Navigator& nav()
    {
        if (!_nav) {
            _stack = std::make_unique<PageStack>();
            _nav = std::make_unique<Navigator>(_stack.get());
        }
        return *_nav;
    }

    // The library is returned before its load, so a test can act on it in that state. Each call
    // makes a new one over the same preferences and player.
    std::unique_ptr<MusicLibrary> library()
    {
        return std::make_unique<MusicLibrary>(prefs(), _root->audioMetadata(), player());
    }
    // A library over what is stored, loaded, its refresh done.
    std::unique_ptr<MusicLibrary> loadedLibrary()
    {
        auto lib = library();
        // The spy is connected before the load starts, so a refresh signalled during the load is
        // recorded too.
        QSignalSpy refreshed(lib.get(), &MusicLibrary::refreshed);
        await(lib->load());
        // Asked after the load and not before it, because loading may wipe the key. With nothing
        // stored there is nothing to refresh, and the library is returned without a wait.
        if (prefs().contains(MusicLibrary::kPlaylistsKey))
            refreshed.wait(5000) || refreshed.count() > 0;
        return lib;
    }
    // The wiped flag is set first, otherwise the next load would take the text for playlists from
    // before the flag and remove it.
    void store(const QByteArray& playlistsJson)
    {
        await(prefs().setBool(MusicLibrary::kWipedKey, true));
        await(prefs().setString(MusicLibrary::kPlaylistsKey, QString::fromUtf8(playlistsJson)));
    }
    // A missing key or text that is no JSON array gives an empty array, so the size can be
    // compared without a check of its own.
    QJsonArray stored()
    {
        return QJsonDocument::fromJson(prefs().getString(MusicLibrary::kPlaylistsKey).value_or(QString()).toUtf8()).array();
    }

    // Copies of fixtures under names of the test's choosing.
    QString copy(const char* fixtureName, const QString& as)
    {
        const QString target = path(QStringLiteral("music/") + as);
        QDir().mkpath(QFileInfo(target).path());
        // QFile::copy() does not overwrite, so an earlier copy under the same name has to go
        // first. Name and content are independent: a WAV fixture may be copied under a name
        // without an extension.
        QFile::remove(target);
        if (!QFile::copy(fixture(fixtureName), target))
            qFatal("cannot copy %s", fixtureName);
        return target;
    }

    // The screen belongs to the window, and the returned pointer is only borrowed: it is valid
    // until cleanup() drops _window.
    MusicScreen* showScreen()
    {
        _window = std::make_unique<QWidget>();
        _window->resize(1280, 750);
        auto* layout = new QVBoxLayout(_window.get());
        layout->setContentsMargins(0, 0, 0, 0);
        auto* overlay = new QWidget(_window.get());
        overlay->setObjectName(QStringLiteral("OverlayLayer"));
        auto* screen = new MusicScreen(*_session, nav(), {{QStringLiteral("embedded"), true}});
        layout->addWidget(screen);
        _window->show();
        // The overlay is not in the layout, so it gets its size by hand once the window is shown,
        // and raise() puts it above the screen.
        overlay->setGeometry(_window->rect());
        overlay->raise();
        // Changes are written only once the library has loaded, so tests start from that point.
        await(screen->loaded());
        return screen;
    }

    // The modal of a dialog the screen opened: its field, its confirming button.
    static QLineEdit* fieldOf(QelModal* modal) { return modal->findChild<QLineEdit*>(QStringLiteral("NameField")); }
    static QWidget* confirmOf(QelModal* modal) { return modal->findChild<QWidget*>(QStringLiteral("ConfirmButton")); }

    // Sends the enter and drop events straight to the pane, so no real pointer or drag is
    // involved. The pane has to report the drag after the enter and to have forgotten it after the
    // drop.
    void drop(MusicScreen* screen, const QStringList& paths)
    {
        // Both events hold only a pointer to this object, so it has to live until the second one
        // has been handled.
        QMimeData data;
        QList<QUrl> urls;
        for (const QString& p : paths)
            urls << QUrl::fromLocalFile(p);
        data.setUrls(urls);
        QWidget* pane = screen->playlistPane();
        const QPoint at = pane->rect().center();
        QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, {});
        QApplication::sendEvent(pane, &enter);
        QVERIFY(screen->isDragOver());
        QDropEvent dropped(QPointF(at), Qt::CopyAction, &data, Qt::LeftButton, {});
        QApplication::sendEvent(pane, &dropped);
        QVERIFY(!screen->isDragOver());
    }

private Q_SLOTS:
    void init()
    {
        _dir = std::make_unique<QTemporaryDir>();
        openRoot();
    }
    void cleanup()
    {
        // The widgets go first, since the screen uses the navigator and the session. Then the
        // navigator goes before its stack, the player is closed while its session still exists,
        // the root follows the session, and the folder is removed last, when nothing should be
        // using its files.
        _window.reset();
        _nav.reset();
        _stack.reset();
        // The session is null if init() did not get as far as opening it.
        if (_session)
            player().close();
        _session.reset();
        closeRoot(_root);
        _dir.reset();
    }

    // ---------------------------------------------------------------- storage

    // What was made, renamed, imported and removed is there after a restart, exactly.
    void playlistsSurviveARestart()
    {
        {
            // The inner block ends the library's life before restart() replaces the preferences
            // and the player it refers to.
            auto lib = loadedLibrary();
            // Names are trimmed before they are judged: "  Рок  " is stored as "Рок", while a name
            // of spaces only is empty after trimming and is refused.
            QVERIFY(lib->createPlaylist(QStringLiteral("  Рок  ")));
            QVERIFY(lib->createPlaylist(QStringLiteral("Джаз")));
            QVERIFY(!lib->createPlaylist(QStringLiteral("   ")));
            const QString rock = lib->playlists().at(0).id;
            const auto imported = await(lib->importFiles(rock, {copy("id3v24_utf8_jpeg.mp3", "a.mp3"), copy("tone.wav", "b.wav"),
                                                               copy("streaminfo_picture.flac", "c.flac")}, false));
            QCOMPARE(imported.added, 3);
            lib->renamePlaylist(1, QStringLiteral("Вайб"));
            lib->renamePlaylist(1, QStringLiteral("  "));  // an empty name keeps the old one
            // Takes out the middle one of three tracks, b.wav, so a.mp3 and c.flac are left at 0
            // and 1 for the checks after the restart.
            lib->removeTrack(0, 1);
            QCOMPARE(titlesOf(lib->playlists()), (QStringList{"Рок", "Вайб"}));
        }
        const QJsonArray before = stored();
        restart();
        auto lib = loadedLibrary();
        QCOMPARE(titlesOf(lib->playlists()), (QStringList{"Рок", "Вайб"}));
        const MusicPlaylist& rock = lib->playlists().at(0);
        QCOMPARE(rock.tracks.size(), 2);
        // Title and author come from the tags inside the file, which itself is only called a.mp3.
        QCOMPARE(rock.tracks.at(0).title, QStringLiteral("Грёзы ♪"));
        QCOMPARE(rock.tracks.at(0).author, QStringLiteral("Ансамбль «Ночь»"));
        QVERIFY(island::coverExists(rock.tracks.at(0)));
        QCOMPARE(rock.tracks.at(1).filePath.value_or(QString()), path(QStringLiteral("music/c.flac")));
        QCOMPARE(rock.tracks.at(1).duration, 1500ms);
        QCOMPARE(stored(), before);  // loading and refreshing changed nothing
    }

    // The one-time wipe of playlists stored before its flag existed, and never again.
    void oldPlaylistsAreWipedOnce()
    {
        // Written directly and not with store(), because store() would also set the flag, and the
        // point here is text stored without it.
        await(prefs().setString(MusicLibrary::kPlaylistsKey, QStringLiteral(R"([{"id":"old","title":"Old","tracks":[]}])")));
        QVERIFY(loadedLibrary()->playlists().isEmpty());
        QVERIFY(!prefs().contains(MusicLibrary::kPlaylistsKey));
        QCOMPARE(prefs().getBool(MusicLibrary::kWipedKey), std::optional(true));
        // The same kind of data, now with the flag in place, has to outlive both a restart and
        // another load.
        store(R"([{"id":"kept","title":"Kept","tracks":[]}])");
        restart();
        QCOMPARE(titlesOf(loadedLibrary()->playlists()), QStringList{"Kept"});
    }

    // Whatever is stored, what can be read is kept, what cannot costs only itself, and the stored
    // text is set aside before anything is written over it.
    void storedDataIsReadAsFarAsItCanBe_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<QStringList>("titles");
        QTest::addColumn<QList<int>>("trackCounts");
        // True where something was present but unreadable. The original text is then expected
        // under a second key.
        QTest::addColumn<bool>("setAside");

        QTest::newRow("not JSON") << QByteArray("[{\"id\":") << QStringList{} << QList<int>{} << true;
        QTest::newRow("not an array") << QByteArray(R"({"id":"a"})") << QStringList{} << QList<int>{} << true;
        QTest::newRow("a playlist that is no object")
            << QByteArray(R"([7,{"id":"b","title":"B","tracks":[]}])") << QStringList{"B"} << QList<int>{0} << true;
        // Of the four entries t1 and t3 are kept. t2 is lost because its length is text, and "x"
        // because it is no object, so the count is 2.
        QTest::newRow("one malformed track")
            << QByteArray(R"([{"id":"c","title":"C","tracks":[{"id":"t1"},{"id":"t2","durationMs":"long"},{"id":"t3"},"x"]}])")
            << QStringList{"C"} << QList<int>{2} << true;
        QTest::newRow("tracks of the wrong kind")
            << QByteArray(R"([{"id":"d","title":"D","tracks":{}},{"id":"e","title":"E"}])") << QStringList{"D", "E"}
            << QList<int>{0, 0} << true;
        // Absent fields are not damage: the title falls back to the default, the empty object
        // still counts as a track, and nothing is set aside.
        QTest::newRow("defaults") << QByteArray(R"([{"tracks":[{}]}])") << QStringList{"Плейлист"} << QList<int>{1} << false;
        // The result is the same default title as for a missing one, but here a value was there
        // and could not be used, so the original text is kept.
        QTest::newRow("a title of the wrong kind")
            << QByteArray(R"([{"id":"f","title":5,"tracks":[]}])") << QStringList{"Плейлист"} << QList<int>{0} << true;
    }
    void storedDataIsReadAsFarAsItCanBe()
    {
        QFETCH(QByteArray, json);
        QFETCH(QStringList, titles);
        QFETCH(QList<int>, trackCounts);
        QFETCH(bool, setAside);
        store(json);
        auto lib = loadedLibrary();
        QCOMPARE(titlesOf(lib->playlists()), titles);
        // The titles were compared just above, so the playlist list is known to be as long as the
        // loop expects.
        for (int i = 0; i < titles.size(); ++i)
            QCOMPARE(lib->playlists().at(i).tracks.size(), trackCounts.at(i));
        // What is set aside is the whole original text and not only the parts that failed, so
        // nothing is lost when the next change writes over the playlists.
        QCOMPARE(prefs().getString(MusicLibrary::kUnreadableKey).has_value(), setAside);
        if (setAside)
            QCOMPARE(*prefs().getString(MusicLibrary::kUnreadableKey), QString::fromUtf8(json));
        QCOMPARE(prefs().getString(MusicLibrary::kPlaylistsKey).value_or(QString()), QString::fromUtf8(json));  // untouched
        // Writing is allowed once the load has ended.
        QVERIFY(lib->createPlaylist(QStringLiteral("Новый")));
        // The first change writes what could be read plus the new playlist: 1 + 1 = 2 for the
        // malformed track, 0 + 1 = 1 for text that is not JSON.
        QCOMPARE(stored().size(), titles.size() + 1);
    }

    // A playlist made before the load has ended neither replaces what is stored nor is lost.
    void nothingIsWrittenBeforeTheLoad()
    {
        store(R"([{"id":"s","title":"Stored","tracks":[]}])");
        auto lib = library();
        // Creating succeeds in memory although the load has not even started. The next check shows
        // that the stored text still holds only its one playlist.
        QVERIFY(lib->createPlaylist(QStringLiteral("Early")));
        QCOMPARE(stored().size(), 1);
        await(lib->load());
        // The stored playlists come first and the early one is appended. It stays the chosen one,
        // although it now stands second.
        QCOMPARE(titlesOf(lib->playlists()), (QStringList{"Stored", "Early"}));
        QCOMPARE(lib->currentPlaylist()->title, QStringLiteral("Early"));
        // The end of the load writes the merged list, so the early playlist is stored without any
        // further change by the user.
        QCOMPARE(stored().size(), 2);
    }

    // Playlists made in one millisecond and stored ones without an id or with a shared one all
    // end up with ids of their own.
    void idsNeverCollide()
    {
        // Two playlists lack an id and two share one, so the load has to give out three new ids
        // before the loop below adds thirty playlists in quick succession.
        store(R"([{"title":"A"},{"title":"B"},{"id":"same","title":"C"},{"id":"same","title":"D"}])");
        auto lib = loadedLibrary();
        for (int i = 0; i < 30; ++i)
            lib->createPlaylist(QStringLiteral("P%1").arg(i));
        QSet<QString> ids;
        for (const MusicPlaylist& p : lib->playlists())
            ids.insert(p.id);
        // 4 stored and 30 created make 34. The set drops duplicates, so any collision would make
        // it smaller.
        QCOMPARE(ids.size(), 34);
        // The prefix shows where an id came from: pl- for one given during the load, chat- for one
        // given by createPlaylist(). Of two playlists that share an id, the first keeps it.
        QVERIFY(lib->playlists().at(0).id.startsWith(QStringLiteral("pl-")));
        QCOMPARE(lib->playlists().at(2).id, QStringLiteral("same"));
        QVERIFY(lib->playlists().at(4).id.startsWith(QStringLiteral("chat-")));
    }

    // The refresh after a load fills in placeholder lengths and missing covers from the tags, but
    // a length that playback learned stays.
    void theRefreshKeepsLearnedLengths()
    {
        const QString wav = copy("tone.wav", "tone.wav");           // the reader estimates 0 s: none
        const QString mp3 = copy("id3v24_utf8_jpeg.mp3", "song.mp3");  // tags and a cover
        const QString placeholder = copy("cbr_mpeg1.mp3", "plain.mp3");
        // Each path is written as a JSON array of one string and then loses its brackets, which
        // leaves a quoted and escaped string: ["/x/a.mp3"] becomes "/x/a.mp3". All four go into
        // one arg() call, which fills the places in a single pass, so a percent sign in a path is
        // not taken for a place marker.
        store(QStringLiteral(R"([{"id":"p","title":"P","tracks":[)"
                             R"({"id":"learned","title":"song","durationMs":2612,"filePath":%1},)"
                             R"({"id":"placeholder","title":"plain","durationMs":210000,"filePath":%2},)"
                             R"({"id":"fine","title":"tone","durationMs":180000,"filePath":%3,"coverPath":%4}]}])")
                  .arg(QString::fromUtf8(QJsonDocument(QJsonArray{mp3}).toJson(QJsonDocument::Compact)).mid(1).chopped(1),
                       QString::fromUtf8(QJsonDocument(QJsonArray{placeholder}).toJson(QJsonDocument::Compact)).mid(1).chopped(1),
                       QString::fromUtf8(QJsonDocument(QJsonArray{wav}).toJson(QJsonDocument::Compact)).mid(1).chopped(1),
                       QString::fromUtf8(QJsonDocument(QJsonArray{fixture("art.png")}).toJson(QJsonDocument::Compact)).mid(1).chopped(1))
                  .toUtf8());
        auto lib = loadedLibrary();
        const MusicPlaylist& p = lib->playlists().at(0);
        QCOMPARE(p.tracks.at(0).title, QStringLiteral("Грёзы ♪"));  // the tags were read
        QVERIFY(island::coverExists(p.tracks.at(0)));
        // This track was read because it had no cover. Its stored 2612 ms is not a placeholder, so
        // the title and cover are taken from the file but the length is not.
        QCOMPARE(p.tracks.at(0).duration, 2612ms);                   // not the reader's estimate
        // 210000 ms is treated as a length nobody measured and gives way to the 2000 ms found in
        // the file.
        QCOMPARE(p.tracks.at(1).duration, 2000ms);                   // the placeholder was replaced
        QCOMPARE(p.tracks.at(2).title, QStringLiteral("tone"));      // a length and a cover: not read
        // The refreshed length has to reach the stored text as well, or the next start would begin
        // with the placeholder again.
        QCOMPARE(stored().at(0).toObject().value(QStringLiteral("tracks")).toArray().at(1).toObject().value(QStringLiteral("durationMs")).toInt(), 2000);
    }

    // A drop takes the audio files among the paths and counts the rest as skipped; the playing
    // playlist's queue takes the new tracks and keeps its current one.
    void importByDrop()
    {
        auto lib = loadedLibrary();
        lib->createPlaylist(QStringLiteral("P"));
        const QString id = lib->currentPlaylist()->id;
        // A folder with a music file's extension: the name alone must not be enough to accept a
        // path.
        QDir().mkpath(path(QStringLiteral("music/folder.mp3")));
        QFile notes(path(QStringLiteral("music/notes.txt")));
        QVERIFY(notes.open(QIODevice::WriteOnly));
        notes.close();
        const QString first = copy("cbr_mpeg1.mp3", "first.mp3");
        await(lib->importFiles(id, {first}, true));
        // Playing before the second import makes this the player's own playlist, so the tracks
        // added next have to reach its queue too.
        player().playPlaylist(id, lib->currentPlaylist()->tracks, 0);
        const QString playing = player().currentTrack()->id;
        // Seven paths go in. Two are accepted: the upper-case extension and the file imported
        // before. The text file, the folder, the name without an extension, the name ending in a
        // dot and the missing file are skipped, which gives 2 + 5.
        const auto result = await(lib->importFiles(id, {copy("cbr_mpeg1.mp3", "Track.MP3"), path(QStringLiteral("music/notes.txt")),
                                                       path(QStringLiteral("music/folder.mp3")), copy("tone.wav", "readme"),
                                                       copy("tone.wav", "song."), first, path(QStringLiteral("music/gone.mp3"))},
                                                  true));
        QCOMPARE(result.added, 2);  // Track.MP3, and the same file again as a track of its own
        QCOMPARE(result.skipped, 5);
        QCOMPARE(lib->currentPlaylist()->tracks.size(), 3);
        QCOMPARE(lib->currentPlaylist()->tracks.at(1).title, QStringLiteral("Track"));  // the reader names it after the file
        // Both tracks point to the same file, so only their ids tell them apart in the list and
        // the queue.
        QVERIFY(lib->currentPlaylist()->tracks.at(0).id != lib->currentPlaylist()->tracks.at(2).id);
        // Compares ids in order: the queue has to match the playlist exactly and not merely hold
        // the same tracks.
        QCOMPARE(trackIds(*lib->currentPlaylist()), [&] {
            QStringList ids;
            for (const AudioTrack& t : player().queue())
                ids << t.id;
            return ids;
        }());
        // Compared by id, because what must survive the growing queue is the playing track and not
        // just its position.
        QCOMPARE(player().currentTrack()->id, playing);
    }

    // Deleting the playing playlist closes the player; deleting another leaves it alone.
    void deletingPlaylists()
    {
        auto lib = loadedLibrary();
        for (const char* name : {"A", "B", "C"})
            lib->createPlaylist(QString::fromLatin1(name));
        const QString a = lib->playlists().at(0).id;
        await(lib->importFiles(a, {copy("cbr_mpeg1.mp3", "a.mp3")}, false));
        // Makes A the playlist that the player works from. The two deletions after this concern
        // other playlists and must not close the player.
        lib->select(0);
        lib->play(0);
        QVERIFY(player().isIslandVisible());
        lib->select(2);
        lib->deletePlaylist(1);  // before the chosen one: the choice keeps its place
        // The index drops from 2 to 1 because a playlist before the chosen one has gone, and C
        // remains chosen.
        QCOMPARE(lib->selectedIndex(), 1);
        QCOMPARE(lib->currentPlaylist()->title, QStringLiteral("C"));
        QVERIFY(player().isIslandVisible());
        lib->deletePlaylist(1);  // the chosen one, last in the list: the one before it
        QCOMPARE(lib->selectedIndex(), 0);
        lib->deletePlaylist(0);
        QVERIFY(!player().isIslandVisible());
        // With no playlists left the index is still 0, so it does not tell whether anything is
        // chosen. Callers have to ask currentPlaylist(), which is null then.
        QCOMPARE(lib->selectedIndex(), 0);
        QVERIFY(!lib->currentPlaylist());
        QVERIFY(QFileInfo::exists(path(QStringLiteral("music/a.mp3"))));  // the files stay
    }

    // ---------------------------------------------------------------- the screen

    void screenStatesAndDialogs()
    {
        MusicScreen* screen = showScreen();
        QVERIFY(screen->showsWelcome());
        QCOMPARE(screen->railEmptyText(), QStringLiteral("Чатов пока нет"));

        QelModal* create = screen->openCreateDialog();
        QVERIFY(create);
        fieldOf(create)->setText(QStringLiteral("   "));
        click(confirmOf(create));
        QVERIFY(!create->isClosed());  // a name of spaces only: the dialog stays
        // A confirmed dialog is deleted some time after the click. The guard turns null at that
        // moment, while the plain pointer would dangle, so the wait looks at the guard.
        QPointer<QelModal> createGuard(create);
        fieldOf(create)->setText(QStringLiteral("Рок"));
        click(confirmOf(create));
        QTRY_VERIFY(!createGuard);
        QVERIFY(!screen->showsWelcome());
        QVERIFY(screen->showsEmptyPlaylist());
        QCOMPARE(screen->paneTitle(), QStringLiteral("Рок"));
        QCOMPARE(screen->paneSubtitle(), QStringLiteral("0 треков • изолированный плейлист"));
        QVERIFY(!screen->listenButton()->isVisible());
        QCOMPARE(screen->addMusicButton()->label(), QStringLiteral("Добавить музыку в Рок (MP3, WAV, FLAC, M4A)"));

        // One audio file and one folder: the file becomes the only row, and the folder is what
        // brings up the message about skipped files.
        drop(screen, {copy("cbr_mpeg1.mp3", "one.mp3"), path(QStringLiteral("music"))});
        // The import runs on after the drop has been handled, so the row is waited for. The
        // subtitle and the message are read only after it has appeared.
        QTRY_COMPARE(screen->trackList()->model()->rowCount(), 1);
        QCOMPARE(screen->paneSubtitle(), QStringLiteral("1 трек • изолированный плейлист"));
        QVERIFY(screen->listenButton()->isVisible());
        QelSnackBar* snack = findShown<QelSnackBar>();
        QVERIFY(snack);
        QCOMPARE(snack->text(), MusicScreen::kSkippedFilesText);

        QelModal* rename = screen->openRenameDialog(0);
        QCOMPARE(fieldOf(rename)->text(), QStringLiteral("Рок"));
        // The two dialogs treat an empty name differently: the create dialog stays open, as there
        // is nothing to create, while the rename dialog closes and leaves the old name in place.
        fieldOf(rename)->setText(QStringLiteral("  "));
        QPointer<QelModal> renameGuard(rename);
        click(confirmOf(rename));
        QTRY_VERIFY(!renameGuard);  // closes, keeps the name
        QCOMPARE(screen->paneTitle(), QStringLiteral("Рок"));
        rename = screen->openRenameDialog(0);
        fieldOf(rename)->setText(QStringLiteral("Джаз"));
        click(confirmOf(rename));
        // Checked without waiting: the name changes within the click itself, however long the
        // dialog takes to go away.
        QCOMPARE(screen->paneTitle(), QStringLiteral("Джаз"));

        QelModal* remove = screen->openDeleteDialog(0);
        QPointer<QelModal> removeGuard(remove);
        QCOMPARE(remove->findChild<QLabel*>(QStringLiteral("DialogTitle"))->text(), QStringLiteral("Удалить «Джаз»?"));
        // The cancel path has to leave the playlist in place, so the count is checked before a
        // second dialog is opened and confirmed.
        click(remove->findChild<QPushButton*>(QStringLiteral("CancelButton")));
        QTRY_VERIFY(!removeGuard);
        QCOMPARE(screen->library()->playlists().size(), 1);
        remove = screen->openDeleteDialog(0);
        click(confirmOf(remove));
        // Deleting the last playlist brings the welcome view back within the same click.
        QVERIFY(screen->showsWelcome());
        QVERIFY(screen->library()->playlists().isEmpty());
    }

    // The add button opens the open-file dialog; what is picked there is imported.
    void importThroughTheFileDialog()
    {
        MusicScreen* screen = showScreen();
        screen->library()->createPlaylist(QStringLiteral("P"));
        const QString a = copy("id3v23_utf16_png.mp3", "a.mp3");
        const QString b = copy("tone.wav", "b.wav");
        click(screen->addMusicButton());
        QFileDialog* dialog = nullptr;
        // The assignment is part of the condition, so the search is repeated until the dialog is
        // shown. The extra parentheses mark the assignment as intended.
        QTRY_VERIFY((dialog = findShown<QFileDialog>(QStringLiteral("AudioFileDialog"))));
        QVERIFY(dialog->nameFilters().join(QString()).contains(QStringLiteral("*.mp3 *.wav *.m4a *.flac *.ogg *.aac")));
        dialog->setDirectory(path(QStringLiteral("music")));
        // Quoted names separated by a space are how the dialog's name field writes several files.
        // They are relative to the folder, so setDirectory() comes first.
        dialog->selectFile(QStringLiteral("\"a.mp3\" \"b.wav\""));
        // The method is protected in QFileDialog, hence the cast. It is virtual, so the file
        // dialog's own version still runs and reports the chosen files.
        static_cast<QDialog*>(dialog)->accept();  // public there
        QTRY_COMPARE(screen->trackList()->model()->rowCount(), 2);
        const QModelIndex first = screen->trackList()->model()->index(0, 0);
        QCOMPARE(first.data(TrackListModel::TitleRole).toString(), QStringLiteral("Песня"));
        QCOMPARE(first.data(TrackListModel::AuthorRole).toString(), QStringLiteral("Группа"));
        Q_UNUSED(a);
        Q_UNUSED(b);

        // Cancelling adds nothing.
        click(screen->addMusicButton());
        QTRY_VERIFY((dialog = findShown<QFileDialog>(QStringLiteral("AudioFileDialog"))));
        dialog->reject();
        // A pick after it is the next row: the cancelled one, answered first, added nothing.
        const QString c = copy("tone.wav", "c.wav");
        click(screen->addMusicButton());
        QTRY_VERIFY((dialog = findShown<QFileDialog>(QStringLiteral("AudioFileDialog"))));
        dialog->setDirectory(path(QStringLiteral("music")));
        dialog->selectFile(QStringLiteral("c.wav"));
        static_cast<QDialog*>(dialog)->accept();
        QTRY_COMPARE(screen->trackList()->model()->rowCount(), 3);
        Q_UNUSED(c);
    }

    // Tapping a track plays the chosen playlist from it; tapping the current track pauses or
    // resumes; the remove button takes it out of the list and the queue.
    void tracksFollowThePlayer()
    {
        MusicScreen* screen = showScreen();
        MusicLibrary& lib = *screen->library();
        lib.createPlaylist(QStringLiteral("P"));
        await(lib.importFiles(lib.currentPlaylist()->id, {copy("cbr_mpeg1.mp3", "a.mp3"), copy("tone.wav", "b.wav")}, false));
        MusicListView* list = screen->trackList();
        QTRY_COMPARE(list->model()->rowCount(), 2);
        // Worked out anew for each use, as rows move when the list changes. The rectangle is in
        // viewport coordinates, which is why the clicks go to the viewport and not to the list.
        auto rowRect = [&](int row) { return list->visualRect(list->model()->index(row, 0)); };
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, rowRect(1).center());
        QCOMPARE(player().currentPlaylistId().value_or(QString()), lib.currentPlaylist()->id);
        // The whole playlist becomes the queue and playback starts at the tapped row, so the index
        // is 1 and not 0.
        QCOMPARE(player().currentIndex(), 1);
        QVERIFY(list->model()->index(1, 0).data(TrackListModel::CurrentRole).toBool());
        QVERIFY(!list->model()->index(0, 0).data(TrackListModel::CurrentRole).toBool());

        // The voice note of a chat marks no row.
        player().playTrack(AudioTrack{.id = QStringLiteral("voice"), .isVoice = true});
        QVERIFY(!list->model()->index(1, 0).data(TrackListModel::CurrentRole).toBool());

        // The remove button is not a widget but an area that the row delegate works out from the
        // row's rectangle, so the test asks the delegate where to click.
        const QRect remove = list->rowDelegate()->buttonRect(rowRect(0));
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, remove.center());
        QCOMPARE(list->model()->rowCount(), 1);
        // The first row is gone, so b.wav has moved up to index 0. Its title is its file name
        // without the extension.
        QCOMPARE(lib.currentPlaylist()->tracks.at(0).title, QStringLiteral("b"));
    }

    void playerControlsFollowThePlayer()
    {
        MusicScreen* screen = showScreen();
        screen->library()->createPlaylist(QStringLiteral("P"));
        click(screen->shuffleButton());
        QVERIFY(player().isShuffle());
        QCOMPARE(screen->shuffleButton()->toolTip(), QStringLiteral("Случайный порядок: ВКЛЮЧЁН"));
        QCOMPARE(screen->repeatButton()->toolTip(), QStringLiteral("Повтор: ВЫКЛЮЧЕН (остановка после последнего трека)"));
        click(screen->repeatButton());
        QCOMPARE(screen->repeatButton()->toolTip(), QStringLiteral("Повтор по кругу: ВКЛЮЧЁН"));
        QCOMPARE(screen->muteButton()->toolTip(), QStringLiteral("Выключить звук"));
        click(screen->muteButton());
        QVERIFY(player().isMuted());
        QCOMPARE(screen->muteButton()->toolTip(), QStringLiteral("Включить звук"));
        // Muting shows as 0 on the slider, so the page step below starts from zero and the volume
        // that follows is the slider's new value.
        QCOMPARE(screen->volumeSlider()->value(), 0);
        // Moving the slider above 0.01 unmutes.
        screen->volumeSlider()->triggerAction(QAbstractSlider::SliderPageStepAdd);
        QVERIFY(!player().isMuted());
        QVERIFY(player().volume() > 0.01);
    }

    void durationTexts_data()
    {
        QTest::addColumn<qint64>("ms");
        QTest::addColumn<QString>("list");
        // The two texts differ on purpose. The list counts all minutes and does not pad them, the
        // island shows two digits and leaves hours out: 3723 s is 62:03 in the list and 02:03 on
        // the island.
        QTest::addColumn<QString>("island");
        QTest::newRow("0") << qint64(0) << "0:00" << "00:00";
        QTest::newRow("65 s") << qint64(65000) << "1:05" << "01:05";
        // The extra 999 ms are cut off and not rounded: 187999 ms is 187 s, which is 3:07 and not
        // 3:08.
        QTest::newRow("187 s") << qint64(187999) << "3:07" << "03:07";
        QTest::newRow("1 h") << qint64(3600000) << "60:00" << "00:00";
        QTest::newRow("1:02:03") << qint64(3723000) << "62:03" << "02:03";
    }
    void durationTexts()
    {
        QFETCH(qint64, ms);
        QFETCH(QString, list);
        // This variable has the same name as the island namespace. Name lookup before :: ignores
        // variables, so island::clockText() below still finds the function.
        QFETCH(QString, island);
        QCOMPARE(TrackListModel::durationText(ms), list);
        QCOMPARE(island::clockText(milliseconds(ms)), island);
    }

    // ---------------------------------------------------------------- the dynamic island

    void islandFollowsThePlayer()
    {
        // The host is local and owns the island, so both are gone before cleanup() closes the
        // player that the island follows.
        QWidget host;
        host.resize(1280, 750);
        auto* island = new DynamicAudioIsland(&host);
        host.show();
        island->setPlayer(&player());
        QVERIFY(!island->isVisible());

        AudioTrack voice{.id = QStringLiteral("v"), .title = QStringLiteral("Голосовое"), .author = QStringLiteral("Анна"), .isVoice = true};
        player().playTrack(voice);
        QVERIFY(island->isVisible());
        QCOMPARE(island->notchText(), QStringLiteral("Голосовое — Анна"));
        // morph() is 0 for the notch and 1 for the full card. Values between them occur only while
        // the change is animated.
        QCOMPARE(island->morph(), 0.0);

        // A notch button acts and does not expand; the body expands.
        QSignalSpy changes(&player(), &AudioPlayerService::changed);
        // The control's rectangle is in the island's own coordinates with fractions, so its centre
        // is rounded to a pixel for the click.
        QTest::mouseClick(island, Qt::LeftButton, {}, island->controlRect(DynamicAudioIsland::Control::notchPlay).center().toPoint());
        QTRY_VERIFY(changes.count() > 0);
        QVERIFY(player().isCollapsed());
        const QRectF body = island->controlRect(DynamicAudioIsland::Control::notchBody);
        QTest::mouseClick(island, Qt::LeftButton, {}, QPoint(int(body.left()) + 4, int(body.center().y())));
        QVERIFY(!player().isCollapsed());
        QTRY_COMPARE(island->morph(), 1.0);

        // The card: the volume panel, its slider and mute, the seek bar.
        QCOMPARE(island->controlLabel(DynamicAudioIsland::Control::floating), QStringLiteral("Островок поверх всех окон"));
        QTest::mouseClick(island, Qt::LeftButton, {}, island->controlRect(DynamicAudioIsland::Control::volume).center().toPoint());
        QVERIFY(player().isVolumeOpen());
        // The slider's rectangle is read only after the panel is fully open, so that the click
        // does not aim at a place that is still moving.
        QTRY_COMPARE(island->volumeReveal(), 1.0);
        const QRectF slider = island->controlRect(DynamicAudioIsland::Control::volumeSlider);
        QTest::mouseClick(island, Qt::LeftButton, {}, QPoint(int(slider.left() + slider.width() / 4), int(slider.center().y())));
        // A click at a quarter of the slider's width asks for 0.25. The tolerance allows for whole
        // pixels and the slider's margins.
        QVERIFY(std::abs(player().volume() - 0.25) < 0.03);
        QTest::mouseClick(island, Qt::LeftButton, {}, island->controlRect(DynamicAudioIsland::Control::mute).center().toPoint());
        QVERIFY(player().isMuted());

        const QRectF bar = island->controlRect(DynamicAudioIsland::Control::seekBar);
        // Presses in the middle and drags to 80 % of the bar, so the two positions are far enough
        // apart to tell which of them was used in the end.
        QTest::mousePress(island, Qt::LeftButton, {}, QPoint(int(bar.left() + bar.width() / 2), int(bar.center().y())));
        QTest::mouseMove(island, QPoint(int(bar.left() + bar.width() * 0.8), int(bar.center().y())));
        QVERIFY(island->isScrubbing());
        QTest::mouseRelease(island, Qt::LeftButton, {}, QPoint(int(bar.left() + bar.width() * 0.8), int(bar.center().y())));
        QVERIFY(!island->isScrubbing());
        // The press sought at once to the middle, the release to the end of the drag.
        QTRY_VERIFY(std::abs(player().position().count() - qint64(0.8 * 180000)) < 3000);

        // Collapsing the card also closes its volume panel, so a later expand does not start with
        // the panel open.
        QTest::mouseClick(island, Qt::LeftButton, {}, island->controlRect(DynamicAudioIsland::Control::collapse).center().toPoint());
        QVERIFY(player().isCollapsed());
        QVERIFY(!player().isVolumeOpen());
        QTRY_COMPARE(island->morph(), 0.0);
        QTest::mouseClick(island, Qt::LeftButton, {}, island->controlRect(DynamicAudioIsland::Control::notchClose).center().toPoint());
        QVERIFY(!player().isIslandVisible());
        QVERIFY(!island->isVisible());
    }

    // The card's badge names the format the audio is in, whatever its name says.
    void islandBadgeNamesTheFormat()
    {
        QWidget host;
        host.resize(1280, 750);
        auto* island = new DynamicAudioIsland(&host);
        host.show();
        island->setPlayer(&player());
        AudioTrack voice;
        voice.id = QStringLiteral("v2");
        voice.isVoice = true;
        player().playTrack(voice);
        QCOMPARE(island->formatBadge(), QStringLiteral("ГС"));

        // The content is FLAC and the name says mp3, so a badge taken from the extension would be
        // wrong here.
        const QString flacNamedMp3 = path(QStringLiteral("Песня.mp3"));
        QVERIFY(QFile::copy(fixture("streaminfo_picture.flac"), flacNamedMp3));
        AudioTrack file;
        file.id = QStringLiteral("f");
        file.title = QStringLiteral("Песня");
        file.filePath = flacNamedMp3;
        player().playTrack(file);
        // The badge is waited for, as the file's format may be known only some time after playback
        // was asked for.
        QTRY_COMPARE(island->formatBadge(), QStringLiteral("FLAC"));

        AudioTrack memory;
        memory.id = QStringLiteral("m");
        memory.title = QStringLiteral("track.mp3");
        // The bytes begin like an Ogg page with a Vorbis header, while the title ends in .mp3. The
        // format can be told from the bytes in memory, so the badge is checked at once.
        memory.bytes = QByteArray("OggS") + QByteArray(22, '\0') + char(1) + char(30) + "\x01vorbis" + QByteArray(40, '\0');
        player().playTrack(memory);
        QCOMPARE(island->formatBadge(), QStringLiteral("OGG"));
        player().close();
    }

    // The music screen inside the window's shell, with a playlist of two tracks, the first
    // playing and the island switched on.
    MusicScreen* showInShell(RootOverlayShell& shell, QSize size)
    {
        shell.resize(size);
        auto* screen = new MusicScreen(*_session, nav(), {{QStringLiteral("embedded"), true}});
        shell.setChild(screen);
        shell.setPlayer(&player());
        shell.show();
        await(screen->loaded());
        MusicLibrary& lib = *screen->library();
        lib.createPlaylist(QStringLiteral("Плейлист"));
        await(lib.importFiles(lib.currentPlaylist()->id, {copy("cbr_mpeg1.mp3", "a.mp3"), copy("tone.wav", "b.wav")}, false));
        // The outcome of the wait is not looked at here. The callers compare the row count
        // themselves, so a failed import is reported in the test that needed it.
        QTest::qWaitFor([&] { return screen->trackList()->model()->rowCount() == 2; });
        return screen;
    }

    // The expanded card and its volume panel lie over none of the screen's controls: while they
    // show, the pages begin below them, and a click at a control's place reaches the control.
    // With only the notch the pages begin under the title bar again.
    void islandLeavesTheControlsFree_data()
    {
        QTest::addColumn<QSize>("size");
        QTest::newRow("1280 x 750") << QSize(1280, 750);
        QTest::newRow("960 x 600") << QSize(960, 600);
    }
    void islandLeavesTheControlsFree()
    {
        QFETCH(QSize, size);
        RootOverlayShell shell(_root->desktop());
        MusicScreen* screen = showInShell(shell, size);
        QCOMPARE(screen->trackList()->model()->rowCount(), 2);
        DynamicAudioIsland* island = shell.island();
        // The top of the pages in the shell's coordinates, taken while the island is hidden. The
        // later checks compare against this value.
        const int pagesTop = shell.body()->mapTo(&shell, QPoint(0, 0)).y();
        QCOMPARE(pagesTop, shell.titleBar()->height());
        screen->library()->play(0);
        QTRY_VERIFY(island->isVisible());
        QCOMPARE(shell.body()->mapTo(&shell, QPoint(0, 0)).y(), pagesTop);  // the notch stays in the title bar
        QVERIFY(island->geometry().bottom() < pagesTop);

        const QList<QWidget*> controls = {screen->shuffleButton(), screen->repeatButton(), screen->muteButton(),
                                          screen->volumeSlider(), screen->listenButton()};
        player().expand();
        // Waits for the full size, since a rectangle taken in mid-animation would be smaller than
        // the card and could miss an overlap.
        QTRY_COMPARE(island->morph(), 1.0);
        // The first round checks the card alone and the second the card with its volume panel. The
        // panel stays open afterwards, so this order matters.
        for (const bool panel : {false, true}) {
            if (panel) {
                player().toggleVolumeIsland();
                QTRY_COMPARE(island->volumeReveal(), 1.0);
            }
            // The island and the controls have different parents, so both are mapped to the shell
            // before they are compared.
            const QRect covered(island->mapTo(&shell, QPoint(0, 0)), island->size());
            for (QWidget* control : controls) {
                const QRect place(control->mapTo(&shell, QPoint(0, 0)), control->size());
                QVERIFY2(!covered.intersects(place), qPrintable(control->toolTip()));
                // childAt() returns the innermost widget at a point, so a part of the control
                // counts as a hit as well. If there is no widget there, the check fails.
                QWidget* hit = shell.childAt(place.center());
                QVERIFY2(hit == control || control->isAncestorOf(hit), qPrintable(control->toolTip()));
            }
        }
        // Only a change from the current state is expected, so the test does not depend on how
        // shuffle was set before.
        const bool shuffle = player().isShuffle();
        QTest::mouseClick(screen->shuffleButton(), Qt::LeftButton, {}, screen->shuffleButton()->rect().center());
        QCOMPARE(player().isShuffle(), !shuffle);

        player().collapse();
        QTRY_COMPARE(island->morph(), 0.0);
        QTRY_COMPARE(shell.body()->mapTo(&shell, QPoint(0, 0)).y(), pagesTop);
        player().close();
    }

    // A track played again after the island's close, from its list, brings the island back with
    // its card: the screen resumes the current track then, which did not show the island.
    void islandComesBackAfterAClose_data()
    {
        // The control travels through the table as an int and is turned back into the enum in the
        // test.
        QTest::addColumn<int>("closeButton");
        QTest::newRow("the notch's close") << int(DynamicAudioIsland::Control::notchClose);
        QTest::newRow("the card's close") << int(DynamicAudioIsland::Control::close);
    }
    void islandComesBackAfterAClose()
    {
        QFETCH(int, closeButton);
        const auto control = DynamicAudioIsland::Control(closeButton);
        RootOverlayShell shell(_root->desktop());
        MusicScreen* screen = showInShell(shell, QSize(1280, 750));
        QCOMPARE(screen->trackList()->model()->rowCount(), 2);
        DynamicAudioIsland* island = shell.island();
        MusicListView* list = screen->trackList();
        // In viewport coordinates, so the point stays on the second row even when the card pushes
        // the pages down.
        const QPoint secondRow = list->visualRect(list->model()->index(1, 0)).center();
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, secondRow);
        QTRY_VERIFY(island->isVisible());
        // The close button of the card can be clicked only on the expanded card, so that case
        // expands it first.
        if (control == DynamicAudioIsland::Control::close) {
            player().expand();
            QTRY_COMPARE(island->morph(), 1.0);
        }
        QTest::mouseClick(island, Qt::LeftButton, {}, island->controlRect(control).center().toPoint());
        QVERIFY(!player().isIslandVisible());
        QVERIFY(!island->isVisible());
        // Closing hides the island but leaves the track current. The next tap on the same row
        // therefore resumes it and does not start a new track, which is the path under test.
        QCOMPARE(player().currentTrack()->id, screen->library()->currentPlaylist()->tracks.at(1).id);

        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, secondRow);  // the same track
        QVERIFY(player().isIslandVisible());
        QTRY_VERIFY(island->isVisible());
        player().expand();
        QTRY_COMPARE(island->morph(), 1.0);
        // A control that is not shown has an empty rectangle, so these checks tell a complete card
        // from a bare one.
        for (const auto shown : {DynamicAudioIsland::Control::seekBar, DynamicAudioIsland::Control::previous,
                                 DynamicAudioIsland::Control::next})
            QVERIFY(!island->controlRect(shown).isEmpty());
        player().close();
    }

    // A narrow window scales the card down to fit, never up.
    void islandFitsANarrowWindow()
    {
        QWidget host;
        host.resize(500, 600);
        auto* island = new DynamicAudioIsland(&host);
        host.show();
        island->setPlayer(&player());
        player().playTrack(AudioTrack{.id = QStringLiteral("m"), .title = QStringLiteral("Song")});
        player().expand();
        QTRY_COMPARE(island->morph(), 1.0);
        // The room is the window less 24 pixels: 500 - 24 = 476.
        QVERIFY(std::abs(island->width() - 476) <= 1);  // the window minus its margins, one pixel for the edge
        // Now there would be room for 1400 - 24 = 1376 pixels. The card has to end up wider than
        // before but short of that, at its own full width.
        host.resize(1400, 600);
        QTRY_VERIFY(island->width() < 1376);
        QVERIFY(island->width() > 476);
    }
};

// Creates a QApplication, which the widgets need. A guiless main would not do here.
QTEST_MAIN(TestMusic)
#include "test_music.moc"
