/*
 * Builds the music screen, a rail of playlists beside either a welcome card or the pane of the
 * chosen playlist, and connects it to the library and the player. User actions go to these two,
 * whose changed() signals lead back to rebuild() and syncPlayerControls(), where the widgets are
 * brought in line with the state. The constructor needs its order: library, models, widgets,
 * connections, a first sync and only then the load. Dialogs and imports last longer than a click,
 * so they hold a playlist by its id and look it up again when they finish.
 */
#include "screens/music/music_screen.h"
#include "base/guarded.h"
#include "base/words.h"

#include "base/spawn.h"
#include "core/app_root.h"
#include "core/session.h"
#include "islands/island_paint.h"
#include "screens/music/music_dialogs.h"
#include "screens/music/music_library.h"
#include "screens/music/music_lists.h"
#include "storage/preferences_store.h"
#include "theme/app_theme.h"
#include "widgets/file_drop.h"
#include "widgets/qel_elided_label.h"
#include "widgets/paint_helpers.h"
#include "widgets/qel_ambient_backdrop.h"
#include "widgets/qel_button.h"
#include "widgets/qel_card.h"
#include "widgets/qel_icon_box.h"
#include "widgets/qel_labels.h"
#include "widgets/qel_overlay.h"
#include "widgets/text_label.h"

#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPointer>
#include <QPromise>
#include <QSlider>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <QCoro/QCoroFuture>

namespace qel {

// Shown after a drop only; an import through the file dialog reports nothing about skipped files.
const QString MusicScreen::kSkippedFilesText = QStringLiteral("Некоторые файлы пропущены: поддерживаются только аудиофайлы");

namespace {

// The tile of the chosen playlist: its cover with a glowing outline, or an album icon.
class PlaylistTile : public QWidget {
public:
    PlaylistTile() { setFixedSize(38, 38); }
    // An empty path brings the album icon back.
    void setCover(const QString& path)
    {
        _cover = path;
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // Moved in by a pixel so that the outline, half of which lies outside its path, is not
        // clipped at the widget's edge.
        const QRectF r = QRectF(rect()).adjusted(1, 1, -1, -1);
        p.setPen(QPen(withAlpha(palette::violet, _cover.isEmpty() ? 50 : 140), 1));
        p.setBrush(QColor(0x16, 0x18, 0x28));
        p.drawRoundedRect(r, 11, 11);
        if (!_cover.isEmpty())
            island::paintCover(p, r, _cover, 11);
        else
            paintIcon(p, r, QStringLiteral("album"), IconStyle::rounded, 19, color(palette::lilac));
    }

private:
    QString _cover;
};

// Renders a glyph of the icon font into a pixmap, because a menu action takes a QIcon and not a
// glyph.
QIcon fontIcon(const QString& name, const QColor& colour)
{
    QPixmap pm(36, 36);
    // 36 real pixels at ratio 2 make an icon of 18 logical ones, which stays sharp on dense
    // displays. The ratio has to be set before the painter opens, since the drawing below counts
    // in logical pixels.
    pm.setDevicePixelRatio(2);
    // A new pixmap starts with undefined content, so it is cleared first.
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    paintIcon(p, QRectF(0, 0, 18, 18), name, IconStyle::rounded, 17, colour);
    return QIcon(pm);
}

QString nameFilter(const QStringList& extensions)
{
    QStringList patterns;
    for (const QString& e : extensions)
        patterns << QStringLiteral("*.") + e;
    return QStringLiteral("Аудио (") + patterns.join(QLatin1Char(' ')) + QLatin1Char(')');
}

}  // namespace

// ---------------------------------------------------------------- the file dialog

QCoro::Task<QStringList> chooseAudioFiles(QWidget* parent, QStringList extensions)
{
    // Without a parent no dialog opens and the answer is an empty list, the same as for a
    // cancelled one.
    QPointer<QWidget> guard(parent);
    if (!guard)
        co_return QStringList{};
    // Turns the dialog's signals into something a coroutine can await. The promise is shared
    // because the signal handlers and this coroutine can end in either order.
    auto promise = std::make_shared<QPromise<QStringList>>();
    promise->start();
    // Only the first answer counts. After a normal end the dialog is deleted, and its destroyed
    // signal calls this again with an empty list, which the check drops.
    auto settle = [promise](const QStringList& files) {
        if (promise->future().isFinished())
            return;
        // The result goes in before finish(), because a finished promise takes no more results.
        promise->addResult(files);
        promise->finish();
    };
    auto* dialog = new QFileDialog(parent, QString(), QString(), nameFilter(extensions));
    dialog->setObjectName(QStringLiteral("AudioFileDialog"));
    dialog->setFileMode(QFileDialog::ExistingFiles);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    // Comes for both opening and cancelling. The chosen files are read here, while the dialog
    // still exists.
    QObject::connect(dialog, &QFileDialog::finished, dialog, [dialog, settle](int result) {
        settle(result == QDialog::Accepted ? dialog->selectedFiles() : QStringList{});
        dialog->deleteLater();
    });
    // If the parent is destroyed while the dialog is open, it takes the dialog with it and
    // `finished` does not come. This answer keeps the awaiting coroutine from hanging for good.
    QObject::connect(dialog, &QObject::destroyed, [settle] { settle({}); });
    // open() returns at once, so the event loop keeps running while the user chooses.
    dialog->open();
    QFuture<QStringList> answer = promise->future();
    co_await answer;
    // result() needs at least one result to return, so the count is checked first.
    const QStringList files = answer.resultCount() > 0 ? answer.result() : QStringList{};
    co_return files;
}

// ---------------------------------------------------------------- the screen

MusicScreen::MusicScreen(Session& session, Navigator&, const Navigator::Args& args, QWidget* parent)
    : QWidget(parent), _embedded(route_args::Section::from(args).embedded), _chooseFiles(&chooseAudioFiles)
{
    setObjectName(QStringLiteral("MusicScreen"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    // The player belongs to the session and is only borrowed here, which is why later uses test
    // the pointer first.
    _player = &session.player();
    // Created before the models because they keep a reference to it and connect to it in their
    // constructors.
    _library = new MusicLibrary(session.root().preferences(), session.root().audioMetadata(), session.player(), this);
    _playlistModel = new PlaylistListModel(*_library, session.player(), this);
    _trackModel = new TrackListModel(*_library, session.player(), this);

    row->addWidget(buildRail());
    // The page numbers have a meaning elsewhere: 0 is the welcome card and 1 the pane, which
    // rebuild(), showsWelcome() and showsEmptyPlaylist() rely on.
    _right = new QStackedWidget;
    _right->addWidget(buildWelcome());
    _right->addWidget(buildPane());
    row->addWidget(_right, 1);

    connect(_library, &MusicLibrary::changed, this, &MusicScreen::rebuild);
    connect(_player, &AudioPlayerService::changed, this, &MusicScreen::syncPlayerControls);
    // Nothing has been loaded yet, so this pass puts the widgets into their empty state before the
    // first signal arrives.
    rebuild();
    syncPlayerControls();
    // Started last so that the signals of the load find the slots connected. It is not awaited, so
    // the screen appears without waiting for the stored playlists.
    spawn(_library->load(), QStringLiteral("load playlists"));
}

MusicScreen::~MusicScreen() = default;

AudioPlayerService* MusicScreen::player() const
{
    return _player;
}

QCoro::Task<> MusicScreen::loaded()
{
    // The signal also comes for other changes, so the flag is tested again after each wake-up. The
    // loop can end only if isLoaded() turns true no later than the last signal of the load.
    while (_library && !_library->isLoaded()) {
        // A fresh promise for each round, since a finished one cannot be waited on again. The
        // handler shares its ownership, so a signal that comes late still finds it alive.
        auto wait = std::make_shared<QPromise<void>>();
        wait->start();
        QMetaObject::Connection c = connect(_library, &MusicLibrary::changed, this, [wait] { wait->finish(); });
        QFuture<void> changed = wait->future();
        co_await guarded(whileShown(this), changed);
        // Removed before the next round; otherwise each round would leave one more handler behind.
        disconnect(c);
    }
}

// Returns a widget without a parent; the layout that takes it in makes it a child of the screen.
// The same goes for the other two builders.
QWidget* MusicScreen::buildRail()
{
    auto* rail = new QWidget;
    rail->setObjectName(QStringLiteral("MusicRail"));
    rail->setFixedWidth(286);
    rail->setAttribute(Qt::WA_StyledBackground);
    // The #MusicRail selector keeps the background and border from spreading to the child widgets.
    // HexArgb writes the alpha of the border colour, which a plain name() would drop.
    rail->setStyleSheet(QStringLiteral("#MusicRail { background: %1; border-right: 1px solid %2; }")
                            .arg(color(palette::surface).name(), withAlpha(palette::violet, 30).name(QColor::HexArgb)));
    auto* column = new QVBoxLayout(rail);
    column->setContentsMargins(14, 10, 14, 10);
    column->setSpacing(8);

    auto* header = new QWidget;
    header->setFixedHeight(60);
    auto* headerRow = new QHBoxLayout(header);
    headerRow->setContentsMargins(4, 0, 0, 0);
    auto* titles = new QVBoxLayout;
    titles->setSpacing(2);
    titles->addStretch(1);
    titles->addWidget(new QelEyebrow(QStringLiteral("МЕДИАТЕКА")));
    titles->addWidget(makeText(QStringLiteral("Музыкальные чаты"), 16, 700, palette::textPrimary, FontFamily::manrope));
    titles->addStretch(1);
    headerRow->addLayout(titles, 1);
    auto* create = new QelIconBox(QStringLiteral("add"), [this] { openCreateDialog(); });
    create->setObjectName(QStringLiteral("CreatePlaylistButton"));
    create->setBoxSize(34);
    create->setIconSize(18);
    create->setColor(color(palette::violet));
    create->setTooltipText(QStringLiteral("Создать чат-плейлист"));
    headerRow->addWidget(create);
    column->addWidget(header);

    // Page 0 is the hint for an empty rail and page 1 the list; rebuild() switches between them by
    // number.
    _railBody = new QStackedWidget;
    auto* empty = new QWidget;
    auto* emptyColumn = new QVBoxLayout(empty);
    emptyColumn->setAlignment(Qt::AlignCenter);
    emptyColumn->setSpacing(8);
    emptyColumn->addWidget(makeIconLabel(QStringLiteral("library_music"), 40, palette::textDim), 0, Qt::AlignHCenter);
    auto* none = makeText(QStringLiteral("Чатов пока нет"), 14, 600, palette::textSecondary);
    // railEmptyText() finds the label by this name, so the two have to change together.
    none->setObjectName(QStringLiteral("RailEmptyTitle"));
    none->setAlignment(Qt::AlignCenter);
    emptyColumn->addWidget(none, 0, Qt::AlignHCenter);
    auto* hint = makeText(QStringLiteral("Нажмите +, чтобы создать первый чат для музыки"), 12, 400, palette::textMuted);
    hint->setAlignment(Qt::AlignCenter);
    hint->setWordWrap(true);
    emptyColumn->addWidget(hint);
    _railBody->addWidget(empty);

    _playlistList = new MusicListView(MusicRowDelegate::Kind::playlist);
    _playlistList->setObjectName(QStringLiteral("PlaylistList"));
    _playlistList->setModel(_playlistModel);
    // A click only tells the library. The highlight moves when its signal resets the model.
    connect(_playlistList->rowDelegate(), &MusicRowDelegate::rowClicked, this, [this](int r) { _library->select(r); });
    connect(_playlistList->rowDelegate(), &MusicRowDelegate::buttonClicked, this, &MusicScreen::onPlaylistOptions);
    _railBody->addWidget(_playlistList);
    column->addWidget(_railBody, 1);
    return rail;
}

// Nests three layers: the backdrop, a holder that fills it and centres the card, and the card
// around a column of fixed width.
QWidget* MusicScreen::buildWelcome()
{
    auto* backdrop = new QelAmbientBackdrop(0.9, 0.7);
    auto* holder = new QWidget;
    auto* centre = new QVBoxLayout(holder);
    centre->setAlignment(Qt::AlignCenter);

    auto* content = new QWidget;
    // The width applies to the content, so the padding of the card comes on top of it.
    content->setFixedWidth(460);
    auto* column = new QVBoxLayout(content);
    column->setSpacing(14);
    column->setAlignment(Qt::AlignHCenter);
    auto* square = new QWidget;
    square->setFixedSize(72, 72);
    square->setObjectName(QStringLiteral("WelcomeSquare"));
    square->setAttribute(Qt::WA_StyledBackground);
    square->setStyleSheet(QStringLiteral("#WelcomeSquare { background: %1; border: 1px solid %2; border-radius: 22px; }")
                              .arg(withAlpha(palette::violet, 36).name(QColor::HexArgb), withAlpha(palette::violet, 90).name(QColor::HexArgb)));
    auto* squareLayout = new QVBoxLayout(square);
    squareLayout->setContentsMargins(0, 0, 0, 0);
    squareLayout->addWidget(makeIconLabel(QStringLiteral("queue_music"), 34, palette::lilac));
    column->addWidget(square, 0, Qt::AlignHCenter);
    column->addWidget(new QelEyebrow(QStringLiteral("МУЗЫКА В QEL")), 0, Qt::AlignHCenter);
    column->addWidget(new QelEditorialTitle(QStringLiteral("Создайте свой первый "), QStringLiteral("музыкальный чат"), 30, Qt::AlignHCenter));
    auto* body = makeText(QStringLiteral("Изолированные плейлисты для любимых треков.\nСоздайте чат и перетащите туда музыку с компьютера."),
                          13.5, 400, palette::textSecondary);
    body->setAlignment(Qt::AlignCenter);
    body->setWordWrap(true);
    column->addWidget(body);
    auto* create = new QelButton(QStringLiteral("Создать чат-плейлист"), [this] { openCreateDialog(); });
    create->setObjectName(QStringLiteral("WelcomeCreateButton"));
    create->setIcon(QStringLiteral("add"));
    create->setButtonHeight(42);
    create->setButtonWidth(220);
    create->setFixedWidth(220);
    column->addWidget(create, 0, Qt::AlignHCenter);

    auto* card = new QelCard(content);
    card->setObjectName(QStringLiteral("WelcomeCard"));
    card->setPadding(QMargins(28, 28, 28, 28));
    centre->addWidget(card, 0, Qt::AlignCenter);
    backdrop->setChild(holder);
    _welcome = backdrop;
    return backdrop;
}

QWidget* MusicScreen::buildPane()
{
    auto* backdrop = new QelAmbientBackdrop(0.55, 0.4);
    _pane = new QWidget;
    _pane->setObjectName(QStringLiteral("PlaylistPane"));
    // Files dropped on the pane go into the playlist it shows.
    _drop = new FileDrop(_pane, QString(), QStringLiteral("Отпустите файлы для добавления в этот плейлист"), FileDrop::Look::zone,
                         QStringLiteral("audio_file"));
    // A drop needs a playlist to go into, so files are taken only while one is chosen.
    _drop->setAccepts([this] { return _library && _library->currentPlaylist(); });
    // The import is a coroutine that runs on after this handler has returned, hence spawn()
    // instead of a plain call.
    connect(_drop, &FileDrop::dropped, this,
            [this](const QStringList& paths) { spawn(dropFiles(paths), QStringLiteral("import dropped files")); });
    auto* column = new QVBoxLayout(_pane);
    column->setContentsMargins(20, 8, 20, 16);
    column->setSpacing(10);

    // The top bar.
    auto* top = new QWidget;
    top->setFixedHeight(62);
    auto* bar = new QHBoxLayout(top);
    bar->setContentsMargins(0, 0, 0, 0);
    bar->setSpacing(10);
    auto* tile = new PlaylistTile;
    // Kept under its base type, because PlaylistTile is known in this file only. rebuild() casts
    // it back, so nothing but a PlaylistTile may be stored here.
    _tile = tile;
    bar->addWidget(tile);
    auto* titles = new QVBoxLayout;
    titles->setSpacing(2);
    titles->addStretch(1);
    // Both lines end in "…" where the controls leave too little room (a long title at 960 px).
    _paneTitle = new ElidedLabel(makeText(QString(), 15, 700, palette::textPrimary, FontFamily::manrope));
    _paneTitle->setObjectName(QStringLiteral("PaneTitle"));
    _paneTitle->setMinimumWidth(40);
    // Ignored takes the text's own width out of the layout. A long title then shrinks, down to the
    // 40 px set above, instead of pushing the buttons out of the bar.
    _paneTitle->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    _paneSubtitle = new ElidedLabel(makeText(QString(), 11.5, 400, palette::textMuted));
    _paneSubtitle->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    titles->addWidget(_paneTitle);
    titles->addWidget(_paneSubtitle);
    titles->addStretch(1);
    bar->addLayout(titles, 1);

    // Adds the box to the bar as well, so the order of the calls below is the order of the buttons
    // from left to right. It captures local variables by reference and is used only while the pane
    // is being built.
    auto iconBox = [&](const QString& icon, std::function<void()> tap, const QString& name) {
        auto* box = new QelIconBox(icon, std::move(tap));
        box->setObjectName(name);
        box->setBoxSize(34);
        box->setIconSize(18);
        bar->addWidget(box);
        return box;
    };
    // The three handlers only switch the player. The look of the buttons follows in
    // syncPlayerControls() once the player reports the change.
    _shuffle = iconBox(QStringLiteral("shuffle"), [this] { if (_player) _player->toggleShuffle(); }, QStringLiteral("ShuffleButton"));
    _repeat = iconBox(QStringLiteral("repeat"), [this] { if (_player) _player->toggleRepeat(); }, QStringLiteral("RepeatButton"));
    _mute = iconBox(QStringLiteral("volume_up"), [this] { if (_player) _player->toggleMute(); }, QStringLiteral("MuteButton"));
    _volumeSlider = new QSlider(Qt::Horizontal);
    _volumeSlider->setObjectName(QStringLiteral("VolumeSlider"));
    _volumeSlider->setFixedWidth(76);
    // The slider counts in whole steps and the player from 0 to 1, so 350 on the slider stands for
    // a volume of 0.35.
    _volumeSlider->setRange(0, 1000);
    _volumeSlider->setSingleStep(20);
    _volumeSlider->setPageStep(100);
    _volumeSlider->setStyleSheet(QStringLiteral(
        "QSlider::groove:horizontal { height: 3px; background: #2C2E3E; border-radius: 1px; }"
        "QSlider::sub-page:horizontal { background: #8582FC; border-radius: 1px; }"
        "QSlider::handle:horizontal { background: white; width: 10px; height: 10px; margin: -4px 0; border-radius: 5px; }"));
    connect(_volumeSlider, &QSlider::valueChanged, this, [this](int v) {
        // Only what the user moves: the slider following the player must not set it back.
        if (_player && _volumeSlider->isSliderDown())
            _player->setVolume(v / 1000.0);
    });
    // Arrow keys, the wheel and clicks on the groove move the slider without holding its handle,
    // so the handler above lets them pass. At this signal value() is still the old one and
    // sliderPosition() the new: a page step from 500 gives 600 and a volume of 0.6.
    connect(_volumeSlider, &QSlider::actionTriggered, this, [this] {
        if (_player)
            _player->setVolume(_volumeSlider->sliderPosition() / 1000.0);
    });
    bar->addWidget(_volumeSlider);
    // The index is read at the click and not while building, so the dialog concerns the playlist
    // chosen at that moment. The delete button below works the same way.
    auto* rename = iconBox(QStringLiteral("edit"), [this] { openRenameDialog(_library->selectedIndex()); }, QStringLiteral("RenameButton"));
    rename->setTooltipText(QStringLiteral("Переименовать этот чат"));
    auto* remove = iconBox(QStringLiteral("delete"), [this] { openDeleteDialog(_library->selectedIndex()); }, QStringLiteral("DeleteButton"));
    remove->setTooltipText(QStringLiteral("Удалить этот плейлист"));
    // Starts with the first track. rebuild() hides the button while the playlist has none.
    _listen = new QelButton(QStringLiteral("Слушать чат"), [this] { _library->play(0); });
    _listen->setObjectName(QStringLiteral("ListenButton"));
    _listen->setIcon(QStringLiteral("play_arrow"));
    _listen->setButtonHeight(36);
    _listen->setButtonWidth(145);
    _listen->setFixedWidth(145);
    bar->addWidget(_listen);
    column->addWidget(top);

    // The tracks, or the empty card.
    _middle = new QStackedWidget;
    _trackList = new MusicListView(MusicRowDelegate::Kind::track);
    _trackList->setObjectName(QStringLiteral("TrackList"));
    _trackList->setModel(_trackModel);
    connect(_trackList->rowDelegate(), &MusicRowDelegate::rowClicked, this, &MusicScreen::onTrackClicked);
    // The row's button removes the track at once, without asking. The list shows the chosen
    // playlist, so selectedIndex() and `row` together name the right track.
    connect(_trackList->rowDelegate(), &MusicRowDelegate::buttonClicked, this,
            [this](int row, QPoint) { _library->removeTrack(_library->selectedIndex(), row); });
    // Page 0 holds the tracks and page 1 the empty card; rebuild() and showsEmptyPlaylist() use
    // these numbers.
    _middle->addWidget(_trackList);
    auto* emptyHolder = new QWidget;
    auto* emptyCentre = new QVBoxLayout(emptyHolder);
    emptyCentre->setAlignment(Qt::AlignCenter);
    auto* emptyContent = new QWidget;
    auto* emptyColumn = new QVBoxLayout(emptyContent);
    emptyColumn->setSpacing(8);
    emptyColumn->addWidget(makeIconLabel(QStringLiteral("audio_file"), 38, palette::violet), 0, Qt::AlignHCenter);
    auto* emptyTitle = makeText(QStringLiteral("В этом музыкальном чате пока пусто"), 15, 700, palette::textPrimary);
    emptyTitle->setAlignment(Qt::AlignCenter);
    emptyColumn->addWidget(emptyTitle);
    auto* emptyHint = makeText(QStringLiteral("Добавьте MP3, WAV, FLAC или перетащите их с рабочего стола"), 12.5, 400, palette::textSecondary);
    emptyHint->setAlignment(Qt::AlignCenter);
    emptyColumn->addWidget(emptyHint);
    auto* emptyCard = new QelCard(emptyContent);
    emptyCard->setObjectName(QStringLiteral("EmptyPlaylistCard"));
    emptyCentre->addWidget(emptyCard, 0, Qt::AlignCenter);
    _emptyPlaylist = emptyHolder;
    _middle->addWidget(emptyHolder);
    column->addWidget(_middle, 1);

    // Adding music.
    _addMusic = new QelButton(QString(), [this] { spawn(pickAudioFiles(), QStringLiteral("import audio files")); });
    // The button starts without a label; rebuild() gives it one that names the chosen playlist.
    _addMusic->setObjectName(QStringLiteral("AddMusicButton"));
    _addMusic->setSecondary(true);
    _addMusic->setIcon(QStringLiteral("library_music"));
    _addMusic->setButtonHeight(42);
    column->addWidget(_addMusic);

    backdrop->setChild(_pane);
    return backdrop;
}

void MusicScreen::rebuild()
{
    // Runs on each signal from the library and sets everything again from its state, so it does
    // not need to know what changed and may run any number of times.
    if (!_library)
        return;
    // The two halves are decided separately: the rail asks whether there are playlists at all, the
    // right side whether one of them is chosen.
    const bool any = !_library->playlists().isEmpty();
    _railBody->setCurrentIndex(any ? 1 : 0);
    const MusicPlaylist* p = _library->currentPlaylist();
    _right->setCurrentIndex(p ? 1 : 0);
    if (!p) {
        // With no playlist left to drop into, the drop zone is dismissed too.
        if (_drop)
            _drop->dismiss();
        // The labels of the pane keep their last text behind the welcome page, and paneTitle()
        // still returns it.
        return;
    }
    // An empty path, when no track has a cover, puts the album icon on the tile.
    static_cast<PlaylistTile*>(_tile)->setCover(playlistCover(*p));
    _paneTitle->setFullText(p->title);
    _paneSubtitle->setFullText(words::count(p->tracks.size(), QStringLiteral("трек"), QStringLiteral("трека"), QStringLiteral("треков")) + QStringLiteral(" • изолированный плейлист"));
    _listen->setVisible(!p->tracks.isEmpty());
    _middle->setCurrentIndex(p->tracks.isEmpty() ? 1 : 0);
    _addMusic->setLabel(QStringLiteral("Добавить музыку в ") + p->title + QStringLiteral(" (MP3, WAV, FLAC, M4A)"));
    // The drop zone names its target, so its title has to follow each rename and each new choice.
    if (_drop)
        _drop->setTitle(QStringLiteral("Скинуть треки в ") + p->title);
}

void MusicScreen::syncPlayerControls()
{
    // Does nothing once the player is gone or while the pane has not been built.
    if (!_player || !_shuffle)
        return;
    const AudioPlayerService& pl = *_player;
    _shuffle->setActive(pl.isShuffle());
    _shuffle->setTooltipText(pl.isShuffle() ? QStringLiteral("Случайный порядок: ВКЛЮЧЁН") : QStringLiteral("Случайный порядок: ВЫКЛЮЧЕН"));
    _repeat->setActive(pl.isRepeat());
    _repeat->setTooltipText(pl.isRepeat() ? QStringLiteral("Повтор по кругу: ВКЛЮЧЁН")
                                          : QStringLiteral("Повтор: ВЫКЛЮЧЕН (остановка после последнего трека)"));
    // The crossed-out icon stands for silence of either kind, while the active mark and the
    // tooltip follow muting alone. At volume 0 without muting the icon is crossed out but the
    // button is not active.
    const bool silent = pl.isMuted() || pl.volume() == 0;
    _mute->setActive(pl.isMuted());
    _mute->setIcon(silent ? QStringLiteral("volume_off") : QStringLiteral("volume_up"));
    _mute->setTooltipText(pl.isMuted() ? QStringLiteral("Включить звук") : QStringLiteral("Выключить звук"));
    // While the user holds the handle the slider leads and the player follows; setting it here
    // would pull the handle from under the mouse.
    if (!_volumeSlider->isSliderDown()) {
        // Blocks the slider's signals, so that following the player is not reported as a change
        // made on the slider.
        const QSignalBlocker quiet(_volumeSlider);
        // Rounds instead of cutting off, so that a product just under 350 gives 350 and not 349.
        // Muting shows 0 while the player's volume() keeps its own value to return to.
        _volumeSlider->setValue(pl.isMuted() ? 0 : int(std::lround(pl.volume() * 1000)));
    }
}

void MusicScreen::onTrackClicked(int row)
{
    const MusicPlaylist* p = _library->currentPlaylist();
    // The row comes from a signal, so it is checked against the list as it is now before it is
    // used as an index.
    if (!p || row < 0 || row >= p->tracks.size() || !_player)
        return;
    const auto current = _player->currentTrack();
    // A click on the current track pauses or resumes it; a click on another one starts the
    // playlist from that row. The comparison is by id, so it holds after rows have moved.
    if (current && current->id == p->tracks[row].id)
        _player->togglePlay();
    else
        _library->play(row);
}

void MusicScreen::onPlaylistOptions(int row, QPoint globalPos)
{
    auto* menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("PlaylistOptions"));
    // The menu is a child of the screen; without this, each opening would leave one more menu
    // behind until the screen goes.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    QAction* rename = menu->addAction(fontIcon(QStringLiteral("edit"), color(palette::textSecondary)), QStringLiteral("Переименовать"));
    QAction* remove = menu->addAction(fontIcon(QStringLiteral("delete"), color(palette::error)), QStringLiteral("Удалить"));
    // Only the row number is kept while the menu is open. The dialogs check its range and take the
    // playlist's id from it as they open.
    connect(rename, &QAction::triggered, this, [this, row] { openRenameDialog(row); });
    connect(remove, &QAction::triggered, this, [this, row] { openDeleteDialog(row); });
    // popup() returns at once, so the choice arrives through the two actions' signals.
    menu->popup(globalPos);
}

// ---------------------------------------------------------------- dialogs

QelModal* MusicScreen::openCreateDialog()
{
    if (!_library)
        return nullptr;
    // The dialog calls back later, when the library may be gone; the guarded pointer turns null
    // then.
    QPointer<MusicLibrary> library(_library);
    // The callback tells the dialog whether a playlist was made: false for a name that is blank
    // once trimmed, and false when the library no longer exists.
    return openNameDialog(this, QStringLiteral("Новый музыкальный чат"), QStringLiteral("Название (например: Рок, Вайб, Избранные треки...)"),
                          QString(), QStringLiteral("Создать"), 110,
                          [library](const QString& name) { return library && library->createPlaylist(name); });
}

QelModal* MusicScreen::openRenameDialog(int index)
{
    // The range check also covers the button in the bar, which passes selectedIndex() whatever it
    // is.
    if (!_library || index < 0 || index >= _library->playlists().size())
        return nullptr;
    QPointer<MusicLibrary> library(_library);
    // The id is copied now, because the index may name another playlist by the time the user
    // confirms.
    const QString id = _library->playlists().at(index).id;
    return openNameDialog(this, QStringLiteral("Переименовать чат"), QStringLiteral("Новое название..."),
                          _library->playlists().at(index).title, QStringLiteral("Сохранить"), 120,
                          [library, id](const QString& name) {
                              // The playlist may have moved in the list while the dialog was open.
                              if (library) {
                                  const auto& all = library->playlists();
                                  for (int i = 0; i < all.size(); ++i) {
                                      if (all[i].id == id)
                                          library->renamePlaylist(i, name);
                                  }
                              }
                              // True even for an empty name or a playlist that is gone: the
                              // library keeps the old title in the first case, and there is
                              // nothing to rename in the second.
                              return true;
                          });
}

QelModal* MusicScreen::openDeleteDialog(int index)
{
    if (!_library || index < 0 || index >= _library->playlists().size())
        return nullptr;
    QPointer<MusicLibrary> library(_library);
    // This reference is used only until the dialog has its texts. The callback gets a copy of the
    // id, since the list can change before the user answers.
    const MusicPlaylist& p = _library->playlists().at(index);
    const QString id = p.id;
    return openConfirmDialog(this, QStringLiteral("Удалить «") + p.title + QStringLiteral("»?"),
                            QStringLiteral("Вы уверены, что хотите удалить этот плейлист? Все привязанные треки будут удалены из списка."),
                            QStringLiteral("Удалить"), [library, id] {
                                if (!library)
                                    return;
                                // Searched at the moment of confirming. If the playlist has
                                // already gone, the loop finds nothing and nothing is deleted.
                                const auto& all = library->playlists();
                                for (int i = 0; i < all.size(); ++i) {
                                    if (all[i].id == id) {
                                        library->deletePlaylist(i);
                                        // Leaves at once, because `all` refers to the live list,
                                        // which the deletion has just shortened under the loop.
                                        return;
                                    }
                                }
                            });
}

// ---------------------------------------------------------------- imports

QCoro::Task<> MusicScreen::pickAudioFiles()
{
    if (!_library || !_library->currentPlaylist())
        co_return;
    // Fixed before the wait: the files go to the playlist that was chosen when the dialog opened,
    // even if another one is selected by the time it closes.
    const QString target = _library->currentPlaylist()->id;
    // A local copy lives as long as this coroutine, so the call does not depend on the member
    // while it is suspended.
    FileChooser choose = _chooseFiles;
    const QStringList files = co_await guarded(whileShown(this), choose(this, MusicLibrary::kDialogExtensions));
    // Empty after a cancelled dialog.
    if (files.isEmpty())
        co_return;
    // The false says that the paths come from the dialog, which offered audio extensions only. The
    // counts it returns are not used.
    co_await _library->importFiles(target, files, false);
}

QCoro::Task<> MusicScreen::dropFiles(QStringList paths)
{
    // The playlist may have gone between the drop and this call, so it is asked for again.
    if (!_library || !_library->currentPlaylist())
        co_return;
    const QString target = _library->currentPlaylist()->id;
    // The true makes the library check each path, since a drop can bring folders and files of any
    // type.
    const MusicLibrary::ImportResult result = co_await guarded(whileShown(this), _library->importFiles(target, paths, true));
    // One message however many files were skipped; the tracks that could be read have been added
    // by then.
    if (result.skipped > 0)
        QelSnackBar::show(this, kSkippedFilesText, 4000);
}

// ---------------------------------------------------------------- for those who look

bool MusicScreen::isDragOver() const
{
    return _drop && _drop->isDragging();
}

bool MusicScreen::showsWelcome() const
{
    return _right && _right->currentIndex() == 0;
}

bool MusicScreen::showsEmptyPlaylist() const
{
    // Both stacks have to be asked: _middle keeps its page while the welcome card covers the pane.
    return _right && _right->currentIndex() == 1 && _middle->currentIndex() == 1;
}

QString MusicScreen::paneTitle() const
{
    // The full title and not the shortened text on screen, so the result does not depend on the
    // window's width.
    return _paneTitle ? _paneTitle->fullText() : QString();
}

QString MusicScreen::paneSubtitle() const
{
    return _paneSubtitle ? _paneSubtitle->fullText() : QString();
}

QString MusicScreen::railEmptyText() const
{
    // Empty while the rail shows its list, because the hint exists then but is hidden.
    if (!_railBody || _railBody->currentIndex() != 0)
        return {};
    auto* label = _railBody->widget(0)->findChild<QLabel*>(QStringLiteral("RailEmptyTitle"));
    return label ? label->text() : QString();
}

}  // namespace qel
